// App payloads and gateway frames from outside: raw frames written by hand (sizes
// counted with white space, nesting, bad text), storage floods between players.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "common/encoding.h"
#include "io/room.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testfix;

namespace {

using Client = std::unique_ptr<testutil::WsClient>;

class IOPayload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer();
    s->user("owner1", "owner");
    for (int i = 0; i < 4; ++i) s->user("p" + std::to_string(i), "member");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  static std::string io_channel(const std::string& name) {
    return s->channel("owner1", json::object{{"name", name}, {"type", "multi"}, {"subtype", "io"}});
  }
  static Client join(const std::string& uid, const std::string& ch) {
    auto c = s->connect(uid);
    if (!c) return c;
    LiveServer::send(*c, "IO_JOIN", {{"channel_id", ch}, {"app_id", "whiteboard"}});
    EXPECT_TRUE(LiveServer::until(*c, "IO_JOINED")) << uid;
    return c;
  }
  static void raw(testutil::WsClient& c, std::string_view op, std::string_view d) {
    must(c.send_text("{\"v\":1,\"op\":\"" + std::string(op) + "\",\"d\":" + std::string(d) + "}"));
  }
  // The next message text holding `needle`, read as it came (the fixture's reader
  // parses with a lower nesting limit than the server's).
  static std::optional<std::string> raw_until(testutil::WsClient& c, std::string_view needle) {
    auto end = std::chrono::steady_clock::now() + testutil::kPatience;
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
      auto frames = c.read_frames(500ms);
      if (!frames) continue;  // nothing within the slice
      for (auto& f : *frames)
        if (f.find(needle) != std::string::npos) return f;
    }
    return std::nullopt;
  }
  // A JSON value nested `levels` arrays deep around 1.
  static std::string nested(int levels) { return std::string(size_t(levels), '[') + "1" + std::string(size_t(levels), ']'); }
  static inline LiveServer* s = nullptr;
};

TEST_F(IOPayload, MessageSizeIsTheRawPayloadAsSent) {
  std::string ch = io_channel("sizes");
  Client a = join("p0", ch), b = join("p1", ch);
  ASSERT_TRUE(a && b);
  // `d` padded with spaces to an exact length: the spaces count.
  auto padded = [&](const std::string& data, size_t total) {
    std::string d = "{\"channel_id\":\"" + ch + "\",\"target\":\"broadcast\",\"data\":\"" + data + "\"";
    EXPECT_LT(d.size() + 1, total);
    d += std::string(total - d.size() - 1, ' ') + "}";
    EXPECT_EQ(d.size(), total);
    return d;
  };
  raw(*a, "IO_MESSAGE", padded("too-big", 65537));
  raw(*a, "IO_MESSAGE", padded("exact", 65536));
  auto got = LiveServer::until(*b, "IO_MESSAGE");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("d").at("data"), "exact");
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*b, 300ms), {"IO_MESSAGE"}).empty());
}

TEST_F(IOPayload, DeepPayloadsGetAnErrorFrame) {
  std::string ch = io_channel("deep");
  Client a = join("p0", ch), b = join("p1", ch);
  ASSERT_TRUE(a && b);
  // The whole frame may nest 64 deep: frame and payload objects take two levels.
  raw(*a, "IO_MESSAGE", "{\"channel_id\":\"" + ch + "\",\"target\":\"broadcast\",\"data\":" + nested(62) + "}");
  auto ok = raw_until(*b, "\"IO_MESSAGE\"");
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->find("\"data\":" + nested(62)), std::string::npos);
  struct Case {
    std::string op, d;
  } cases[] = {
      {"IO_MESSAGE", "{\"channel_id\":\"" + ch + "\",\"target\":\"broadcast\",\"data\":" + nested(63) + "}"},
      {"IO_MESSAGE", "{\"channel_id\":\"" + ch + "\",\"target\":\"broadcast\",\"data\":" + nested(100) + "}"},
      {"IO_STORAGE_REQ", "{\"channel_id\":\"" + ch + "\",\"op\":\"set\",\"key\":\"k\",\"seq\":1,\"value\":" + nested(100) + "}"},
      {"MSG_SEND", "{\"channel_id\":\"" + ch + "\",\"content\":\"x\",\"extra\":" + nested(5000) + "}"},
  };
  for (auto& c : cases) {
    raw(*a, c.op, c.d);
    auto err = LiveServer::until(*a, "ERROR");
    ASSERT_TRUE(err) << c.op;
    EXPECT_EQ(err->at("d"), (json::value{{"code", "INVALID_PAYLOAD"}, {"message", "Invalid " + c.op + " payload"}}));
  }
  // Nothing of them reached the room, and the sender's session goes on.
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*b, 300ms), {"IO_MESSAGE"}).empty());
  LiveServer::send(*a, "PING", {});
  EXPECT_TRUE(LiveServer::until(*a, "PONG"));
}

TEST_F(IOPayload, StorageRequestWithoutAnIntegerSeqIsIgnored) {
  std::string ch = io_channel("seqs");
  Client a = join("p0", ch);
  ASSERT_TRUE(a);
  auto req = [&](std::string_view seq) {
    std::string d = "{\"channel_id\":\"" + ch + "\",\"op\":\"get\",\"key\":\"k\"";
    if (!seq.empty()) d += ",\"seq\":" + std::string(seq);
    raw(*a, "IO_STORAGE_REQ", d + "}");
  };
  for (auto bad : {"\"3\"", "1.5", "2.0", "1e2", "true", "18446744073709551615", "[4]"}) req(bad);
  req("7");
  auto first = LiveServer::until(*a, "IO_STORAGE_RES");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("d").at("seq"), 7);
  req("");  // no seq at all reads as 0
  auto second = LiveServer::until(*a, "IO_STORAGE_RES");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("d").at("seq"), 0);
  EXPECT_EQ(second->at("d").at("status"), "ok");
}

TEST_F(IOPayload, RawBytesThatAreNotUtf8AreRefusedAndTheSessionStays) {
  std::string ch = s->channel("owner1", json::object{{"name", "plain"}, {"type", "text"}});
  auto a = s->connect("owner1");
  ASSERT_TRUE(a);
  const std::string head = "{\"v\":1,\"op\":\"MSG_SEND\",\"d\":{\"channel_id\":\"" + ch + "\",\"content\":\"";
  // Raw bytes go in a binary message (a text message must already be UTF-8).
  for (std::string bad : {std::string("bad \xff byte"), std::string("overlong \xc0\xaf"),
                          std::string("surrogate \xed\xa0\x80")}) {
    must(a->send_binary(head + bad + "\",\"client_msg_id\":\"bad\"}}"));
    auto err = LiveServer::until(*a, "ERROR");
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err->at("d"), (json::value{{"code", "INVALID_PAYLOAD"},
                                         {"message", "Invalid MSG_SEND payload"},
                                         {"details", {{"client_msg_id", "bad"}}}}));
  }
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM messages WHERE target_id = ?", ch), 0);
  // Still open: a valid send is stored and acknowledged.
  LiveServer::send(*a, "MSG_SEND", {{"client_msg_id", "ok-1"}, {"channel_id", ch}, {"content", "fine \xc3\xa9"}});
  EXPECT_TRUE(LiveServer::until(*a, "MSG_ACK"));
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM messages WHERE target_id = ?", ch), 1);
}

TEST_F(IOPayload, AppLogValuesStayOnTheirLine) {
  std::string ch = io_channel("logged");
  must(s->db->exec("UPDATE users SET nickname = ? WHERE id = 'p3'", std::string("evil\n[2026-01-01 00:00:00] [WARN ] forged")));
  Client a = join("p3", ch);
  ASSERT_TRUE(a);
  LiveServer::send(*a, "IO_STORAGE_REQ",
                   {{"channel_id", ch}, {"op", "set"}, {"key", "k\r\n[2026-01-01 00:00:00] [INFO ] fake"}, {"seq", 1}, {"value", 1}});
  auto res = LiveServer::until(*a, "IO_STORAGE_RES");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->at("d").at("status"), "ok");
  const auto path = s->server->data_dir() / "qiroIO/logs/whiteboard.log";
  std::string log;
  EXPECT_TRUE(testutil::eventually([&] {
    log = testutil::read_file(path);
    return log.find("STORAGE_WRITE key:k") != std::string::npos;
  }));
  size_t lines = 0, join_lines = 0, write_lines = 0;
  for (auto line : str::split(log, '\n')) {
    if (line.empty()) continue;
    ++lines;
    EXPECT_TRUE(line.starts_with("[")) << line;
    EXPECT_FALSE(line.starts_with("[2026-01-01 00:00:00]")) << line;
    if (line.find("PLAYER_JOIN user:evil\\n[2026-01-01 00:00:00] [WARN ] forged(uid:p3)") != std::string_view::npos)
      ++join_lines;
    if (line.find("STORAGE_WRITE key:k\\r\\n[2026-01-01 00:00:00] [INFO ] fake size:1B") != std::string_view::npos)
      ++write_lines;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(join_lines, 1u) << log;
  EXPECT_EQ(write_lines, 1u) << log;
}

TEST_F(IOPayload, AStorageFloodIsLimitedAndOthersAreAnswered) {
  std::string ch = io_channel("flood");
  Client a = join("p0", ch), b = join("p1", ch);
  ASSERT_TRUE(a && b);
  constexpr int kFlood = 1200;
  const io::Limits limits;
  // The flooder reads its answers as a browser does, while it writes: a client that
  // reads nothing fills its own send queue, and then its session is closed.
  std::atomic<int> answered{0}, limited{0};
  // (Its own reads: the fixture's per-client frame store is not shared between threads.)
  std::thread reader([&] {
    // Ends at the last answer, or when no answer has come for kPatience (a hang).
    auto last = std::chrono::steady_clock::now();
    while (answered.load() < kFlood) {
      auto left = last + testutil::kPatience - std::chrono::steady_clock::now();
      if (left <= 0s) return;
      auto frames = a->read_frames(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (!frames) return;
      for (const auto& text : *frames) {
        auto f = json::parse(text).as_object();
        if (f.at("op") != "IO_STORAGE_RES") continue;
        last = std::chrono::steady_clock::now();
        ++answered;
        if (f.at("d").at("error") == "too many storage requests: slow down") ++limited;
      }
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  std::thread flood([&] {
    for (int i = 1; i <= kFlood; ++i)
      raw(*a, "IO_STORAGE_REQ", "{\"channel_id\":\"" + ch + "\",\"op\":\"set\",\"key\":\"k" + std::to_string(i % 50) +
                                    "\",\"seq\":" + std::to_string(i) + ",\"value\":\"" + std::string(200, 'v') + "\"}");
  });
  // Another player's round trips and a third player's join are answered meanwhile.
  double worst_ms = 0;  // reported, not asserted
  for (int i = 0; i < 5; ++i) {
    auto t = std::chrono::steady_clock::now();
    LiveServer::send(*b, "IO_STORAGE_REQ", {{"channel_id", ch}, {"op", "get"}, {"key", "b"}, {"seq", 9000 + i}});
    auto res = LiveServer::until(*b, "IO_STORAGE_RES", testutil::kPatience);
    EXPECT_TRUE(res);
    if (!res) break;
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    EXPECT_EQ(res->at("d").at("seq"), 9000 + i);
    EXPECT_EQ(res->at("d").at("status"), "ok");
  }
  auto tj = std::chrono::steady_clock::now();
  Client c = join("p2", ch);
  EXPECT_TRUE(c);
  std::printf("during the flood: slowest round trip of another player %.1f ms, a join %.1f ms\n", worst_ms,
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tj).count());
  flood.join();
  reader.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const int ok = answered.load() - limited.load();
  std::printf("%d answers, %d limited, in %.1f s\n", answered.load(), limited.load(), secs);
  // Each request is answered once, however slow the server is.
  EXPECT_EQ(answered.load(), kFlood);
  // The burst a player may make at once goes through at any speed; beyond it no more
  // pass than the sustained rate allows over the time the requests took to be served
  // (a fast server refuses most of the flood; a slowed one, which serves them no faster
  // than the rate, refuses fewer).
  EXPECT_GE(ok, limits.MaxStorageBurst);
  EXPECT_LE(ok, limits.MaxStorageBurst + int(limits.MaxStorageRate * secs) + 1);
}

}  // namespace
