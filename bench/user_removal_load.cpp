// Account removal under load (make bench-user-removal): the server binary on a loopback
// port; one account holds 20,000 read markers, 20,000 channel memberships, 5,000 sticker
// favourites and 5,000 sticker usages; 10 sessions send messages into one channel while
// an administrator removes the account. Reports how long the removal's transaction held
// the database (the server's "[users] account removed" record) and the send->ack
// latencies of the messages sent while the removal ran.
//   user_removal_load [rows=20000] [sessions=10] [rate per session=50]
#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <mutex>
#include <thread>

#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace qirova::testutil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

namespace {

// Main adds ms back to sent to recover when the measured span ended, so the two fields together
// tell whether a message overlapped the removal.
struct Sample {
  Clock::time_point sent;
  double ms;
};

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// All inserts share one transaction instead of one per row. The first failing insert ends the
// lambda with its error, and the caller gets only false, without the error text.
bool seed(db::Db& d, const std::string& uid, int rows, int stickers) {
  return d.transaction([&](db::Tx& tx) -> Status {
    for (int i = 0; i < rows; ++i) {
      std::string ch = "bench-ch-" + std::to_string(i);
      if (auto r = tx.exec("INSERT INTO channel_reads (channel_id, user_id, last_read_message_id) VALUES (?, ?, 1)", ch,
                           uid);
          !r)
        return fail(r.error());
      if (auto r = tx.exec("INSERT INTO channel_members (channel_id, user_id, role, created_at) VALUES (?, ?, "
                           "'member', '2026-01-01 00:00:00+00:00')",
                           ch, uid);
          !r)
        return fail(r.error());
    }
    for (int i = 0; i < stickers; ++i) {
      std::string s = "bench-st-" + std::to_string(i);
      if (auto r = tx.exec("INSERT INTO user_favorite_stickers (user_id, sticker_id, added_at) VALUES (?, ?, "
                           "'2026-01-01 00:00:00+00:00')",
                           uid, s);
          !r)
        return fail(r.error());
      if (auto r = tx.exec("INSERT INTO user_sticker_usages (user_id, sticker_id, usage_count, last_used_at) VALUES "
                           "(?, ?, 3, '2026-01-01 00:00:00+00:00')",
                           uid, s);
          !r)
        return fail(r.error());
    }
    return {};
  }).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 10;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 50;
  TestServerOptions opt;
  opt.env = {{"JWT_SECRET", "bench-removal-secret-0123456789abcdef"}, {"TRUSTED_PROXIES", "127.0.0.1,::1"}};
  auto srv = TestServer::start(opt);
  if (!srv) return std::fprintf(stderr, "server: %s\n", srv.error().message.c_str()), 1;
  TestServer& s = **srv;
  int ip = 1;
  auto next_ip = [&] {
    const int n = ++ip;
    return "10.9." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
  };
  Account owner = sign_up(s, "owner", next_ip());
  Account victim = sign_up(s, "victim", next_ip());
  std::vector<Account> senders;
  for (int i = 0; i < sessions; ++i) senders.push_back(sign_up(s, "sender" + std::to_string(i), next_ip()));
  auto ch = call_as(s, "POST", "/api/channels", owner, R"({"name":"bench","type":"text"})");
  if (ch.status != 201) return std::fprintf(stderr, "channel: %d %s\n", ch.status, ch.body.c_str()), 1;
  const std::string channel(json_body(ch).at("channel").at("id").as_string());

  {
    // A second connection to the database file of the running server, hence the busy timeout: a
    // lock held by the server is waited for, up to 5 seconds, before a statement fails. The block
    // ends this connection's scope before the load starts.
    auto d = db::Db::open((s.data_dir() / "qiro.db").string());
    if (!d) return std::fprintf(stderr, "db: %s\n", d.error().message.c_str()), 1;
    (void)(*d)->exec_script("PRAGMA busy_timeout=5000;");
    if (!seed(**d, victim.id, rows, rows / 4)) return std::fprintf(stderr, "seeding failed\n"), 1;
  }
  std::printf("seeded: %d read markers, %d memberships, %d sticker favourites, %d sticker usages\n", rows, rows,
              rows / 4, rows / 4);

  std::vector<std::unique_ptr<WsClient>> clients;
  for (auto& a : senders) {
    auto c = open_session(s, a.token);
    if (!c) return 1;
    clients.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<Sample> samples;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  // i is captured by value because the loop changes it while earlier threads already run.
  // Everything else is shared by reference and outlives the threads, which are joined below.
  for (int i = 0; i < sessions; ++i)
    ts.emplace_back([&, i] {
      auto& c = *clients[i];
      // A rate of 50 gives 20000 microseconds. The max keeps a rate of 0, which atoi also returns
      // for text that is no number, from dividing by zero.
      const auto period = std::chrono::microseconds(1000000 / std::max(rate, 1));
      auto next = Clock::now();
      for (int n = 0; !stop && n < 100000; ++n) {
        std::string id = "s" + std::to_string(i) + "-" + std::to_string(n);
        auto t0 = Clock::now();
        if (!c.send_text(R"({"v":1,"op":"MSG_SEND","d":{"client_msg_id":")" + id + R"(","channel_id":")" + channel +
                         R"(","content":"load"}})"))
          return;
        bool acked = false;
        // Frames other than this message's ack are read and dropped. Only one message per session
        // is in flight, so finding the id as plain text is enough: s1-10 has not been sent while
        // s1-1 is awaited.
        for (int k = 0; k < 50 && !acked; ++k) {
          auto frames = c.read_frames(5s);
          if (!frames) return;
          for (auto& f : *frames)
            if (f.find("\"op\":\"MSG_ACK\"") != std::string::npos && f.find(id) != std::string::npos) acked = true;
        }
        if (!acked) return;
        std::lock_guard lk(mu);
        samples.push_back({t0, std::chrono::duration<double, std::milli>(Clock::now() - t0).count()});
        next += period;
        std::this_thread::sleep_until(next);
      }
    });

  // Two seconds of load alone supply the samples for the "before" figures.
  std::this_thread::sleep_for(2s);
  auto r0 = Clock::now();
  auto del = call_as(s, "DELETE", "/api/users/" + victim.id, owner);
  auto r1 = Clock::now();
  // Lets messages that were in flight when the removal returned get their acks and be counted.
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : ts) t.join();
  // Checked only after the joins, since leaving main with threads still joinable would terminate
  // the process.
  if (del.status != 200) return std::fprintf(stderr, "removal: %d %s\n", del.status, del.body.c_str()), 1;

  // Stays -1 in the report if the record or its field is not found.
  double tx_ms = -1;
  if (s.wait_file_contains("qiro.log", "[users] account removed")) {
    std::string log = read_file(s.data_dir() / "qiro.log");
    // The search for the field starts at the removal record, so a tx_ms logged earlier is not
    // picked up. The 8 added below skips the quoted key and its colon.
    auto p = log.find("\"tx_ms\":", log.find("[users] account removed"));
    if (p != std::string::npos) tx_ms = std::atof(log.c_str() + p + 8);
  }
  std::vector<double> during, before;
  for (auto& x : samples) {
    auto acked = x.sent + std::chrono::microseconds(int64_t(x.ms * 1000));
    // Overlap is tested first because a message sent before r0 may be acked after it. With r0 at
    // 2000 ms and r1 at 2300, one sent at 1990 taking 15 ms counts as during, one sent at 1980
    // taking 15 as before, and one sent at 2310 in neither list.
    if (acked >= r0 && x.sent <= r1) during.push_back(x.ms);
    else if (x.sent < r0) before.push_back(x.ms);
  }
  std::printf("removal request: %.1f ms; removal transaction held the database %.1f ms\n",
              std::chrono::duration<double, std::milli>(r1 - r0).count(), tx_ms);
  std::printf("send->ack before the removal: n=%zu p50 %.2f ms p99 %.2f ms\n", before.size(), pct(before, 0.5),
              pct(before, 0.99));
  std::printf("send->ack overlapping the removal: n=%zu p50 %.2f ms p99 %.2f ms max %.2f ms\n", during.size(),
              pct(during, 0.5), pct(during, 0.99), pct(during, 1.0));
  return 0;
}
