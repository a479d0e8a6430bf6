// Paced uploads against the real binary (make bench-upload-crowd, run by hand): UPLOADS
// signed-in uploads of one member, each sending 128 bytes every 2 s, from one address or
// from ADDRESSES addresses (X-Forwarded-For through loopback, a trusted proxy). Meanwhile a
// probe from another address asks GET /health, GET /api/channels and opens a gateway
// session to READY once a second. Reports how many uploads were refused (and how fast),
// how many completed, how many were cut with 408, and the probe's worst latencies.
//   upload_crowd [uploads=300] [addresses=1] [body_bytes=8192]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testutil/accounts.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Upload {
  int fd = -1;
  std::string body;  // the form, sent 128 bytes at a time
  size_t sent = 0;
  std::string answer;
  int status = 0;
  double answered_after = 0;  // seconds from the start
};

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void send_some(Upload& u, size_t n) {
  n = std::min(n, u.body.size() - u.sent);
  while (n > 0) {
    ssize_t k = ::send(u.fd, u.body.data() + u.sent, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    u.sent += size_t(k);
    n -= size_t(k);
  }
}

struct Probe {
  std::atomic<bool> stop{false};
  double worst[3] = {0, 0, 0};  // health, channels, READY
  int slow[3] = {0, 0, 0}, failed[3] = {0, 0, 0}, rounds = 0;
  void note(int i, bool ok, double s) {
    worst[i] = std::max(worst[i], s);
    slow[i] += s > 1.0;
    failed[i] += !ok;
  }
  void run(const testutil::TestServer& srv, const testutil::Account& who) {
    while (!stop) {
      auto t0 = Clock::now();
      testutil::HttpRequest h;
      h.url = srv.url("/health");
      h.headers = {{"X-Forwarded-For", who.ip}};
      h.timeout = 30s;
      auto r = testutil::http_do(h);
      note(0, r && r->status == 200, std::chrono::duration<double>(Clock::now() - t0).count());
      t0 = Clock::now();
      h.url = srv.url("/api/channels");
      h.headers.emplace_back("Authorization", "Bearer " + who.token);
      r = testutil::http_do(h);
      note(1, r && r->status == 200, std::chrono::duration<double>(Clock::now() - t0).count());
      t0 = Clock::now();
      testutil::WsOptions wo;
      wo.headers = {{"X-Forwarded-For", who.ip}};
      wo.timeout = 30s;
      auto ws = testutil::ws_connect(srv.port(), "/ws?token=" + who.token + "&p=B3", wo);
      bool ready = false;
      if (ws && ws->status == 101) {
        for (int i = 0; i < 10 && !ready; ++i) {
          auto f = ws->client->read_frames(30s);
          if (!f) break;
          for (auto& x : *f) ready = ready || x.find("\"READY\"") != std::string::npos;
        }
      }
      note(2, ready, std::chrono::duration<double>(Clock::now() - t0).count());
      ++rounds;
      std::this_thread::sleep_until(t0 + 1s);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::stoi(argv[1]) : 300;
  const int addresses = argc > 2 ? std::max(1, std::stoi(argv[2])) : 1;
  const size_t body_bytes = argc > 3 ? std::stoul(argv[3]) : 8192;
  auto srv = testutil::TestServer::start();
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message.c_str());
    return 1;
  }
  auto member = testutil::sign_up(**srv, "crowd1", "10.66.0.1");
  auto prober = testutil::sign_up(**srv, "probe1", "10.66.9.9");
  if (member.token.empty() || prober.token.empty()) return 1;
  const std::string boundary = "crowdBoundary42";
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.bin\"\r\n\r\n" +
                     std::string(body_bytes, 'c') + "\r\n--" + boundary + "--\r\n";
  Probe probe;
  std::thread pt([&] { probe.run(**srv, prober); });
  std::vector<Upload> ups(static_cast<size_t>(uploads));
  const auto start = Clock::now();
  for (int i = 0; i < uploads; ++i) {
    auto& u = ups[size_t(i)];
    u.fd = dial((*srv)->port());
    std::string ip = addresses == 1 ? member.ip : "10.66.1." + std::to_string(i % addresses + 1);
    u.body = "POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + member.token +
             "\r\nX-Forwarded-For: " + ip + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
             "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n";
    size_t head = u.body.size();
    u.body += form;
    send_some(u, head + 128);
  }
  auto next_tick = Clock::now() + 2s;
  double refused_worst = 0;
  int open = uploads;
  while (open > 0 && Clock::now() - start < 30min) {
    std::vector<pollfd> ps;
    for (auto& u : ups) ps.push_back({u.status ? -1 : u.fd, POLLIN, 0});
    ::poll(ps.data(), ps.size(), 100);
    double now_s = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t i = 0; i < ups.size(); ++i) {
      auto& u = ups[i];
      if (u.status || !(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::recv(u.fd, buf, sizeof buf, 0);
      if (n > 0) u.answer.append(buf, size_t(n));
      if (u.answer.size() >= 12 || n <= 0) {
        u.status = u.answer.size() >= 12 ? std::atoi(u.answer.c_str() + 9) : -1;
        u.answered_after = now_s;
        if (u.status == 503) refused_worst = std::max(refused_worst, now_s);
        --open;
      }
    }
    if (Clock::now() >= next_tick) {
      next_tick += 2s;
      for (auto& u : ups)
        if (!u.status) send_some(u, 128);
    }
  }
  probe.stop = true;
  pt.join();
  int ok = 0, busy = 0, cut = 0, other = 0;
  for (auto& u : ups) {
    ok += u.status == 200;
    busy += u.status == 503;
    cut += u.status == 408;
    other += u.status != 200 && u.status != 503 && u.status != 408;
    ::close(u.fd);
  }
  std::printf("%d paced uploads (128 B / 2 s, %zu-byte file) of one member from %d address(es):\n", uploads,
              body_bytes, addresses);
  std::printf("  refused 503: %d (the last answered %.2f s after the start)\n", busy, refused_worst);
  std::printf("  completed 200: %d, cut 408: %d, other or unanswered: %d\n", ok, cut, other);
  const char* names[] = {"GET /health", "GET /api/channels", "gateway READY"};
  for (int i = 0; i < 3; ++i)
    std::printf("  probe %-18s worst %.3f s, over 1 s: %d, failed: %d of %d\n", names[i], probe.worst[i], probe.slow[i],
                probe.failed[i], probe.rounds);
  return 0;
}
