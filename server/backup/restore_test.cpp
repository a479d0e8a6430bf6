// A backup restores to a working server: unpacked into an empty data directory it
// starts, the owner signs in with the old password and finds the history; with the
// operator's own .env and secret.key put back, a token issued before the backup works.
#include <filesystem>

#include "api/live_server_fixture.h"
#include "auth/password.h"
#include "backup/zip_check.h"

namespace qirova {
namespace {
using testfix::LiveServer;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kPassword = "restore-me-41";
constexpr const char* kContent = "history-before-the-backup";

using Headers = std::vector<std::pair<std::string, std::string>>;
Headers bearer(const std::string& t) { return {{"Authorization", "Bearer " + t}, {"Content-Type", "application/json"}}; }

// A server started in `cwd` (its data directory is cwd/data), plain HTTP on a free port.
struct Started {
  std::unique_ptr<testutil::Process> proc;
  std::string base;
};
Started start_in(const fs::path& cwd) {
  auto env = testutil::base_env();
  env["PORT"] = "0";
  env["EMAIL_ENABLED"] = "false";
  env["TLS_AUTO"] = "false";
  auto p = testutil::Process::start({.exe = "", .args = {}, .cwd = cwd, .env = env});
  if (!p) return {};
  Started s{std::move(*p), ""};
  if (!s.proc->wait_for("server listening", 30s)) return s;
  int port = testutil::TestServer::parse_listening_port(s.proc->out() + s.proc->err());
  if (port) s.base = "http://127.0.0.1:" + std::to_string(port);
  return s;
}

std::string login(const std::string& base, int* status = nullptr) {
  auto r = testutil::http_post(base + "/api/auth/login",
                               json::serialize(json::object{{"username", "boss"}, {"password", kPassword}}),
                               {{"Content-Type", "application/json"}});
  if (status) *status = r ? r->status : 0;
  if (!r || r->status != 200) return {};
  return std::string(json::parse(r->body).at("token").as_string());
}

void unpack(const fs::path& zip, const fs::path& to) {
  auto p = testutil::Process::start({.exe = "/usr/bin/python3",
                                     .args = {"-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
                                              zip.string(), to.string()},
                                     .cwd = zip.parent_path(),
                                     .env = testutil::base_env()});
  ASSERT_TRUE(p);
  auto st = (*p)->wait_exit(60s);
  ASSERT_TRUE(st && st->code == 0) << (*p)->err();
}

TEST(BackupRestore, ArchiveStartsAWorkingServer) {
  testutil::TempDir original;
  auto a = start_in(original.path());
  ASSERT_FALSE(a.base.empty()) << a.proc->out() << a.proc->err();
  {
    auto db = db::Db::open((original.path() / "data/qiro.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->exec_script("PRAGMA busy_timeout=5000;"));
    ASSERT_TRUE((*db)->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES ('boss-id', 'boss', ?, 'Boss', 'owner', 'offline', "
        "'2026-10-16', '2026-10-16', ?)",
        *auth::HashPassword(kPassword), time::format_rfc3339(time::now())));
  }
  std::string token = login(a.base);
  ASSERT_FALSE(token.empty());
  auto ch = testutil::http_post(a.base + "/api/channels",
                                json::serialize(json::object{{"name", "general"}, {"type", "text"}}), bearer(token));
  ASSERT_TRUE(ch && ch->status == 201) << (ch ? ch->body : ch.error().message);
  std::string chan(json::parse(ch->body).at("channel").at("id").as_string());
  int port = std::stoi(a.base.substr(a.base.rfind(':') + 1));
  {
    auto ws = testutil::ws_ready_session(port, token);
    ASSERT_TRUE(ws);
    LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "r-1"}, {"channel_id", chan}, {"content", kContent}});
    ASSERT_TRUE(LiveServer::until(*ws, "MSG_ACK"));
  }
  auto made = testutil::http_post(a.base + "/api/admin/backup", "", bearer(token));
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message);
  fs::path zip = original.path() / "data/backup" / std::string(json::parse(made->body).at("backup").at("path").as_string());
  std::string history = "/api/channels/" + chan + "/messages";

  {  // Without the operator's secrets: a new .env, everyone signs in again, history intact.
    testutil::TempDir bare;
    unpack(zip, bare.path() / "data");
    ASSERT_FALSE(fs::exists(bare.path() / "data/.env"));
    ASSERT_FALSE(fs::exists(bare.path() / "data/secret.key"));
    auto b = start_in(bare.path());
    ASSERT_FALSE(b.base.empty()) << b.proc->out() << b.proc->err();
    auto old = testutil::http_get(b.base + history, bearer(token));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 401);
    std::string fresh = login(b.base);
    ASSERT_FALSE(fresh.empty());
    auto h = testutil::http_get(b.base + history, bearer(fresh));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_NE(h->body.find(kContent), std::string::npos) << h->body;
  }
  {  // With them put back: everything as before, the old token included.
    testutil::TempDir full;
    unpack(zip, full.path() / "data");
    fs::copy_file(original.path() / "data/.env", full.path() / "data/.env");
    fs::copy_file(original.path() / "data/secret.key", full.path() / "data/secret.key");
    auto c = start_in(full.path());
    ASSERT_FALSE(c.base.empty()) << c.proc->out() << c.proc->err();
    auto h = testutil::http_get(c.base + history, bearer(token));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_NE(h->body.find(kContent), std::string::npos) << h->body;
  }
}

}  // namespace
}  // namespace qirova
