// Message-send load: S sender sessions and R receiver sessions, all subscribed to
// one public channel of an in-process server (real HTTP server, WebSocket
// transport, hub, handlers, DB writer with WAL and synchronous=NORMAL, message
// cache). The clients run in a forked process. Senders pace MSG_SEND at a total
// rate; each message carries its send time (the monotonic clock is shared by both
// processes), so receivers measure send -> MSG_NEW delivery and senders send -> ack.
//   ws_send_load [senders=10] [receivers=1000] [rate=1000 msg/s] [seconds=10] [io_threads=0: the server's default]
// WSS=1: the same over TLS (wss, a self-signed certificate). NO_TALLY_TRIGGER=1: without the
// message tallies' insert trigger, for a comparison.
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pin.h"
#include "auth/jwt.h"
#include "cache/message_cache.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/init.h"
#include "net/server.h"
#include "net/ws.h"
#include "perm/test_fixture.h"
#include "net/tls.h"
#include "testutil/fake_https.h"
#include "testutil/ws_client.h"
#include "worker/db_worker.h"
#include "ws/hook_targets.h"
#include "ws/hub.h"
#include "ws/monitor.h"
#include "ws/upgrade.h"

using namespace qirova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kSecret = "bench-secret-0123456789abcdef0123456789";
constexpr const char* kChannel = "bench-channel";

// WSS=1: the server speaks TLS and every client connects with wss.
bool wss() {
  static const bool on = getenv("WSS") && std::string_view(getenv("WSS")) == "1";
  return on;
}

int64_t nowNsAt(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

double pct(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, size_t(p * double(v.size())));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1000.0;  // microseconds -> ms
}

// User + system clock ticks from the text after the ")" of a /proc stat line.
double statTicks(const std::string& line, size_t close) {
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) ut = std::atof(field.c_str());
    if (i == 15) st = std::atof(field.c_str());
  }
  return ut + st;
}

// CPU seconds (user + system) per thread name of this process, from /proc.
std::map<std::string, double> threadCPU() {
  std::map<std::string, double> out;
  const double tick = double(sysconf(_SC_CLK_TCK));
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    std::getline(f, line);
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    out[line.substr(open + 1, close - open - 1)] += statTicks(line, close) / tick;
  }
  return out;
}

// CPU seconds (user + system) of this whole process so far.
double processCPU() {
  std::ifstream f("/proc/self/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  return statTicks(line, close) / double(sysconf(_SC_CLK_TCK));
}

// What the server measured over the send phase, handed to the client process.
struct ServerFigures {
  int64_t setup_drops = 0;  // frames refused by full session queues before the first send
  int64_t run_drops = 0;    // ... from the first send until the last delivery
  double cpu_s = 0;         // server process CPU over that span
};

// The client's side of the two pipes: marks the send phase's start and end; the end
// answers with the server's figures.
struct ServerLink {
  int to_server = -1, from_server = -1;
  void markStart() const { (void)!write(to_server, "S", 1); }
  ServerFigures markEnd() const {
    ServerFigures f;
    if (write(to_server, "E", 1) == 1 && read(from_server, &f, sizeof f) == sizeof f) return f;
    return {-1, -1, 0};
  }
};

std::string userID(char kind, int i) { return std::string(1, kind) + std::to_string(i); }

// A connected session subscribed to the bench channel (past MSG_SYNC).
std::unique_ptr<testutil::WsClient> join(int port, const std::string& uid) {
  auto tok = auth::GenerateAccessToken(uid, kSecret, 3600);
  if (!tok) return nullptr;
  testutil::WsOptions o;
  o.tls = wss();
  auto r = testutil::ws_connect(port, "/ws?token=" + *tok + "&p=B3", o);
  if (!r || r->status != 101) return nullptr;
  auto c = std::move(r->client);
  if (!c->send_text(std::string(R"({"v":1,"op":"SUBSCRIBE","d":{"channel_id":")") + kChannel + "\"}}")) return nullptr;
  for (int i = 0; i < 50; ++i) {
    auto frames = c->read_frames(10s);
    if (!frames) return nullptr;
    for (auto& f : *frames)
      if (f.find("\"op\":\"MSG_SYNC\"") != std::string::npos) return c;
  }
  return nullptr;
}

// The send time carried in the content "t=<ns>" of a MSG_NEW frame, or -1.
int64_t sentAt(const std::string& frame) {
  auto p = frame.find("\"content\":\"t=");
  if (p == std::string::npos) return -1;
  return std::strtoll(frame.c_str() + p + 13, nullptr, 10);
}

// Reads a share of the sessions from the moment each has joined: a session nobody reads
// while the others join (the presence flood of every join) would be closed for the write
// deadline before the measurement starts. Senders are handed back before the send phase.
class Readers {
 public:
  Readers(int count, size_t expect) : threads_(size_t(count)), delivery_(size_t(count)), inbox_(size_t(count)) {
    for (auto& l : delivery_) l.reserve(expect / size_t(count) + 1024);
    for (int t = 0; t < count; ++t) threads_[size_t(t)] = std::thread([this, t] { run(t); });
  }
  ~Readers() { stop(); }
  void add(testutil::WsClient* c, bool sender) {
    auto& box = inbox_[size_t(next_.fetch_add(1) % threads_.size())];
    std::lock_guard lk(box.mu);
    box.adds.push_back({c, sender});
  }
  // From here no reader touches a sender: their own threads read them.
  void releaseSenders() {
    release_ = true;
    while (released_.load() < int(threads_.size())) std::this_thread::sleep_for(5ms);
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  std::vector<std::vector<uint32_t>>& delivery() { return delivery_; }
  std::atomic<int64_t> delivered{0}, activity{0}, frames_seen{0}, messages_seen{0};
  std::atomic<int64_t> closed{0};  // sessions whose connection ended while they were read

 private:
  struct Entry {
    testutil::WsClient* c;
    bool sender;
  };
  struct Inbox {
    std::mutex mu;
    std::vector<Entry> adds;
  };
  void run(int t) {
    int ep = epoll_create1(0);
    std::unordered_map<int, Entry> by_fd;
    bool released = false;
    auto& lat = delivery_[size_t(t)];
    auto& box = inbox_[size_t(t)];
    epoll_event evs[256];
    while (!stop_.load(std::memory_order_relaxed)) {
      {
        std::lock_guard lk(box.mu);
        for (auto& e : box.adds) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = e.c->fd();
          epoll_ctl(ep, EPOLL_CTL_ADD, e.c->fd(), &ev);
          by_fd[e.c->fd()] = e;
        }
        box.adds.clear();
      }
      if (!released && release_.load()) {
        for (auto it = by_fd.begin(); it != by_fd.end();) {
          if (!it->second.sender) {
            ++it;
            continue;
          }
          epoll_ctl(ep, EPOLL_CTL_DEL, it->first, nullptr);
          it = by_fd.erase(it);
        }
        released = true;
        ++released_;
      }
      int n = epoll_wait(ep, evs, 256, 50);
      for (int k = 0; k < n; ++k) {
        auto it = by_fd.find(evs[k].data.fd);
        if (it == by_fd.end()) continue;
        auto* c = it->second.c;
        for (int guard = 0; guard < 1000; ++guard) {
          auto frames = c->read_frames(0ms);
          if (!frames) {
            // Ended before the tool shut it: the server closed it (a deadline, a full queue).
            if (frames.error().message != "timeout" && !stop_.load()) {
              ++closed;
              epoll_ctl(ep, EPOLL_CTL_DEL, it->first, nullptr);
              by_fd.erase(it);
            }
            break;
          }
          int64_t now = nowNs();
          frames_seen.fetch_add(int64_t(frames->size()), std::memory_order_relaxed);
          messages_seen.fetch_add(1, std::memory_order_relaxed);
          for (auto& f : *frames) {
            if (f.find("\"op\":\"MSG_NEW\"") != std::string::npos) {
              int64_t at = sentAt(f);
              if (at > 0) lat.push_back(uint32_t(std::min<int64_t>((now - at) / 1000, UINT32_MAX)));
              delivered.fetch_add(1, std::memory_order_relaxed);
            } else if (f.find("\"op\":\"CHAN_ACTIVITY\"") != std::string::npos) {
              activity.fetch_add(1, std::memory_order_relaxed);
            }
          }
        }
      }
    }
    close(ep);
  }
  std::vector<std::thread> threads_;
  std::vector<std::vector<uint32_t>> delivery_;
  std::vector<Inbox> inbox_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> stop_{false}, release_{false};
  std::atomic<int> released_{0};
};

int runClients(int port, int S, int R, int rate, int seconds, const ServerLink& link) {
  std::vector<std::unique_ptr<testutil::WsClient>> receivers(R), senders(S);
  // READERS: client threads reading the receivers (default 4).
  const int kReaders = getenv("READERS") ? std::max(1, std::atoi(getenv("READERS"))) : 4;
  Readers reading(kReaders, size_t(rate) * size_t(seconds) * size_t(R + S));
  auto& delivery = reading.delivery();
  auto& delivered = reading.delivered;
  auto& activity = reading.activity;
  auto& frames_seen = reading.frames_seen;
  auto& messages_seen = reading.messages_seen;
  std::atomic<int> next{0}, failed{0};
  auto t0 = Clock::now();
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; ++t)
      ts.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < R + S;) {
          auto c = i < R ? join(port, userID('r', i)) : join(port, userID('s', i - R));
          if (!c) {
            ++failed;
            continue;
          }
          reading.add(c.get(), i >= R);
          (i < R ? receivers[i] : senders[i - R]) = std::move(c);
        }
      });
    for (auto& t : ts) t.join();
  }
  std::printf("sessions: %d receivers + %d senders subscribed in %.1f s (%d failed)\n", R, S,
              std::chrono::duration<double>(Clock::now() - t0).count(), failed.load());
  if (failed) return 1;
  // Every join sent a presence event to every session: let that flood drain
  // before measuring, or the first messages queue behind it.
  {
    auto limit = Clock::now() + 60s;
    int64_t last = -1;
    while (Clock::now() < limit && frames_seen.load() != last) {
      last = frames_seen.load();
      std::this_thread::sleep_for(500ms);
    }
    reading.releaseSenders();
    std::vector<std::thread> drains;
    for (auto& c : senders)
      drains.emplace_back([&c] {
        for (int i = 0; i < 10000 && c->read_frames(300ms); ++i) {
        }
      });
    for (auto& t : drains) t.join();
    std::printf("presence flood drained: %lld frames at the receivers\n", (long long)frames_seen.load());
  }

  // Senders: each paces rate/S messages per second and reads its own acks (and the
  // other senders' MSG_NEW, counted as deliveries too).
  std::vector<std::vector<uint32_t>> acks(S);
  // ACK_TRACE=1: the ack latency per second of the run (shows a growing backlog).
  const bool trace = getenv("ACK_TRACE") != nullptr;
  std::mutex trace_mu;
  std::vector<std::vector<uint32_t>> by_second(size_t(seconds) + 1);
  std::atomic<int64_t> sent{0}, acked{0}, refused{0};
  // Senders keep reading after their own acks until every socket is shut: a client
  // that stops reading while the server still writes to it would fill its queue.
  std::atomic<int> senders_drained{0};
  std::atomic<bool> senders_stop{false};
  std::vector<std::thread> sts;
  const double per_sender = double(rate) / S;
  auto start = Clock::now() + 200ms;
  const int64_t frames_before = frames_seen.load(), messages_before = messages_seen.load();
  link.markStart();
  for (int i = 0; i < S; ++i) {
    sts.emplace_back([&, i] {
      auto* c = senders[i].get();
      std::unordered_map<int64_t, int64_t> pending;  // client seq -> send time
      auto& lat = acks[i];
      const auto interval = std::chrono::nanoseconds(int64_t(1e9 / per_sender));
      // Spread the senders' first sends across one interval.
      auto due = start + interval * i / S;
      const auto end = start + std::chrono::seconds(seconds);
      int64_t seq = 0;
      auto handle = [&](const std::vector<std::string>& frames) {
        int64_t now = nowNs();
        for (auto& f : frames) {
          if (f.find("\"op\":\"MSG_ACK\"") != std::string::npos) {
            auto p = f.find("\"client_msg_id\":\"");
            if (p == std::string::npos) continue;
            auto dash = f.find('-', p + 17);
            int64_t k = std::strtoll(f.c_str() + dash + 1, nullptr, 10);
            auto it = pending.find(k);
            if (it != pending.end()) {
              lat.push_back(uint32_t((now - it->second) / 1000));
              if (trace) {
                std::lock_guard lk(trace_mu);
                int sec = int((it->second - nowNsAt(start)) / 1000000000);
                if (sec >= 0 && sec < int(by_second.size())) by_second[sec].push_back(lat.back());
              }
              pending.erase(it);
              acked.fetch_add(1, std::memory_order_relaxed);
            }
          } else if (f.find("\"op\":\"MSG_NEW\"") != std::string::npos) {
            delivered.fetch_add(1, std::memory_order_relaxed);
          } else if (f.find("\"op\":\"ERROR\"") != std::string::npos) {
            refused.fetch_add(1, std::memory_order_relaxed);
          }
        }
      };
      while (Clock::now() < end) {
        while (Clock::now() < due) {
          // Waits to the microsecond: a millisecond-grained wait would spin on empty
          // polls through the last millisecond before every send.
          const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
          if (left.count() <= 0) break;
          pollfd p{c->fd(), POLLIN, 0};
          const timespec ts{time_t(left.count() / 1000000), long(left.count() % 1000000) * 1000};
          if (::ppoll(&p, 1, &ts, nullptr) <= 0) continue;
          auto frames = c->read_frames(0ms);
          if (frames) handle(*frames);
        }
        int64_t at = nowNs();
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      R"({"v":1,"op":"MSG_SEND","d":{"client_msg_id":"s%d-%lld","channel_id":"%s","content":"t=%lld"}})",
                      i, (long long)seq, kChannel, (long long)at);
        pending[seq++] = at;
        if (!c->send_text(buf)) break;
        sent.fetch_add(1, std::memory_order_relaxed);
        due += interval;
      }
      auto drain = Clock::now() + 3s;
      while (!pending.empty() && Clock::now() < drain) {
        auto frames = c->read_frames(100ms);
        if (frames) handle(*frames);
      }
      ++senders_drained;
      while (!senders_stop.load()) {
        auto frames = c->read_frames(50ms);
        if (frames) handle(*frames);
      }
    });
  }
  while (senders_drained.load() < S) std::this_thread::sleep_for(10ms);
  auto send_end = start + std::chrono::seconds(seconds);
  // Let the last deliveries arrive.
  int64_t last = -1;
  for (int i = 0; i < 50 && delivered.load() != last; ++i) {
    last = delivered.load();
    std::this_thread::sleep_for(200ms);
  }
  const ServerFigures server = link.markEnd();
  const int64_t closed_early = reading.closed.load();
  // Every socket is shut while its reader still reads: the server sees each client
  // leave, never one that merely stopped reading (whose queue would fill and drop).
  for (auto& c : receivers) ::shutdown(c->fd(), SHUT_RDWR);
  for (auto& c : senders) ::shutdown(c->fd(), SHUT_RDWR);
  senders_stop = true;
  reading.stop();
  for (auto& t : sts) t.join();
  double span = std::chrono::duration<double>(send_end - start).count();

  std::vector<uint32_t> all_ack, all_del;
  for (auto& v : acks) all_ack.insert(all_ack.end(), v.begin(), v.end());
  for (auto& v : delivery) all_del.insert(all_del.end(), v.begin(), v.end());
  const int64_t expected = sent.load() * (R + S - 1);
  std::printf("sent %lld messages in %.1f s (%.0f msg/s), acked %lld, refused %lld\n", (long long)sent.load(), span,
              sent.load() / span, (long long)acked.load(), (long long)refused.load());
  std::printf("send->ack: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(all_ack, 0.50), pct(all_ack, 0.99),
              pct(all_ack, 1.0));
  for (size_t i = 0; trace && i < by_second.size(); ++i)
    std::printf("  second %zu: ack p50 %.2f ms, p99 %.2f ms (%zu)\n", i, pct(by_second[i], 0.5), pct(by_second[i], 0.99),
                by_second[i].size());
  std::printf("send->MSG_NEW (receivers): p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(all_del, 0.50),
              pct(all_del, 0.99), pct(all_del, 1.0));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("client process CPU: %.1f s user, %.1f s system\n", ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
              ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
  std::printf("deliveries: %lld of %lld expected (%.0f /s over the send span), CHAN_ACTIVITY %lld\n",
              (long long)delivered.load(), (long long)expected, delivered.load() / span, (long long)activity.load());
  const int64_t run_frames = frames_seen.load() - frames_before, run_messages = messages_seen.load() - messages_before;
  std::printf("receivers: %lld frames in %lld WebSocket messages (%.2f frames per message)\n", (long long)run_frames,
              (long long)run_messages, run_messages > 0 ? double(run_frames) / double(run_messages) : 0.0);
  const double cpu_per_million = delivered.load() > 0 ? server.cpu_s / (double(delivered.load()) / 1e6) : 0;
  std::printf("server: %.1f s CPU over the send phase (%.2f s per million deliveries); frames dropped by full "
              "session queues: %lld while joining, %lld while sending\n",
              server.cpu_s, cpu_per_million, (long long)server.setup_drops, (long long)server.run_drops);
  std::printf("sessions the server closed before the end: %lld\n", (long long)closed_early);
  // One line for scripts that pair runs (bench/send_pairs.sh).
  std::printf("RESULT deliveries_per_s=%.0f delivery_p99_ms=%.2f ack_p99_ms=%.2f missing=%lld drops=%lld "
              "cpu_s_per_million=%.2f closed=%lld\n",
              delivered.load() / span, pct(all_del, 0.99), pct(all_ack, 0.99),
              (long long)(expected - delivered.load()), (long long)server.run_drops, cpu_per_million,
              (long long)closed_early);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  qirova::bench::pinFromEnv("SERVER_CPUS");  // before any thread; the forked client re-pins
  const int S = argc > 1 ? std::atoi(argv[1]) : 10;
  const int R = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  const int io = argc > 5 ? std::atoi(argv[5]) : 0;
  raise_fd_limit();

  // The client process forks first (no server threads yet) and waits for the port.
  int to_child[2], from_child[2];
  if (pipe(to_child) || pipe(from_child)) return 1;
  pid_t pid = fork();
  if (pid == 0) {
    qirova::bench::pinFromEnv("CLIENT_CPUS");
    close(to_child[1]);
    close(from_child[0]);
    int port = 0;
    if (read(to_child[0], &port, sizeof port) != sizeof port) _exit(1);
    int rc = runClients(port, S, R, rate, seconds, ServerLink{from_child[1], to_child[0]});
    std::fflush(stdout);
    _exit(rc);
  }
  close(to_child[0]);
  close(from_child[1]);

  log::set_min_level(log::Level::Warn);
  perm::testing::Bound bound("wssend");
  if (!bound.d) return 1;
  db::apply_pragmas(*bound.d);
  // A comparison without the message tallies' insert trigger (their cost on the send path).
  if (const char* t = getenv("NO_TALLY_TRIGGER"); t && std::string_view(t) == "1")
    (void)bound.d->exec_script("DROP TRIGGER tally_messages_insert");
  (void)bound->exec("CREATE UNIQUE INDEX IF NOT EXISTS uq_messages_dedupe ON messages(author_id, client_msg_id)");
  (void)bound->exec("CREATE INDEX IF NOT EXISTS idx_messages_target ON messages(target_type, target_id, id DESC)");
  (void)bound->transaction([&](db::Tx& tx) -> Status {
    auto add = [&](const std::string& id) {
      (void)tx.exec(
          "INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
          "signed_privacy_version, created_at) VALUES (?, ?, 'x', 'n', 'member', 'offline', '2026-10-16', '2026-10-16', ?)",
          id, "name-" + id, time::format_rfc3339(time::now()));
    };
    for (int i = 0; i < R; ++i) add(userID('r', i));
    for (int i = 0; i < S; ++i) add(userID('s', i));
    (void)tx.exec("INSERT INTO channels (id, name, type, position, is_private, created_by) VALUES (?, 'bench', 'text', 0, 0, 'x')",
                  kChannel);
    return {};
  });

  worker::DBWorker writer(*bound.d);
  writer.Start();
  cache::MessageCache cache(256, 200);
  ws::HubDeps deps;
  deps.db = bound.d.get();
  deps.writer = &writer;
  deps.cache = &cache;
  deps.io_threads = size_t(io);
  // COALESCE_US: how long a fan-out's writes wait for more frames (default: the hub's).
  if (const char* w = getenv("COALESCE_US")) deps.timings.write_coalesce = std::chrono::microseconds(std::atoll(w));
  // PACE_US: how long a session's next write waits after one (default: the hub's).
  if (const char* w = getenv("PACE_US")) deps.timings.write_pace = std::chrono::microseconds(std::atoll(w));
  ws::Hub hub(std::move(deps));
  hub.Start();
  ws::InstallHooks(hub);
  WorkerPool pool(16, 4096);
  // MONITOR_SUBSCRIBER=1: one traffic-monitor subscriber whose task drains and encodes
  // every entry, as an open monitor socket does.
  std::shared_ptr<ws::MonitorQueue> monitor_q;
  std::atomic<bool> monitor_stop{false};
  std::atomic<int64_t> monitor_seen{0};
  std::thread monitor_task;
  if (const char* m = getenv("MONITOR_SUBSCRIBER"); m && std::string_view(m) == "1") {
    monitor_q = hub.monitor().Subscribe("bench-monitor", [] {});
    monitor_task = std::thread([&] {
      std::vector<ws::MonitorEntry> got;
      while (!monitor_stop.load()) {
        got.clear();
        monitor_q->drain(got);
        for (const auto& e : got) monitor_seen.fetch_add(ws::MonitorEntryJSON(e).empty() ? 0 : 1);
        if (got.empty()) std::this_thread::sleep_for(1ms);
      }
    });
  }
  auto h = ws::UpgradeHandler(std::string(kSecret), hub);
  net::ServerOptions so{.address = "127.0.0.1:0"};
  std::optional<testutil::SelfSignedCert> cert;
  if (wss()) {
    cert.emplace();
    so.tls = *net::TlsContext::create(cert->chain, cert->key, net::TlsOptions{});
    so.max_tls_per_client = 0;  // every session comes from 127.0.0.1
  }
  net::HttpServer server(so, [h](http::Ctx& c) { h(c); }, pool);
  if (!server.listen()) return 1;
  server.start();
  auto addr = server.bound_address();
  int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  std::printf("load: %d senders, %d receivers, %d msg/s for %d s, %d WebSocket I/O threads, write coalescing %lld us, "
              "pace %lld us\n",
              S, R, rate, seconds, int(hub.transport()->io_threads()), (long long)hub.timings().write_coalesce.count(),
              (long long)hub.timings().write_pace.count());
  std::fflush(stdout);
  (void)!write(to_child[1], &port, sizeof port);

  int status = 0;
  auto cpu0 = threadCPU();
  // The client marks the send phase ("S" at the first send, "E" after the last
  // delivery) and gets the drop counts and CPU time measured here back.
  {
    ServerFigures fig;
    double cpu_start = 0;
    char mark = 0;
    while (read(from_child[0], &mark, 1) == 1) {
      if (mark == 'S') {
        fig.setup_drops = hub.DroppedFrames();
        cpu_start = processCPU();
      } else if (mark == 'E') {
        fig.run_drops = hub.DroppedFrames() - fig.setup_drops;
        fig.cpu_s = processCPU() - cpu_start;
        (void)!write(to_child[1], &fig, sizeof fig);
      }
    }
  }
  waitpid(pid, &status, 0);
  auto cpu1 = threadCPU();
  std::vector<std::pair<double, std::string>> used;
  double total = 0;
  for (auto& [name, v] : cpu1) {
    double d = v - (cpu0.count(name) ? cpu0[name] : 0.0);
    total += d;
    used.emplace_back(d, name);
  }
  std::sort(used.rbegin(), used.rend());
  std::printf("server CPU during the run: %.1f s; by thread name:", total);
  for (size_t i = 0; i < used.size() && i < 6; ++i) std::printf(" %s %.1f s;", used[i].second.c_str(), used[i].first);
  std::printf("\n");
  std::printf("writer: %llu requests in %llu transactions\n", (unsigned long long)writer.served(),
              (unsigned long long)writer.batches());
  if (monitor_task.joinable()) {
    monitor_stop = true;
    monitor_task.join();
    hub.monitor().Unsubscribe("bench-monitor");
    std::printf("monitor subscriber: %lld entries encoded\n", (long long)monitor_seen.load());
  }
  server.shutdown(Clock::now() + 2s);
  ws::UninstallHooks();
  hub.Stop();
  writer.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
