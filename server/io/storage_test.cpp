// App storage: the canonical encoding, the incrementally kept length against the
// written file, the file service, and a room's write-back and final write.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "io/manager.h"
#include "io/storage.h"
#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace qirova::io;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Binary mode with truncation puts exactly the given bytes in the file and replaces older content.
// The stream is a temporary, so the file is closed before a LoadAll on the next line can read it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Encodes one value into a fresh string. EXPECT is used rather than ASSERT because gtest's ASSERT
// macros need a function that returns void.
std::string enc(const json::value& v) {
  std::string out;
  EXPECT_TRUE(AppendStoreJSON(out, v));
  return out;
}

// The table fixes the choices a JSON writer is free to make: "<", ">", "&", U+2028 and U+2029 are
// escaped while other non-ASCII text passes through, object keys come out in byte order ("B"
// before "a"), and small doubles switch to exponent form between 0.000001 and 1e-7.
TEST(StoreEncoding, CanonicalForms) {
  struct Case {
    json::value in;
    std::string out;
  } cases[] = {
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"q\"\\\n\r\t\b\f\x01", R"("q\"\\\n\r\t\b\f\u0001")"},
      {"é€😀", "\"é€😀\""},
      {json::object{{"b", 1}, {"a", json::array{true, nullptr}}, {"B", -2}}, R"({"B":-2,"a":[true,null],"b":1})"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {int64_t(-9), "-9"},
      {uint64_t(18446744073709551615ull), "18446744073709551615"},
  };
  for (auto& c : cases) EXPECT_EQ(enc(c.in), c.out) << json::serialize(c.in);
  // Bytes that are not UTF-8 (a lone continuation, a surrogate, an overlong form).
  std::string bad;
  AppendStoreString(bad, std::string("a\x80" "b\xED\xA0\x80" "c\xC0\xAF", 9));
  EXPECT_EQ(bad, R"("a\ufffdb\ufffd\ufffd\ufffdc\ufffd\ufffd")");
  std::string err, out;
  // JSON has no form for infinity, so the encoder must return false and put the reason in err.
  EXPECT_FALSE(AppendStoreJSON(out, json::value(std::numeric_limits<double>::infinity()), &err));
  EXPECT_EQ(err, "json: unsupported value: +Inf");
  // 1023 is still below one KB and prints as bytes. 1048576 / 1024 = 1024, and the unit stays KB
  // there.
  EXPECT_EQ(FormatStorageSize(1023), "1023B");
  EXPECT_EQ(FormatStorageSize(1048576), "1024KB");
}

// Accepted here are decimal ids of 1 and 20 digits and a lower-case UUID. The id becomes the file
// name ("42" gives 42.json), so ids with path parts must be refused. The last bad id has the right
// UUID length of 36 and fails only on its final "/".
TEST(StoreEncoding, ChannelIdForms) {
  for (auto id : {"1", "12345678901234567890", "5d0c81e2-0a1b-4c3d-8e9f-0123456789ab"}) EXPECT_TRUE(ValidStorageChannelID(id)) << id;
  for (auto id : {"", "123456789012345678901", "5D0C81E2-0A1B-4C3D-8E9F-0123456789AB", "..", "../x", "a", "1.json",
                  "5d0c81e2-0a1b-4c3d-8e9f-0123456789a/"})
    EXPECT_FALSE(ValidStorageChannelID(id)) << id;
}

// The kept length always equals the encoded object's length, through any mix of changes.
TEST(StoreEncoding, IncrementalLengthMatchesEncoding) {
  Store st;
  // An empty store already counts two bytes, the braces, and the kept length has to start from
  // there.
  EXPECT_EQ(st.Encode(), "{}");
  EXPECT_EQ(st.Length(), 2u);
  // The seed is fixed so that a failing sequence comes back on the next run.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Fifty base names, about a third of the draws with a suffix, keep keys colliding, so Put
    // often replaces and Erase often finds its key. The suffix matters for the count: "<&>" is 3
    // bytes in memory but 18 once escaped.
    std::string key = "k" + std::to_string(rng() % 50) + (rng() % 3 ? "" : "<&>");
    int what = int(rng() % 10);
    // About six steps in ten put, three erase and one clears. An erase may hit an absent key,
    // which must leave the length alone.
    if (what < 6) {
      std::string v = enc(json::value(std::string(rng() % 40, 'x')));
      // Asked before Put, since the prediction is for the store as it stands. The size passed is
      // that of the encoded value, quotes included: 0 to 39 letters give 2 to 41 bytes.
      uint64_t predicted = st.LengthWith(key, v.size());
      st.Put(key, v);
      ASSERT_EQ(st.Length(), predicted);
    } else if (what < 9) {
      st.Erase(key);
    } else {
      st.Clear();
    }
    // Checked after each step, so a wrong count shows up at the change that caused it.
    ASSERT_EQ(st.Length(), st.Encode().size());
  }
}

// The members initialise each other in declaration order: dir gives base its path, and base is
// handed to storage. Keep that order when adding fields.
class StorageFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(base); }
  testutil::TempDir dir;
  std::string base = (dir.path() / "storage").string();
  Storage storage{base};
  const std::string ch = "42";
};

TEST_F(StorageFiles, SaveLoadQuotaAndBadFiles) {
  Store st;
  st.Put("k", enc("<b>"));
  st.Put("a", enc(json::object{{"z", 1}, {"y", 2}}));
  ASSERT_TRUE(storage.SaveAll(ch, st));
  std::string file = testutil::read_file(base + "/42.json");
  // "k" was put first and "z" came before "y", yet the file is sorted at both levels. It is 39
  // bytes long, because each angle bracket takes 6.
  EXPECT_EQ(file, R"({"a":{"y":2,"z":1},"k":"\u003cb\u003e"})");
  EXPECT_EQ(file.size(), st.Length());
  EXPECT_FALSE(fs::exists(base + "/42.json.tmp"));
  // The mask keeps just the nine permission bits, which must be 0644: the owner writes, everyone
  // reads.
  EXPECT_EQ(fs::status(base + "/42.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto back = storage.LoadAll(ch);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), file);

  // Exactly the quota is written; one byte less refuses and leaves the file.
  ASSERT_TRUE(storage.SaveAll(ch, st, int64_t(st.Length())));
  // The new entry adds 6 bytes (,"b":1), from 39 to 45, so the quota below is 44. The quota flag
  // lets a caller tell this refusal from other errors.
  st.Put("b", enc(1));
  auto refused = storage.SaveAll(ch, st, int64_t(st.Length()) - 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().quota);
  EXPECT_EQ(refused.error().text, "storage quota exceeded");
  EXPECT_EQ(testutil::read_file(base + "/42.json"), file);

  // Missing and unparsable files read as empty stores; a bad id is an error.
  auto none = storage.LoadAll("43");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Size(), 0u);
  // The first text does not parse at all. The other two are valid JSON but not objects, and they
  // must read as empty too.
  for (std::string bad : {"{not json", "[1,2]", "\"text\""}) {
    write_file(base + "/44.json", bad);
    auto r = storage.LoadAll("44");
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->Size(), 0u) << bad;
  }
  auto wrong = storage.LoadAll("../42");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid channel id");
  // A store file that cannot be read is an error, never an empty store.
  fs::create_directories(base + "/45.json");
  // A folder under the store's file name makes the read itself fail, unlike channel 43, which
  // simply has no file.
  EXPECT_FALSE(storage.LoadAll("45"));
}

// A recording player.
struct Inbox {
  // Held both while a frame is appended and while res scans the list, so the callback may run on
  // another thread than the test.
  std::mutex mu;
  std::vector<json::object> frames;
  SendFunc fn() {
    return [this](const Frame& f, Delivery) {
      std::lock_guard lk(mu);
      frames.push_back(json::parse(*f).as_object());
    };
  }
  // Polls every 5 ms until a storage reply with this seq is there or the limit passes, and returns
  // a copy that needs no lock. The op is compared first, so "d" is looked up only in storage
  // replies.
  std::optional<json::object> res(int64_t seq, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(mu);
        for (auto& f : frames)
          if (f.at("op") == "IO_STORAGE_RES" && f.at("d").at("seq") == seq) return f.at("d").as_object();
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

// Runs a real Manager on a temporary folder with one player in one room. Requests go in through
// req, replies come back through the Inbox, and the results on disk are read with file and log.
class RoomStorage : public ::testing::Test {
 protected:
  static constexpr auto kFlushAfter = 300ms;
  void SetUp() override {
    auto m = Manager::Create(dir.path().string());
    ASSERT_TRUE(m);
    mgr = std::move(*m);
    // Shortened before Join so that the write-back of the first room is due within the test's
    // waiting time.
    mgr->room_timings.flush_after = kFlushAfter;
    mgr->room_timings.destroy_after = 60s;
    ASSERT_TRUE(mgr->Join(ch, "whiteboard", "peer", "u1", "one", "", in.fn(), 0));
  }
  json::object req(std::string op, std::string key, std::optional<json::value> value = std::nullopt) {
    json::object r{{"op", op}, {"key", key}, {"value", value ? *value : json::value(nullptr)}};
    // A new number for each request keeps a late reply to an earlier one from being taken for this
    // one. After a timeout the test is marked failed and an empty object is returned, on which the
    // caller's at() throws.
    int64_t seq = ++next_seq;
    mgr->SendStorageReqFrom(ch, "u1", r, seq, in.fn());
    auto a = in.res(seq);
    EXPECT_TRUE(a) << op;
    return a ? *a : json::object{};
  }
  std::string file() { return testutil::read_file(dir.path() / "qiroIO/storage" / (ch + ".json")); }
  std::string log() { return testutil::read_file(dir.path() / "qiroIO/logs/whiteboard.log"); }
  testutil::TempDir dir;
  std::unique_ptr<Manager> mgr;
  Inbox in;
  std::string ch = "77";
  int64_t next_seq = 0;
};

TEST_F(RoomStorage, WriteBackOncePerIntervalAndFinalWriteAtStop) {
  // Taken before the first request, so the measured time covers at least the span since the first
  // change.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(req("set", "a", json::value("x")).at("status"), "ok");
  EXPECT_EQ(req("set", "b", json::value(2)).at("status"), "ok");
  EXPECT_EQ(req("set", "a", json::value("y")).at("status"), "ok");
  // All three were in before the write-back was due, unless this machine was too busy to
  // say so: then a first write-back may have taken the first change alone.
  const bool within_one_interval = std::chrono::steady_clock::now() - before < kFlushAfter;
  // The log line follows the rename: wait for both.
  EXPECT_TRUE(testutil::eventually(
      [&] { return file() == R"({"a":"y","b":2})" && log().find("STORAGE_FLUSH") != std::string::npos; }))
      << file();
  // Three sets touched two different keys, hence keys:2 when one write-back took them all.
  if (within_one_interval) {
    EXPECT_NE(log().find("STORAGE_FLUSH keys:2\n"), std::string::npos) << log();
  }
  // The size is that of the encoded value: one letter and two quotes make 3 bytes.
  EXPECT_NE(log().find("STORAGE_WRITE key:a size:3B\n"), std::string::npos) << log();

  // A change not yet written goes out when the rooms stop, before ROOM_DESTROY.
  mgr->room_timings.flush_after = 60s;
  EXPECT_EQ(req("delete", "b").at("status"), "ok");
  // Deleting an absent key succeeds but must not count as a change: the flush line below says
  // keys:1, for "b" alone.
  EXPECT_EQ(req("delete", "absent").at("status"), "ok");
  mgr->StopRooms(testutil::kPatience);
  EXPECT_EQ(file(), R"({"a":"y"})");
  std::string l = log();
  // rfind takes the last line of each kind, as an earlier flush is in the log too. A missing flush
  // line gives npos, the largest value, and fails the comparison as well.
  EXPECT_LT(l.rfind("STORAGE_FLUSH keys:1"), l.rfind("ROOM_DESTROY"));
}

TEST_F(RoomStorage, ClearWritesAnEmptyObjectAndUsageIsTheFileLength) {
  EXPECT_EQ(req("set", "k", json::value("<b>")).at("status"), "ok");
  auto usage = req("getUsage", "");
  // 5 * 1024 * 1024 bytes.
  EXPECT_EQ(usage.at("value").at("quota"), 5242880);
  // Read while the room is still running and compared with the file after the stop. The value is
  // 21, counting the escaped form of "<b>" and not its 3 raw bytes.
  int64_t used = usage.at("value").at("used").as_int64();
  mgr->StopRooms(testutil::kPatience);
  EXPECT_EQ(int64_t(file().size()), used);
  EXPECT_EQ(file(), R"({"k":"\u003cb\u003e"})");

  // The stop ended the room, so the user has to join again before the next request.
  ASSERT_TRUE(mgr->Join(ch, "whiteboard", "peer", "u1", "one", "", in.fn(), 0));
  EXPECT_EQ(req("get", "k").at("value"), "<b>");  // read back from the file
  EXPECT_EQ(req("clear", "").at("status"), "ok");
  EXPECT_EQ(req("list", "").at("value"), json::array{});
  mgr->StopRooms(testutil::kPatience);
  // Clearing leaves a file with an empty object, not a missing file.
  EXPECT_EQ(file(), "{}");
  EXPECT_EQ(log().find("STORAGE_SHUTDOWN_LOST"), std::string::npos);
}

TEST_F(RoomStorage, FailingWriteIsRetriedAndReportedLostAtStop) {
  EXPECT_EQ(req("set", "k", json::value(1)).at("status"), "ok");
  // A folder where the temporary file goes makes every write fail.
  fs::create_directories(dir.path() / "qiroIO/storage" / (ch + ".json.tmp"));
  // Waits for one failed write-back before the stop. The failure must leave "k" marked as
  // unwritten, or the final message could not count 1 dirty key.
  EXPECT_TRUE(testutil::eventually([&] { return log().find("STORAGE_FLUSH_ERROR") != std::string::npos; }));
  mgr->StopRooms(testutil::kPatience);
  EXPECT_NE(log().find("STORAGE_SHUTDOWN_LOST final flush failed after retries; 1 dirty keys lost"), std::string::npos)
      << log();
}

}  // namespace
