// The database as the real binary leaves it: read back through SQLite directly,
// never through the server's own layer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testutil/accounts.h"
#include "testutil/process.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace std::chrono_literals;
using namespace qirova::testutil;
namespace fs = std::filesystem;

namespace {

// A plain SQLite connection with no pragmas of the server's.
class RawDb {
 public:
  explicit RawDb(const fs::path& p) {
    if (sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "open " << p << ": " << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    std::string err = refusal(sql);
    if (!err.empty()) ADD_FAILURE() << sql << ": " << err;
  }
  // The error of running `sql`; "" when it ran.
  std::string refusal(const std::string& sql) {
    char* err = nullptr;
    std::string out;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) out = err ? err : "error";
    sqlite3_free(err);
    return out;
  }
  // The first column of the first row as text; "<none>" without a row, "<error>" on failure.
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error>";
    std::string out = "<none>";
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else if (rc != SQLITE_DONE) {
      out = "<error>";
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first column of every row, as text.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::unique_ptr<Process> start_in(const TempDir& dir) {
  Env env = base_env();
  env["PORT"] = "0";
  ProcessOptions opt;
  opt.cwd = dir.path();
  opt.env = env;
  auto p = Process::start(opt);
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

void serve_then_stop(Process& p) {
  ASSERT_TRUE(p.wait_for("server listening", kPatience, Stream::Out)) << p.out() << p.err();
  ASSERT_TRUE(p.signal(SIGTERM));
  auto st = p.wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0) << p.err();
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Starts the binary in `dir`, expects it to end with status 1 without listening; its output.
std::string refused_start(const TempDir& dir) {
  auto p = start_in(dir);
  if (!p) return {};
  auto st = p->wait_exit(kPatience);
  std::string out = p->out() + p->err();
  EXPECT_TRUE(st && st->exited && st->code == 1) << out;
  EXPECT_FALSE(contains(out, "server listening"));
  return out;
}

// A server over `dir`'s data directory, started and answering.
std::unique_ptr<TestServer> serve_in(const TempDir& dir) {
  TestServerOptions opt;
  opt.cwd = dir.path();
  auto s = TestServer::start(opt);
  EXPECT_TRUE(s) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

void stop(TestServer& s) {
  ASSERT_TRUE(s.process().signal(SIGTERM));
  auto st = s.process().wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 0) << s.process().err();
}

// A stopped install in `dir` where "keeper" (the owner) signed up from `ip`, then `other` when
// named; their ids ("" where it failed).
std::vector<std::string> signed_up_install(const TempDir& dir, const std::string& ip, const std::string& other = "") {
  std::vector<std::string> ids(2);
  auto srv = serve_in(dir);
  if (!srv) return ids;
  ids[0] = sign_up(*srv, "keeper", ip).id;
  if (!other.empty()) ids[1] = sign_up(*srv, other, "10.31.1.1").id;
  stop(*srv);
  return ids;
}

const std::string kTriggers =
    "SELECT group_concat(name || ': ' || sql, char(10)) FROM (SELECT name, sql FROM sqlite_master WHERE type = "
    "'trigger' ORDER BY name)";

// `n` bytes of the file from `at` on made noise, as a damaged disk leaves them.
void overwrite_with_noise(const fs::path& path, std::streamoff at, size_t n) {
  std::string noise(n, '\0');
  uint32_t x = 88172645u;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(at);
  f.write(noise.data(), std::streamsize(noise.size()));
}

// The README's rebuild of a damaged database, line for line, with this machine's sqlite3, in
// `dir` (the server stopped); `db`: the DB_PATH its first line is set to, as the README says
// (empty: the default). It prints the integrity check's "ok".
void run_readme_rebuild(const TempDir& dir, const std::string& db = "") {
  const std::string readme = read_file(fs::path(test_source_dir()) / "README.md");
  const std::string first = "    DB=data/qiro.db ";
  size_t at = readme.find(first);
  ASSERT_NE(at, std::string::npos) << "the README's rebuild recipe";
  std::string recipe;
  while (at < readme.size() && readme.compare(at, 4, "    ") == 0) {
    size_t nl = readme.find('\n', at);
    recipe += readme.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  ASSERT_NE(recipe.find("cp -a data data.damaged"), std::string::npos) << recipe;
  if (!db.empty()) recipe.replace(4, first.size() - 5, "DB='" + db + "'");
  TempDir home;
  Env env = base_env();
  env["HOME"] = home.path().string();
  auto sh = Process::start({.exe = "/bin/sh", .args = {"-e", "-c", recipe}, .cwd = dir.path(), .env = env});
  ASSERT_TRUE(sh) << sh.error().message;
  auto st = (*sh)->wait_exit(kPatience);
  ASSERT_TRUE(st && st->exited && st->code == 0) << recipe << (*sh)->out() << (*sh)->err();
  EXPECT_EQ((*sh)->out(), "ok\n");
}

}  // namespace

TEST(DatabaseStart, FirstStartLeavesAWalDatabaseWithItsIdentity) {
  TempDir dir;
  auto p = start_in(dir);
  ASSERT_TRUE(p);
  serve_then_stop(*p);
  EXPECT_TRUE(contains(p->out(), "\"msg\":\"database initialized successfully\""));
  RawDb d(dir / "data/qiro.db");
  EXPECT_EQ(d.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(d.text("SELECT value FROM server_settings WHERE key = 'db_integrity_status'"), "healthy");
  EXPECT_EQ(d.text("SELECT length(value) FROM server_settings WHERE key = 'instance_id'"), "36");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_messages_target', "
                   "'uq_messages_dedupe', 'uq_dm_pair', 'uq_permission_grants', 'idx_uploads_filename_nocase')"),
            "5");
}

// An existing database is opened beside the first steps, before the log file exists: what its
// opening logs still lands in the log file, in its place between the logger's start and the
// opening's own end.
TEST(DatabaseStart, AnExistingDatabasesOpeningLogsIntoTheLogFileInItsPlace) {
  TempDir dir;
  auto first = start_in(dir);
  ASSERT_TRUE(first);
  serve_then_stop(*first);
  {
    RawDb d(dir / "data/qiro.db");
    d.exec("DELETE FROM server_settings WHERE key = 'instance_id'");
  }
  fs::remove(dir / "data/qiro.log");
  auto second = start_in(dir);
  ASSERT_TRUE(second);
  serve_then_stop(*second);
  const std::string log = read_file(dir / "data/qiro.log");
  const size_t logger = log.find("[log] file logger active");
  const size_t generated = log.find("Generated instance ID");
  const size_t opened = log.find("database initialized successfully");
  ASSERT_NE(generated, std::string::npos) << log;
  ASSERT_NE(logger, std::string::npos) << log;
  ASSERT_NE(opened, std::string::npos) << log;
  EXPECT_LT(logger, generated) << log;
  EXPECT_LT(generated, opened) << log;
  EXPECT_EQ(log.find("Generated instance ID", generated + 1), std::string::npos) << log;
  // The app manager is made while the opening runs; its records keep their place after it.
  const size_t cache = log.find("[cache] msg cache configured");
  const size_t app = log.find("[IO] loaded app: ");
  const size_t hub = log.find("WebSocket hub started");
  ASSERT_NE(app, std::string::npos) << log;
  EXPECT_LT(opened, cache) << log;
  EXPECT_LT(cache, app) << log;
  EXPECT_LT(app, hub) << log;
  RawDb d(dir / "data/qiro.db");
  EXPECT_EQ(d.text("SELECT length(value) FROM server_settings WHERE key = 'instance_id'"), "36");
}

// An older installation stopped while its last commits were still only in the
// write-ahead log: the log must move with the file, or those rows are lost.
TEST(DatabaseStart, LegacyDatabaseWithCommittedRowsInItsWalBecomesQiroDb) {
  TempDir src, dir, probe;
  fs::create_directories(dir / "data");
  {
    RawDb old(src / "zelto.db");
    old.exec("PRAGMA journal_mode = WAL");
    old.exec("PRAGMA wal_autocheckpoint = 0");  // keep every commit in the -wal
    old.exec(
        "CREATE TABLE legacy_notes (id integer PRIMARY KEY, body text);"
        "CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL, password_hash text NOT NULL, status "
        "text DEFAULT 'offline');"
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO legacy_notes (id, body) SELECT i, 'note ' || i FROM n;"
        "INSERT INTO users VALUES ('u1', 'alice', 'h', 'online'), ('u2', 'bob', 'h', 'dnd'),"
        " ('u3', 'carol', 'h', 'offline');"
        "COMMIT;");
    // Copied while the writer still holds the database open, as a crash would leave them.
    fs::copy_file(src / "zelto.db", dir / "data/zelto.db");
    fs::copy_file(src / "zelto.db-wal", dir / "data/zelto.db-wal");
    fs::copy_file(src / "zelto.db", probe / "zelto.db");
  }
  ASSERT_GT(fs::file_size(dir / "data/zelto.db-wal"), 0u);
  {
    // Precondition: the main file alone does not hold the rows.
    RawDb main_only(probe / "zelto.db");
    ASSERT_EQ(main_only.text("SELECT COUNT(*) FROM sqlite_master WHERE name = 'legacy_notes'"), "0");
  }

  auto p = start_in(dir);
  ASSERT_TRUE(p);
  serve_then_stop(*p);
  EXPECT_TRUE(contains(p->err(), "Migrating: renaming data/zelto.db \u2192 data/qiro.db")) << p->err();
  EXPECT_FALSE(fs::exists(dir / "data/zelto.db"));
  EXPECT_FALSE(fs::exists(dir / "data/zelto.db-wal"));

  RawDb d(dir / "data/qiro.db");
  EXPECT_EQ(d.text("SELECT COUNT(*) || ':' || SUM(id) FROM legacy_notes"), "500:125250");
  EXPECT_EQ(d.text("SELECT body FROM legacy_notes WHERE id = 500"), "note 500");
  EXPECT_EQ(d.text("SELECT group_concat(username, ',') FROM (SELECT username FROM users ORDER BY id)"),
            "alice,bob,carol");
  // The users table was upgraded in place, and every account starts offline.
  EXPECT_EQ(d.text("SELECT role FROM users WHERE id = 'u2'"), "member");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM users WHERE status <> 'offline'"), "0");
  EXPECT_TRUE(contains(p->out(), "\"msg\":\"reset all user statuses to offline\""));
  EXPECT_EQ(d.text("PRAGMA journal_mode"), "wal");
}

TEST(DatabaseStart, DataBreakingANewUniqueIndexRefusesTheStartAndChangesNothing) {
  TempDir dir;
  fs::create_directories(dir / "data");
  {
    RawDb old(dir / "data/qiro.db");
    old.exec(
        "CREATE TABLE users (id text PRIMARY KEY, username text NOT NULL, password_hash text NOT NULL);"
        "INSERT INTO users VALUES ('u1', 'same', 'h'), ('u2', 'same', 'h');");
  }
  const std::string out = refused_start(dir);
  EXPECT_TRUE(contains(out, "\"msg\":\"failed to initialize database\"")) << out;
  EXPECT_TRUE(contains(out, "idx_users_username")) << out;
  RawDb d(dir / "data/qiro.db");
  EXPECT_EQ(d.text("SELECT group_concat(name, ',') FROM pragma_table_info('users')"), "id,username,password_hash");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), "1");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM users"), "2");
}

// A legacy database that cannot be moved whole stops the start instead of opening an
// empty database beside it.
TEST(DatabaseStart, LegacyDatabaseThatCannotMoveStopsTheStart) {
  TempDir dir;
  fs::create_directories(dir / "data/qiro.db-wal/blocker");  // a non-empty directory is never replaced
  {
    RawDb old(dir / "data/zelto.db");
    old.exec("CREATE TABLE legacy_notes (id integer PRIMARY KEY); INSERT INTO legacy_notes VALUES (1);");
  }
  std::ofstream(dir / "data/zelto.db-wal") << "";
  auto p = start_in(dir);
  ASSERT_TRUE(p);
  auto st = p->wait_exit(kPatience);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  const std::string out = p->out() + p->err();
  EXPECT_TRUE(contains(p->err(), "failed to move legacy database")) << out;  // before the log file exists
  EXPECT_TRUE(contains(p->err(), "zelto.db-wal")) << out;
  EXPECT_FALSE(contains(out, "server listening"));
  EXPECT_FALSE(fs::exists(dir / "data/qiro.db"));
  EXPECT_TRUE(fs::exists(dir / "data/zelto.db"));
  EXPECT_FALSE(fs::exists(dir / "data/qiro.log"));
}

// A used data directory whose database was emptied or removed never starts as a new
// server (whose first sign-up would become the owner): exit 1, the file untouched.
TEST(DatabaseStart, UsedDataDirectoryWithoutItsDatabaseRefusesTheStart) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "emptied");
    TempDir dir;
    auto first = start_in(dir);
    ASSERT_TRUE(first);
    serve_then_stop(*first);
    const fs::path db = dir / "data/qiro.db";
    if (remove) {
      fs::remove(db);
    } else {
      std::ofstream(db, std::ios::trunc).flush();
    }
    const std::string out = refused_start(dir);
    EXPECT_TRUE(contains(out, std::string("refusing to start: the database file data/qiro.db is ") +
                                  (remove ? "missing" : "empty (0 bytes)")))
        << out;
    EXPECT_TRUE(contains(out, "To start a new, empty server on purpose, move the data directory data aside")) << out;
    EXPECT_EQ(fs::exists(db), !remove);
    if (!remove) {
      EXPECT_EQ(fs::file_size(db), 0u);
    }
  }
}

// Noise in the middle of the file: quick_check at start refuses it and quotes what it found.
TEST(DatabaseStart, DamagedDatabaseRefusesTheStart) {
  TempDir dir;
  auto first = start_in(dir);
  ASSERT_TRUE(first);
  serve_then_stop(*first);
  const fs::path path = dir / "data/qiro.db";
  {
    RawDb d(path);
    d.exec("BEGIN");
    // The messages' author and channel.
    d.exec("INSERT INTO users (id, username, password_hash) VALUES ('u1', 'filler', 'h')");
    d.exec("INSERT INTO channels (id, name, type) VALUES ('c1', 'filler', 'text')");
    for (int i = 0; i < 6000; ++i)
      d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) VALUES "
             "('channel', 'c1', 'u1', 'm" + std::to_string(i) + "', '" + std::string(300, char('a' + i % 26)) +
             "', '2026-12-15 10:00:00+00:00')");
    d.exec("COMMIT");
    d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  const auto size = fs::file_size(path);
  ASSERT_GT(size, 2'500'000u);
  overwrite_with_noise(path, std::streamoff(size * 6 / 10), 4096);
  const std::string before = read_file(path);
  const std::string out = refused_start(dir);
  EXPECT_TRUE(contains(out, "refusing to start: the database file data/qiro.db is damaged; PRAGMA quick_check "
                            "reports:\\n"))
      << out;
  EXPECT_TRUE(contains(out, "README, \\\"Start-up checks of the database\\\"")) << out;
  EXPECT_FALSE(contains(out, "repair it with the sqlite3 tool's .recover")) << out;
  EXPECT_TRUE(read_file(path) == before);

  // The README's rebuild, line for line, with this machine's sqlite3: the server then starts
  // on what could be read, and the backup holds the damaged file as it was.
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 tool (make build installs it)";
  run_readme_rebuild(dir);
  EXPECT_TRUE(read_file(dir / "data.damaged/qiro.db") == before);

  auto again = start_in(dir);
  ASSERT_TRUE(again);
  serve_then_stop(*again);
  RawDb d(path);
  EXPECT_EQ(d.text("SELECT username FROM users WHERE id = 'u1'"), "filler");
  int kept = std::stoi(d.text("SELECT COUNT(*) FROM messages"));
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 6000);
  EXPECT_EQ(d.text("PRAGMA integrity_check"), "ok");
}

// A stopped install whose table some relation names was left otherwise than declared (by an
// older or a later release, or by an operator's rename-and-copy with the sqlite3 shell): the
// next start rebuilds it with its rows, and the relations come out of it as they were.
TEST(DatabaseStart, TablesTheRelationsNameAreRebuiltWithTheirRows) {
  auto edit_schema = [](const std::string& table, const std::string& from, const std::string& to) {
    return "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '" + from + "', '" + to +
           "') WHERE type = 'table' AND name = '" + table + "'; PRAGMA writable_schema = OFF;";
  };
  struct Case {
    const char* what;
    std::string change, check;
    std::string changed, restored;
    std::string then = {};  // run on a connection that reads the changed schema
  } cases[] = {
      // As a release that stored it as text would leave it: the values are text too.
      {"channels.position declared text", edit_schema("channels", "\"position\" integer", "\"position\" text"),
       "SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'", "text", "integer",
       "UPDATE channels SET position = CAST(position AS TEXT) WHERE position IS NOT NULL"},
      {"users.bio with a default", edit_schema("users", "\"bio\" text", "\"bio\" text DEFAULT ''none''"),
       "SELECT quote(dflt_value) FROM pragma_table_info('users') WHERE name = 'bio'", "'''none'''", "NULL"},
      {"an operator's copy of channels from an older declaration",
       "ALTER TABLE channels RENAME TO channels_old; CREATE TABLE channels AS SELECT id, name, type, subtype, config, "
       "position, group_id, is_private, created_by, created_at FROM channels_old; DROP TABLE channels_old;",
       "SELECT group_concat(name || pk, ',') FROM pragma_table_info('channels') WHERE name IN ('id', "
       "'retention_limit')",
       "id0", "id1,retention_limit0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string owner_id = signed_up_install(dir, "10.31.0.1")[0];
    ASSERT_FALSE(owner_id.empty());
    const fs::path db = dir / "data/qiro.db";
    std::string triggers, rows;
    const std::string count_rows =
        "SELECT (SELECT COUNT(*) FROM users) || '/' || (SELECT COUNT(*) FROM channels) || '/' || (SELECT COUNT(*) FROM "
        "messages WHERE target_id = 'c-kept')";
    {
      RawDb d(db);
      d.exec("INSERT INTO channels (id, name, type, position) VALUES ('c-kept', 'kept', 'text', 7)");
      d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES ('channel', "
             "'c-kept', '" + owner_id + "', 'k1', 'kept')");
      triggers = d.text(kTriggers);
      rows = d.text(count_rows);
      d.exec(c.change);
    }
    if (!c.then.empty()) RawDb(db).exec(c.then);
    EXPECT_EQ(RawDb(db).text(c.check), c.changed);

    {
      auto srv = serve_in(dir);
      ASSERT_TRUE(srv);
      auto in = srv->post("/api/auth/login", R"({"username":"keeper","password":"secret123"})",
                          client_headers("10.31.0.1"));
      ASSERT_TRUE(in);
      EXPECT_EQ(in->status, 200) << in->body;
      stop(*srv);
      EXPECT_TRUE(contains(srv->process().out(), "\"msg\":\"[db] migration changed a table\"")) << srv->process().out();
    }
    RawDb d(db);
    EXPECT_EQ(d.text(c.check), c.restored);
    EXPECT_EQ(d.text(count_rows), rows);
    EXPECT_EQ(d.text("SELECT typeof(position) || ' ' || position FROM channels WHERE id = 'c-kept'"), "integer 7");
    EXPECT_EQ(d.text(kTriggers), triggers);
    EXPECT_EQ(d.text("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%channels_old%'"), "0");
    EXPECT_TRUE(contains(d.refusal("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) "
                                   "VALUES ('channel', 'no-such-channel', '" + owner_id + "', 'k2', 'x')"),
                         "the named row is gone"));
  }
}

// An install from before the relations, holding rows that name nothing: the first start of
// this version removes them and names each table with the count removed; a start that finds
// the file as declared says nothing of the migration.
TEST(DatabaseStart, FirstInstallOfTheRelationsLogsTheRowsItRemoved) {
  TempDir dir;
  {
    auto srv = serve_in(dir);
    ASSERT_TRUE(srv);
    stop(*srv);
    EXPECT_TRUE(contains(srv->process().out(), "\"msg\":\"[db] migration created tables\""));
  }
  const fs::path db = dir / "data/qiro.db";
  {
    RawDb d(db);
    const std::string list = d.text("SELECT group_concat(name, ' ') FROM sqlite_master WHERE type = 'trigger'");
    for (size_t at = 0; at < list.size();) {
      size_t end = std::min(list.find(' ', at), list.size());
      d.exec("DROP TRIGGER \"" + list.substr(at, end - at) + "\"");
      at = end + 1;
    }
    ASSERT_EQ(d.text("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), "0");
    d.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title) VALUES ('fp', 1, 'gone', 'a', 't')");
    d.exec("INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('st', 'gone', 'n', '/uploads/x.png')");
  }
  {
    auto srv = serve_in(dir);
    ASSERT_TRUE(srv);
    stop(*srv);
    const std::string out = srv->process().out();
    for (const char* table : {"forum_posts", "stickers"})
      EXPECT_TRUE(contains(out, std::string("\"table\":\"") + table + "\",\"column\":\"") &&
                  contains(out, "removed rows that name nothing"))
          << table << "\n" << out;
    EXPECT_TRUE(contains(out, "\"msg\":\"[db] migration changed the relation triggers\"")) << out;
  }
  RawDb d(db);
  EXPECT_EQ(d.text("SELECT (SELECT COUNT(*) FROM forum_posts WHERE id = 'fp') + (SELECT COUNT(*) FROM stickers WHERE "
                   "id = 'st')"),
            "0");
  auto again = serve_in(dir);
  ASSERT_TRUE(again);
  stop(*again);
  EXPECT_FALSE(contains(again->process().out(), "[db] migration")) << again->process().out();
  EXPECT_FALSE(contains(again->process().out(), "removed rows")) << again->process().out();
}

// An install whose channels table was rebuilt by hand with a column's type changed, holding an
// operator's view over it, a trigger on messages that reads it, a trigger on it and a column
// of the operator's own with a CHECK: the next start rebuilds it as declared and keeps them all.
TEST(DatabaseStart, ARebuildKeepsWhatTheOperatorAdded) {
  TempDir dir;
  const std::string owner_id = signed_up_install(dir, "10.31.0.2")[0];
  ASSERT_FALSE(owner_id.empty());
  const fs::path db = dir / "data/qiro.db";
  {
    RawDb d(db);
    d.exec("INSERT INTO channels (id, name, type, position) VALUES ('c-kept', 'kept', 'text', 7)");
    d.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '\"position\" integer', "
           "'\"position\" text') WHERE type = 'table' AND name = 'channels'; PRAGMA writable_schema = OFF;");
  }
  {
    RawDb d(db);  // reads the changed declaration
    d.exec("ALTER TABLE channels ADD COLUMN op_note text CHECK (op_note IS NULL OR length(op_note) <= 5);"
           "UPDATE channels SET op_note = 'ok';"
           "CREATE TABLE op_log (what text);"
           "CREATE VIEW op_view AS SELECT id, name, op_note FROM channels;"
           "CREATE TRIGGER op_msg AFTER INSERT ON messages BEGIN INSERT INTO op_log SELECT 'message in ' || name "
           "FROM channels WHERE id = NEW.target_id; END;"
           "CREATE TRIGGER op_chan AFTER UPDATE OF name ON channels BEGIN INSERT INTO op_log VALUES ('renamed ' || "
           "NEW.name); END;");
    ASSERT_EQ(d.text("SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'"), "text");
  }
  {
    auto srv = serve_in(dir);
    ASSERT_TRUE(srv);
    stop(*srv);
    const std::string out = srv->process().out();
    EXPECT_TRUE(contains(out, "\"msg\":\"[db] migration changed a table\"")) << out;
    EXPECT_FALSE(contains(out, "was not kept")) << out;
  }
  RawDb d(db);
  EXPECT_EQ(d.text("SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'"), "integer");
  EXPECT_EQ(d.text("SELECT typeof(position) || ' ' || position FROM channels WHERE id = 'c-kept'"), "integer 7");
  EXPECT_EQ(d.text("SELECT group_concat(id || ' ' || op_note) FROM op_view"), "c-kept ok");
  EXPECT_EQ(d.text("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name LIKE 'op_%' ORDER BY "
                   "name)"),
            "op_chan,op_log,op_msg,op_view");
  d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES ('channel', "
         "'c-kept', '" + owner_id + "', 'k1', 'x')");
  d.exec("UPDATE channels SET name = 'still' WHERE id = 'c-kept'");
  EXPECT_EQ(d.text("SELECT group_concat(what, '; ') FROM op_log"), "message in kept; renamed still");
  EXPECT_TRUE(contains(d.refusal("UPDATE channels SET op_note = 'too long'"), "CHECK constraint failed"));
  EXPECT_EQ(d.text("PRAGMA integrity_check"), "ok");
}

namespace {

// Declares channels.position text in the stored statement, with text values, as an older
// release left it: the next start rebuilds channels.
void declare_position_text(const fs::path& db) {
  RawDb(db).exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '\"position\" integer', "
                 "'\"position\" text') WHERE type = 'table' AND name = 'channels'; PRAGMA writable_schema = OFF;");
  RawDb(db).exec("UPDATE channels SET position = CAST(position AS TEXT) WHERE position IS NOT NULL");
}

// Makes channels again by hand, as SQLite's way to change a table has an operator do it: a new
// table from the edited statement, the rows copied, the old one dropped and the new one renamed,
// its indexes and triggers made again.
void remake_channels_by_hand(const fs::path& db, const std::function<std::string(std::string)>& edit) {
  RawDb d(db);
  std::string sql = d.text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'channels'");
  const std::string head = "CREATE TABLE \"channels\"";
  ASSERT_EQ(sql.rfind(head, 0), 0u) << sql;
  sql = "CREATE TABLE channels_new" + edit(sql.substr(head.size()));
  std::string cols;
  for (const auto& c : d.column("SELECT '\"' || name || '\"' FROM pragma_table_info('channels')"))
    cols += (cols.empty() ? "" : ", ") + c;
  std::string script = "PRAGMA foreign_keys = OFF; BEGIN; " + sql + "; INSERT INTO channels_new (" + cols +
                       ") SELECT " + cols +
                       " FROM channels; DROP TABLE channels; PRAGMA legacy_alter_table = ON; ALTER TABLE channels_new "
                       "RENAME TO channels; PRAGMA legacy_alter_table = OFF;";
  for (const auto& made : d.column("SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = "
                                   "'channels' AND sql IS NOT NULL ORDER BY type, name"))
    script += made + ";";
  d.exec(script + " COMMIT;");
}

// The objects the log names in its "not kept" records, in order.
std::vector<std::string> not_kept_objects(const std::string& log) {
  std::vector<std::string> out;
  for (size_t at = log.find("was not kept"); at != std::string::npos; at = log.find("was not kept", at + 1)) {
    const std::string key = "\"object\":\"";
    size_t from = log.find(key, at), line_end = log.find('\n', at);
    if (from == std::string::npos || from > line_end) continue;
    from += key.size();
    out.push_back(log.substr(from, log.find('"', from) - from));
  }
  return out;
}

// Starts the binary over `dir`, signs the owner in, stops it; the start's log.
std::string serve_sign_in_and_stop(const TempDir& dir, const std::string& ip) {
  auto srv = serve_in(dir);
  if (!srv) return {};
  auto in = srv->post("/api/auth/login", R"({"username":"keeper","password":"secret123"})", client_headers(ip));
  EXPECT_TRUE(in && in->status == 200) << (in ? in->body : in.error().message);
  stop(*srv);
  return srv->process().out();
}

}  // namespace

// An operator's tables that refer to channels, one row per channel each, with every kind of
// ON DELETE: the start that rebuilds channels serves, and every row keeps its reference.
TEST(DatabaseStart, ARebuildAppliesNoneOfTheOperatorsForeignKeys) {
  TempDir dir;
  ASSERT_FALSE(signed_up_install(dir, "10.31.0.3")[0].empty());
  const fs::path db = dir / "data/qiro.db";
  const std::vector<std::string> tables = {"op_cascade", "op_setnull", "op_plain"};
  auto rows_of = [&](RawDb& d, const std::string& t) {
    return d.text("SELECT COUNT(*) || ' ' || group_concat(channel_id || ':' || note, ',') FROM (SELECT * FROM " + t +
                  " ORDER BY channel_id)");
  };
  std::vector<std::string> before;
  {
    RawDb d(db);
    d.exec("INSERT INTO channels (id, name, type, position) VALUES ('c-kept', 'kept', 'text', 7), ('c-two', 'two', "
           "'text', 8)");
    d.exec("CREATE TABLE op_cascade (channel_id text REFERENCES channels(id) ON DELETE CASCADE, note text);"
           "CREATE TABLE op_setnull (channel_id text REFERENCES channels(id) ON DELETE SET NULL, note text);"
           "CREATE TABLE op_plain (channel_id text REFERENCES channels(id), note text);");
    for (const auto& t : tables) {
      d.exec("INSERT INTO " + t + " (channel_id, note) SELECT id, 'n-' || id FROM channels");
      before.push_back(rows_of(d, t));
    }
  }
  declare_position_text(db);
  const std::string log = serve_sign_in_and_stop(dir, "10.31.0.3");
  EXPECT_TRUE(contains(log, "\"msg\":\"[db] migration changed a table\"")) << log;
  EXPECT_FALSE(contains(log, "rows refer to rows that are not there")) << log;

  RawDb d(db);
  EXPECT_EQ(d.text("SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'"), "integer");
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_EQ(rows_of(d, tables[i]), before[i]) << tables[i];
    EXPECT_NE(before[i].rfind("0 ", 0), 0u) << tables[i];
  }
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM op_plain WHERE channel_id NOT IN (SELECT id FROM channels)"), "0");
  EXPECT_EQ(d.text("PRAGMA foreign_key_check"), "<none>");
  EXPECT_EQ(d.text("PRAGMA integrity_check"), "ok");
}

// A row of the operator's that already named no channel: the check after the rebuild names
// it in a WARN record, the row stays as it was, and the start serves.
TEST(DatabaseStart, ARebuildReportsAReferenceToNothingAndKeepsIt) {
  TempDir dir;
  ASSERT_FALSE(signed_up_install(dir, "10.31.0.5")[0].empty());
  const fs::path db = dir / "data/qiro.db";
  RawDb(db).exec("CREATE TABLE op_dangling (channel_id text REFERENCES channels(id) ON DELETE CASCADE, note text);"
                 "INSERT INTO op_dangling VALUES ('no-such-channel', 'left by hand');");
  declare_position_text(db);
  const std::string log = serve_sign_in_and_stop(dir, "10.31.0.5");
  EXPECT_TRUE(contains(log, "rows refer to rows that are not there") &&
              contains(log, "\"table\":\"op_dangling\",\"parent\":\"channels\",\"rows\":1,\"rowids\":[1]"))
      << log;
  RawDb d(db);
  EXPECT_EQ(d.text("SELECT channel_id || ' ' || note FROM op_dangling"), "no-such-channel left by hand");
  EXPECT_EQ(d.text("SELECT lower(type) FROM pragma_table_info('channels') WHERE name = 'position'"), "integer");
}

// Generated columns, a UNIQUE index and table options an operator gave channels, through the
// start that rebuilds it: each is kept, or named by one "not kept" record, and the start serves.
TEST(DatabaseStart, ARebuildKeepsGeneratedColumnsAndNamesWhatItCannotKeep) {
  auto add_stored_column = [](std::string sql) {
    const std::string key = ", PRIMARY KEY";
    sql.insert(sql.rfind(key), ", \"op_len\" integer GENERATED ALWAYS AS (length(name)) STORED");
    size_t at;
    while ((at = sql.find(" datetime")) != std::string::npos) sql.replace(at, 9, " text");
    return sql + " WITHOUT ROWID, STRICT";
  };
  const std::string on_op_len =
      "CREATE VIEW op_gen_view AS SELECT id, op_len FROM channels; CREATE INDEX op_gen_idx ON channels(op_len);";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> not_kept;
    std::string op_len_hidden;  // pragma_table_xinfo's hidden of op_len ("" without one)
  } cases[] = {
      {"a VIRTUAL column added by ALTER TABLE, with a view and an index on it",
       [&](const fs::path& db) {
         declare_position_text(db);
         RawDb(db).exec("ALTER TABLE channels ADD COLUMN op_len integer GENERATED ALWAYS AS (length(name)) VIRTUAL;" +
                        on_op_len);
       },
       {},
       "2"},
      {"a STORED column and WITHOUT ROWID, STRICT made by hand",
       [&](const fs::path& db) {
         remake_channels_by_hand(db, add_stored_column);
         RawDb(db).exec(on_op_len);
       },
       {"table option WITHOUT ROWID", "table option STRICT"},
       "3"},
      {"a UNIQUE index that the rows filled in for NOT NULL break",
       [](const fs::path& db) {
         RawDb d(db);
         d.exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '\"name\" text NOT NULL', "
                "'\"name\" text') WHERE type = 'table' AND name = 'channels'; PRAGMA writable_schema = OFF;");
         RawDb(db).exec("INSERT INTO channels (id, type) VALUES ('c-a', 'text'), ('c-b', 'text');"
                        "CREATE UNIQUE INDEX op_name_unique ON channels(name);");
       },
       {"index op_name_unique"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_FALSE(signed_up_install(dir, "10.31.0.4")[0].empty());
    const fs::path db = dir / "data/qiro.db";
    RawDb(db).exec("INSERT INTO channels (id, name, type, position) VALUES ('c-kept', 'kept', 'text', 7)");
    c.change(db);
    if (HasFatalFailure()) return;
    const std::string channels = RawDb(db).text("SELECT group_concat(id, ',') FROM (SELECT id FROM channels ORDER BY id)");

    const std::string log = serve_sign_in_and_stop(dir, "10.31.0.4");
    EXPECT_TRUE(contains(log, "\"msg\":\"[db] migration changed a table\"")) << log;
    EXPECT_EQ(not_kept_objects(log), c.not_kept) << log;
    {
      RawDb d(db);
      EXPECT_EQ(d.text("SELECT group_concat(id, ',') FROM (SELECT id FROM channels ORDER BY id)"), channels);
      EXPECT_EQ(d.text("SELECT rowid > 0 FROM channels WHERE id = 'c-kept'"), "1");
      EXPECT_EQ(d.text("SELECT hidden FROM pragma_table_xinfo('channels') WHERE name = 'op_len'"),
                c.op_len_hidden.empty() ? "<none>" : c.op_len_hidden);
      if (!c.op_len_hidden.empty()) {
        EXPECT_EQ(d.text("SELECT op_len FROM op_gen_view WHERE id = 'c-kept'"), "4");
        d.exec("UPDATE channels SET name = 'longer' WHERE id = 'c-kept'");
        EXPECT_EQ(d.text("SELECT id FROM channels INDEXED BY op_gen_idx WHERE op_len = 6"), "c-kept");
      }
      EXPECT_EQ(d.text("PRAGMA integrity_check"), "ok");
    }
    // What was kept stays as it is: the next start finds channels as declared.
    const std::string again = serve_sign_in_and_stop(dir, "10.31.0.4");
    EXPECT_FALSE(contains(again, "[db] migration changed a table")) << again;
  }
}

namespace {

// A stopped install with an owner, another account, a text channel, a forum channel with a
// thread, a conversation, and read markers of each; the database file's path.
struct Populated {
  fs::path db;
  std::string owner_id, other_id;
};

Populated populate(const TempDir& dir) {
  Populated p;
  auto ids = signed_up_install(dir, "10.31.0.3", "other");
  p.owner_id = ids[0], p.other_id = ids[1];
  if (p.owner_id.empty() || p.other_id.empty()) return p;
  p.db = dir / "data/qiro.db";
  RawDb d(p.db);
  const std::string& o = p.owner_id;
  d.exec("BEGIN");
  d.exec("INSERT INTO channels (id, name, type, position) VALUES ('c-text', 'text', 'text', 1), ('c-forum', 'forum', "
         "'forum', 2)");
  d.exec("INSERT INTO forum_channel_settings (channel_id) VALUES ('c-forum')");
  for (int i = 0; i < 16; ++i)
    d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES ('channel', "
           "'c-text', '" + o + "', 't" + std::to_string(i) + "', 'text message')");
  d.exec("INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content) VALUES (9001, "
         "'channel', 'c-forum', '" + o + "', 'root', 'thread root')");
  d.exec("INSERT INTO forum_posts (id, message_id, channel_id, author_id, title) VALUES ('fp1', 9001, 'c-forum', '" + o +
         "', 'a thread')");
  for (int i = 0; i < 2; ++i)
    d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, reply_to_id) VALUES "
           "('channel', 'c-forum', '" + p.other_id + "', 'r" + std::to_string(i) + "', 'reply', 9001)");
  d.exec("INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (9001, '" + p.other_id + "', 'x')");
  d.exec("INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('d-1', '" + o + "', '" + p.other_id + "')");
  d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES ('dm', 'd-1', '" + o +
         "', 'dm1', 'between us')");
  d.exec("INSERT INTO channel_reads (channel_id, user_id, last_read_message_id) VALUES ('c-text', '" + o +
         "', 1), ('c-forum', '" + p.other_id + "', 9001), ('d-1', '" + o + "', 1)");
  d.exec("COMMIT");
  d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return p;
}

// Makes the root page of `table` noise: its rows are lost to anything that reads the file.
void damage_table_page(const fs::path& db, const std::string& table) {
  std::string root, page_size;
  {
    RawDb d(db);
    root = d.text("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'");
    page_size = d.text("PRAGMA page_size");
    // One page holds all of the table's rows (no interior page points elsewhere).
    ASSERT_EQ(d.text("SELECT COUNT(*) < 20 FROM \"" + table + "\""), "1");
  }
  const auto size = std::stoll(page_size);
  overwrite_with_noise(db, std::streamoff((std::stoll(root) - 1) * size), size_t(size));
}

}  // namespace

// The README's rebuild of a file whose channels page was lost keeps every row that named a
// channel; the next start removes them, each table with its count, and the forum answers
// not-found where the channel is gone.
TEST(DatabaseStart, AStartAfterARepairRemovesTheRowsNamingWhatWasLost) {
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 tool (make build installs it)";
  TempDir dir;
  const Populated p = populate(dir);
  ASSERT_FALSE(p.owner_id.empty());
  damage_table_page(p.db, "channels");
  run_readme_rebuild(dir);
  {
    RawDb d(p.db);
    ASSERT_EQ(d.text("SELECT COUNT(*) FROM channels"), "0");
    ASSERT_EQ(d.text("SELECT COUNT(*) FROM messages WHERE target_type = 'channel'"), "19");
  }

  auto srv = serve_in(dir);
  ASSERT_TRUE(srv);
  auto in = srv->post("/api/auth/login", R"({"username":"keeper","password":"secret123"})",
                      client_headers("10.31.0.3"));
  ASSERT_TRUE(in);
  ASSERT_EQ(in->status, 200) << in->body;
  const Account keeper{p.owner_id, std::string(json_body(*in).at("access_token").as_string()), "10.31.0.3"};
  struct Route {
    const char* method;
    std::string path;
    std::optional<std::string> body;
  } routes[] = {
      {"GET", "/api/forum/posts/fp1", std::nullopt},
      {"GET", "/api/forum/posts/fp1/thread", std::nullopt},
      {"POST", "/api/forum/posts/fp1/reply", R"({"content":"late"})"},
      {"PATCH", "/api/forum/posts/fp1", R"({"title":"t2"})"},
      {"PATCH", "/api/forum/posts/fp1/lock", R"({"locked":true})"},
      {"GET", "/api/channels/c-forum/forum/posts", std::nullopt},
  };
  for (const auto& r : routes) {
    auto res = call_as(*srv, r.method, r.path, keeper, r.body);
    EXPECT_EQ(res.status, 404) << r.method << " " << r.path << ": " << res.body;
  }
  stop(*srv);
  const std::string out = srv->process().out();
  EXPECT_TRUE(contains(out, "the database file carries no mark of a checked start")) << out;
  for (const char* removed : {R"("table":"messages","column":"target_id","rows":19)",
                              R"("table":"forum_posts","column":"channel_id","rows":1)",
                              R"("table":"channel_reads","column":"channel_id","rows":2)",
                              R"("table":"message_reactions","column":"message_id","rows":1)"})
    EXPECT_TRUE(contains(out, removed)) << removed << "\n" << out;

  RawDb d(p.db);
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM messages WHERE target_type = 'channel' AND target_id NOT IN (SELECT id FROM "
                   "channels)"),
            "0");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM forum_posts"), "0");
  EXPECT_EQ(d.text("SELECT group_concat(channel_id) FROM channel_reads"), "d-1");
  EXPECT_EQ(d.text("SELECT content FROM messages WHERE target_type = 'dm'"), "between us");

  // The next start finds the file checked: nothing more to say.
  auto again = serve_in(dir);
  ASSERT_TRUE(again);
  stop(*again);
  EXPECT_FALSE(contains(again->process().out(), "removed rows")) << again->process().out();
}

// The same repair where the users page was lost: the content is there and no account is, and
// the start refuses rather than let the first to sign up own it.
TEST(DatabaseStart, ContentWithoutAnyAccountRefusesTheStart) {
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 tool (make build installs it)";
  TempDir dir;
  const Populated p = populate(dir);
  ASSERT_FALSE(p.owner_id.empty());
  damage_table_page(p.db, "users");
  run_readme_rebuild(dir);
  ASSERT_EQ(RawDb(p.db).text("SELECT COUNT(*) FROM users"), "0");
  // The rebuilt file as the operator left it: a refused start writes nothing to it (its
  // journal mode, the migration and the mark of a checked start included).
  const std::string rebuilt = read_file(p.db);
  ASSERT_FALSE(rebuilt.empty());
  ASSERT_FALSE(fs::exists(p.db.string() + "-wal"));

  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::string out = refused_start(dir);
    EXPECT_TRUE(read_file(p.db) == rebuilt) << "the refused start changed the database file";
    EXPECT_FALSE(fs::exists(p.db.string() + "-wal") && fs::file_size(p.db.string() + "-wal") > 0);
    EXPECT_TRUE(contains(out, "refusing to start: the database file data/qiro.db holds 2 channel(s), 20 message(s), "
                              "1 forum post(s) and 1 direct conversation(s) but no account"))
        << out;
    EXPECT_TRUE(contains(out, "restore the database from a backup")) << out;
    EXPECT_TRUE(contains(out, "OWNER_USERNAME")) << out;
  }
  RawDb d(p.db);
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM users"), "0");
  EXPECT_EQ(d.text("SELECT COUNT(*) FROM messages"), "20");
  EXPECT_EQ(d.text("PRAGMA application_id"), "0");
}

namespace {

// Every entry under `root` (and `root`) handed to `uid`:`uid`, links not followed.
bool chown_tree(const fs::path& root, uid_t uid) {
  if (::lchown(root.c_str(), uid, uid) != 0) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (::lchown(it->path().c_str(), uid, uid) != 0) return false;
  return !ec;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

}  // namespace

// A database file the server cannot write (a repair run as root left it root's, 0644) refuses
// the start with one record naming the file, its owner and mode, and the account the server runs
// as; the file is left as it was. As root the server runs as nobody; otherwise the file is 0444.
TEST(DatabaseStart, ADatabaseTheServerCannotWriteIsRefusedNamingTheFileAndItsOwner) {
  TempDir dir;
  ASSERT_FALSE(signed_up_install(dir, "10.31.2.1")[0].empty());
  const fs::path db = dir / "data/qiro.db";
  ProcessOptions po{.cwd = dir.path(), .env = base_env()};
  po.env["PORT"] = "0";
  std::string owner = "uid " + std::to_string(::geteuid()), runs = owner;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root and no setpriv to drop to another user";
    ASSERT_TRUE(chown_tree(dir.path(), 65534));
    ASSERT_EQ(::chown(db.c_str(), 0, 0), 0);
    fs::permissions(db, fs::perms(0644));
    po.exe = "/usr/bin/setpriv";
    po.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", qirova_bin()};
    owner = "uid 0 (root)", runs = "uid 65534";
  } else {
    fs::permissions(db, fs::perms(0444));
  }
  const std::string before = read_file(db);
  auto p = Process::start(po);
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  const std::string out = (*p)->out() + (*p)->err();
  ASSERT_TRUE(st && st->exited) << out;
  EXPECT_EQ(st->code, 1) << out;
  EXPECT_FALSE(contains(out, "server listening"));
  EXPECT_TRUE(contains(out, "this server runs as " + runs)) << out;
  EXPECT_TRUE(contains(out, "cannot write the database file data/qiro.db, which belongs to " + owner)) << out;
  EXPECT_TRUE(contains(out, ::geteuid() == 0 ? "mode 0644" : "mode 0444")) << out;
  EXPECT_TRUE(read_file(db) == before) << "the refused start changed the database file";
}

// A -wal or -shm file beside a writable database that another account left (a killed `sudo
// sqlite3`), or its lock file (a start run once as root): the refusal names that file, its owner
// and mode, and the chown that gives it back, not the database file itself. As root the server
// runs as nobody; otherwise the file is 0400.
TEST(DatabaseStart, ASideFileTheServerCannotWriteIsRefusedNamingThatFile) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root and no setpriv";
  struct Case {
    std::string suffix, what;
  };
  for (const Case& c : {Case{"-shm", "the database's shared-memory file"}, Case{"-wal", "the database's write-ahead log"},
                        Case{".lock", "the database's lock file"}}) {
    SCOPED_TRACE(c.suffix);
    TempDir dir;
    ASSERT_FALSE(signed_up_install(dir, "10.31.2.2")[0].empty());
    const fs::path db = dir / "data/qiro.db";
    const fs::path side = db.string() + c.suffix;
    ProcessOptions po{.cwd = dir.path(), .env = base_env()};
    po.env["PORT"] = "0";
    std::string owner = "uid " + std::to_string(::geteuid()), mode = "mode 0400";
    std::string chown = fmt::format("chown {}:{} data/qiro.db{}", ::geteuid(), ::getegid(), c.suffix);
    if (::geteuid() == 0) {
      ASSERT_TRUE(chown_tree(dir.path(), 65534));
      po.exe = "/usr/bin/setpriv";
      po.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", qirova_bin()};
      owner = "uid 0 (root)", mode = "mode 0644", chown = "chown 65534:65534 data/qiro.db" + c.suffix;
    }
    if (!fs::exists(side)) std::ofstream(side).put('\0');
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(side.c_str(), 0, 0), 0);
    }
    fs::permissions(side, fs::perms(::geteuid() == 0 ? 0644 : 0400));
    auto p = Process::start(po);
    ASSERT_TRUE(p) << p.error().message;
    auto st = (*p)->wait_exit(kPatience);
    const std::string out = (*p)->out() + (*p)->err();
    ASSERT_TRUE(st && st->exited) << out;
    EXPECT_EQ(st->code, 1) << out;
    EXPECT_FALSE(contains(out, "server listening"));
    EXPECT_TRUE(contains(out, "cannot write " + c.what + " data/qiro.db" + c.suffix + ", which belongs to " + owner))
        << out;
    EXPECT_TRUE(contains(out, mode)) << out;
    EXPECT_TRUE(contains(out, chown)) << out;
    EXPECT_FALSE(contains(out, "cannot write the database file")) << out;
  }
}

// The README's repair with DB_PATH outside the data directory, its first line set to that path:
// the damaged file (and its log) stays in the backup, the rebuilt one goes back to the damaged
// one's owner, and the next start serves with the rows of the lost channels removed.
TEST(DatabaseStart, TheRepairRecipeWorksWithTheDatabaseOutsideTheDataDirectory) {
  if (!fs::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 tool (make build installs it)";
  TempDir dir;
  fs::create_directories(dir / "srv/chat");
  const fs::path db = dir / "srv/chat/qiro.db";
  TestServerOptions opt;
  opt.cwd = dir.path();
  opt.env["DB_PATH"] = db.string();
  std::string owner_id;
  {
    auto srv = TestServer::start(opt);
    ASSERT_TRUE(srv) << srv.error().message;
    owner_id = sign_up(**srv, "keeper", "10.31.3.1").id;
    ASSERT_FALSE(owner_id.empty());
    stop(**srv);
  }
  ASSERT_FALSE(fs::exists(dir / "data/qiro.db"));
  {
    RawDb d(db);
    d.exec("BEGIN");
    d.exec("INSERT INTO channels (id, name, type, position) VALUES ('c-text', 'text', 'text', 1)");
    for (int i = 0; i < 5; ++i)
      d.exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content) VALUES ('channel', "
             "'c-text', '" + owner_id + "', 'o" + std::to_string(i) + "', 'lost with its channel')");
    d.exec("COMMIT");
    d.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  damage_table_page(db, "channels");
  // As root, the install is the service user's (nobody), as under the README's unit.
  const bool root = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
  const uid_t service = root ? 65534 : ::geteuid();
  if (root) {
    ASSERT_TRUE(chown_tree(dir.path(), service));
  }
  const std::string damaged = read_file(db);

  run_readme_rebuild(dir, db.string());
  EXPECT_TRUE(read_file(dir / "data.damaged/database/qiro.db") == damaged) << "the damaged file is not in the backup";
  EXPECT_EQ(owner_of(db), service);
  if (root) {
    // The service's own start after the repair: it writes the rebuilt file, and serves.
    ProcessOptions po{.exe = "/usr/bin/setpriv",
                      .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", qirova_bin()},
                      .cwd = dir.path(),
                      .env = base_env()};
    po.env["PORT"] = "0";
    po.env["DB_PATH"] = db.string();
    auto p = Process::start(po);
    ASSERT_TRUE(p) << p.error().message;
    serve_then_stop(**p);
    EXPECT_TRUE(contains((*p)->out(), R"("table":"messages","column":"target_id","rows":5)")) << (*p)->out();
    EXPECT_EQ(RawDb(db).text("SELECT COUNT(*) FROM messages WHERE target_type = 'channel'"), "0");
    return;
  }

  auto srv = TestServer::start(opt);
  ASSERT_TRUE(srv) << srv.error().message;
  auto in = (*srv)->post("/api/auth/login", R"({"username":"keeper","password":"secret123"})",
                         client_headers("10.31.3.1"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 200) << in->body;
  stop(**srv);
  EXPECT_TRUE(contains((*srv)->process().out(), R"("table":"messages","column":"target_id","rows":5)"))
      << (*srv)->process().out();
  EXPECT_EQ(RawDb(db).text("SELECT COUNT(*) FROM messages WHERE target_type = 'channel'"), "0");
}
