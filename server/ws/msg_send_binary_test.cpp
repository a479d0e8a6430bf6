// Message send and the channel storage route seen from outside: the real server
// binary, WebSocket clients on loopback, channels made through the REST routes,
// and accounts and uploads arranged in the server's own database file and folder.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <sys/socket.h>
#include <unistd.h>

#include "auth/jwt.h"
#include "common/timeutil.h"
#include "db/sqlite.h"
#include "testutil/http_client.h"
#include "testutil/raw_socket.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"
#include "testutil/wait.h"

namespace qirova::ws {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strs = std::vector<std::string>;

// Given to the server through its environment and used by token(), so tokens signed in the test
// are accepted without a login.
const std::string kSecret = "msg-send-binary-test-secret-83a1f0c2d9e4b7";

// Turns a failed result into an exception, so that arranging data stops at the first error instead
// of running on with missing rows.
template <class R>
void must(const R& r) {
  if (!r) throw std::runtime_error(r.error().message);
}

// One running server together with its data folder and a second connection to its database. Tests
// act through HTTP and WebSocket and use the connection to arrange rows or count them.
class Server {
 public:
  // `data_dir` set: the server keeps its data there (for restarts over one database).
  explicit Server(const std::optional<fs::path>& data_dir = std::nullopt) {
    testutil::TestServerOptions opt;
    opt.env["JWT_SECRET"] = kSecret;
    opt.env["EMAIL_ENABLED"] = "false";
    if (data_dir) opt.env["DATA_DIR"] = data_dir->string();
    auto s = testutil::TestServer::start(opt);
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    // Without a given folder the path is known only once the server has started, so it is read
    // back from it here.
    data = data_dir ? *data_dir : server->data_dir();
    // Opened after the start because nothing in this class creates tables; the inserts below rely
    // on the server having done so.
    auto d = db::Db::open((data / "qiro.db").string());
    if (!d) throw std::runtime_error(d.error().message);
    db = std::move(*d);
    // The server process writes to the same SQLite file. With the timeout this connection waits up
    // to 5000 ms for a lock instead of failing at once as busy.
    must(db->exec_script("PRAGMA busy_timeout=5000;"));
  }

  // Writes the row directly, without the registration route. The 'x' only fills password_hash, as
  // these accounts enter with signed tokens. Id "a" gets the username "name-a" and nickname
  // "nick-a".
  void user(const std::string& id, const std::string& role = "member") {
    must(db->exec(
        "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
        "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, ?, 'offline', '2026-10-16', '2026-10-16', ?)",
        id, "name-" + id, "nick-" + id, role, time::format_rfc3339(time::now())));
  }
  std::string token(const std::string& uid) { return *auth::GenerateAccessToken(uid, kSecret, 600); }

  testutil::HttpResponse call(const std::string& method, const std::string& path, const std::string& uid,
                              std::optional<std::string> body = std::nullopt) {
    testutil::HttpRequest req;
    req.method = method;
    req.url = server->url(path);
    req.headers = {{"Authorization", "Bearer " + token(uid)}, {"Content-Type", "application/json"}};
    req.body = std::move(body);
    auto r = testutil::http_do(req);
    // A transport failure is recorded without throwing, and the caller gets a default response to
    // run its own checks on.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : testutil::HttpResponse{};
  }
  // A channel made by the owner through POST /api/channels; its id.
  std::string channel(const std::string& owner, json::object body) {
    auto r = call("POST", "/api/channels", owner, json::serialize(body));
    EXPECT_EQ(r.status, 201) << r.body;
    json::error_code ec;
    auto v = json::parse(r.body, ec);
    // An unexpected body gives an empty id, which the callers check before using the channel.
    if (ec || !v.is_object() || !v.as_object().contains("channel")) return {};
    return std::string(v.at("channel").at("id").as_string());
  }
  // An upload row of the user with its file in the uploads folder.
  std::string upload(const std::string& owner, const std::string& name, int64_t size) {
    must(db->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, ?, 'msg', ?)", name,
                  owner, time::format_rfc3339(time::now())));
    // The file must exist before resize_file can set its length, hence the empty stream first.
    // Growing it that way gives the exact size without writing content; the uploads row itself
    // carries no size.
    fs::create_directories(data / "uploads");
    std::ofstream(data / "uploads" / name, std::ios::binary).close();
    fs::resize_file(data / "uploads" / name, static_cast<uintmax_t>(size));
    return "/uploads/" + name;
  }

  // A session past READY; nullptr when the upgrade was refused.
  std::unique_ptr<testutil::WsClient> connect(const std::string& uid) {
    auto r = testutil::ws_connect(server->port(), "/ws?token=" + token(uid) + "&p=B3");
    if (!r || r->status != 101) {
      ADD_FAILURE() << "upgrade refused: " << (r ? std::to_string(r->status) + " " + r->body : r.error().message);
      return nullptr;
    }
    auto c = std::move(r->client);
    // Waiting here also consumes the frames sent up to READY, so a test's later reads start after
    // the handshake. A missing READY is recorded as a failure, but the client is still returned.
    if (!until(*c, "READY")) ADD_FAILURE() << "no READY for " << uid;
    return c;
  }

  // Frames until one with `op` arrives (bounded in count and time).
  static std::optional<json::object> until(testutil::WsClient& c, std::string_view op,
                                           std::chrono::milliseconds limit = 30s, Strs* seen = nullptr) {
    auto end = std::chrono::steady_clock::now() + limit;
    // Frames with another op are consumed, and so is the rest of the batch that holds the match.
    // Callers therefore wait for operations in the order they expect them to arrive.
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() < end; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The deadline can pass between the loop's check and this line, so the wait is kept at 1 ms
      // or more rather than zero or negative.
      auto frames = c.read_frames(std::max(left, 1ms));
      if (!frames) return std::nullopt;
      for (auto& f : *frames) {
        auto o = json::parse(f).as_object();
        if (o.at("op").as_string() == op) return o;
        // Records the ops skipped on the way to the match, letting a test assert what did not come
        // earlier.
        if (seen) seen->emplace_back(o.at("op").as_string());
      }
    }
    return std::nullopt;
  }
  static void send(testutil::WsClient& c, std::string_view op, const json::object& d) {
    must(c.send_text(json::serialize(json::object{{"v", 1}, {"op", op}, {"d", d}})));
  }
  static void subscribe(testutil::WsClient& c, const std::string& channel_id) {
    send(c, "SUBSCRIBE", {{"channel_id", channel_id}});
    // MSG_SYNC shows that the subscription has been handled, so a message sent afterwards can be
    // expected as MSG_NEW. The assertion leaves only this helper when it fails; the calling test
    // goes on.
    ASSERT_TRUE(until(c, "MSG_SYNC"));
  }

  // Members are destroyed in reverse order, so the database connection closes before the server
  // object goes.
  std::unique_ptr<testutil::TestServer> server;
  fs::path data;
  std::unique_ptr<db::Db> db;
};

// Boost.JSON objects keep insertion order, so comparing this list checks the order of the keys on
// the wire as well as their names.
Strs keysOf(const json::object& o) {
  Strs k;
  for (auto& kv : o) k.emplace_back(kv.key());
  return k;
}

json::object msg(const std::string& cmid, const std::string& channel, const std::string& content = "hello") {
  return {{"client_msg_id", cmid}, {"channel_id", channel}, {"content", content}};
}

// One server and three channels serve the whole suite, so rows from one test are visible to the
// next. Each test keeps to its own client message id prefix, and only the storage test posts to
// `small`, whose message count it checks exactly.
class MsgSendBinary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new Server();
    for (auto u : {"a", "b", "v"}) srv->user(u);
    srv->user("own", "owner");
    general = srv->channel("own", {{"name", "general"}, {"type", "text"}});
    // Only "own" creates it and nobody is added, so "a" is refused both when sending here and when
    // reading its storage.
    secret = srv->channel("own", {{"name", "secret"}, {"type", "text"}, {"is_private", true}});
    small = srv->channel("own", {{"name", "small"}, {"type", "text"}});
    // A limit of 1 MB, reported by the server as 1048576 bytes, is small enough for two modest
    // files to cross it.
    must(srv->db->exec("INSERT INTO channel_settings (channel_id, key, value) VALUES (?, 'size_limit_mb', '1')",
                       small));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // Stops every test early when the suite's setup did not produce all the channels, instead of
  // failing later on an empty id.
  void SetUp() override { ASSERT_TRUE(srv && !general.empty() && !secret.empty() && !small.empty()); }

  static inline Server* srv = nullptr;
  static inline std::string general, secret, small;
};

// Covers the three audiences of one message: "a" sends, "b" is subscribed, and "v" is connected
// but never subscribes, so it is told only of the activity.
TEST_F(MsgSendBinary, SenderGetsAckSubscribersGetTheMessageViewersGetActivity) {
  auto a = srv->connect("a"), b = srv->connect("b"), v = srv->connect("v");
  ASSERT_TRUE(a && b && v);
  Server::subscribe(*a, general);
  Server::subscribe(*b, general);

  Server::send(*a, "MSG_SEND", msg("fan-1", general, "hi all"));
  Strs before;
  // Keeps the ops that came ahead of the acknowledgement, because an echo to the sender could
  // arrive before it as well as after.
  auto ack = Server::until(*a, "MSG_ACK", testutil::kPatience, &before);
  ASSERT_TRUE(ack);
  const auto& ad = ack->at("d").as_object();
  EXPECT_EQ(keysOf(ad), (Strs{"channel_id", "client_msg_id", "content", "created_at", "message_id", "url_preview"}));
  EXPECT_EQ(ad.at("channel_id").as_string(), general);
  EXPECT_EQ(ad.at("client_msg_id").as_string(), "fan-1");
  EXPECT_EQ(ad.at("content").as_string(), "hi all");
  EXPECT_TRUE(ad.at("url_preview").is_null());
  const int64_t id = ad.at("message_id").as_int64();

  auto news = Server::until(*b, "MSG_NEW");
  ASSERT_TRUE(news);
  const auto& m = news->at("d").at("message").as_object();
  EXPECT_EQ(news->at("d").at("channel_id").as_string(), general);
  EXPECT_EQ(keysOf(m), (Strs{"attachment_url", "attachments", "author_id", "channel_id", "content", "created_at", "id",
                             "is_pinned", "is_spoiler", "mentions", "pinned_at", "pinned_by", "reply_to_id",
                             "url_preview"}));
  EXPECT_EQ(m.at("id").as_int64(), id);
  EXPECT_EQ(m.at("author_id").as_string(), "a");
  EXPECT_EQ(m.at("content").as_string(), "hi all");
  EXPECT_EQ(m.at("attachments").as_array().size(), 0u);
  // Acknowledgement and broadcast must carry the same time, or sender and readers would hold
  // different values for one message.
  EXPECT_EQ(m.at("created_at"), ad.at("created_at"));

  auto act = Server::until(*v, "CHAN_ACTIVITY");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->at("d").at("last_message_id").as_int64(), id);
  EXPECT_EQ(act->at("d").at("last_author_id").as_string(), "a");

  // The sender's own session never gets its message back as MSG_NEW.
  Strs after;
  // Absence can only be shown by waiting. "b" has already received its MSG_NEW by now, so the
  // fan-out is under way and a short window is enough.
  EXPECT_FALSE(Server::until(*a, "MSG_NEW", 400ms, &after));
  EXPECT_EQ(std::count(before.begin(), before.end(), "MSG_NEW"), 0);
}

// The client resends after its acknowledgement was lost (a reconnect): an ordinary event,
// answered with the stored message and logged as no fault.
TEST_F(MsgSendBinary, ResendIsAcknowledgedWithTheSameMessageAndStoredOnce) {
  auto a = srv->connect("a"), b = srv->connect("b");
  ASSERT_TRUE(a && b);
  Server::subscribe(*a, general);
  Server::subscribe(*b, general);
  Server::send(*a, "MSG_SEND", msg("again-1", general, "once"));
  auto first = Server::until(*a, "MSG_ACK");
  ASSERT_TRUE(first);
  ASSERT_TRUE(Server::until(*b, "MSG_NEW"));

  // The acknowledgement is lost with the connection; the client resends on a new one.
  const size_t logged_before = srv->server->process().out().size();
  a.reset();
  auto again = srv->connect("a");
  ASSERT_TRUE(again);
  // The text differs on purpose: getting "once" back shows that the answer comes from the stored
  // row and not from this request.
  Server::send(*again, "MSG_SEND", msg("again-1", general, "twice"));
  auto second = Server::until(*again, "MSG_ACK");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("d").at("message_id"), first->at("d").at("message_id"));
  EXPECT_EQ(second->at("d").at("content").as_string(), "once");
  // "b" stayed connected and subscribed throughout, so a second broadcast caused by the resend
  // would show up here.
  EXPECT_FALSE(Server::until(*b, "MSG_NEW", 400ms));
  // The outer check covers a failed query and the inner one a missing value; the count itself is
  // two dereferences away.
  auto n = srv->db->scalar_int("SELECT COUNT(*) FROM messages WHERE author_id = 'a' AND client_msg_id = 'again-1'");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 1);

  // Records leave in order: a later record of a request that broke (a client that leaves
  // mid-body; at once, or with its window's count) marks the point by which any record of
  // the resend has been written.
  const int fd = testutil::dial(srv->server->port());
  ASSERT_GE(fd, 0);
  // Announces 100 body bytes but sends 3, so closing the socket leaves the server waiting for 97
  // that never come, and it logs the broken request.
  const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  ::close(fd);
  // The search starts at the earlier output size, so a similar record from a previous test cannot
  // be taken for the marker.
  ASSERT_TRUE(testutil::eventually(
      [&] { return srv->server->process().out().find("request connection", logged_before) != std::string::npos; }));
  const std::string out = srv->server->process().out().substr(logged_before);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Lines from the marker on do not belong to the resend and are left unchecked.
    if (line.find("request connection") != std::string::npos) break;
    EXPECT_EQ(line.find(R"("level":"WARN")"), std::string::npos) << line;
    EXPECT_EQ(line.find("UNIQUE constraint"), std::string::npos) << line;
  }
}

// Sends each bad request over one session, which also shows that a refusal leaves the connection
// usable for the next send.
TEST_F(MsgSendBinary, RefusalsWithTheirExactMessagesAndDetails) {
  auto a = srv->connect("a");
  ASSERT_TRUE(a);
  // Belongs to "b" while "a" sends, which is what the last case needs: the url is well formed but
  // the uploader is someone else.
  auto theirs = srv->upload("b", "msg_b_owned.png", 64);
  // Takes the object by value, so each case gets its own extended copy.
  auto with = [](json::object o, std::string_view k, json::value val) {
    o[k] = std::move(val);
    return o;
  };
  // `details` is compared as serialized text, so key order counts. No value means the event must
  // have no details member at all, as in the first case, where there is no client message id to
  // return.
  struct Case {
    json::object d;
    const char* code;
    const char* message;
    std::optional<std::string> details;
  } cases[] = {
      {{{"channel_id", general}, {"content", "x"}}, "VALIDATION_ERROR", "client_msg_id is required", std::nullopt},
      {msg("r-long", general, std::string(10001, 'z')), "VALIDATION_ERROR",
       "content must not exceed 10000 characters",
       R"({"actual_length":10001,"client_msg_id":"r-long","max_length":10000})"},
      {msg("r-hidden", secret), "FORBIDDEN", "not a member of this private channel",
       R"({"channel_id":")" + secret + R"(","client_msg_id":"r-hidden"})"},
      {with(msg("r-url", general), "attachments", json::array{json::object{{"url", "javascript:alert(1)"}}}),
       "VALIDATION_ERROR", "attachment 0 has an invalid url", R"({"client_msg_id":"r-url","max_attachments":10})"},
      {with(msg("r-theirs", general), "attachments", json::array{json::object{{"url", theirs}}}), "VALIDATION_ERROR",
       "attachment was not uploaded by you, or has already been sent", R"({"client_msg_id":"r-theirs"})"},
  };
  for (const auto& c : cases) {
    Server::send(*a, "MSG_SEND", c.d);
    auto e = Server::until(*a, "ERROR");
    ASSERT_TRUE(e) << c.message;
    const auto& d = e->at("d").as_object();
    EXPECT_EQ(d.at("code").as_string(), c.code);
    EXPECT_EQ(d.at("message").as_string(), c.message);
    if (c.details) EXPECT_EQ(json::serialize(d.at("details")), *c.details);
    else EXPECT_FALSE(d.contains("details"));
  }
  // None of the four cases with an "r-" id may have left a row behind; the first case has no id to
  // look for.
  auto n = srv->db->scalar_int("SELECT COUNT(*) FROM messages WHERE client_msg_id LIKE 'r-%'");
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(**n, 0);
}

// Fills a channel limited to 1048576 bytes. The first file takes 700 * 1024 = 716800 and fits; the
// second adds 409600, which would make 1126400, so that send is refused.
TEST_F(MsgSendBinary, StorageRouteAndTheFullFileSpace) {
  auto a = srv->connect("a");
  ASSERT_TRUE(a);
  auto first = srv->upload("a", "msg_a_first.bin", 700 * 1024);
  Server::send(*a, "MSG_SEND", [&] {
    auto d = msg("s-1", small);
    d["attachments"] = json::array{json::object{{"url", first}, {"filename", "first.bin"}}};
    return d;
  }());
  ASSERT_TRUE(Server::until(*a, "MSG_ACK"));

  auto second = srv->upload("a", "msg_a_second.bin", 400 * 1024);
  auto d = msg("s-2", small);
  d["attachments"] = json::array{json::object{{"url", second}}};
  Server::send(*a, "MSG_SEND", d);
  auto full = Server::until(*a, "ERROR");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->at("d").at("code").as_string(), "CHANNEL_STORAGE_FULL");
  EXPECT_EQ(full->at("d").at("message").as_string(), "this channel's file space is full");
  // used_bytes is still the first file's 716800: the refused file is not counted in.
  EXPECT_EQ(json::serialize(full->at("d").at("details")),
            R"({"client_msg_id":"s-2","limit_bytes":1048576,"used_bytes":716800})");

  // Reads the same figures through REST. One message and one file show that the refused send
  // stored neither.
  auto r = srv->call("GET", "/api/channels/" + small + "/storage", "a");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"channel_id":")" + small +
                        R"(","channel_type":"text","message_count":1,"file_count":1,"total_bytes":716800})");

  // A private channel that exists answers 403 and an unknown id answers 404, each with its own
  // body.
  auto hidden = srv->call("GET", "/api/channels/" + secret + "/storage", "a");
  EXPECT_EQ(hidden.status, 403);
  EXPECT_EQ(hidden.body, R"({"error":{"code":"FORBIDDEN","message":"No access to this channel"}})");
  auto missing = srv->call("GET", "/api/channels/no-such-channel/storage", "a");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"NOT_FOUND","message":"Channel not found"}})");
}

// Kills the server right after an acknowledgement and starts another on the same folder. SIGKILL
// cannot be caught, so no shutdown code gets to save anything: the message must have reached the
// database before MSG_ACK was sent. This covers the death of the process, not a loss of power.
TEST(MsgSendDurability, AcknowledgedMessageSurvivesAKill) {
  testutil::TempDir dir;
  // Lies inside the temporary folder, which is declared first and so outlives both servers.
  const fs::path data = dir.path() / "data";
  std::string channel_id;
  int64_t id = 0;
  {
    Server s(data);
    s.user("own", "owner");
    s.user("a");
    channel_id = s.channel("own", {{"name", "durable"}, {"type", "text"}});
    ASSERT_FALSE(channel_id.empty());
    auto a = s.connect("a");
    ASSERT_TRUE(a);
    Server::send(*a, "MSG_SEND", msg("keep-1", channel_id, "must stay"));
    auto ack = Server::until(*a, "MSG_ACK");
    ASSERT_TRUE(ack);
    id = ack->at("d").at("message_id").as_int64();
    s.server->process().signal(SIGKILL);
    // Waits for the process to be gone before the second server opens the database; the signal
    // check confirms that it died from the kill and not from an exit of its own.
    auto st = s.server->process().wait_exit(30s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
  }
  // The account and the channel are already in the database, so nothing is arranged again, and the
  // shared secret keeps new tokens valid.
  Server again(data);
  auto a = again.connect("a");
  ASSERT_TRUE(a);
  // Sent by hand because subscribe() discards the MSG_SYNC frame, and its message list is what
  // this test examines.
  Server::send(*a, "SUBSCRIBE", {{"channel_id", channel_id}});
  auto sync = Server::until(*a, "MSG_SYNC");
  ASSERT_TRUE(sync);
  const auto& list = sync->at("d").at("messages").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id").as_int64(), id);
  EXPECT_EQ(list[0].at("content").as_string(), "must stay");
}

}  // namespace
}  // namespace qirova::ws
