/*
 * Checks how the environment becomes a Config and how the legacy database move and the directory
 * creation treat the disk. The load tests clear the variables first, set the one under test and
 * compare the resulting field; the file tests lay out small files in a temporary directory and
 * look at them again afterwards. Since load() reads process-wide state, a test that skipped the
 * clearing would depend on the shell it was started from.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testutil/process.h"

using namespace qirova;
using qirova::testutil::ScopedEnv;
using qirova::testutil::TempDir;

namespace {

// A variable tested below must be listed here, or a value from the shell or an earlier case could
// reach a test that expects the default.
const char* kVars[] = {"DATA_DIR",    "PORT",           "TLS_PORT",       "DB_PATH",
                       "JWT_SECRET",  "JWT_EXPIRY_HOURS", "ACCESS_TOKEN_EXPIRY_MINUTES",
                       "REFRESH_TOKEN_EXPIRY_DAYS", "TLS_CERT", "TLS_KEY", "TLS_AUTO", "ACME_DOMAIN",
                       "OWNER_USERNAME", "TURN_URL", "TURN_USERNAME", "TURN_CREDENTIAL", "EMAIL_ENABLED",
                       "DOVEZUZIR_BASE_URL", "TRUSTED_PROXIES", "DEV_JWT_SECRET"};

// Clears every variable load() reads, then applies the given ones.
struct CleanEnv {
  ScopedEnv env;
  TempDir dir;
  CleanEnv() {
    // Unsetting has to come before DATA_DIR is set, because DATA_DIR is itself in kVars.
    for (const char* v : kVars) env.unset(v);
    env.set("DATA_DIR", (dir / "data").string());  // keeps the legacy move away from the cwd
  }
};

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. On
// failure the caller gets a default Config and its own checks go on.
config::Config load_ok() {
  auto c = config::load();
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : config::Config{};
}

// Parent directories are made first, so a path such as qiro.db-wal/blocker also creates the
// directory qiro.db-wal.
void touch(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(ConfigLoad, DefaultsWithNoVariables) {
  ScopedEnv env;
  for (const char* v : kVars) env.unset(v);
  // Relative default "data": run from an empty directory so no legacy file is found.
  TempDir dir;
  // The working directory belongs to the whole process, so it is put back before the checks. A
  // failed load() is only noted by load_ok(), so the restoring line is still reached.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto c = load_ok();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(c.data_dir, "data");
  EXPECT_EQ(c.port, 8080);
  EXPECT_EQ(c.tls_port, 8443);
  EXPECT_EQ(c.db_path, "data/qiro.db");
  EXPECT_EQ(c.jwt_secret, "tmp-hmac-value");
  EXPECT_EQ(c.jwt_expiry_hours, 168);
  EXPECT_EQ(c.access_token_expiry_minutes, 60);
  EXPECT_EQ(c.refresh_token_expiry_days, 30);
  EXPECT_TRUE(c.tls_auto);
  EXPECT_FALSE(c.email_enabled);
  EXPECT_EQ(c.dovezuzir_base_url, config::kDefaultDovezuzirBaseURL);
  EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(c.data_path("qiro.log"), "data/qiro.log");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));  // load() creates nothing
}

// A port variable that is set but is no port stops the start naming the variable, instead
// of serving on the default port.
TEST(ConfigLoad, PortThatIsNoPortIsRefusedNamingItsVariable) {
  // The values fail in different ways: "8O80" has a letter O, "65536" is one past the range, "-3"
  // lies below it, and "80 " shows that blanks are not trimmed.
  for (const char* var : {"PORT", "TLS_PORT"})
    for (const char* value : {"8O80", "abc", "-3", "65536", "99999999999", "80 ", "1.5"}) {
      SCOPED_TRACE(std::string(var) + "=" + value);
      CleanEnv e;
      e.env.set(var, value);
      auto c = config::load();
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().code, var);
      // The value stands quoted in the message, as the {:?} format prints it.
      EXPECT_TRUE(c.error().message.starts_with(std::string(var) + " \"" + value + "\" is not a port number"))
          << c.error().message;
    }
}

// Each row sets one variable and checks the field it drives. Several rows fix edges: port 0 is
// accepted, a token lifetime below 1 returns to its default, JWT_EXPIRY_HOURS keeps -5, and "off"
// does not switch TLS_AUTO off.
TEST(ConfigLoad, ValueTable) {
  struct Case {
    const char* var;
    const char* value;
    std::function<void(const config::Config&)> check;
  };
  const std::vector<Case> cases = {
      {"PORT", "9000", [](auto& c) { EXPECT_EQ(c.port, 9000); }},
      {"PORT", "0", [](auto& c) { EXPECT_EQ(c.port, 0); }},
      {"PORT", "65535", [](auto& c) { EXPECT_EQ(c.port, 65535); }},
      {"PORT", "", [](auto& c) { EXPECT_EQ(c.port, 8080); }},
      {"TLS_PORT", "443", [](auto& c) { EXPECT_EQ(c.tls_port, 443); }},
      {"TLS_PORT", "", [](auto& c) { EXPECT_EQ(c.tls_port, 8443); }},
      {"ACCESS_TOKEN_EXPIRY_MINUTES", "0", [](auto& c) { EXPECT_EQ(c.access_token_expiry_minutes, 60); }},
      {"ACCESS_TOKEN_EXPIRY_MINUTES", "15", [](auto& c) { EXPECT_EQ(c.access_token_expiry_minutes, 15); }},
      {"REFRESH_TOKEN_EXPIRY_DAYS", "-5", [](auto& c) { EXPECT_EQ(c.refresh_token_expiry_days, 30); }},
      {"REFRESH_TOKEN_EXPIRY_DAYS", "7", [](auto& c) { EXPECT_EQ(c.refresh_token_expiry_days, 7); }},
      {"JWT_EXPIRY_HOURS", "-5", [](auto& c) { EXPECT_EQ(c.jwt_expiry_hours, -5); }},
      {"JWT_EXPIRY_HOURS", "1.5", [](auto& c) { EXPECT_EQ(c.jwt_expiry_hours, 168); }},
      {"TLS_AUTO", "FALSE", [](auto& c) { EXPECT_FALSE(c.tls_auto); }},
      {"TLS_AUTO", "0", [](auto& c) { EXPECT_FALSE(c.tls_auto); }},
      {"TLS_AUTO", "no", [](auto& c) { EXPECT_TRUE(c.tls_auto); }},
      {"TLS_AUTO", "off", [](auto& c) { EXPECT_TRUE(c.tls_auto); }},
      {"TLS_AUTO", "00", [](auto& c) { EXPECT_TRUE(c.tls_auto); }},
      {"EMAIL_ENABLED", "True", [](auto& c) { EXPECT_TRUE(c.email_enabled); }},
      {"EMAIL_ENABLED", "1", [](auto& c) { EXPECT_TRUE(c.email_enabled); }},
      {"EMAIL_ENABLED", "yes", [](auto& c) { EXPECT_FALSE(c.email_enabled); }},
      {"TRUSTED_PROXIES", " 10.0.0.1 , ,192.168.1.2,  ",
       [](auto& c) { EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "192.168.1.2"})); }},
      {"TRUSTED_PROXIES", "", [](auto& c) { EXPECT_TRUE(c.trusted_proxies.empty()); }},
      {"TRUSTED_PROXIES", "   ", [](auto& c) { EXPECT_TRUE(c.trusted_proxies.empty()); }},
      {"DOVEZUZIR_BASE_URL", "https://front.test//",
       [](auto& c) { EXPECT_EQ(c.dovezuzir_base_url, "https://front.test"); }},
      {"DB_PATH", "/srv/q.db", [](auto& c) { EXPECT_EQ(c.db_path, "/srv/q.db"); }},
      {"JWT_SECRET", "", [](auto& c) { EXPECT_EQ(c.jwt_secret, "tmp-hmac-value"); }},
      {"DEV_JWT_SECRET", "another-dev-value", [](auto& c) { EXPECT_EQ(c.jwt_secret, "another-dev-value"); }},
      {"OWNER_USERNAME", "alice", [](auto& c) { EXPECT_EQ(c.owner_username, "alice"); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.var) + "=" + k.value);
    // A new CleanEnv unsets kVars again for each row, so the value of the row before can't leak
    // in.
    CleanEnv e;
    e.env.set(k.var, k.value);
    k.check(load_ok());
  }
}

TEST(ConfigLoad, DataDirDrivesDbPath) {
  CleanEnv e;
  // The trailing "/" must not show up in db_path: joining cleans "d/" and "qiro.db" to
  // "d/qiro.db".
  e.env.set("DATA_DIR", (e.dir / "d/").string());
  auto c = load_ok();
  EXPECT_EQ(c.db_path, (e.dir / "d" / "qiro.db").string());
}

TEST(LegacyDatabase, MovesMainFileWithCompanions) {
  CleanEnv e;
  auto d = e.dir / "data";
  // Three different texts show that the main file and each companion land under their own names.
  touch(d / "zelto.db", "old-main");
  touch(d / "zelto.db-wal", "old-wal");
  touch(d / "zelto.db-shm", "old-shm");
  ASSERT_TRUE(config::legacy_database_pending(d.string()));
  ASSERT_TRUE(config::move_legacy_database(d.string()));
  EXPECT_FALSE(config::legacy_database_pending(d.string()));
  EXPECT_EQ(testutil::read_file(d / "qiro.db"), "old-main");
  EXPECT_EQ(testutil::read_file(d / "qiro.db-wal"), "old-wal");
  EXPECT_EQ(testutil::read_file(d / "qiro.db-shm"), "old-shm");
  EXPECT_FALSE(std::filesystem::exists(d / "zelto.db"));
  EXPECT_FALSE(std::filesystem::exists(d / "zelto.db-wal"));
  ASSERT_TRUE(config::move_legacy_database(d.string()));  // a second call finds nothing to do
  EXPECT_EQ(testutil::read_file(d / "qiro.db"), "old-main");
}

TEST(LegacyDatabase, NothingMovesWhenBothExist) {
  CleanEnv e;
  auto d = e.dir / "data";
  touch(d / "zelto.db", "old");
  touch(d / "qiro.db", "new");
  // qiro.db alone decides: with it there, the move has nothing to do and returns success without
  // touching either file.
  EXPECT_FALSE(config::legacy_database_pending(d.string()));
  ASSERT_TRUE(config::move_legacy_database(d.string()));
  EXPECT_EQ(testutil::read_file(d / "qiro.db"), "new");
  EXPECT_EQ(testutil::read_file(d / "zelto.db"), "old");
}

TEST(LegacyDatabase, FailedMoveIsAnError) {
  CleanEnv e;
  auto d = e.dir / "data";
  touch(d / "zelto.db", "old");
  touch(d / "zelto.db-wal", "wal");
  touch(d / "qiro.db-wal" / "blocker", "x");  // a non-empty directory cannot be replaced
  // The -wal rename runs first and fails on the directory, so the main file is never reached:
  // zelto.db stays and qiro.db is not made.
  auto c = config::move_legacy_database(d.string());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("zelto.db-wal"), std::string::npos) << c.error().message;
  EXPECT_EQ(testutil::read_file(d / "zelto.db"), "old");
  EXPECT_FALSE(std::filesystem::exists(d / "qiro.db"));
}

TEST(EnsureDataDir, CreatesNestedAndAcceptsExisting) {
  TempDir dir;
  config::Config c;
  c.data_dir = (dir / "a/b/c").string();
  ASSERT_TRUE(config::ensure_data_dir(c));
  EXPECT_TRUE(std::filesystem::is_directory(c.data_dir));
  // A second call on the same path must succeed, as a later start finds the directory already
  // there.
  EXPECT_TRUE(config::ensure_data_dir(c));
  // A plain file in the directory's place is the failing case: stat finds the name, but it is no
  // directory.
  touch(dir / "file", "x");
  c.data_dir = (dir / "file").string();
  auto st = config::ensure_data_dir(c);
  ASSERT_FALSE(st);
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(st.error().message.rfind("failed to create data directory \"", 0), 0u) << st.error().message;
}
