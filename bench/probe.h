#pragma once
// A client that keeps asking a running server the three things a member's browser asks first,
// each in a new connection: GET /health, a signed-in GET and a gateway session up to READY.
// Load tools run it beside their crowd and report its worst latencies (and, with `samples`,
// when each probe came back).
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/accounts.h"
#include "testutil/h2_client.h"
#include "testutil/http_client.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

namespace qirova::bench {

// A gateway session over TLS, up to READY (the server's frames are unmasked and, with no
// extension offered, uncompressed: the event name shows in the bytes).
inline bool tls_gateway_ready(int port, const testutil::Account& who) {
  testutil::TlsSocket t;
  if (!t.open(port, "http/1.1")) return false;
  SSL* ssl = static_cast<SSL*>(t.ssl());
  std::string req = "GET /ws?token=" + who.token +
                    "&p=B3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                    "X-Forwarded-For: " + who.ip + "\r\n\r\n";
  if (SSL_write(ssl, req.data(), int(req.size())) != int(req.size())) return false;
  std::string got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
    if (!got.starts_with("HTTP/1.1 101")) return false;
    if (got.find("\"READY\"") != std::string::npos) return true;
  }
  return false;
}

struct Probe {
  using Clock = std::chrono::steady_clock;
  static constexpr const char* kNames[3] = {"GET /health", "signed-in GET", "gateway READY"};
  // One probe's outcome: which (0..2), when it started and how long it took.
  struct Sample {
    int kind;
    Clock::time_point at;
    double secs;
    bool ok;
  };
  std::string signed_in_path = "/api/channels";
  std::chrono::milliseconds interval{1000};  // from the start of one round to the next
  bool keep_samples = false;
  std::atomic<bool> stop{false};
  double worst[3] = {0, 0, 0};
  int slow[3] = {0, 0, 0}, failed[3] = {0, 0, 0}, rounds = 0;
  std::mutex mu;  // samples, while the probe runs
  std::vector<Sample> samples;

  void note(int i, bool ok, Clock::time_point t0) {
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    worst[i] = std::max(worst[i], s);
    slow[i] += s > 1.0;
    failed[i] += !ok;
    if (!keep_samples) return;
    std::lock_guard lk(mu);
    samples.push_back({i, t0, s, ok});
  }
  bool gateway(const testutil::TestServer& srv, const testutil::Account& who) {
    if (srv.tls()) return tls_gateway_ready(srv.port(), who);
    testutil::WsOptions wo;
    wo.headers = {{"X-Forwarded-For", who.ip}};
    wo.timeout = std::chrono::seconds(30);
    auto ws = testutil::ws_connect(srv.port(), "/ws?token=" + who.token + "&p=B3", wo);
    if (!ws || ws->status != 101) return false;
    for (int i = 0; i < 10; ++i) {
      auto f = ws->client->read_frames(std::chrono::seconds(30));
      if (!f) return false;
      for (auto& x : *f)
        if (x.find("\"READY\"") != std::string::npos) return true;
    }
    return false;
  }
  void run(const testutil::TestServer& srv, const testutil::Account& who) {
    while (!stop) {
      const auto round = Clock::now();
      auto t0 = round;
      auto h = srv.request("/health");
      h.headers = {{"X-Forwarded-For", who.ip}};
      h.timeout = std::chrono::seconds(30);
      auto r = testutil::http_do(h);
      note(0, r && r->status == 200, t0);
      t0 = Clock::now();
      auto c = srv.request(signed_in_path);
      c.headers = {{"X-Forwarded-For", who.ip}, {"Authorization", "Bearer " + who.token}};
      c.timeout = std::chrono::seconds(30);
      r = testutil::http_do(c);
      note(1, r && r->status == 200, t0);
      t0 = Clock::now();
      const bool ready = gateway(srv, who);
      note(2, ready, t0);
      ++rounds;
      std::this_thread::sleep_until(round + interval);
    }
  }
};

}  // namespace qirova::bench
