// Sessions on slow links, seen from outside: the real binary (plain ws and its TLS mode),
// raw gateway clients that read at a bounded rate or not at all, and members flooding a
// channel. A reader that keeps reading keeps its session and every answer; one that
// stops is closed; the drops a flood causes are counted in a few records, not one each.

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"
#include "testutil/ws_flood.h"

namespace qirova::testfix {
namespace {

constexpr int kPosters = 3;
// The flood's members: sessions past READY.
testutil::WsFlood::Connect posters(LiveServer& srv) {
  return [&srv](const std::string& uid) { return srv.connect(uid); };
}


// A record about refused broadcasts: the first of a spell (naming its session's account as
// "user") or the count of a window for all sessions together.
constexpr std::string_view kFirstDrop = "broadcast dropped: recipient Send buffer full";
constexpr std::string_view kLaterDrops = "broadcast dropped: recipient Send buffers still full";
bool is_drop_record(const json::object& r) { return json_text(r, "msg") == kFirstDrop || json_text(r, "msg") == kLaterDrops; }
// A session the server closed: the first of a spell names its account as "user", a later
// record counts them by account and cause.
constexpr std::string_view kFirstClose = "gateway session closed by the server";
constexpr std::string_view kLaterCloses = "gateway sessions closed by the server";
bool names_account(const json::object& r, std::string_view user) {
  if (json_text(r, "user") == user) return true;
  auto a = r.if_contains("accounts");
  return a && a->is_object() && a->as_object().contains(user);
}

void small_receive_buffer(testutil::WsClient& c) {
  int bytes = 64 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

class SlowReader : public ::testing::TestWithParam<bool> {};

// One member reads at 24 KB/s and sends a MSG_SEND every 0.2 s while three members post
// 1.5 KB messages: far more than it reads, for longer than the 10 s write deadline. It
// keeps its session and gets every MSG_ACK; broadcasts beyond its queue are dropped.
// Another member's session, subscribed too, stops reading altogether: the server closes it
// for the write deadline.
TEST_P(SlowReader, KeepsItsSessionAndEveryAnswerAStalledOneIsClosed) {
  // Well past the 10 s deadline; SLOW_READER_SECONDS runs it longer by hand.
  const char* secs = std::getenv("SLOW_READER_SECONDS");
  const auto kRun = std::chrono::seconds(secs ? std::max(1, std::atoi(secs)) : 22);
  constexpr double kReadBytesPerSecond = 24e3;
  LiveServer srv({}, GetParam());
  srv.user("own", "owner");
  for (auto u : {"slow", "stall", "p0", "p1", "p2"}) srv.user(u);
  const std::string busy = srv.channel("own", {{"name", "busy"}, {"type", "text"}});
  ASSERT_FALSE(busy.empty());

  auto slow = srv.connect("slow");
  auto stall = srv.connect("stall");
  ASSERT_TRUE(slow && stall);
  LiveServer::subscribe(*slow, busy);
  LiveServer::subscribe(*stall, busy);
  small_receive_buffer(*slow);
  small_receive_buffer(*stall);  // and from here it reads nothing

  const auto start = std::chrono::steady_clock::now();
  const auto wall_start = time::now();
  testutil::WsFlood flood(posters(srv), {.channel = busy, .posters = kPosters, .per_poster = int(kRun.count()) * 150});
  std::set<std::string> asked, acked;
  size_t read_bytes = 0, news = 0;
  bool closed = false;
  auto take = [&](const std::vector<std::string>& frames) {
    for (const auto& f : frames) {
      read_bytes += f.size() + 1;
      auto o = json::parse(f).as_object();
      const auto op = json_text(o, "op");
      if (op == "MSG_ACK") acked.insert(json_text(o.at("d").as_object(), "client_msg_id"));
      if (op == "MSG_NEW") ++news;
    }
  };
  auto next_send = start;
  for (int n = 0; std::chrono::steady_clock::now() < start + kRun && !closed;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_send) {
      const std::string id = "slow-" + std::to_string(n++);
      const json::object d{{"client_msg_id", id}, {"channel_id", busy}, {"content", "still here " + id}};
      if (!slow->send_text(json::serialize(json::object{{"v", 1}, {"op", "MSG_SEND"}, {"d", d}}))) {
        closed = true;
        break;
      }
      asked.insert(id);
      next_send += 200ms;
    }
    // Read only as far as the rate allows by now.
    const auto allowed = start + std::chrono::microseconds(int64_t(double(read_bytes) / kReadBytesPerSecond * 1e6));
    if (now < allowed) {
      std::this_thread::sleep_until(std::min(allowed, next_send));
      continue;
    }
    auto frames = slow->read_frames(std::chrono::duration_cast<std::chrono::milliseconds>(next_send - now) + 1ms);
    if (!frames) closed = frames.error().message != "timeout";
    else take(*frames);
  }
  flood.stop();
  if (closed)
    for (const auto& r : log_records(srv))
      if (json_text(r, "user") == "slow") ADD_FAILURE() << json::serialize(r);
  ASSERT_FALSE(closed) << "the slow reader's session was closed after " << read_bytes << " bytes";
  std::cout << "slow reader: " << read_bytes << " bytes read in " << kRun.count() << " s, " << news << " MSG_NEW of "
            << flood.posted() << " posted, " << acked.size() << " of " << asked.size() << " MSG_ACK so far\n";
  EXPECT_LT(news, size_t(flood.posted())) << "nothing was dropped: the flood did not outrun the reader";

  // The rest comes at full speed now; every request is answered.
  while (acked.size() < asked.size()) {
    auto frames = slow->read_frames(testutil::kPatience);
    ASSERT_TRUE(frames) << frames.error().message << ": " << acked.size() << " of " << asked.size() << " answered";
    take(*frames);
  }
  EXPECT_EQ(acked, asked);
  EXPECT_TRUE(slow->open());

  // The stalled session: closed for the write deadline (long before the 60 s read
  // deadline could), and the slow one was not.
  std::string slow_closed, stall_cause;
  std::optional<time::TimePoint> stall_closed_at;
  const bool stall_closed = testutil::eventually(
      [&] {
        for (const auto& r : log_records(srv)) {
          if (json_text(r, "msg") == kLaterCloses) {
            // A close after another within the window is only counted: by account and cause.
            auto* causes = r.if_contains("causes");
            const bool one_cause = causes && causes->is_object() && causes->as_object().size() == 1;
            if (names_account(r, "stall") && one_cause) stall_cause = std::string(causes->as_object().begin()->key());
            if (names_account(r, "slow")) slow_closed = "counted among " + json::serialize(r);
            continue;
          }
          if (json_text(r, "msg") != kFirstClose) continue;
          if (json_text(r, "user") == "stall") {
            stall_cause = json_text(r, "cause");
            stall_closed_at = time::parse_rfc3339(json_text(r, "time"));
          }
          if (json_text(r, "user") == "slow") slow_closed = json_text(r, "cause");
        }
        return !stall_cause.empty();
      },
      60s);
  ASSERT_TRUE(stall_closed) << "the stalled session was not closed";
  EXPECT_EQ(stall_cause, "write deadline");
  if (stall_closed_at)
    std::cout << "stalled session closed "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*stall_closed_at - wall_start).count()
              << " ms after it stopped reading\n";
  EXPECT_EQ(slow_closed, "");
  // Broadcasts the slow reader's full queue refused were counted (the later ones in the
  // record at the end of their window).
  EXPECT_TRUE(testutil::eventually([&] {
    for (const auto& r : log_records(srv))
      if (is_drop_record(r) && names_account(r, "slow")) return true;
    return false;
  }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SlowReader, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "wss" : "ws"; });

// 100 sessions of one member that never read, in a channel three members flood: the
// refused broadcasts make one record at the first drop and then one per 10 s window for all
// sessions together (the count of drops, of sessions, the accounts with the most), not a
// record per session, and the log file does not turn over.
TEST(DropFlood, HundredStalledSessionsShareOneRecordPerWindow) {
  constexpr int kSessions = 100;
  constexpr auto kFlood = 15s;  // at most
  constexpr int kPerPoster = 500;
  LiveServer srv;
  srv.user("own", "owner");
  for (auto u : {"m", "p0", "p1", "p2"}) srv.user(u);
  const std::string busy = srv.channel("own", {{"name", "busy"}, {"type", "text"}});
  ASSERT_FALSE(busy.empty());
  std::vector<std::unique_ptr<testutil::WsClient>> stalled;
  for (int i = 0; i < kSessions; ++i) {
    auto c = srv.connect("m");
    ASSERT_TRUE(c);
    LiveServer::subscribe(*c, busy);
    small_receive_buffer(*c);
    stalled.push_back(std::move(c));
  }
  const auto start = std::chrono::steady_clock::now();
  {
    testutil::WsFlood flood(posters(srv), {.channel = busy, .posters = kPosters, .per_poster = kPerPoster});
    (void)testutil::eventually([&] { return flood.posted() >= kPosters * kPerPoster; }, kFlood);
    flood.stop();
    std::cout << flood.posted() << " messages posted to " << kSessions << " stalled sessions\n";
    ASSERT_GT(flood.posted(), 2 * 256);
  }
  const auto flooded = std::chrono::steady_clock::now() - start;
  struct Seen {
    size_t records = 0;
    int64_t drops = 0;
    int64_t most_sessions = 0;
    bool counts_named = true;  // every later record names its counts
  };
  auto seen = [&] {
    Seen s;
    for (const auto& r : log_records(srv)) {
      if (!is_drop_record(r)) continue;
      ++s.records;
      if (json_text(r, "msg") == kFirstDrop) {
        s.drops += 1;
        continue;
      }
      auto d = r.if_contains("dropped");
      auto n = r.if_contains("sessions");
      auto a = r.if_contains("accounts");
      if (!d || !n || !a || !a->is_object() || !names_account(r, "m")) {
        s.counts_named = false;
        continue;
      }
      s.drops += d->to_number<int64_t>();
      s.most_sessions = std::max(s.most_sessions, n->to_number<int64_t>());
    }
    return s;
  };
  // The window after the flood's last drop writes its count; then nothing more comes.
  Seen got;
  ASSERT_TRUE(testutil::eventually(
      [&] {
        got = seen();
        return got.records >= 2 && got.most_sessions >= 2;
      },
      60s))
      << got.records << " drop records";
  std::this_thread::sleep_for(11s);  // past the last window: every drop is in a record
  got = seen();
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() / 10 + 2;
  std::cout << got.records << " drop records over " << std::chrono::duration_cast<std::chrono::seconds>(flooded).count()
            << " s of flood, counting " << got.drops << " drops of up to " << got.most_sessions << " sessions\n";
  EXPECT_TRUE(got.counts_named);
  EXPECT_LE(got.records, size_t(windows)) << "more than one record per window";
  EXPECT_LE(got.most_sessions, kSessions);
  EXPECT_GT(got.drops, int64_t(got.records) * 10) << "the drops were not counted";
  // qiro.log did not turn over (a rotated file is "qiro-<time>.log", then gzipped).
  std::vector<std::string> rotated;
  for (auto& e : std::filesystem::directory_iterator(srv.server->data_dir()))
    if (e.path().filename().string().starts_with("qiro-")) rotated.push_back(e.path().filename().string());
  EXPECT_TRUE(rotated.empty()) << rotated.front();
  EXPECT_TRUE(std::filesystem::exists(srv.server->data_dir() / "qiro.log"));
}

}  // namespace
}  // namespace qirova::testfix
