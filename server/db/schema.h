#pragma once
// Every record type of the database, and the list of their tables in migration order.
#include <span>
#include <string_view>

#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "db/schema_forum_ai.h"
#include "db/schema_media.h"

namespace qirova::db {

// The 63 tables, in the order init() migrates them.
std::span<const Table* const> schema_tables();

// model_fingerprint(schema_tables()), recorded here so that a start need not build every
// descriptor to tell whether the file is migrated already (see kMigrationMarkKey). A test
// keeps the two equal: a change of the descriptors changes this value with them.
inline constexpr std::string_view kSchemaFingerprint = "v1-9f06e006c0eb7e79";

}  // namespace qirova::db
