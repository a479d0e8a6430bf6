// A start that its configuration refuses writes nothing: each refusal of the real binary on a
// fresh working directory leaves it empty, and on the folder of an earlier server leaves every
// file as it was (the database and its write-ahead log among them).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testutil/accounts.h"
#include "testutil/process.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova::testutil;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "refused-start-test-secret-5d1e0c7a94b2";

// Every file under `root` with its content, but SQLite's shared-memory index, which a reader
// may update (it is rebuilt from the log and holds no data).
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) out[rel + "/"] = "";
    else if (!rel.ends_with("-shm")) out[rel] = read_file(it->path());
  }
  return out;
}

struct Refusal {
  const char* what;
  Env env;
  std::string says;  // in the refusal's record
};

// Starts the binary in `cwd`; it must end with status 1 saying `says`.
void expect_refused(const fs::path& cwd, const Refusal& r) {
  Env env = base_env();
  env["PORT"] = "0";
  env["JWT_SECRET"] = kSecret;
  env["EMAIL_ENABLED"] = "false";
  for (auto& [k, v] : r.env) env[k] = v;
  auto p = Process::start({.cwd = cwd, .env = env});
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  ASSERT_TRUE(st) << "no exit";
  const std::string out = (*p)->out() + (*p)->err();
  EXPECT_TRUE(st->exited && st->code == 1) << out;
  EXPECT_NE(out.find(r.says), std::string::npos) << out;
  EXPECT_EQ(out.find("server listening"), std::string::npos) << out;
}

// An earlier server in `cwd` with the given accounts (`extra` added to its environment), stopped
// as a service is (SIGTERM) or killed.
void run_earlier_server(const fs::path& cwd, const std::vector<std::string>& accounts, bool killed, Env extra = {}) {
  TestServerOptions opt;
  opt.cwd = cwd;
  opt.env = {{"JWT_SECRET", kSecret}, {"EMAIL_ENABLED", "false"}};
  for (auto& [k, v] : extra) opt.env[k] = v;
  auto srv = TestServer::start(opt);
  ASSERT_TRUE(srv) << srv.error().message;
  for (size_t i = 0; i < accounts.size(); ++i)
    ASSERT_FALSE(sign_up(**srv, accounts[i], "10.30.0." + std::to_string(i + 1)).id.empty());
  if (killed) return (*srv)->process().kill();
  ASSERT_TRUE((*srv)->process().signal(SIGTERM));
  auto st = (*srv)->process().wait_exit(kPatience);
  ASSERT_TRUE(st && st->exited && st->code == 0);
}

}  // namespace

TEST(RefusedStart, ConfigurationRefusalsWriteNothing) {
  TempDir earlier;
  run_earlier_server(earlier.path(), {"keeper"}, false);
  ASSERT_TRUE(fs::exists(earlier / "data/qiro.db"));

  const std::string nowhere = (earlier / "no-such-file.pem").string();
  const Refusal refusals[] = {
      {"PORT that is no port", {{"PORT", "8O80"}}, R"("msg":"refusing to start: PORT \"8O80\" is not a port number)"},
      {"TLS_PORT that is no port", {{"TLS_PORT", "70000"}}, R"("msg":"refusing to start: TLS_PORT \"70000\")"},
      {"TLS_CERT without TLS_KEY", {{"TLS_CERT", nowhere}}, "TLS_CERT is set but TLS_KEY is not"},
      {"TLS_KEY without TLS_CERT", {{"TLS_KEY", nowhere}}, "TLS_KEY is set but TLS_CERT is not"},
      {"a supplied pair that does not load", {{"TLS_CERT", nowhere}, {"TLS_KEY", nowhere}},
       "failed to load TLS cert/key: open " + nowhere},
      {"ACME_CA_FILE that cannot be read", {{"ACME_DOMAIN", "chat.example.com"}, {"ACME_CA_FILE", nowhere}},
       "ACME_CA_FILE: open " + nowhere},
      {"TRUSTED_PROXIES that are no addresses", {{"TRUSTED_PROXIES", "10.0.0.1,proxy.local"}},
       R"("msg":"SetTrustedProxies failed","error":"invalid trusted proxy proxy.local")"},
      {"OWNER_USERNAME naming nobody", {{"OWNER_USERNAME", "ghost"}},
       R"(OWNER_USERNAME is set to \"ghost\" but no user with that username exists)"},
      {"a weak JWT_SECRET from the environment", {{"JWT_SECRET", "short"}},
       "[security] refusing to start: invalid JWT_SECRET"},
      {"a release origin that is not loopback", {{"QIRO_TEST_RELEASE_ORIGIN", "https://example.com"}},
       R"("msg":"refusing to start: QIRO_TEST_RELEASE_ORIGIN must be https://127.0.0.1:<port>)"},
      {"a loopback CA file that cannot be read", {{"QIRO_TEST_LOOPBACK_CA_FILE", nowhere}},
       R"("msg":"refusing to start: QIRO_TEST_LOOPBACK_CA_FILE cannot be read)"},
      {"preview loopback ports that are no ports", {{"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", "80,http"}},
       R"("msg":"refusing to start: QIRO_TEST_PREVIEW_LOOPBACK_PORTS must be a comma-separated list)"},
      {"an assistant provider base that is no address", {{"QIRO_AI_BASE_URL_OPENAI", "ftp://example.com"}},
       R"("msg":"refusing to start: QIRO_AI_BASE_URL_OPENAI must be an absolute https URL)"},
  };
  const auto before = files_under(earlier.path());
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    {
      TempDir fresh;
      expect_refused(fresh.path(), r);
      EXPECT_EQ(files_under(fresh.path()), (std::map<std::string, std::string>{}));
    }
    expect_refused(earlier.path(), r);
    const auto after = files_under(earlier.path());
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, content] : before) {
      auto it = after.find(name);
      ASSERT_NE(it, after.end()) << name;
      EXPECT_TRUE(it->second == content) << name << " changed";
    }
  }
}

// The owner named by OWNER_USERNAME is found before anything is written, also when the account
// is only in the write-ahead log of a server that was killed, and the start then goes on as
// always: the named account becomes the owner.
TEST(RefusedStart, OwnerUsernameNamingAnAccountStarts) {
  TempDir dir;
  run_earlier_server(dir.path(), {"first", "second"}, true);
  ASSERT_GT(fs::file_size(dir / "data/qiro.db-wal"), 0u);
  const auto before = files_under(dir.path());
  expect_refused(dir.path(), {"a name the log does not hold", {{"OWNER_USERNAME", "third"}},
                              R"(OWNER_USERNAME is set to \"third\" but no user with that username exists)"});
  EXPECT_EQ(files_under(dir.path()), before);
  run_earlier_server(dir.path(), {}, false, {{"OWNER_USERNAME", "second"}});
  EXPECT_NE(read_file(dir / "data/qiro.log").find("(username: second) via OWNER_USERNAME"), std::string::npos);
}
