// The database as the real binary leaves it: read back through SQLite directly,
// never through the server's own layer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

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

const std::string kTriggers =
    "SELECT group_concat(name || ': ' || sql, char(10)) FROM (SELECT name, sql FROM sqlite_master WHERE type = "
    "'trigger' ORDER BY name)";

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
  std::string noise(4096, '\0');
  uint32_t x = 88172645u;
  for (auto& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size * 6 / 10));
    f.write(noise.data(), std::streamsize(noise.size()));
  }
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
  const std::string readme = read_file(fs::path(test_source_dir()) / "README.md");
  size_t at = readme.find("    cp -a data data.damaged");
  ASSERT_NE(at, std::string::npos) << "the README's rebuild recipe";
  std::string recipe;
  while (at < readme.size() && readme.compare(at, 4, "    ") == 0) {
    size_t nl = readme.find('\n', at);
    recipe += readme.substr(at, nl - at) + "\n";
    at = nl + 1;
  }
  TempDir home;
  Env env = base_env();
  env["HOME"] = home.path().string();
  auto sh = Process::start({.exe = "/bin/sh", .args = {"-e", "-c", recipe}, .cwd = dir.path(), .env = env});
  ASSERT_TRUE(sh) << sh.error().message;
  auto st = (*sh)->wait_exit(kPatience);
  ASSERT_TRUE(st && st->exited && st->code == 0) << recipe << (*sh)->out() << (*sh)->err();
  EXPECT_EQ((*sh)->out(), "ok\n");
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
    std::string owner_id;
    {
      auto srv = serve_in(dir);
      ASSERT_TRUE(srv);
      owner_id = sign_up(*srv, "keeper", "10.31.0.1").id;
      ASSERT_FALSE(owner_id.empty());
      stop(*srv);
    }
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
