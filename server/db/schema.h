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

}  // namespace qirova::db
