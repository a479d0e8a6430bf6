// A session that stays behind is resynced, one that keeps reading is kept. A real HTTP
// server on port 0 with the gateway, the writer and the message cache over a SQLite file,
// raw gateway clients, three members flooding one channel, and a short resync limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <boost/json.hpp>
#include <set>
#include <thread>

#include "auth/jwt.h"
#include "cache/message_cache.h"
#include "common/timeutil.h"
#include "db/init.h"
#include "net/server.h"
#include "perm/test_fixture.h"
#include "testutil/wait.h"
#include "testutil/ws_client.h"
#include "testutil/ws_flood.h"
#include "worker/db_worker.h"
#include "ws/hook_targets.h"
#include "ws/hub.h"
#include "ws/upgrade.h"

namespace qirova::ws {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSecret = "resync-test-secret-0123456789abcdef";
constexpr const char* kBusy = "busy";

// By hand, the same at scale: RESYNC_SLOW_SESSIONS sessions of one member, each with a receive
// buffer of RESYNC_SLOW_BURST bytes, reading that much every RESYNC_SLOW_EVERY_MS with a PING
// every RESYNC_PING_MS, in a flood of messages of RESYNC_FLOOD_SIZE bytes (each poster waiting
// RESYNC_FLOOD_GAP_MS after its acknowledgement), with the server's
// own limit (60 s) and write deadline (10 s; RESYNC_WRITE_DEADLINE_SECONDS), for
// RESYNC_SECONDS at least.
int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}
bool by_hand() { return std::getenv("RESYNC_SLOW_SESSIONS") != nullptr; }
// Short, so the test runs in seconds, yet well past how late the 24 KB/s reader's deliveries
// run: a full queue of the test's messages (about 0.5 KB each) and a write's worth (64 KiB)
// are some 8 s of its reading.
std::chrono::milliseconds behind_limit() { return by_hand() ? Timings{}.behind_limit : std::chrono::milliseconds(14000); }

class Resync : public ::testing::Test {
 public:
  void SetUp() override {
    bound_ = std::make_unique<perm::testing::Bound>("resync");
    ASSERT_TRUE(bound_->d);
    db::apply_pragmas(*bound_->d);
    ASSERT_TRUE(db().exec("CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_dedupe ON messages(author_id, client_msg_id)"));
    for (auto u : {"m", "h", "p0", "p1", "p2"})
      ASSERT_TRUE(db().exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                            "signed_privacy_version, created_at) VALUES (?, ?, 'x', 'n', 'member', 'offline', "
                            "'2026-10-16', '2026-10-16', ?)",
                            std::string(u), std::string("name-") + u, time::format_rfc3339(time::now())));
    ASSERT_TRUE(db().exec("INSERT INTO channels (id, name, type, position, is_private, created_by) "
                          "VALUES (?, 'busy', 'text', 0, 0, 'x')",
                          std::string(kBusy)));
    writer_ = std::make_unique<worker::DBWorker>(db());
    writer_->Start();
    cache_ = std::make_unique<cache::MessageCache>(16, 200);
    HubDeps deps;
    deps.db = bound_->d.get();
    deps.writer = writer_.get();
    deps.cache = cache_.get();
    deps.handler_threads = 4;
    deps.timings.behind_limit = behind_limit();
    if (by_hand()) {
      deps.timings.write_deadline = std::chrono::seconds(env_int("RESYNC_WRITE_DEADLINE_SECONDS", 10));
    } else {
      deps.timings.sweep_interval = 500ms;
      // A slow link's window opens in steps, when the kernel looks again; the write
      // deadline stays out of the way of the rule under test.
      deps.timings.write_deadline = 60s;
    }
    hub_ = std::make_unique<Hub>(std::move(deps));
    hub_->Start();
    InstallHooks(*hub_);
    pool_ = std::make_unique<WorkerPool>(4, 256);
    auto h = UpgradeHandler(std::string(kSecret), *hub_);
    server_ = std::make_unique<net::HttpServer>(net::ServerOptions{.address = "127.0.0.1:0"},
                                                [h](http::Ctx& c) { h(c); }, *pool_);
    ASSERT_TRUE(server_->listen());
    server_->start();
    auto addr = server_->bound_address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  void TearDown() override {
    if (server_) server_->shutdown(Clock::now() + 2s);
    UninstallHooks();
    if (hub_) hub_->Stop();
    if (writer_) writer_->Stop();
    hub_.reset();
    server_.reset();
    pool_.reset();
    bound_.reset();
  }
  db::Db& db() { return **bound_; }

  // Past READY and subscribed to the busy channel (past its MSG_SYNC).
  std::unique_ptr<testutil::WsClient> member(const std::string& uid, testutil::WsOptions o = {}) {
    auto r = testutil::ws_connect(port_, "/ws?token=" + *auth::GenerateAccessToken(uid, kSecret, 600), o);
    if (!r || r->status != 101) return nullptr;
    auto c = std::move(r->client);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      auto frames = c->read_frames(testutil::kPatience);
      if (!frames) return nullptr;
      for (auto& f : *frames) ready |= f.find("\"op\":\"READY\"") != std::string::npos;
    }
    if (!ready) return nullptr;
    send(*c, "SUBSCRIBE", {{"channel_id", kBusy}});
    for (int i = 0; i < 200; ++i) {
      auto frames = c->read_frames(testutil::kPatience);
      if (!frames) return nullptr;
      for (auto& f : *frames)
        if (f.find("\"op\":\"MSG_SYNC\"") != std::string::npos) return c;
    }
    return nullptr;
  }
  // The flood's members, subscribed like the others.
  testutil::WsFlood::Connect posters() {
    return [this](const std::string& uid) { return member(uid); };
  }
  static bool send(testutil::WsClient& c, std::string_view op, const json::object& d) {
    return bool(c.send_text(json::serialize(json::object{{"v", 1}, {"op", op}, {"d", d}})));
  }
  static void receive_buffer(testutil::WsClient& c, int bytes) {
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  std::unique_ptr<perm::testing::Bound> bound_;
  std::unique_ptr<worker::DBWorker> writer_;
  std::unique_ptr<cache::MessageCache> cache_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
};

// A link that reads a burst now and then (its receive buffer the size of a burst) with a
// PING op every few bursts (it keeps the read deadline), for each of the slow sessions, until
// the server has let every one of them go. Every burst lets the server's writer move on a
// little: the link never stalls, it only falls ever further behind.
struct SlowLinks {
  std::vector<std::unique_ptr<testutil::WsClient>> clients{};
  size_t burst = 2048;
  std::chrono::milliseconds every{900};
  std::chrono::milliseconds ping_every{2700};
  // Each link's next read and PING: the links' phases are spread over a period, as
  // independent clients' are.
  std::vector<Clock::time_point> next_read{}, next_ping{};
  size_t bytes = 0;
  std::optional<Clock::time_point> gone{};
  // When each link's reading reached the resync's close frame (its bytes: no text frame holds
  // 0xF5, which UTF-8 never uses).
  std::vector<std::optional<Clock::time_point>> closed_at{};
  // What each link took in all, when its session was gone, and what it took from then up to
  // its close frame: what the server had let out of its queue ahead of the close.
  std::vector<size_t> taken{}, taken_at_gone{}, ahead_of_close{};
  static constexpr std::string_view kResyncClose{"\x88\x08\x03\xf5RESYNC", 10};

  void begin(Clock::time_point now) {
    const size_t n = clients.size();
    for (size_t i = 0; i < n; ++i) {
      next_read.push_back(now + every * int64_t(i) / int64_t(n));
      next_ping.push_back(now + ping_every * int64_t(i) / int64_t(n));
    }
    closed_at.assign(n, std::nullopt);
    taken.assign(n, 0);
    ahead_of_close.assign(n, 0);
  }
  size_t closes_seen() const {
    return size_t(std::count_if(closed_at.begin(), closed_at.end(), [](auto& t) { return t.has_value(); }));
  }
  Clock::time_point next() const {
    auto at = Clock::time_point::max();
    for (size_t i = 0; i < clients.size(); ++i) at = std::min({at, next_read[i], next_ping[i]});
    return at;
  }
  // A link reads on at its pace after its session is gone, up to its close.
  void tick(Clock::time_point now, Hub& hub) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (closed_at[i]) continue;
      if (now >= next_read[i]) {
        next_read[i] += every;
        if (auto n = clients[i]->pull(burst)) {
          bytes += *n;
          taken[i] += *n;
          const auto got = clients[i]->buffered();
          const size_t from = got.size() > *n + kResyncClose.size() ? got.size() - *n - kResyncClose.size() : 0;
          if (got.find(kResyncClose, from) != std::string_view::npos) {
            closed_at[i] = now;
            if (gone) ahead_of_close[i] = taken[i] - taken_at_gone[i];
          }
        }
      }
      if (now >= next_ping[i]) {
        next_ping[i] += ping_every;
        (void)Resync::send(*clients[i], "PING", {});
      }
    }
    if (!gone && hub.GetUserSessions("m").empty()) {
      gone = now;
      taken_at_gone = taken;
    }
  }

  // What each link still holds, read at full speed, up to its close frame: how many ended
  // with each "code reason" (or the read's error).
  std::map<std::string, int> drain() {
    std::vector<std::string> end_of(clients.size());
    std::vector<std::thread> drains;
    for (size_t i = 0; i < clients.size(); ++i)
      drains.emplace_back([&, i] {
        for (int n = 0; n < 100000 && end_of[i].empty(); ++n) {
          auto m = clients[i]->read(testutil::kPatience);
          if (!m) end_of[i] = m.error().message;
          else if (m->kind == testutil::WsMessage::Close) end_of[i] = std::to_string(m->close_code) + " " + m->close_reason;
        }
      });
    for (auto& t : drains) t.join();
    std::map<std::string, int> ends;
    for (auto& e : end_of) ends[e]++;
    return ends;
  }
};

// A member reading at 24 KB/s that sends a MSG_SEND every 0.2 s: what it asked and what
// was answered.
struct HonestReader {
  static constexpr double kBytesPerSecond = 24e3;
  testutil::WsClient& c;
  Clock::time_point start;
  std::set<std::string> asked{}, acked{};
  size_t read_bytes = 0, news = 0;
  bool closed = false;
  std::string why{};  // what ended it, when it ended
  Clock::time_point next_send = start;
  int sent = 0;

  void take(const std::vector<std::string>& frames) {
    for (const auto& f : frames) {
      read_bytes += f.size() + 1;
      auto o = json::parse(f).as_object();
      const auto op = o.at("op").as_string();
      if (op == "MSG_ACK") acked.insert(std::string(o.at("d").at("client_msg_id").as_string()));
      if (op == "MSG_NEW") ++news;
    }
  }
  // Sends when its time has come (while `sending`), then reads no further than the rate
  // allows by now, waiting at most until `wake`.
  void step(Clock::time_point now, bool sending, Clock::time_point wake) {
    if (sending && now >= next_send) {
      const std::string id = "h-" + std::to_string(sent++);
      const json::object d{{"client_msg_id", id}, {"channel_id", kBusy}, {"content", "still here " + id}};
      if (auto st = c.send_text(json::serialize(json::object{{"v", 1}, {"op", "MSG_SEND"}, {"d", d}})); !st) {
        closed = true;
        why = "its send failed: " + st.error().message;
        return;
      }
      asked.insert(id);
      next_send += 200ms;
    }
    wake = std::min(wake, next_send);
    const auto allowed = start + std::chrono::microseconds(int64_t(double(read_bytes) / kBytesPerSecond * 1e6));
    if (now < allowed) {
      std::this_thread::sleep_until(std::min(allowed, wake));
      return;
    }
    auto frames = c.read_frames(std::chrono::duration_cast<std::chrono::milliseconds>(wake - now) + 1ms);
    if (!frames) {
      closed = frames.error().message != "timeout";
      why = frames.error().message;
    }
    else take(*frames);
  }
  // The flood is over, so its queue empties and stays so: every request answered.
  void read_all_answers() {
    while (acked.size() < asked.size()) {
      auto frames = c.read_frames(testutil::kPatience);
      ASSERT_TRUE(frames) << frames.error().message << ": " << acked.size() << " of " << asked.size() << " answered";
      take(*frames);
    }
  }
};

// In a channel three members flood: sessions of "m" whose links read a burst a second (each
// burst lets the writer go on, a write's worth well within the limit, yet they fall ever further
// behind) are closed with the resync code once their oldest queued broadcast has waited for the
// limit, and the member's next session gets READY; "h"
// reads 24 KB/s, far behind the flood too but within the limit, sends a MSG_SEND every 0.2 s,
// keeps its session and gets every MSG_ACK.
TEST_F(Resync, AStalledLinkIsResyncedAReaderThatKeepsReadingIsKept) {
  const size_t kSlow = size_t(env_int("RESYNC_SLOW_SESSIONS", 2));
  const auto kRun = std::max<Clock::duration>(2 * behind_limit() + 4s, std::chrono::seconds(env_int("RESYNC_SECONDS", 1)));
  // 8 KiB a second: the writer takes a write's worth (64 KiB) every 8 s, well inside the limit,
  // yet what the link gets was queued some 20 s before (a full queue and a write ahead of it).
  SlowLinks slow{.burst = size_t(env_int("RESYNC_SLOW_BURST", 8192)),
                 .every = std::chrono::milliseconds(env_int("RESYNC_SLOW_EVERY_MS", 1000)),
                 .ping_every = std::chrono::milliseconds(env_int("RESYNC_PING_MS", 2700))};
  for (size_t i = 0; i < kSlow; ++i) {
    // An Ethernet link's segment size, not loopback's 64 KiB (RESYNC_SLOW_MSS).
    // Its receive buffer a burst, from the connect on (a window announced larger before it
    // shrank would have the kernel drop what arrives, and the server's retries back off).
    slow.clients.push_back(member("m", {.mss = env_int("RESYNC_SLOW_MSS", 1448), .rcvbuf = int(slow.burst)}));
    ASSERT_TRUE(slow.clients.back());
  }
  auto honest_client = member("h");
  ASSERT_TRUE(honest_client);
  receive_buffer(*honest_client, 32 << 10);
  ASSERT_EQ(hub_->GetUserSessions("m").size(), kSlow);

  const auto start = Clock::now();
  slow.begin(start);
  HonestReader honest{.c = *honest_client, .start = start};
  testutil::WsFlood flood(posters(), {.channel = kBusy,
                                     .per_poster = 100000,
                                     .size = size_t(env_int("RESYNC_FLOOD_SIZE", by_hand() ? 1500 : 200)),
                                     .gap = std::chrono::milliseconds(env_int("RESYNC_FLOOD_GAP_MS", 5))});
  Clock::duration honest_late{};
  // By hand, the slow links also read on at their pace until each has its close frame.
  auto slow_done = [&] { return slow.gone && slow.closes_seen() == kSlow; };
  while (!honest.closed && (Clock::now() < start + kRun || (!slow_done() && Clock::now() < start + kRun + 90s))) {
    const auto now = Clock::now();
    slow.tick(now, *hub_);
    honest.step(now, now < start + kRun, std::min(slow.next(), now + 100ms));
    for (auto& h : hub_->GetUserSessions("h")) honest_late = std::max<Clock::duration>(honest_late, h->OldestBroadcastWait());
  }
  flood.stop();
  ASSERT_FALSE(honest.closed) << "the 24 KB/s reader's session was closed after " << honest.read_bytes << " bytes: " << honest.why;
  std::cout << "honest reader: " << honest.read_bytes << " bytes, " << honest.news << " MSG_NEW of " << flood.posted()
            << " posted, its deliveries at most " << std::chrono::duration_cast<std::chrono::milliseconds>(honest_late).count()
            << " ms late; slow links: " << slow.bytes << " bytes\n";
  EXPECT_LT(honest.news, size_t(flood.posted())) << "nothing was dropped: the flood did not outrun the 24 KB/s reader";
  honest.read_all_answers();
  EXPECT_EQ(honest.acked, honest.asked);
  ASSERT_TRUE(slow.gone) << hub_->GetUserSessions("m").size() << " sessions that stayed behind are still there";
  std::cout << "sessions behind all closed " << std::chrono::duration_cast<std::chrono::milliseconds>(*slow.gone - start).count()
            << " ms after the flood began\n";

  // Each link read up to its close at its own pace, and what stood ahead of that close when its
  // session was gone is the kernel's few KiB and the link's own window, not the kernel's full
  // bound and a write's worth: a link that takes a few hundred bytes a second has its close
  // within a minute of the resync.
  EXPECT_EQ(slow.closes_seen(), kSlow);
  const size_t most_ahead = *std::max_element(slow.ahead_of_close.begin(), slow.ahead_of_close.end());
  std::cout << "at most " << most_ahead << " bytes ahead of a link's close once its session was gone\n";
  if (!by_hand()) {
    // The link's window (the kernel makes it up to twice the buffer asked for), the careful
    // bound and a frame, with room to spare.
    EXPECT_LE(most_ahead, 2 * slow.burst + (8u << 10));
  }
  if (by_hand()) {
    Clock::duration last{};
    size_t in_time = 0;
    for (auto& t : slow.closed_at)
      if (t) {
        last = std::max(last, *t - start);
        in_time += *t - start <= 125s;
      }
    std::cout << "slow links that read up to their resync close at their own pace: " << slow.closes_seen() << " of "
              << kSlow << ", " << in_time << " within 125 s of the flood's start, the last after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(last).count() << " ms\n";
  }
  auto ends = slow.drain();
  for (auto& [end, count] : ends) std::cout << "slow sessions ended with " << end << ": " << count << "\n";
  const std::string resync = std::to_string(Session::kResyncCode) + " " + std::string(Session::kResyncReason);
  // By hand the server's own write deadline may come first for some links; it ends them too.
  if (!by_hand()) {
    EXPECT_EQ(ends[resync], int(kSlow));
  }
  // The member reconnects and starts again from READY.
  auto again = testutil::ws_ready_session(port_, *auth::GenerateAccessToken("m", kSecret, 600));
  EXPECT_TRUE(again);

  EXPECT_TRUE(honest_client->open());
  EXPECT_EQ(hub_->GetUserSessions("h").size(), 1u);
}

// The flood stops right after the queue filled: no broadcast is refused any more, yet the
// queue stays full and the client misses what was dropped. The hub's sweep resyncs it.
TEST_F(Resync, TheSweepResyncsAQueueThatStaysFullAfterTheFlood) {
  auto stalled = member("m");  // reads nothing from here
  ASSERT_TRUE(stalled);
  auto sessions = hub_->GetUserSessions("m");
  ASSERT_EQ(sessions.size(), 1u);
  {
    testutil::WsFlood flood(posters(), {.channel = kBusy, .per_poster = 2000});
    ASSERT_TRUE(testutil::eventually([&] { return sessions[0]->QueueDepth() >= Session::kSendQueueFrames; }))
        << "the queue never filled";
    // The next message of the flood is refused for it.
    const int64_t full = hub_->DroppedFrames();
    ASSERT_TRUE(testutil::eventually([&] { return hub_->DroppedFrames() > full; }));
  }
  sessions.clear();
  ASSERT_TRUE(testutil::eventually([&] { return hub_->GetUserSessions("m").empty(); }))
      << "the session that stayed behind is still there";
  std::optional<testutil::WsMessage> closing;
  for (int i = 0; i < 100000 && !closing; ++i) {
    auto m = stalled->read(testutil::kPatience);
    ASSERT_TRUE(m) << m.error().message << " before the close frame";
    if (m->kind == testutil::WsMessage::Close) closing = *m;
  }
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->close_code, Session::kResyncCode);
  EXPECT_EQ(closing->close_reason, Session::kResyncReason);
}

}  // namespace
}  // namespace qirova::ws
