// The bootstrap and channel subscriptions seen from outside: the real server binary,
// a WebSocket client on loopback, rows arranged in the server's own database file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

namespace qirova::ws {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using Strs = std::vector<std::string>;

const std::string kSecret = "ready-binary-test-secret-5d1c07a9e2b4f836";

class Server {
 public:
  Server() {
    testutil::TestServerOptions opt;
    opt.env["JWT_SECRET"] = kSecret;
    opt.env["EMAIL_ENABLED"] = "false";
    auto s = testutil::TestServer::start(opt);
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    auto d = db::Db::open((server->data_dir() / "qiro.db").string());
    if (!d) throw std::runtime_error(d.error().message);
    db = std::move(*d);
    must(db->exec_script("PRAGMA busy_timeout=5000;"));
  }

  template <class R>
  static void must(const R& r) {
    if (!r) throw std::runtime_error(r.error().message);
  }

  // A member (or the given role) who has signed both legal documents.
  void user(const std::string& id, const std::string& role = "member") {
    must(db->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, ?, 'offline', '2026-10-16', '2026-10-16', ?)",
        id, "name-" + id, "nick-" + id, role, time::format_rfc3339(time::now())));
  }
  void channel(const std::string& id, int64_t position, int64_t is_private = 0) {
    must(db->exec("INSERT INTO channels (id, name, type, position, is_private, created_by) VALUES (?, ?, 'text', ?, ?, 'x')",
                  id, "chan-" + id, position, is_private));
  }
  int64_t message(const std::string& channel_id, const std::string& author, const std::string& content) {
    static int n = 0;
    int64_t id = 0;
    must(db->exec_id_v(
        "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
        "VALUES ('channel', ?, ?, ?, ?, ?)",
        std::vector<db::Value>{channel_id, author, "bin-" + std::to_string(++n), content,
                               time::format_rfc3339(time::now())},
        &id));
    return id;
  }

  // Connected with the server's protocol; nullptr when the upgrade was refused.
  std::unique_ptr<testutil::WsClient> connect(const std::string& uid) {
    auto tok = auth::GenerateAccessToken(uid, kSecret, 60);
    if (!tok) return nullptr;
    auto r = testutil::ws_connect(server->port(), "/ws?token=" + *tok + "&p=B3");
    if (!r || r->status != 101) {
      ADD_FAILURE() << "upgrade refused: " << (r ? std::to_string(r->status) + " " + r->body : r.error().message);
      return nullptr;
    }
    return std::move(r->client);
  }

  std::unique_ptr<testutil::TestServer> server;
  std::unique_ptr<db::Db> db;
};

// Frames until one with `op` arrives (bounded); that frame.
std::optional<json::object> until(testutil::WsClient& c, std::string_view op, std::vector<std::string>* before = nullptr) {
  for (int i = 0; i < 20; ++i) {
    auto frames = c.read_frames(30s);
    if (!frames) return std::nullopt;
    for (auto& f : *frames) {
      auto o = json::parse(f).as_object();
      if (o.at("op").as_string() == op) return o;
      if (before) before->emplace_back(o.at("op").as_string());
    }
  }
  return std::nullopt;
}

std::vector<std::string> keysOf(const json::object& o) {
  Strs k;
  for (auto& kv : o) k.emplace_back(kv.key());
  return k;
}

class ReadyBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new Server();
    srv_->user("own", "owner");
    srv_->user("mem");
    srv_->user("other");
    srv_->channel("pub-2", 2);
    srv_->channel("pub-1", 1);
    srv_->channel("mine", 0, 1);
    srv_->channel("theirs", 3, 1);
    Server::must(srv_->db->exec(
        "INSERT INTO channel_members (channel_id, user_id, role) VALUES ('mine', 'mem', 'member'), "
        "('theirs', 'other', 'owner')"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  static Server* srv_;
};
Server* ReadyBinary::srv_ = nullptr;

TEST_F(ReadyBinary, HelloThenReadyWithTheBootstrapSnapshot) {
  auto c = srv_->connect("mem");
  ASSERT_TRUE(c);
  Strs before;
  auto ready = until(*c, "READY", &before);
  ASSERT_TRUE(ready);
  EXPECT_EQ(before, Strs{"HELLO"});
  const auto& d = ready->at("d").as_object();
  EXPECT_EQ(keysOf(d), (Strs{"badges", "channels", "default_channel_id", "dm_conversations", "dm_unread_counts",
                             "is_owner", "me", "mention_counts", "my_permissions", "online_users",
                             "permissions_epoch", "read_states", "server_edition", "server_protocol", "server_time",
                             "server_version", "unread_counts", "user_badges", "user_groups", "voice_states",
                             "whip_display_names", "whip_streaming_channels"}));
  EXPECT_EQ(d.at("server_protocol").as_string(), "B3");
  EXPECT_EQ(d.at("is_owner").as_bool(), false);
  EXPECT_TRUE(d.at("my_permissions").as_array().empty());
  EXPECT_EQ(keysOf(d.at("me").as_object()), (Strs{"avatar_border_color", "avatar_url", "banner_url", "bio",
                                                   "created_at", "id", "nickname", "role", "status", "username"}));
  Strs channels;
  for (auto& ch : d.at("channels").as_array()) channels.emplace_back(ch.at("id").as_string());
  EXPECT_EQ(channels, (Strs{"pub-1", "pub-2", "mine"}));
  Strs groups;
  for (auto& g : d.at("user_groups").as_array()) {
    groups.emplace_back(g.at("id").as_string());
    if (g.at("id").as_string() == "system_owners") { EXPECT_EQ(json::serialize(g.at("member_ids")), R"(["own"])"); }
  }
  EXPECT_EQ(groups, (Strs{"system_admins", "system_owners"}));

  auto owner = srv_->connect("own");
  ASSERT_TRUE(owner);
  auto od = until(*owner, "READY");
  ASSERT_TRUE(od);
  EXPECT_EQ(od->at("d").at("is_owner").as_bool(), true);
  EXPECT_TRUE(od->at("d").at("my_permissions").as_array().empty());
  EXPECT_EQ(od->at("d").at("channels").as_array().size(), 4u);  // administrators see every channel
}

TEST_F(ReadyBinary, SubscribeAnswersHistoryOrErrorFrames) {
  int64_t m1 = srv_->message("pub-1", "other", "hello");
  int64_t m2 = srv_->message("pub-1", "mem", "again");
  auto c = srv_->connect("mem");
  ASSERT_TRUE(c);
  ASSERT_TRUE(until(*c, "READY"));

  ASSERT_TRUE(c->send_text(R"({"v":1,"op":"SUBSCRIBE","d":{"channel_id":"pub-1"}})"));
  auto sync = until(*c, "MSG_SYNC");
  ASSERT_TRUE(sync);
  const auto& d = sync->at("d").as_object();
  EXPECT_EQ(d.at("channel_id").as_string(), "pub-1");
  EXPECT_EQ(d.at("limit").as_int64(), 200);
  ASSERT_EQ(d.at("messages").as_array().size(), 2u);
  EXPECT_EQ(d.at("messages").as_array()[0].at("id").as_int64(), m1);
  EXPECT_EQ(d.at("messages").as_array()[1].at("id").as_int64(), m2);
  EXPECT_EQ(d.at("messages").as_array()[0].at("content").as_string(), "hello");

  struct Case {
    const char* frame;
    const char* error;  // the whole ERROR payload
  } cases[] = {
      {R"({"v":1,"op":"SUBSCRIBE","d":{"channel_id":"theirs"}})",
       R"({"code":"FORBIDDEN","details":{"channel_id":"theirs"},"message":"not a member of this private channel"})"},
      {R"({"v":1,"op":"SUBSCRIBE","d":{"channel_id":"no-such"}})",
       R"({"code":"NOT_FOUND","details":{"channel_id":"no-such"},"message":"Channel not found"})"},
      {R"({"v":1,"op":"SUBSCRIBE","d":{}})", R"({"code":"INVALID_PAYLOAD","message":"channel_id is required"})"},
      {R"({"v":1,"op":"SUBSCRIBE"})", R"({"code":"INVALID_PAYLOAD","message":"channel_id is required"})"},
      {R"({"v":1,"op":"SUBSCRIBE","d":"x"})", R"({"code":"INVALID_PAYLOAD","message":"Invalid SUBSCRIBE payload"})"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send_text(k.frame));
    Strs skipped;
    auto err = until(*c, "ERROR", &skipped);
    ASSERT_TRUE(err) << k.frame;
    EXPECT_EQ(json::serialize(err->at("d")), k.error) << k.frame;
    EXPECT_EQ(skipped, Strs{}) << k.frame;
  }

  // UNSUBSCRIBE answers nothing: the next frame is the PONG of a later PING.
  ASSERT_TRUE(c->send_text(R"({"v":1,"op":"UNSUBSCRIBE","d":{"channel_id":"pub-1"}})"));
  ASSERT_TRUE(c->send_text(R"({"v":1,"op":"PING"})"));
  Strs skipped;
  ASSERT_TRUE(until(*c, "PONG", &skipped));
  EXPECT_EQ(skipped, Strs{});
}

TEST(ReadyBinaryBrokenDatabase, ReadyFailureClosesWithInternalError) {
  Server srv;
  srv.user("mem");
  // A table READY reads is gone: the session must end rather than look empty.
  Server::must(srv.db->exec_script("DROP TABLE badge_user_groups;"));
  auto c = srv.connect("mem");
  ASSERT_TRUE(c);
  auto closed = c->wait_close(30s);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(closed->close_code, 1011);
  EXPECT_EQ(closed->close_reason, "INTERNAL_ERROR");
  EXPECT_TRUE(srv.server->process().wait_for("for READY (user mem)", testutil::kPatience, testutil::Stream::Either));
}

}  // namespace
}  // namespace qirova::ws
