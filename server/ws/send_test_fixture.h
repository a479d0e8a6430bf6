#pragma once
// Message operations in one process: a real hub with sessions without a connection,
// the real writer and message cache over a SQLite file with the real schema, and
// upload files in a temporary folder. Shared by the message operation tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "db/init.h"
#include "db/uploads.h"
#include "worker/db_worker.h"
#include "ws/bootstrap_test_fixture.h"
#include "ws/hub.h"

namespace qirova::ws {
namespace {
namespace json = boost::json;
using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bootstrap fixture's records plus a writer, a cache and an uploads folder.
struct SendFixture {
  perm::testing::Bound db;
  fs::path uploads;
  std::unique_ptr<worker::DBWorker> writer;
  std::unique_ptr<cache::MessageCache> cache;
  std::unique_ptr<Hub> hub;
  int seq = 0;

  explicit SendFixture(const std::string& tag) : db(tag) {
    db::apply_pragmas(*db);  // the server's own settings (WAL), and fast fixture inserts
    must(db->exec("CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_dedupe ON messages(author_id, client_msg_id)"));
    uploads = fs::path(db->path()).parent_path() / "uploads";
    fs::create_directories(uploads);
    writer = std::make_unique<worker::DBWorker>(*db);
    writer->Start();
    cache = std::make_unique<cache::MessageCache>(16, 200);
    HubDeps deps;
    deps.db = db.d.get();
    deps.writer = writer.get();
    deps.cache = cache.get();
    deps.upload_dir = uploads.string();
    deps.handler_threads = 2;
    deps.io_threads = 1;
    hub = std::make_unique<Hub>(std::move(deps));
    hub->Start();
  }
  ~SendFixture() {
    hub->Stop();
    writer->Stop();
  }
  db::Db& d() { return *db; }

  template <class R>
  static void must(const R& r) {
    if (!r) throw std::runtime_error(r.error().message);
  }
  void user(const std::string& id) {
    must(d().exec("INSERT INTO users (id, username, nickname, email, password_hash, role, status, created_at) "
                  "VALUES (?, ?, ?, ?, 'x', 'member', 'offline', ?)",
                  id, "name-" + id, "nick-" + id, id + "@example.test", time::format_rfc3339(time::now())));
  }
  void grant(const std::string& user_id, const std::string& key) {
    must(d().exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, scope_id, "
                  "created_by, created_at) VALUES (?, ?, 'user', ?, 'server', '', 'test', ?)",
                  "g-" + std::to_string(++seq), key, user_id, time::format_rfc3339(time::now())));
    perm::Flush();
  }
  void channel(const std::string& id, int64_t is_private = 0, const std::string& type = "text") {
    must(d().exec("INSERT INTO channels (id, name, type, position, is_private, group_id, created_by, created_at) "
                  "VALUES (?, ?, ?, 0, ?, '', 'nobody', ?)",
                  id, "chan-" + id, type, is_private, time::format_rfc3339(time::now())));
  }
  void member(const std::string& channel_id, const std::string& user_id) {
    must(d().exec("INSERT INTO channel_members (channel_id, user_id, role, created_at) VALUES (?, ?, 'member', ?)",
                  channel_id, user_id, time::format_rfc3339(time::now())));
  }
  void setting(const std::string& channel_id, const std::string& key, const std::string& value) {
    must(d().exec("INSERT OR REPLACE INTO channel_settings (channel_id, key, value) VALUES (?, ?, ?)", channel_id, key,
                  value));
  }
  // An upload row of the user and, when size >= 0, its file on disk.
  std::string upload(const std::string& owner, const std::string& name, int64_t size) {
    must(db::record_upload(d(), name, owner, "msg"));
    if (size >= 0) file(name, size);
    return "/uploads/" + name;
  }
  void file(const std::string& name, int64_t size) {
    std::ofstream(uploads / name, std::ios::binary).close();
    fs::resize_file(uploads / name, static_cast<uintmax_t>(size));
  }
  SessionPtr session(const std::string& user_id) {
    auto s = Session::Create({.user_id = user_id, .hub = hub.get()});
    hub->Register(s);
    s->waitRegistered(5s);
    return s;
  }
  int64_t count(const char* sql) {
    auto n = d().scalar_int(sql);
    return n && *n ? **n : -1;
  }
};

std::string payload(json::object o) { return json::serialize(o); }

json::object basic(const std::string& cmid, const std::string& channel, const std::string& content = "hello") {
  return {{"client_msg_id", cmid}, {"channel_id", channel}, {"content", content}};
}

// The frames queued on the session, without the presence events that session
// registration sends out on its own time.
std::vector<json::object> got(Session& s) {
  auto all = taken(s);
  std::erase_if(all, [](const json::object& f) { return f.at("op").as_string() == "PRESENCE_UPDATE"; });
  return all;
}

// The one answer of the sender's operation: an ERROR or MSG_ACK; a CHAN_ACTIVITY
// that a sender not subscribed to the channel also gets is left aside.
json::object onlyOp(Session& s, std::string_view op, const std::string& what) {
  auto frames = got(s);
  std::erase_if(frames, [](const json::object& f) { return f.at("op").as_string() == "CHAN_ACTIVITY"; });
  if (frames.size() != 1 || frames[0].at("op").as_string() != op) {
    ADD_FAILURE() << what << ": expected one " << op << ", got " << frames.size() << " frames"
                  << (frames.empty() ? "" : " first " + json::serialize(frames[0]));
    return {};
  }
  return frames[0].at("d").as_object();
}
json::object onlyError(Session& s, const std::string& what) { return onlyOp(s, "ERROR", what); }
[[maybe_unused]] json::object onlyAck(Session& s) { return onlyOp(s, "MSG_ACK", "ack"); }


}  // namespace
}  // namespace qirova::ws
