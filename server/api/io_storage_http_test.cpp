// App storage from outside: WebSocket players in whiteboard channels of a real
// server, the store files in the data folder, the app log, a restart.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

using Client = std::unique_ptr<testutil::WsClient>;

// A connection, the channel it has joined and the counter that numbers its storage requests. Tests
// build it from the first two and leave seq at 0, so the first request carries 1. Being the owner
// of its connection, it can be moved but not copied.
struct Player {
  Client c;
  std::string ch;
  int64_t seq = 0;
  // Sends one request; its seq.
  int64_t send(const std::string& op, const std::string& key, std::optional<json::value> value = std::nullopt) {
    json::object d{{"channel_id", ch}, {"op", op}, {"key", key}, {"seq", ++seq}};
    // Without a value the key is left out of the frame altogether, which is not the same request
    // as an explicit null.
    if (value) d["value"] = *value;
    LiveServer::send(*c, "IO_STORAGE_REQ", d);
    return seq;
  }
  // Sends one request and takes the next IO_STORAGE_RES as its answer, so no earlier request may
  // still be unanswered; the seq check catches a mix-up. Tests that send ahead use send and read
  // the answers themselves.
  json::object req(const std::string& op, const std::string& key, std::optional<json::value> value = std::nullopt) {
    int64_t n = send(op, key, std::move(value));
    auto f = LiveServer::until(*c, "IO_STORAGE_RES", testutil::kPatience);
    EXPECT_TRUE(f) << op;
    // The caller gets an empty object, on which at() throws, so the test ends there instead of
    // going on with made-up values.
    if (!f) return {};
    EXPECT_EQ(f->at("d").at("seq"), n);
    return f->at("d").as_object();
  }
};

// The server is shared by the suite, while each test works in channels of its own and so on stores
// of its own. The helpers take the server as an argument, and the app log is common to all
// whiteboard rooms, so log checks that count lines must filter by channel.
class IOStorage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer();
    s->user("owner1", "owner");
    for (int i = 0; i < 3; ++i) s->user("p" + std::to_string(i), "member");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  static std::string io_channel(LiveServer& srv, const std::string& name, const std::string& config = "") {
    json::object body{{"name", name}, {"type", "multi"}, {"subtype", "io"}};
    // config is itself a string of JSON text inside the body, and is left out when empty.
    if (!config.empty()) body["config"] = config;
    return srv.channel("owner1", body);
  }
  static Player join(LiveServer& srv, const std::string& uid, const std::string& ch) {
    Player p{srv.connect(uid), ch};
    // ASSERT_* cannot be used in a function that returns a value, so a failed connect is recorded
    // here and the caller must check p.c before going on.
    EXPECT_TRUE(p.c);
    if (!p.c) return p;
    LiveServer::send(*p.c, "IO_JOIN", {{"channel_id", ch}, {"app_id", "whiteboard"}});
    EXPECT_TRUE(LiveServer::until(*p.c, "IO_JOINED"));
    return p;
  }
  static fs::path store_file(LiveServer& srv, const std::string& ch) {
    // The file is named by the full channel id, while log lines carry its first 8 characters.
    return srv.server->data_dir() / "qiroIO/storage" / (ch + ".json");
  }
  // Waits until the file exists and holds `want` (or, with an empty want, any bytes).
  // The file's text once `ok` holds for it (or the last read, after `limit`).
  static std::string wait_text(const fs::path& p, const std::function<bool(const std::string&)>& ok,
                               std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (std::chrono::steady_clock::now() < end) {
      // A file that does not exist yet reads as empty text, so ok must be able to refuse that.
      got = fs::exists(p) ? testutil::read_file(p) : "";
      if (ok(got)) break;
      std::this_thread::sleep_for(100ms);
    }
    // On a timeout the last text read is returned, so the caller's comparison shows what was
    // really there.
    return got;
  }
  static std::string wait_file(const fs::path& p, const std::string& want, std::chrono::seconds limit = 30s) {
    // Empty text is refused even when want is empty, so a missing file never counts as found.
    return wait_text(p, [&](const std::string& got) { return !got.empty() && (want.empty() || got == want); }, limit);
  }
  static inline LiveServer* s = nullptr;
};

TEST_F(IOStorage, OperationTable) {
  auto p = join(*s, "p0", io_channel(*s, "table"));
  ASSERT_TRUE(p.c);
  // The rows run in order on one store, and later rows rely on what earlier ones have set.
  struct Case {
    std::string op, key;
    std::optional<json::value> value;
    std::string status, error;
    json::value answer;
  } cases[] = {
      {"set", "k", json::value{{"a", 1}}, "ok", "", nullptr},
      {"get", "k", std::nullopt, "ok", "", json::value{{"a", 1}}},
      {"get", "absent", std::nullopt, "ok", "", nullptr},
      {"set", "n", std::nullopt, "ok", "", nullptr},
      {"get", "n", std::nullopt, "ok", "", nullptr},
      {"delete", "absent", std::nullopt, "ok", "", nullptr},
      {"Get", "k", std::nullopt, "error", "unknown op: Get", nullptr},
  };
  // Each answer carries all four fields: error is an empty string on success, and value is null
  // when there is nothing to return.
  for (auto& c : cases) {
    auto r = p.req(c.op, c.key, c.value);
    EXPECT_EQ(r.at("status"), c.status.c_str()) << c.op << " " << c.key;
    EXPECT_EQ(r.at("error"), c.error.c_str()) << c.op << " " << c.key;
    EXPECT_EQ(r.at("value"), c.answer) << c.op << " " << c.key;
    EXPECT_EQ(r.at("channel_id"), p.ch.c_str());
  }
  auto keys = p.req("list", "").at("value").as_array();
  std::set<std::string> got;
  for (auto& k : keys) got.insert(std::string(k.as_string()));
  // n was set without a value and reads as null just like an absent key, but the list shows that
  // it exists. Reading or deleting "absent" has not created it. A set is compared because the
  // order is not part of the check.
  EXPECT_EQ(got, (std::set<std::string>{"k", "n"}));
  EXPECT_EQ(p.req("clear", "").at("status"), "ok");
  // An empty store lists as an empty array, not as null.
  EXPECT_EQ(p.req("list", "").at("value"), json::array{});
  EXPECT_EQ(p.req("get", "k").at("value"), nullptr);
}

TEST_F(IOStorage, QuotaFromTheChannelSetting) {
  // The setting is in MiB and may be a fraction: 0.5 gives 524288 bytes. 1000 is capped at 64 MiB
  // (67108864), while zero, a negative number and a string fall back to 5 MiB (5242880).
  struct Case {
    std::string config;
    int64_t quota;
  } cases[] = {
      {R"({"io_settings":{"storageQuotaMB":1000}})", 67108864},
      {R"({"io_settings":{"storageQuotaMB":0}})", 5242880},
      {R"({"io_settings":{"storageQuotaMB":-1}})", 5242880},
      {R"({"io_settings":{"storageQuotaMB":"x"}})", 5242880},
      {R"({"io_settings":{"storageQuotaMB":0.5}})", 524288},
  };
  int i = 0;
  for (auto& c : cases) {
    auto p = join(*s, "p1", io_channel(*s, "quota" + std::to_string(i++), c.config));
    ASSERT_TRUE(p.c);
    auto u = p.req("getUsage", "");
    EXPECT_EQ(u.at("value").at("quota"), c.quota) << c.config;
    // An empty store already counts 2 bytes, the braces of its JSON text.
    EXPECT_EQ(u.at("value").at("used"), 2) << c.config;
  }

  auto p = join(*s, "p1", io_channel(*s, "one mib", R"({"io_settings":{"storageQuotaMB":1}})"));
  ASSERT_TRUE(p.c);
  // Fill with values under the message size, then make the store exactly 1 MiB.
  for (auto k : {"a", "b", "c"}) ASSERT_EQ(p.req("set", k, json::value(std::string(300000, 'v'))).at("status"), "ok");
  auto usage = p.req("getUsage", "").at("value");
  EXPECT_EQ(usage.at("quota"), 1048576);
  // Each of the three pairs takes 300000 + 6 bytes, and two commas and the braces add 4, which
  // makes 900022. The filler is then 1048576 - 900022 - 7 = 148547 characters long.
  int64_t used = usage.at("used").as_int64();
  int64_t fill = 1048576 - used - 1 - 6;  // ',' + "z" + ':' + the value's quotes
  ASSERT_EQ(p.req("set", "z", json::value(std::string(size_t(fill), 'w'))).at("status"), "ok");
  // A store of exactly the quota is accepted; the limit is passed only by the next byte.
  EXPECT_EQ(p.req("getUsage", "").at("value").at("used"), 1048576);
  // Replaces z with a value one byte longer, so the store would become 1048577 bytes.
  auto over = p.req("set", "z", json::value(std::string(size_t(fill + 1), 'w')));
  EXPECT_EQ(over.at("status"), "error");
  EXPECT_EQ(over.at("error"), "storage quota exceeded");
  // The refused set has changed nothing: z still has its former length.
  EXPECT_EQ(p.req("get", "z").at("value").as_string().size(), size_t(fill));
  std::string log = testutil::read_file(s->server->data_dir() / "qiroIO/logs/whiteboard.log");
  EXPECT_NE(log.find("STORAGE_QUOTA_EXCEEDED key:z\n"), std::string::npos);
}

TEST_F(IOStorage, WriteBackHoldsExactlyTheStore) {
  auto p = join(*s, "p0", io_channel(*s, "write back"));
  ASSERT_TRUE(p.c);
  EXPECT_EQ(p.req("set", "k", json::value{{"a", 1}}).at("status"), "ok");
  EXPECT_EQ(p.req("set", "h", json::value("<b>")).at("status"), "ok");
  // Overwrites k, so the file must hold the later value and still count two keys.
  EXPECT_EQ(p.req("set", "k", json::value{{"a", 2}, {"\u2028", "&"}}).at("status"), "ok");
  int64_t used = p.req("getUsage", "").at("value").at("used").as_int64();
  // The text is compact, h comes before k although k was set first, and <, >, & and U+2028 are
  // written as six-character escapes.
  const std::string want = R"({"h":"\u003cb\u003e","k":{"a":2,"\u2028":"\u0026"}})";
  auto file = store_file(*s, p.ch);
  EXPECT_EQ(wait_file(file, want), want);
  // Usage is the size of this very text, escapes included: "<" costs six bytes of quota, not one.
  EXPECT_EQ(int64_t(want.size()), used);
  // Once the final text is in place, no .tmp file may be left beside it.
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  std::string tag = "[ch:" + p.ch.substr(0, 8) + "] ";
  // The flush's line follows its file: on a busy machine it may not be written yet.
  std::string log = wait_text(s->server->data_dir() / "qiroIO/logs/whiteboard.log",
                              [&](const std::string& t) { return t.find(tag + "STORAGE_FLUSH ") != std::string::npos; });
  // The 7 bytes are the value {"a":1} of the first write, without its key.
  EXPECT_NE(log.find(tag + "STORAGE_WRITE key:k size:7B\n"), std::string::npos) << log;
  size_t flushes = 0;
  // Searching on from at + 1 finds each later flush line of this channel. The three sets in quick
  // succession must share a single flush.
  for (size_t at = log.find(tag + "STORAGE_FLUSH "); at != std::string::npos; at = log.find(tag + "STORAGE_FLUSH ", at + 1))
    ++flushes;
  EXPECT_EQ(flushes, 1u) << log;
  EXPECT_NE(log.find(tag + "STORAGE_FLUSH keys:2\n"), std::string::npos) << log;
}

TEST_F(IOStorage, InvalidFileIsAnEmptyStoreAndIsReplaced) {
  std::string ch = io_channel(*s, "broken file");
  auto file = store_file(*s, ch);
  // Cut-off JSON, written before anyone joins. The temporary stream closes at the end of this
  // statement, so the bytes are in the file by the time the room needs them.
  std::ofstream(file) << "{\"a\": [1, 2";
  auto p = join(*s, "p2", ch);
  ASSERT_TRUE(p.c);
  // The join went through in spite of the file, and nothing of its broken content shows.
  EXPECT_EQ(p.req("get", "a").at("value"), nullptr);
  EXPECT_EQ(p.req("list", "").at("value"), json::array{});
  EXPECT_EQ(p.req("set", "b", json::value(true)).at("status"), "ok");
  // The file is written anew as a whole, so no remains of the old text may follow the new.
  EXPECT_EQ(wait_file(file, R"({"b":true})"), R"({"b":true})");
}

TEST_F(IOStorage, PipelinedSetsFromTwoPlayers) {
  std::string ch = io_channel(*s, "busy");
  Player a = join(*s, "p0", ch), b = join(*s, "p1", ch);
  ASSERT_TRUE(a.c && b.c);
  LiveServer::collect(*a.c, 200ms);
  std::map<std::string, std::map<int64_t, int>> answered;
  auto batch = [&](Player& p, const std::string& who) {
    std::vector<int64_t> sent;
    for (int i = 0; i < 50; ++i) {
      // The number that send is about to use goes into both key and value, so request 300 of a
      // stores 300 under "a-300".
      int64_t n = p.seq + 1;
      sent.push_back(p.send("set", who + "-" + std::to_string(n), json::value(n)));
    }
    // Read only after all 50 are sent. Answers are counted by their seq, so the order in which
    // they come does not matter.
    for (int i = 0; i < 50; ++i) {
      auto f = LiveServer::until(*p.c, "IO_STORAGE_RES", testutil::kPatience);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->at("d").at("status"), "ok");
      ++answered[who][f->at("d").at("seq").as_int64()];
    }
  };
  std::thread tb([&] {
    for (int r = 0; r < 6; ++r) batch(b, "b");
  });
  // Six rounds of 50 make 300 sets for each player.
  for (int r = 0; r < 6; ++r) batch(a, "a");
  tb.join();
  for (auto who : {"a", "b"}) {
    ASSERT_EQ(answered[who].size(), 300u) << who;
    for (auto& [seq, n] : answered[who]) EXPECT_EQ(n, 1) << who << seq;
    // With 300 different numbers, a lowest of 1 and a highest of 300 leave no room for a gap.
    EXPECT_EQ(answered[who].begin()->first, 1);
    EXPECT_EQ(answered[who].rbegin()->first, 300);
  }
  auto file = store_file(*s, ch);
  std::string got;
  EXPECT_TRUE(testutil::eventually([&] {
    got = fs::exists(file) ? testutil::read_file(file) : "";
    json::error_code ec;
    // Parsing with an error code makes a missing or unfinished text just another reason to try
    // again, where the throwing form would end the test.
    auto v = json::parse(got, ec);
    return !ec && v.is_object() && v.as_object().size() == 600;
  }));
  auto v = json::parse(got);
  // 300 keys from each player: neither one's writes have pushed out the other's.
  EXPECT_EQ(v.as_object().size(), 600u);
  EXPECT_EQ(v.at("a-300"), 300);
  EXPECT_EQ(v.at("b-1"), 1);
}

// A value answered just before SIGTERM survives: the orderly shutdown writes the rooms back.
TEST(IOStorageRestart, ValueSurvivesSigterm) {
  // Declared outside the block because the folder must outlive the first server and serve the
  // second.
  testutil::TempDir data;
  std::string ch;
  {
    LiveServer srv({{"DATA_DIR", data.path().string()}});
    srv.user("owner1", "owner");
    srv.user("p0", "member");
    ch = srv.channel("owner1", {{"name", "keep"}, {"type", "multi"}, {"subtype", "io"}});
    Player p = {srv.connect("p0"), ch};
    ASSERT_TRUE(p.c);
    LiveServer::send(*p.c, "IO_JOIN", {{"channel_id", ch}, {"app_id", "whiteboard"}});
    ASSERT_TRUE(LiveServer::until(*p.c, "IO_JOINED"));
    ASSERT_EQ(p.req("set", "saved", json::value("before stop")).at("status"), "ok");
    srv.server->process().signal(SIGTERM);
    // The first process must be gone before another one opens the same folder.
    auto st = srv.server->process().wait_exit(30s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited);
  }
  // Nothing is created again here: the user, the channel and its id come from the same folder.
  LiveServer again({{"DATA_DIR", data.path().string()}});
  Player p = {again.connect("p0"), ch};
  ASSERT_TRUE(p.c);
  LiveServer::send(*p.c, "IO_JOIN", {{"channel_id", ch}, {"app_id", "whiteboard"}});
  ASSERT_TRUE(LiveServer::until(*p.c, "IO_JOINED"));
  EXPECT_EQ(p.req("get", "saved").at("value"), "before stop");
}

}  // namespace
