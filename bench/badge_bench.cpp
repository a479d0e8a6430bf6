// make bench-badges: a badge granted to a user group of 2,000 members while 200 sessions
// are connected: time from the request until the last session has every
// BADGE_USER_UPDATE; the per-user computation of shown badges; the sound limiter's call
// cost under 16 threads; the memory of measuring a WAV that declares 4 GiB of data.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "badges/shown.h"
#include "testutil/live_server_fixture.h"
#include "packs/sound_play.h"
#include "packs/sound_validation.h"

using namespace qirova;
using namespace qirova::testfix;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
// The lifetime peak of this process, not of the server, in KiB on Linux. It cannot go down, so two
// readings differ only if a new peak was reached between them.
static long max_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int main() {
  constexpr int kMembers = 2000, kSessions = 200;
  LiveServer srv;
  srv.user("own", "owner");
  // Members are bm0 to bm1999. The sessions log in as the first 200, and the shown-badge timing
  // further down uses the first 500.
  auto st = srv.db->transaction([&](db::Tx& tx) -> Status {
    (void)tx.exec("INSERT INTO user_groups (id, name, type, created_by) VALUES ('bbg', 'G', 'custom', '')");
    for (int i = 0; i < kMembers; ++i) {
      std::string id = "bm" + std::to_string(i);
      if (auto r = tx.exec("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                           "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, 'member', 'offline', '2026-10-16', "
                           "'2026-10-16', '2026-01-01T00:00:00Z')",
                           id, "name-" + id, id);
          !r)
        return fail(r.error());
      (void)tx.exec("INSERT INTO user_group_members (group_id, user_id) VALUES ('bbg', ?)", id);
    }
    return {};
  });
  if (!st) return std::fprintf(stderr, "fixture: %s\n", st.error().message.c_str()), 1;
  auto created = srv.call("POST", "/api/badges", "own", json::value(json::object{{"name", "Bench"}}));
  const std::string badge(created.at("badge").at("id").as_string());

  std::vector<std::unique_ptr<testutil::WsClient>> clients;
  // All sessions are connected before the clock starts, so connecting is not part of the result.
  for (int i = 0; i < kSessions; ++i) {
    auto c = srv.connect("bm" + std::to_string(i));
    if (!c) return 1;
    clients.push_back(std::move(c));
  }
  std::atomic<int> complete{0};
  // Sized up front with one slot per reader, so the threads write without a lock; only complete is
  // shared and therefore atomic.
  std::vector<double> last(kSessions, 0);
  std::vector<int> got(kSessions, 0);
  // Taken before the readers start, since they measure against it; starting 200 threads is thus
  // included in the times.
  auto t0 = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < kSessions; ++i)
    readers.emplace_back([&, i] {
      int seen = 0;
      auto end = Clock::now() + 10s;
      // Each session expects an event for every member, 400,000 deliveries in all. A reader stops
      // at 2,000 events, after 10 s, or when no frame comes.
      while (seen < kMembers && Clock::now() < end) {
        auto f = LiveServer::next_frame(*clients[size_t(i)], end);
        if (!f) break;
        if (f->at("op").as_string() == "BADGE_USER_UPDATE") {
          ++seen;
          // Overwritten by each event, so it ends as the time of the last one received, even in a
          // session that missed some.
          last[size_t(i)] = ms_since(t0);
        }
      }
      got[size_t(i)] = seen;
      if (seen == kMembers) ++complete;
    });
  // Sent while the readers are already draining their sockets.
  auto r = srv.call("POST", "/api/badges/" + badge + "/grant-group", "own", json::value(json::object{{"group_id", "bbg"}}));
  double answered = ms_since(t0);
  // last and got may be read only after this join.
  for (auto& t : readers) t.join();
  std::printf("group grant to %d members, %d sessions: status %d, answered after %.0f ms, last event after %.0f ms, "
              "%d/%d sessions got all %d events\n",
              kMembers, kSessions, r.status, answered, *std::max_element(last.begin(), last.end()), complete.load(),
              kSessions, kMembers);
  std::sort(got.begin(), got.end());
  std::printf("events received per session (the rest dropped at full 256-frame queues): min %d, median %d, max %d\n",
              got.front(), got[got.size() / 2], got.back());

  std::vector<double> per_user;
  for (int i = 0; i < 500; ++i) {
    auto t = Clock::now();
    auto ids = badges::ShownBadgeIDs(*srv.db, "bm" + std::to_string(i));
    per_user.push_back(ms_since(t));
    // These users hold the badge through the group, so an empty list means the grant had no effect
    // and the timing would be meaningless.
    if (ids.empty()) return std::fprintf(stderr, "no shown badges\n"), 1;
  }
  std::sort(per_user.begin(), per_user.end());
  std::printf("shown badges of one user: p50 %.3f ms  p99 %.3f ms\n", per_user[per_user.size() / 2],
              per_user[per_user.size() * 99 / 100]);

  // One limiter is used by all the threads, so the figure includes their contention.
  packs::SoundLimiter lim;
  const packs::SoundLimits limits;
  constexpr int kThreads = 16, kCalls = 200000;
  auto tl = Clock::now();
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; ++t)
    th.emplace_back([&, t] {
      std::string user = "u" + std::to_string(t);
      // Every fourth call uses the key "shared", 50,000 per thread and 800,000 in total; the
      // others use the thread's own key.
      for (int i = 0; i < kCalls; ++i) (void)lim.Consume(i % 4 ? user : "shared", limits);
    });
  for (auto& t : th) t.join();
  // Divides by one thread's calls, not by all 3,200,000: a wall time of 100 ms prints as 500 ns.
  std::printf("sound limiter: %d threads x %d calls, %.0f ns per call (wall / calls per thread)\n", kThreads, kCalls,
              ms_since(tl) * 1e6 / kCalls);

  // A WAV header that declares 4 GiB of data; the file itself is 44 bytes.
  std::string h = "RIFF\xff\xff\xff\xffWAVEfmt ";
  // The explicit length keeps the zero bytes, at which a plain literal would be cut. The pieces
  // are 16, 20 and 8 bytes, 44 together.
  h += std::string("\x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0", 20);
  h += std::string("data\xff\xff\xff\xff", 8);
  const std::string path = (srv.server->data_dir() / "big.wav").string();
  // The temporary stream closes at the end of this statement, so the header is on disk before it
  // is measured.
  std::ofstream(path, std::ios::binary) << h;
  long before = max_rss_kb();
  auto ms = packs::validateWAVDuration(path);
  // Prints -1 when no duration came back.
  std::printf("WAV declaring 4 GiB: %lld ms measured, peak RSS %ld KiB before, %ld KiB after\n",
              ms ? (long long)*ms : -1LL, before, max_rss_kb());
  return 0;
}
