#include "db/init.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/repeat_log.h"
#include "db/init_backfill.h"
#include "db/integrity.h"
#include "db/migrate.h"
#include "db/schema.h"
#include "db/seed.h"
#include "db/token_cleanup.h"

namespace qirova::db {
namespace {

constexpr double kSlowStatementMs = 200;

// Failed and slow statements are logged with their text, never their parameters.
void install_query_logger(Db& db) {
  db.set_statement_observer([](const StatementTrace& t) {
    std::string where = "?";
    if (t.where) where = fmt::format("{}:{}", t.where->file_name(), t.where->line());
    if (t.error && t.expected) {
      // An answer the caller handles (a resend found by its key): not a fault.
    } else if (t.error && t.error->code == "SQLITE_FULL") {
      // A full disk fails every write any client asks for: the first of a spell in full, the
      // rest counted by the statement's place.
      static log::RepeatLog full_log(log::RepeatLog::Shape{.msg = "[db] statement failed: database or disk is full",
                                                           .later_msg = "[db] statements failed: database or disk is full",
                                                           .count = "failed",
                                                           .key = "where",
                                                           .keys = "places"});
      full_log.add({.key = where, .detail = [&] {
                      return boost::json::object{{"where", where}, {"error", t.error->message}, {"sql", t.sql}};
                    }});
    } else if (t.error) {
      log::warn(fmt::format("[db] {} {} [{:.3f}ms] [rows:{}] {}", where, t.error->message, t.elapsed_ms, t.rows,
                            t.sql));
    } else if (t.elapsed_ms >= kSlowStatementMs) {
      log::warn(fmt::format("[db] {} SLOW SQL >= {:.0f}ms [{:.3f}ms] [rows:{}] {}", where, kSlowStatementMs,
                            t.elapsed_ms, t.rows, t.sql));
    }
  });
}

constexpr const char* kRawIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_messages_target ON messages(target_type, target_id, id DESC)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_dedupe ON messages(author_id, client_msg_id)",
    "CREATE INDEX IF NOT EXISTS idx_dm_user1 ON dm_conversations(user1_id)",
    "CREATE INDEX IF NOT EXISTS idx_dm_user2 ON dm_conversations(user2_id)",
    "CREATE INDEX IF NOT EXISTS idx_forum_post_list ON forum_posts(channel_id, archived, pinned_at DESC, sort_order "
    "ASC, last_activity_at DESC)",
    // A channel's live posts newest activity first with the id as tie-break: the post list's pages
    // walk it in order, without a sort.
    "CREATE INDEX IF NOT EXISTS idx_forum_post_activity ON forum_posts(channel_id, archived, last_activity_at DESC, "
    "id DESC) WHERE deleted_at IS NULL",
    // The forum statistics read a window of daily counts from this index alone, in date order.
    "CREATE INDEX IF NOT EXISTS idx_forum_count_window ON forum_post_count_dailies(date, channel_id_hash, post_count)",
    // Thread walks and reply counts follow reply_to_id downwards.
    "CREATE INDEX IF NOT EXISTS idx_messages_reply_to ON messages(reply_to_id)",
    // Messages of one day (the statistics board's figure of today, the records' daily peak) read a range.
    "CREATE INDEX IF NOT EXISTS idx_messages_created_at ON messages(created_at)",
    "CREATE UNIQUE INDEX IF NOT EXISTS uq_permission_grants ON permission_grants(permission, subject_type, "
    "subject_id, scope_type, scope_id)",
    "CREATE INDEX IF NOT EXISTS idx_uploads_filename_nocase ON uploads(filename COLLATE NOCASE)",
    // The reference check before files are unlinked looks attachment URLs up by value.
    "CREATE INDEX IF NOT EXISTS idx_messages_attachment_url ON messages(attachment_url) WHERE attachment_url IS "
    "NOT NULL AND attachment_url != ''",
    // Only deleted messages: an insert of a live message keeps no entry of it up to date.
    "CREATE INDEX IF NOT EXISTS idx_messages_deleted ON messages(deleted_at) WHERE deleted_at IS NOT NULL",
};

// Databases made before the index above covered every row under the same name.
Status drop_full_deleted_index(Db& db) {
  auto sql = db.scalar_text("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'idx_messages_deleted'");
  if (!sql) return std::unexpected(sql.error());
  if (!*sql || str::lower(**sql).find(" where ") != std::string::npos) return {};
  return db.exec_script("DROP INDEX idx_messages_deleted");
}

// instance_id and first_boot_at are written once in the life of a database.
void ensure_identity(Db& db) {
  auto id = get_server_setting(db, "instance_id");
  if (!id || !*id) {
    std::string fresh = crypto::uuid_v4();
    if (insert(db, ServerSetting{"instance_id", fresh, {}})) log::info("Generated instance ID: " + fresh);
  }
  auto boot = get_server_setting(db, "first_boot_at");
  if (!boot || !*boot) {
    if (insert(db, ServerSetting{"first_boot_at", time::format_rfc3339(time::now()), {}}))
      log::info("Recorded first boot timestamp");
  }
}

boost::json::array names(const std::vector<std::string>& v) {
  boost::json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

// What the start's migration changed, once it committed: nothing when the file was as declared.
void log_migration(const MigrationReport& m) {
  std::vector<std::string> created;
  for (const auto& t : m.tables) {
    if (t.created) {
      created.push_back(t.table);
      continue;
    }
    log::info("[db] migration changed a table", {{"table", boost::json::string(t.table)},
                                                 {"rebuilt", t.rebuilt},
                                                 {"columns_added", names(t.columns_added)},
                                                 {"indexes_added", names(t.indexes_added)}});
    for (const auto& n : t.not_kept)
      log::warn("[db] a rebuilt table's object was not kept",
                {{"table", boost::json::string(t.table)}, {"object", boost::json::string(n.object)},
                 {"sql", boost::json::string(n.sql)}, {"reason", boost::json::string(n.reason)}});
  }
  if (!created.empty()) log::info("[db] migration created tables", {{"tables", names(created)}});
  const RelationsReport& r = m.relations;
  if (r.rechecked)
    log::info("[db] the database file carries no mark of a checked start (made anew from a dump, or by an earlier "
              "release): the rows of every relation were checked");
  for (const auto& gone : r.removed)
    log::warn(r.rechecked ? "[db] removed rows that name nothing, found by the check of the database file"
                          : "[db] removed rows that name nothing, at their relation's first installation",
              {{"table", boost::json::string(gone.table)}, {"column", boost::json::string(gone.column)},
               {"rows", gone.rows}});
  if (!r.installed.empty() || !r.replaced.empty() || !r.dropped.empty())
    log::info("[db] migration changed the relation triggers",
              {{"installed", names(r.installed)}, {"replaced", names(r.replaced)}, {"dropped", names(r.dropped)}});
  if (m.tallies.rebuilt)
    log::info("[db] message counts made again from the messages",
              {{"reason", boost::json::string(m.tallies.reason)}, {"messages", m.tallies.messages}});
  for (const auto& b : m.broken_references) {
    boost::json::array rowids;
    for (int64_t id : b.rowids) rowids.emplace_back(id);
    log::warn("[db] rows refer to rows that are not there (foreign key check after the migration); none was deleted",
              {{"table", boost::json::string(b.table)}, {"parent", boost::json::string(b.parent)},
               {"rows", b.rows}, {"rowids", std::move(rowids)}});
  }
  if (!m.reference_check_error.empty())
    log::warn("[db] the foreign key check after the migration could not run",
              {{"error", boost::json::string(m.reference_check_error)}});
}

}  // namespace

void apply_pragmas(Db& db) {
  (void)db.exec_script("PRAGMA journal_mode=WAL");
  (void)db.exec_script("PRAGMA synchronous=NORMAL");
  (void)db.exec_script("PRAGMA foreign_keys=ON");
  (void)db.exec_script("PRAGMA busy_timeout=5000");
  // SQLite's automatic checkpoint runs inside whichever commit crosses its threshold
  // and syncs to disk there. The DB writer's checkpointer keeps the log short from
  // a connection of its own; the larger threshold stays as the backstop.
  (void)db.exec_script("PRAGMA wal_autocheckpoint=8000");
}

Result<std::unique_ptr<Db>> init(const std::string& path, std::string_view owner_username, std::string_view secret,
                                 std::string_view previous_secret, bool secret_rotated,
                                 const AuditTxWriter& write_audit) {
  auto opened = Db::open(path);
  if (!opened) return std::unexpected(opened.error());
  return init(std::move(*opened), owner_username, secret, previous_secret, secret_rotated, write_audit);
}

namespace {

struct Completion {
  std::string_view owner_username, secret, previous_secret;
  bool secret_rotated = false;
  const AuditTxWriter& write_audit;
};

// Every step after the tables' migration. Each writes only what is missing or stale, so at a
// restart they mostly read.
Status complete_database(Db& db, const Completion& c) {
  if (auto st = seed_database(db); !st) return st;

  ensure_identity(db);

  if (c.secret_rotated) verified_rekey_integrity(db, c.previous_secret, c.secret);
  else verify_or_init_integrity(db, c.secret);

  if (auto st = drop_full_deleted_index(db); !st) return st;
  for (const char* sql : kRawIndexes)
    if (auto st = db.exec_script(sql); !st) return st;
  if (auto st = backfill_legacy_attachments(db); !st) return st;
  if (auto st = backfill_upload_rows(db); !st) return st;

  if (auto st = migrate_file_quota_policy(db); !st) return st;

  if (auto st = db.transaction([](Tx& tx) { return migrate_legacy_pending_hashes(tx); }); !st) return st;
  auto cleared = clear_expired_pending_password_hashes(db, time::now());
  if (!cleared) log::info("[auth] clear expired pending password hashes: " + cleared.error().message);
  else if (*cleared > 0) log::info(fmt::format("[auth] cleared {} expired pending password hash(es)", *cleared));

  seed_forum_settings(db);

  return assign_owner(db, c.owner_username, c.write_audit);
}

}  // namespace

Result<std::unique_ptr<Db>> init(std::unique_ptr<Db> db, std::string_view owner_username, std::string_view secret,
                                 std::string_view previous_secret, bool secret_rotated,
                                 const AuditTxWriter& write_audit) {
  install_query_logger(*db);
  // Refused before the start writes anything to the file (its journal mode, the migration and
  // the check's mark included).
  if (owner_username.empty())
    if (auto st = refuse_content_without_accounts(*db); !st) return std::unexpected(st.error());
  apply_pragmas(*db);

  // The whole migration runs at every start: each of its steps does only what is missing, and a
  // start that skipped some of them would never make what a later release adds to them.
  MigrationReport migrated;
  if (auto st = migrate_tables(*db, schema_tables(), &migrated); !st) return std::unexpected(st.error());
  log_migration(migrated);

  // One transaction for the rest: one lock of the file serves all its statements instead of one
  // each, and a failure that stops the start leaves none of it written.
  const Completion c{owner_username, secret, previous_secret, secret_rotated, write_audit};
  if (auto st = db->transaction([&](Tx&) { return complete_database(*db, c); }); !st)
    return std::unexpected(st.error());
  return db;
}

}  // namespace qirova::db
