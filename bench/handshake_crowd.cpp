// A crowd of TLS handshakes that never finish, against the real binary in its default mode
// (make bench-handshake-crowd): ADDRESSES (256) loopback addresses (127.3.x.y) open PER_ADDRESS
// (30) connections each, round robin, and send one ClientHello on each, then nothing.
// Meanwhile a prober from 127.0.0.1 asks, each in a new connection, GET /health, a signed-in
// GET and a gateway session up to READY, a round every 200 ms: for 3 s before the crowd (the
// baseline), through its burst and past the server's 10 s handshake deadline. Reports the
// server's RSS (idle, peak, at the end), the prober's slowest answers before and during the
// crowd (and each one over 0.5 s, with when it started), how many of the crowd's connections
// the server closed and when, its CPU time meanwhile, and its WARNs about the handshakes it
// dropped. Loopback only; bounded in count (ADDRESSES × PER_ADDRESS) and time (about 30 s).
//   handshake_crowd [addresses=256] [per_address=30]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/crowd_start.h"
#include "bench/probe.h"
#include "bench/proc_status.h"
#include "testutil/accounts.h"
#include "testutil/h2_client.h"
#include "testutil/test_server.h"

using namespace qirova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDropWarn = "[security] too many TLS handshakes in progress";

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mib(long kib) { return double(kib) / 1024.0; }

// User and system CPU time of a process, in seconds.
double cpu_secs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stoull(field);
  return double(ticks) / double(::sysconf(_SC_CLK_TCK));
}

std::string crowd_address(size_t a) { return "127.3." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1); }

struct Crowd {
  std::vector<int> fds;  // every connection, in the order opened
  size_t sent = 0, failed = 0;
  Clock::time_point first{}, last{};  // the first and the last ClientHello written
  ~Crowd() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Connections the server has closed (or reset) by now.
  size_t closed_by_server() const {
    size_t n = 0;
    for (int fd : fds) {
      if (fd < 0) continue;
      // The server's first flight may sit unread before its end: look past it.
      char buf[8192];
      ssize_t got;
      while ((got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ++n;
    }
    return n;
  }
};

// Opens addresses × per connections, round robin over the addresses, a few at a time, and
// writes the ClientHello on each once it is connected; gives up on the rest at the deadline.
void open_crowd(Crowd& c, int port, size_t addresses, size_t per, const std::string& hello, Clock::time_point deadline) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  const size_t total = addresses * per;
  size_t started = 0, pending = 0;
  epoll_event evs[256];
  while ((started < total || pending > 0) && Clock::now() < deadline) {
    for (int k = 0; k < 64 && started < total; ++k, ++started) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      c.fds.push_back(fd);
      if (fd < 0) {
        ++c.failed;
        continue;
      }
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, crowd_address(started % addresses).c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ++c.failed;
        continue;
      }
      epoll_event e{};
      e.events = EPOLLOUT;
      e.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
      ++pending;
    }
    const int n = ::epoll_wait(ep, evs, 256, started < total ? 0 : 50);
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      --pending;
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) {
        ++c.failed;
        continue;
      }
      if (c.sent++ == 0) c.first = Clock::now();
      c.last = Clock::now();
    }
  }
  c.failed += pending + (total - started);
  ::close(ep);
}

// The server's RSS every 50 ms while the crowd runs: its peak.
struct RssWatch {
  pid_t pid;
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  void run() {
    while (!stop) {
      long v = bench::proc_kib(pid, "VmRSS");
      if (v > peak) peak = v;
      std::this_thread::sleep_for(50ms);
    }
  }
};

void report_probe(bench::Probe& p, Clock::time_point crowd_from) {
  std::lock_guard lk(p.mu);
  for (int k = 0; k < 3; ++k) {
    double before = 0, during = 0;
    int n = 0, over = 0, failed = 0;
    for (const auto& s : p.samples) {
      if (s.kind != k) continue;
      if (s.at < crowd_from) {
        before = std::max(before, s.secs);
        continue;
      }
      ++n;
      during = std::max(during, s.secs);
      over += s.secs > 1.0;
      failed += !s.ok;
    }
    std::printf("  probe %-15s baseline worst %.3f s; with the crowd worst %.3f s, over 1 s: %d, failed: %d of %d\n",
                bench::Probe::kNames[k], before, during, over, failed, n);
  }
  for (const auto& s : p.samples)
    if (s.at >= crowd_from && (s.secs > 0.5 || !s.ok))
      std::printf("    %-15s at %+.2f s took %.3f s%s\n", bench::Probe::kNames[s.kind], secs(s.at - crowd_from), s.secs,
                  s.ok ? "" : " (failed)");
}

// The server's WARNs about dropped handshakes: how many, the drops they count, the first few.
void report_drop_log(const std::string& log) {
  size_t lines = 0;
  unsigned long long dropped = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(kDropWarn) == std::string::npos) continue;
    if (++lines <= 3) std::printf("  %.500s\n", line.c_str());
    if (auto at = line.find("\"dropped\":"); at != std::string::npos) dropped += std::strtoull(line.c_str() + at + 10, nullptr, 10);
  }
  std::printf("log: %zu \"%s\" WARN line(s) counting %llu dropped handshakes\n", lines, kDropWarn, dropped);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t addresses = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t per = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 30;
  if (addresses == 0 || addresses > 2500 || per == 0 || per > 60) {
    std::fprintf(stderr, "usage: handshake_crowd [addresses 1..2500] [per_address 1..60]\n");
    return 2;
  }
  auto srv = bench::start_crowd_server(double(addresses * per), 256);
  if (!srv) return 1;
  auto prober = testutil::sign_up(*srv, "probe1", "10.66.9.9");
  if (prober.token.empty()) return 1;
  const pid_t pid = srv->process().pid();
  const std::string hello = testutil::client_hello();

  bench::Probe probe;
  probe.signed_in_path = "/api/me";
  probe.interval = 200ms;
  probe.keep_samples = true;
  std::thread pt([&] { probe.run(*srv, prober); });
  std::this_thread::sleep_for(3s);
  const long idle = bench::proc_kib(pid, "VmRSS");
  RssWatch rss{pid};
  std::thread rt([&] { rss.run(); });

  Crowd crowd;
  const double cpu_before = cpu_secs(pid);
  const auto from = Clock::now();
  open_crowd(crowd, srv->port(), addresses, per, hello, from + 30s);
  const double burst = secs(crowd.last - from);
  // Through the server's handshake deadline (10 s after the last ClientHello) and 4 s past it;
  // how many the server closed before that deadline shows what it dropped.
  std::this_thread::sleep_until(crowd.last + 8s);
  const size_t closed_early = crowd.closed_by_server();
  std::this_thread::sleep_until(crowd.last + 14s);
  const size_t closed_late = crowd.closed_by_server();
  const double cpu = cpu_secs(pid) - cpu_before;
  // The memory trimmer follows the deadline's closes within a few seconds.
  std::this_thread::sleep_until(crowd.last + 18s);
  const long at_end = bench::proc_kib(pid, "VmRSS");
  probe.stop = true;
  pt.join();
  rss.stop = true;
  rt.join();

  std::printf("%zu addresses × %zu connections: %zu ClientHellos written in %.2f s, %zu connections failed\n", addresses,
              per, crowd.sent, burst, crowd.failed);
  std::printf("  closed by the server: %zu by 8 s after the last ClientHello, %zu by 14 s\n", closed_early, closed_late);
  std::printf("server CPU from the first ClientHello to 14 s after the last: %.2f s\n", cpu);
  std::printf("server RSS MiB: idle %.1f  peak %.1f (+%.1f)  18 s after the last ClientHello %.1f\n", mib(idle),
              mib(rss.peak), mib(rss.peak - idle), mib(at_end));
  report_probe(probe, from);
  report_drop_log(srv->process().out() + srv->process().err());
  std::fflush(stdout);
  return 0;
}
