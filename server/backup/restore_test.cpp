// A backup restores to a working server: unpacked into an empty data directory it
// starts, the owner signs in with the old password and finds the history; with the
// operator's own .env and secret.key put back, a token issued before the backup works.
// With DB_PATH elsewhere in the data directory the archive holds one database, under
// that name; and backups taken while messages with files are deleted succeed and restore,
// with a file for every attachment row of their database.
#include <filesystem>

#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "auth/password.h"
#include "backup/zip_check.h"
#include "db/record.h"
#include "media/image_codec.h"
#include "testutil/wait.h"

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
Started start_in(const fs::path& cwd, const testutil::Env& extra = {}) {
  auto env = testutil::base_env();
  env["PORT"] = "0";
  env["EMAIL_ENABLED"] = "false";
  env["TLS_AUTO"] = "false";
  for (const auto& [k, v] : extra) env[k] = v;
  auto p = testutil::Process::start({.exe = "", .args = {}, .cwd = cwd, .env = env});
  if (!p) return {};
  Started s{std::move(*p), ""};
  if (!s.proc->wait_for("server listening", testutil::kPatience)) return s;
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

void add_owner(const fs::path& db_path) {
  auto db = db::Db::open(db_path.string());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->exec_script("PRAGMA busy_timeout=5000;"));
  ASSERT_TRUE((*db)->exec(
      "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
      "signed_privacy_version, created_at) VALUES ('boss-id', 'boss', ?, 'Boss', 'owner', 'offline', "
      "'2026-10-16', '2026-10-16', ?)",
      *auth::HashPassword(kPassword), time::format_rfc3339(time::now())));
}

std::string channel_of(const std::string& base, const std::string& token) {
  auto ch = testutil::http_post(base + "/api/channels",
                                json::serialize(json::object{{"name", "general"}, {"type", "text"}}), bearer(token));
  if (!ch || ch->status != 201) return {};
  return std::string(json::parse(ch->body).at("channel").at("id").as_string());
}

// The backup archive's path, or "" with the answer in `why`.
fs::path take_backup(const std::string& base, const std::string& token, const fs::path& data, std::string& why) {
  testutil::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/admin/backup";
  req.headers = bearer(token);
  req.timeout = 120s;
  auto made = testutil::http_do(req);
  if (!made || made->status != 200) {
    why = made ? std::to_string(made->status) + " " + made->body : made.error().message;
    return {};
  }
  return data / "backup" / std::string(json::parse(made->body).at("backup").at("path").as_string());
}

// A server in a fresh working directory, its owner signed in, one channel.
struct Original {
  testutil::TempDir dir;
  Started srv;
  std::string token, chan;
  int port = 0;
  fs::path data() const { return dir.path() / "data"; }
};
void open_original(Original& o, const testutil::Env& env = {}, const std::string& db_file = "qiro.db") {
  o.srv = start_in(o.dir.path(), env);
  ASSERT_FALSE(o.srv.base.empty()) << o.srv.proc->out() << o.srv.proc->err();
  add_owner(o.data() / db_file);
  o.token = login(o.srv.base);
  ASSERT_FALSE(o.token.empty());
  o.chan = channel_of(o.srv.base, o.token);
  ASSERT_FALSE(o.chan.empty());
  o.port = std::stoi(o.srv.base.substr(o.srv.base.rfind(':') + 1));
}

TEST(BackupRestore, ArchiveStartsAWorkingServer) {
  Original o;
  ASSERT_NO_FATAL_FAILURE(open_original(o));
  const std::string &token = o.token, &chan = o.chan;
  {
    auto ws = testutil::ws_ready_session(o.port, token);
    ASSERT_TRUE(ws);
    LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "r-1"}, {"channel_id", chan}, {"content", kContent}});
    ASSERT_TRUE(LiveServer::until(*ws, "MSG_ACK"));
  }
  std::string why;
  fs::path zip = take_backup(o.srv.base, token, o.data(), why);
  ASSERT_FALSE(zip.empty()) << why;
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
    fs::copy_file(o.data() / ".env", full.path() / "data/.env");
    fs::copy_file(o.data() / "secret.key", full.path() / "data/secret.key");
    auto c = start_in(full.path());
    ASSERT_FALSE(c.base.empty()) << c.proc->out() << c.proc->err();
    auto h = testutil::http_get(c.base + history, bearer(token));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_NE(h->body.find(kContent), std::string::npos) << h->body;
  }
}

TEST(BackupRestore, DatabaseElsewhereInTheDataDirectoryGoesInOnceUnderItsName) {
  const testutil::Env env{{"DB_PATH", "data/other.db"}};
  Original o;
  ASSERT_NO_FATAL_FAILURE(open_original(o, env, "other.db"));
  const std::string &token = o.token, &chan = o.chan;
  constexpr int kMessages = 20;
  {
    auto ws = testutil::ws_ready_session(o.port, token);
    ASSERT_TRUE(ws);
    for (int i = 0; i < kMessages; ++i) {
      LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "o-" + std::to_string(i)}, {"channel_id", chan},
                                         {"content", "acked-" + std::to_string(i)}});
      ASSERT_TRUE(LiveServer::until(*ws, "MSG_ACK")) << i;
    }
  }
  std::string why;
  fs::path zip = take_backup(o.srv.base, token, o.data(), why);
  ASSERT_FALSE(zip.empty()) << why;
  auto rep = backup::testing::ReadZip(zip);
  ASSERT_TRUE(rep.whole);
  int databases = 0;
  for (const auto& n : rep.names) databases += n.ends_with(".db") ? 1 : 0;
  EXPECT_EQ(databases, 1);
  EXPECT_TRUE(std::find(rep.names.begin(), rep.names.end(), "other.db") != rep.names.end());

  // Restored as the README says: unpack into an empty data directory, start with the same DB_PATH.
  testutil::TempDir restored;
  unpack(zip, restored.path() / "data");
  EXPECT_NE(testutil::read_file(restored.path() / "data/RESTORE.txt").find("other.db is where this server's DB_PATH"),
            std::string::npos);
  auto b = start_in(restored.path(), env);
  ASSERT_FALSE(b.base.empty()) << b.proc->out() << b.proc->err();
  std::string fresh = login(b.base);
  ASSERT_FALSE(fresh.empty());
  auto h = testutil::http_get(b.base + "/api/channels/" + chan + "/messages?limit=100", bearer(fresh));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->status, 200) << h->body;
  for (int i = 0; i < kMessages; ++i)
    EXPECT_NE(h->body.find("\"acked-" + std::to_string(i) + "\""), std::string::npos) << i;
}

// Messages with files are deleted (and their files unlinked) while backups run: every
// backup succeeds, and the last one starts a working server.
TEST(BackupRestore, BackupsWhileMessagesWithFilesAreDeleted) {
  Original o;
  ASSERT_NO_FATAL_FAILURE(open_original(o));
  const std::string &token = o.token, &chan = o.chan;
  const fs::path data = o.data();
  const int port = o.port;
  auto db = db::Db::open((data / "qiro.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->exec_script("PRAGMA busy_timeout=5000;"));
  constexpr int kMessages = 60;
  std::string noise(256 * 1024, '\0');
  uint64_t x = 88172645463325252ull;
  auto ws = testutil::ws_ready_session(port, token);
  ASSERT_TRUE(ws);
  std::vector<int64_t> ids;
  fs::create_directories(data / "uploads");
  for (int i = 0; i < kMessages; ++i) {
    for (auto& c : noise) x ^= x << 13, x ^= x >> 7, x ^= x << 17, c = char(x);
    std::string name = "msg_restore" + std::to_string(i) + ".bin";
    std::ofstream(data / "uploads" / name, std::ios::binary) << noise;
    ASSERT_TRUE((*db)->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, 'boss-id', "
                            "'msg', ?)",
                            name, db::time_text(time::now())));
    LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "f-" + std::to_string(i)}, {"channel_id", chan},
                                       {"content", "file " + std::to_string(i)},
                                       {"attachments", json::array{json::object{{"url", "/uploads/" + name}}}}});
    auto ack = LiveServer::until(*ws, "MSG_ACK");
    ASSERT_TRUE(ack) << i;
    ids.push_back(ack->at("d").at("message_id").as_int64());
  }
  // Deleted one by one, from another connection, while the backups below run.
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    auto del = testutil::ws_ready_session(port, token);
    if (!del) return;
    for (int64_t id : ids) {
      if (done) break;
      LiveServer::send(*del, "MSG_DELETE", {{"message_id", id}, {"channel_id", chan}});
      std::this_thread::sleep_for(5ms);
    }
  });
  fs::path last;
  for (int round = 0; round < 4; ++round) {
    std::string why;
    fs::path zip = take_backup(o.srv.base, token, data, why);
    EXPECT_FALSE(zip.empty()) << "round " << round << ": " << why;
    if (!zip.empty()) last = zip;
  }
  done = true;
  deleter.join();
  ASSERT_FALSE(last.empty());
  auto rep = backup::testing::ReadZip(last);
  EXPECT_TRUE(rep.whole);

  testutil::TempDir restored;
  unpack(last, restored.path() / "data");
  auto b = start_in(restored.path());
  ASSERT_FALSE(b.base.empty()) << b.proc->out() << b.proc->err();
  std::string fresh = login(b.base);
  ASSERT_FALSE(fresh.empty());
  auto h = testutil::http_get(b.base + "/api/channels/" + chan + "/messages", bearer(fresh));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200) << h->body;
}

// An image of noise (it deflates poorly, so writing the archive takes a while), large
// enough for a thumbnail and a preview.
std::string noise_jpeg(uint64_t& x) {
  media::Image img;
  img.width = 800;
  img.height = 400;
  img.rgba.resize(size_t(img.width) * img.height * 4);
  for (auto& c : img.rgba) x ^= x << 13, x ^= x >> 7, x ^= x << 17, c = uint8_t(x);
  return *media::encodeJPEG(img, 90);
}

json::object upload_image(const std::string& base, const std::string& token, const std::string& chan,
                          const std::string& jpg) {
  const std::string b = "restoreBoundary7";
  testutil::HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/upload?context=msg&channel_id=" + chan;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "multipart/form-data; boundary=" + b}};
  req.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n" + jpg +
             "\r\n--" + b + "--\r\n";
  req.timeout = 120s;
  auto r = testutil::http_do(req);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
  return r && r->status == 200 ? json::parse(r->body).as_object() : json::object{};
}

// Every file an attachment row of the unpacked archive's database names, as URLs.
std::vector<std::string> attachment_urls(const fs::path& data) {
  std::vector<std::string> urls;
  auto db = db::Db::open((data / "qiro.db").string());
  EXPECT_TRUE(db);
  if (!db) return urls;
  auto st = (*db)->query(
      "SELECT url, COALESCE(thumbnail_url, ''), COALESCE(preview_url, '') FROM message_attachments "
      "WHERE evicted_at IS NULL",
      [&](const db::Row& r) {
        for (int i = 0; i < 3; ++i)
          if (!r.text(i).empty()) urls.push_back(r.text(i));
      });
  EXPECT_TRUE(st);
  return urls;
}

// Image messages are deleted while backups are written: every archive, unpacked into an
// empty data directory, has a file for every attachment row of its database (file,
// thumbnail and preview), and the server started on it serves them. The deleted files
// still leave the live server.
TEST(BackupRestore, ImagesDeletedWhileTheArchiveIsWrittenAreInIt) {
  Original o;
  ASSERT_NO_FATAL_FAILURE(open_original(o));
  const std::string &token = o.token, &chan = o.chan;
  constexpr int kMessages = 60;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto ws = testutil::ws_ready_session(o.port, token);
  ASSERT_TRUE(ws);
  std::vector<int64_t> ids;
  std::vector<std::string> live_files;
  for (int i = 0; i < kMessages; ++i) {
    json::object att = upload_image(o.srv.base, token, chan, noise_jpeg(x));
    ASSERT_TRUE(att.contains("preview_url")) << json::serialize(att);
    for (const char* k : {"url", "thumbnail_url", "preview_url"})
      live_files.push_back(std::string(att.at(k).as_string()).substr(std::string_view("/uploads/").size()));
    LiveServer::send(*ws, "MSG_SEND", {{"client_msg_id", "img-" + std::to_string(i)}, {"channel_id", chan},
                                       {"content", "image " + std::to_string(i)}, {"attachments", json::array{att}}});
    auto ack = LiveServer::until(*ws, "MSG_ACK");
    ASSERT_TRUE(ack) << i;
    ids.push_back(ack->at("d").at("message_id").as_int64());
  }
  std::atomic<bool> done{false};
  std::thread deleter([&] {
    auto del = testutil::ws_ready_session(o.port, token);
    if (!del) return;
    for (int64_t id : ids) {
      if (done) break;
      LiveServer::send(*del, "MSG_DELETE", {{"message_id", id}, {"channel_id", chan}});
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<fs::path> zips;
  for (int round = 0; round < 3; ++round) {
    std::string why;
    fs::path zip = take_backup(o.srv.base, token, o.data(), why);
    EXPECT_FALSE(zip.empty()) << "round " << round << ": " << why;
    if (!zip.empty()) zips.push_back(zip);
  }
  done = true;
  deleter.join();
  ASSERT_FALSE(zips.empty());

  for (size_t z = 0; z < zips.size(); ++z) {
    testutil::TempDir restored;
    const fs::path data = restored.path() / "data";
    unpack(zips[z], data);
    auto urls = attachment_urls(data);
    for (const auto& u : urls)
      EXPECT_TRUE(fs::exists(data / "uploads" / u.substr(std::string_view("/uploads/").size())))
          << "archive " << z << " lacks " << u;
    if (z != 0 || urls.empty()) continue;
    // The first archive, most likely taken while deletions ran, started as a server.
    auto b = start_in(restored.path());
    ASSERT_FALSE(b.base.empty()) << b.proc->out() << b.proc->err();
    std::string fresh = login(b.base);
    ASSERT_FALSE(fresh.empty());
    for (const auto& u : urls) {
      auto got = testutil::http_get(b.base + u, bearer(fresh));
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, 200) << u;
    }
  }
  // Held removals are carried out once the archives are written.
  EXPECT_TRUE(testutil::eventually([&] {
    for (const auto& f : live_files)
      if (fs::exists(o.data() / "uploads" / f)) return false;
    return true;
  })) << "deleted images left in the live uploads folder";
}

}  // namespace
}  // namespace qirova
