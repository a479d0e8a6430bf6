// READY's counts over a history written from outside: the real server binary is stopped,
// `sqlite3` writes messages (ids across bucket edges, deleted ones, mentions edited), the
// server starts again over the same folder, and a WebSocket session's READY carries the counts
// the rows give. Then the server's own writes (a send, a deletion, a read marker) move them.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <thread>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "config/build_info.h"
#include "testutil/process.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

namespace qirova::ws {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSecret = "ready-history-test-secret-0b8e1c4d7a2f9365";

std::unique_ptr<testutil::TestServer> start_in(const fs::path& cwd) {
  testutil::TestServerOptions opt;
  opt.cwd = cwd;
  opt.env["JWT_SECRET"] = kSecret;
  opt.env["EMAIL_ENABLED"] = "false";
  auto s = testutil::TestServer::start(opt);
  if (!s) ADD_FAILURE() << s.error().message;
  return s ? std::move(*s) : nullptr;
}

void stop(testutil::TestServer& s) {
  s.process().signal(SIGTERM);
  auto st = s.process().wait_exit(testutil::kPatience);
  ASSERT_TRUE(st) << "the server did not stop";
}

// sqlite3 on the stopped server's file, as an operator would run it; its output.
std::string sqlite3(const fs::path& db, const std::string& sql) {
  testutil::TempDir home;
  testutil::Env env{{"HOME", home.path().string()}};
  auto p = testutil::Process::start({.exe = "/usr/bin/sqlite3", .args = {db.string(), sql}, .cwd = home.path(), .env = env});
  if (!p) {
    ADD_FAILURE() << p.error().message;
    return "";
  }
  auto st = (*p)->wait_exit(testutil::kPatience);
  EXPECT_TRUE(st && st->exited && st->code == 0) << (*p)->err();
  return (*p)->out();
}

std::optional<json::object> until(testutil::WsClient& c, std::string_view op) {
  for (int i = 0; i < 40; ++i) {
    auto frames = c.read_frames(30s);
    if (!frames) return std::nullopt;
    for (auto& f : *frames) {
      auto o = json::parse(f).as_object();
      if (o.at("op").as_string() == op) return o;
    }
  }
  return std::nullopt;
}

std::unique_ptr<testutil::WsClient> connect(int port, const std::string& uid) {
  auto tok = auth::GenerateAccessToken(uid, kSecret, 60);
  if (!tok) return nullptr;
  auto r = testutil::ws_connect(port, "/ws?token=" + *tok + "&p=" + std::string(build::kProtocol));
  if (!r || r->status != 101) {
    ADD_FAILURE() << "upgrade refused";
    return nullptr;
  }
  return std::move(r->client);
}

struct Counts {
  std::string unread, mentions, dms;
};

std::optional<Counts> ready_counts(int port, const std::string& uid) {
  auto c = connect(port, uid);
  if (!c) return std::nullopt;
  auto r = until(*c, "READY");
  if (!r) return std::nullopt;
  const auto& d = r->at("d").as_object();
  return Counts{json::serialize(d.at("unread_counts")), json::serialize(d.at("mention_counts")),
                json::serialize(d.at("dm_unread_counts"))};
}

// The counts as the rows give them (own and deleted messages left out; the user's own
// conversations), in READY's JSON form.
Counts by_rows(const fs::path& db, const std::string& uid) {
  auto object = [&](const std::string& type, bool mentions) {
    const std::string last = "COALESCE((SELECT last_read_message_id FROM channel_reads r WHERE r.user_id = '" + uid +
                             "' AND r.channel_id = m.target_id), 0)";
    return sqlite3(db, "SELECT COALESCE(json_group_object(target_id, n), '{}') FROM (SELECT target_id, COUNT(*) AS n "
                       "FROM messages m WHERE target_type = '" + type + "' AND id > " + last +
                       " AND deleted_at IS NULL AND author_id <> '" + uid + "'" +
                       (type == "dm" ? " AND target_id IN (SELECT id FROM dm_conversations WHERE user1_id = '" + uid +
                                           "' OR user2_id = '" + uid + "')"
                                     : "") +
                       (mentions ? " AND mentions LIKE '%" + uid + "%'" : "") +
                       " GROUP BY target_id ORDER BY target_id)");
  };
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  return {trim(object("channel", false)), trim(object("channel", true)), trim(object("dm", false))};
}

TEST(ReadyHistory, CountsOfAHistoryWrittenWhileTheServerWasStoppedThenOfItsOwnWrites) {
  testutil::TempDir dir;
  auto srv = start_in(dir.path());
  ASSERT_TRUE(srv);
  stop(*srv);
  const fs::path db = dir.path() / "data" / "qiro.db";
  const std::string now = time::format_rfc3339(time::now());
  // "mem" is a substring of "mem2"'s id: a mention of mem2 is one of mem too, as LIKE reads it.
  std::string setup = "BEGIN;";
  for (auto [id, role] : {std::pair{"own", "owner"}, {"mem", "member"}, {"mem2", "member"}, {"other", "member"}})
    setup += std::string("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                         "signed_privacy_version, created_at) VALUES ('") +
             id + "', 'n-" + id + "', 'x', '" + id + "', '" + role + "', 'offline', '2026-10-16', '2026-10-16', '" +
             now + "');";
  for (const char* c : {"c1", "c2", "c3"})
    setup += std::string("INSERT INTO channels (id, name, type, position, created_by, created_at) VALUES ('") + c +
             "', '" + c + "', 'text', 1, 'own', '" + now + "');";
  setup += "INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES ('dm1', 'mem', 'other', '" + now +
           "');";
  // Ids every 37th: the history crosses bucket edges of 256 and 65,536 ids.
  setup +=
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
      "INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content, mentions, deleted_at, "
      "created_at) SELECT i * 37, CASE WHEN i % 5 = 0 THEN 'dm' ELSE 'channel' END, "
      "CASE WHEN i % 5 = 0 THEN 'dm1' ELSE 'c' || (1 + i % 3) END, "
      "CASE i % 3 WHEN 0 THEN 'mem' WHEN 1 THEN 'other' ELSE 'mem2' END, 'h' || i, 'x', "
      "CASE WHEN i % 13 = 0 THEN '[\"mem\"]' WHEN i % 17 = 0 THEN '[\"mem2\"]' ELSE '' END, "
      "CASE WHEN i % 11 = 0 THEN '" + now + "' END, '" + now + "' FROM n;";
  setup += "UPDATE messages SET mentions = '[\"mem\",\"other\"]' WHERE id % 7 = 0;"
           "UPDATE messages SET deleted_at = NULL WHERE id % 3 = 0;"
           "DELETE FROM messages WHERE id % 19 = 0;"
           "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id, updated_at) VALUES "
           "('c2', 'mem', 70000, '" + now + "'), ('dm1', 'mem', 30000, '" + now + "');"
           "COMMIT;";
  sqlite3(db, setup);

  srv = start_in(dir.path());
  ASSERT_TRUE(srv);
  auto expect_rows = [&](std::initializer_list<const char*> uids, const char* when) {
    for (const char* uid : uids) {
      auto got = ready_counts(srv->port(), uid);
      ASSERT_TRUE(got) << uid << " " << when;
      auto want = by_rows(db, uid);
      EXPECT_EQ(got->unread, want.unread) << uid << " " << when;
      EXPECT_EQ(got->mentions, want.mentions) << uid << " " << when;
      EXPECT_EQ(got->dms, want.dms) << uid << " " << when;
    }
  };
  expect_rows({"mem", "mem2", "other"}, "after the outside writes");
  EXPECT_NE(by_rows(db, "mem").unread, "{}");
  EXPECT_NE(by_rows(db, "mem").mentions, "{}");
  EXPECT_NE(by_rows(db, "mem").dms, "{}");

  // The server's own writes: a send that mentions mem, a deletion, mem's marker moved.
  auto other = connect(srv->port(), "other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(until(*other, "READY"));
  ASSERT_TRUE(other->send_text(
      R"({"v":1,"op":"MSG_SEND","d":{"channel_id":"c3","content":"hi","client_msg_id":"live-1","mentions":["mem"]}})"));
  auto ack = until(*other, "MSG_ACK");
  ASSERT_TRUE(ack);
  const std::string sent = std::to_string(ack->at("d").at("message_id").as_int64());
  expect_rows({"mem", "mem2"}, "after a send");
  ASSERT_TRUE(other->send_text(R"({"v":1,"op":"MSG_DELETE","d":{"channel_id":"c3","message_id":)" + sent + "}}"));
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + testutil::kPatience;
       !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms))
    gone = sqlite3(db, "SELECT COUNT(*) FROM messages WHERE id = " + sent + " AND deleted_at IS NULL") == "0\n";
  ASSERT_TRUE(gone) << "the deletion was not stored";
  auto mem = connect(srv->port(), "mem");
  ASSERT_TRUE(mem);
  ASSERT_TRUE(until(*mem, "READY"));
  ASSERT_TRUE(mem->send_text(R"({"v":1,"op":"MARK_READ","d":{"channel_id":"c1","last_read_message_id":100000}})"));
  ASSERT_TRUE(until(*mem, "MARK_READ_ACK"));
  expect_rows({"mem", "other"}, "after a deletion and a marker");
}

}  // namespace
}  // namespace qirova::ws
