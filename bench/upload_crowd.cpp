// Paced uploads against the real binary (make bench-upload-crowd, run by hand): UPLOADS
// signed-in uploads, each sending 128 bytes every 2 s, from one address or from ADDRESSES
// addresses (X-Forwarded-For through loopback, a trusted proxy), of one member or spread
// round-robin over ACCOUNTS members. Meanwhile a probe from another address asks
// GET /health, GET /api/channels and opens a gateway session to READY once a second.
// Reports how many uploads were refused (and how fast), how many completed, how many were
// cut with 408, and the probe's worst latencies.
//   upload_crowd [uploads=300] [addresses=1] [body_bytes=8192]
// Environment:
//   ACCOUNTS=N      members the uploads are spread over (default 1)
//   H2=1            HTTP/2 over TLS (the server's self-signed certificate): CONNECTIONS
//                   connections (default 4) of STREAMS upload streams each (default 80), in
//                   place of the uploads argument. The probe uses TLS too. A stream cut for its
//                   pace once its handler runs is reset, not answered 408: it shows among
//                   those closed without an answer, with its reset code.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/probe.h"
#include "testutil/accounts.h"
#include "testutil/h2_client.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPiece = 128;  // bytes per upload every kTick
constexpr auto kTick = 2s;

int env_int(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

struct UploadHeaders {
  std::string token, address, content_type;
};

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Upload {
  std::string head;  // HTTP/1.1: the request head
  std::string body;  // HTTP/1.1: head and form; HTTP/2: the form
  size_t sent = 0;   // HTTP/1.1
  size_t worst_lag = 0;  // HTTP/2: most bytes the pace allowed that the windows held back
  int fd = -1;           // HTTP/1.1
  std::string answer;
  int status = 0;  // -1: closed or reset without an answer
  uint32_t reset_code = 0;
  bool done = false;
  double answered_after = 0;  // seconds from the start
};

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// ---- HTTP/1.1: one connection per upload ----

void send_some(Upload& u, size_t n) {
  n = std::min(n, u.body.size() - u.sent);
  while (n > 0) {
    ssize_t k = ::send(u.fd, u.body.data() + u.sent, n, MSG_NOSIGNAL);
    if (k <= 0) return;
    u.sent += size_t(k);
    n -= size_t(k);
  }
}

void run_http1(int port, std::vector<Upload>& ups, Clock::time_point start) {
  for (auto& u : ups) {
    u.fd = dial(port);
    if (u.fd >= 0) ::fcntl(u.fd, F_SETFL, O_NONBLOCK);
    u.body = u.head + u.body;
    send_some(u, u.head.size() + kPiece);
  }
  auto next_tick = Clock::now() + kTick;
  size_t open = ups.size();
  while (open > 0 && Clock::now() - start < 30min) {
    std::vector<pollfd> ps;
    for (auto& u : ups) ps.push_back({u.done ? -1 : u.fd, POLLIN, 0});
    ::poll(ps.data(), ps.size(), 100);
    for (size_t i = 0; i < ups.size(); ++i) {
      auto& u = ups[i];
      if (u.done || (u.fd >= 0 && !(ps[i].revents & (POLLIN | POLLHUP | POLLERR)))) continue;
      char buf[4096];
      ssize_t n = u.fd >= 0 ? ::recv(u.fd, buf, sizeof buf, 0) : 0;
      if (n > 0) u.answer.append(buf, size_t(n));
      if (u.answer.size() >= 12 || n <= 0) {
        u.status = u.answer.size() >= 12 ? std::atoi(u.answer.c_str() + 9) : -1;
        u.answered_after = since(start);
        u.done = true;
        --open;
      }
    }
    if (Clock::now() >= next_tick) {
      next_tick += kTick;
      for (auto& u : ups)
        if (!u.done) send_some(u, kPiece);
    }
  }
  for (auto& u : ups)
    if (u.fd >= 0) ::close(u.fd);
}

// ---- HTTP/2: many upload streams per TLS connection ----

// Opens `connections` connections and spreads the uploads over them in order; copies each
// stream's outcome into its upload.
void run_h2(int port, std::vector<Upload>& ups, const std::vector<UploadHeaders>& hdrs, int connections,
            Clock::time_point start) {
  std::vector<std::unique_ptr<testutil::H2Connection>> conns;
  std::vector<testutil::H2Connection*> all;
  const size_t per = (ups.size() + size_t(connections) - 1) / size_t(connections);
  for (int k = 0; k < connections; ++k) {
    auto c = std::make_unique<testutil::H2Connection>();
    if (auto o = c->open(port); !o) std::fprintf(stderr, "connection %d: %s\n", k, o.error().message.c_str());
    for (size_t i = size_t(k) * per; i < std::min(ups.size(), size_t(k + 1) * per); ++i)
      c->submit({{":method", "POST"},
                 {":scheme", "https"},
                 {":authority", "localhost"},
                 {":path", "/api/upload"},
                 {"authorization", "Bearer " + hdrs[i].token},
                 {"content-type", hdrs[i].content_type},
                 {"content-length", std::to_string(ups[i].body.size())},
                 {"x-forwarded-for", hdrs[i].address}},
                ups[i].body, kPiece);
    all.push_back(c.get());
    conns.push_back(std::move(c));
  }
  auto next_tick = Clock::now() + kTick;
  auto done = [&] {
    if (Clock::now() >= next_tick) {
      next_tick += kTick;
      for (size_t k = 0; k < all.size(); ++k)
        for (size_t i = 0; i < all[k]->streams().size(); ++i) {
          const auto& st = all[k]->streams()[i];
          if (st.done) continue;
          auto& lag = ups[k * per + i].worst_lag;
          lag = std::max(lag, st.allowed - st.sent);
          all[k]->allow(i, kPiece);
        }
    }
    return std::all_of(all.begin(), all.end(), [](auto* c) { return c->all_done(); });
  };
  testutil::pump_until(all, done, start + 30min);
  for (size_t k = 0; k < all.size(); ++k)
    for (size_t i = 0; i < all[k]->streams().size(); ++i) {
      const auto& st = all[k]->streams()[i];
      auto& u = ups[k * per + i];
      u.status = st.done ? st.status : -1;
      u.reset_code = st.reset_code;
      u.answered_after = std::chrono::duration<double>(st.answered_at - start).count();
    }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const bool h2 = env_int("H2", 0) == 1;
  const int connections = std::max(1, env_int("CONNECTIONS", 4));
  const int streams = std::max(1, env_int("STREAMS", 80));
  const int uploads = h2 ? connections * streams : argc > 1 ? std::stoi(argv[1]) : 300;
  const int addresses = argc > 2 ? std::max(1, std::stoi(argv[2])) : 1;
  const size_t body_bytes = argc > 3 ? std::stoul(argv[3]) : 8192;
  const int accounts = std::max(1, env_int("ACCOUNTS", 1));
  auto srv = testutil::TestServer::start({.tls = h2});
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message.c_str());
    return 1;
  }
  // Sign-up is limited per address: each member signs up from an address of its own.
  std::vector<testutil::Account> members;
  for (int i = 0; i < accounts; ++i) {
    members.push_back(testutil::sign_up(**srv, "crowd" + std::to_string(i + 1),
                                        "10.67." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)));
    if (members.back().token.empty()) return 1;
  }
  auto prober = testutil::sign_up(**srv, "probe1", "10.66.9.9");
  if (prober.token.empty()) return 1;
  const std::string boundary = "crowdBoundary42";
  const std::string content_type = "multipart/form-data; boundary=" + boundary;
  std::string form = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.bin\"\r\n\r\n" +
                     std::string(body_bytes, 'c') + "\r\n--" + boundary + "--\r\n";
  std::vector<Upload> ups(static_cast<size_t>(uploads));
  std::vector<UploadHeaders> hdrs;
  for (int i = 0; i < uploads; ++i) {
    UploadHeaders h{members[size_t(i % accounts)].token, "10.66.1." + std::to_string(i % addresses + 1),
                    content_type};
    auto& u = ups[size_t(i)];
    u.body = form;
    u.head = "POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + h.token +
             "\r\nX-Forwarded-For: " + h.address + "\r\nContent-Type: " + content_type +
             "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n";
    hdrs.push_back(std::move(h));
  }
  bench::Probe probe;
  std::thread pt([&] { probe.run(**srv, prober); });
  const auto start = Clock::now();
  if (h2)
    run_h2((*srv)->port(), ups, hdrs, connections, start);
  else
    run_http1((*srv)->port(), ups, start);
  probe.stop = true;
  pt.join();

  int ok = 0, busy = 0, cut = 0, other = 0, lagged = 0;
  double refused_worst = 0;
  std::map<uint32_t, int> resets;
  for (auto& u : ups) {
    ok += u.status == 200;
    busy += u.status == 503;
    cut += u.status == 408;
    other += u.status != 200 && u.status != 503 && u.status != 408;
    if (u.status == 503) refused_worst = std::max(refused_worst, u.answered_after);
    if (u.status == -1) ++resets[u.reset_code];
    lagged += u.worst_lag > 1024;
  }
  if (h2)
    std::printf("%d paced uploads (128 B / 2 s, %zu-byte file) as %d HTTP/2 connections x %d streams, %d member(s), "
                "%d address(es):\n",
                uploads, body_bytes, connections, streams, accounts, addresses);
  else
    std::printf("%d paced uploads (128 B / 2 s, %zu-byte file) of %d member(s) from %d address(es):\n", uploads,
                body_bytes, accounts, addresses);
  std::printf("  refused 503: %d (the last answered %.2f s after the start)\n", busy, refused_worst);
  std::printf("  completed 200: %d, cut 408: %d, other or unanswered: %d\n", ok, cut, other);
  for (auto& u : ups)
    if (u.status != 200 && u.status != 503 && u.status != 408 && u.status != -1)
      std::printf("    status %d after %.1f s\n", u.status, u.answered_after);
  for (auto [code, n] : resets)
    std::printf("    %d closed without an answer (%s)\n", n, h2 ? ("HTTP/2 code " + std::to_string(code)).c_str() : "connection closed");
  if (h2) std::printf("  streams held back by flow control by over 1 KiB at a tick: %d\n", lagged);
  const char* names[] = {"GET /health", "GET /api/channels", "gateway READY"};
  for (int i = 0; i < 3; ++i)
    std::printf("  probe %-18s worst %.3f s, over 1 s: %d, failed: %d of %d\n", names[i], probe.worst[i], probe.slow[i],
                probe.failed[i], probe.rounds);
  return 0;
}
