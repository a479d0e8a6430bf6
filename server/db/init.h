#pragma once
// Opens the one database connection of the process and brings it up to date:
// pragmas, schema migration, seeds, instance identity, integrity record, raw
// indexes, back-fills, one-time migrations and the owner rule, in that order.
#include <memory>
#include <string>
#include <string_view>

#include "db/seed.h"
#include "db/sqlite.h"

namespace qirova::db {

// The handle it returns is the process-wide connection; the caller keeps it
// alive until the process ends. `secret` is the token-signing secret in force;
// `previous_secret` and `secret_rotated` tell whether start-up replaced a weak
// secret on this start (the integrity record is then re-keyed). `write_audit`
// records the owner rule's demotions inside its transaction.
Result<std::unique_ptr<Db>> init(const std::string& path, std::string_view owner_username, std::string_view secret,
                                 std::string_view previous_secret, bool secret_rotated,
                                 const AuditTxWriter& write_audit);
// The same over a connection already open on the file (the start's checked one).
Result<std::unique_ptr<Db>> init(std::unique_ptr<Db> db, std::string_view owner_username, std::string_view secret,
                                 std::string_view previous_secret, bool secret_rotated,
                                 const AuditTxWriter& write_audit);

// The connection settings, applied right after opening (results ignored).
void apply_pragmas(Db& db);

}  // namespace qirova::db
