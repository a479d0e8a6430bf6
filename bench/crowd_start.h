#pragma once
// The common start of the crowd tools (slow_handshakes, office_crowd, handshake_crowd): their
// arguments [v4|v6] [rate] [seconds], then SIGPIPE ignored, the open-file limit raised to hold
// the crowd, and a TLS test server of the real binary.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/proc_status.h"
#include "testutil/test_server.h"
#include "testutil/tls_crowd.h"

namespace qirova::bench {

// How many of a kind of client got through, and the first failure's text.
struct TlsTally {
  std::atomic<int> ok{0}, total{0};
  std::mutex mu;
  std::string first_error;
  void note(const testutil::SlowTlsResult& r) {
    ++total;
    if (r.ok) {
      ++ok;
      return;
    }
    std::lock_guard lk(mu);
    if (first_error.empty()) first_error = r.error;
  }
};

struct CrowdArgs {
  bool v6 = false;
  double rate = 0;
  int seconds = 0;
};

// Nullopt after the usage line when an argument is out of range.
inline std::optional<CrowdArgs> crowd_args(int argc, char** argv, const char* name, double rate, int seconds,
                                           double max_rate) {
  CrowdArgs a;
  a.v6 = argc > 1 && std::strcmp(argv[1], "v6") == 0;
  a.rate = argc > 2 ? std::strtod(argv[2], nullptr) : rate;
  a.seconds = argc > 3 ? std::atoi(argv[3]) : seconds;
  if (a.rate <= 0 || a.rate > max_rate || a.seconds < 3 || a.seconds > 120) {
    std::fprintf(stderr, "usage: %s [v4|v6] [rate 1..%.0f] [seconds 3..120]\n", name, max_rate);
    return std::nullopt;
  }
  return a;
}

// Null after saying why: too few open files for `connections` (plus `slack` for the server's
// own), or a server that did not come up.
inline std::unique_ptr<testutil::TestServer> start_crowd_server(double connections, double slack) {
  ::signal(SIGPIPE, SIG_IGN);
  const rlim_t files = raise_open_files();
  if (double(files) < connections + slack) {
    std::fprintf(stderr, "open file limit %lu is below the crowd's %.0f connections\n", (unsigned long)files,
                 connections);
    return nullptr;
  }
  testutil::TestServerOptions so;
  so.tls = true;
  auto srv = testutil::TestServer::start(so);
  if (!srv) {
    std::fprintf(stderr, "server: %s\n", srv.error().message.c_str());
    return nullptr;
  }
  return std::move(*srv);
}

}  // namespace qirova::bench
