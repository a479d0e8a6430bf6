#pragma once
// Seeds, one-time data migrations and the owner rule that database start-up
// runs after the schema is up to date. init() calls them in this order, in one transaction:
//   seed_database            right after the schema migration
//   migrate_file_quota_policy after the raw indexes and back-fills
//   seed_forum_settings      after the pending-password clean-up
//   assign_owner             last; its result is the result of init(); it needs
//                            the audit writer, which init() takes from start-up
#include <functional>
#include <string_view>

#include "db/sqlite.h"

namespace qirova::db {

// System badges, system user groups, system permission grants, banned words,
// built-in themes, fonts and theme settings, the theme ownership migration,
// sticker settings, built-in stickers, sound settings and the IP-ban migration.
// Only the failures that must stop start-up are returned (the system grant seed,
// wrapped as "seed system permission grants: ...", and the theme ownership
// migration); the others are ignored (the theme settings seed logs them).
Status seed_database(Db& db);

// The administrators' group's "administrator" grant, created by "system" when
// absent (part of seed_database; exposed for tests).
Status seed_system_permission_grants(Db& db);

// The forum aggregator's salt: a UUID and this fixed suffix, made once.
inline constexpr std::string_view kForumSaltKey = "forum_post_count_hash_salt";
inline constexpr std::string_view kForumSaltSuffix = "_forum_post_cnt";

// The file-quota policy migration; its failure stops start-up.
Status migrate_file_quota_policy(Db& db);

// The forum settings seed; failures are ignored.
void seed_forum_settings(Db& db);

// Writes one audit row inside the caller's transaction: (tx, actor id, action,
// target type, target id, details, client address). This is the audit area's
// write_audit_log_tx; db cannot link that area, so start-up hands it to init(),
// which passes it on here.
using AuditTxWriter = std::function<Status(Tx&, std::string_view actor_id, std::string_view action,
                                           std::string_view target_type, std::string_view target_id,
                                           std::string_view details, std::string_view ip)>;

// The owner rule with OWNER_USERNAME (empty when unset). Demotions are audited
// through `write_audit` in the same transaction; without a writer a demotion
// fails rather than going unrecorded.
Status assign_owner(Db& db, std::string_view owner_username, const AuditTxWriter& write_audit);
// The refusal of a file that holds content (channels, messages, posts, conversations) but no
// account, when no owner is named: read before the start writes anything to the file.
Status refuse_content_without_accounts(Db& db);
// Its refusal when OWNER_USERNAME names no account.
std::string owner_names_nobody(std::string_view owner_username);

}  // namespace qirova::db
