// HTTP/1.1 input from arbitrary bytes through the server's own request handling: the
// request heads (methods, targets, header fields, Host, Expect, Connection), the body
// framing (Content-Length, chunked with extensions and trailers, codings refused) and
// the limits, over a plain listener in this process. Each input is one connection's
// bytes: written, the sending side shut, the answers read until the server closes or
// falls silent. The path picks the body rule: /stream is read by the handler as it
// arrives, /overflow hands a too-large body over, anything else is buffered under a
// small limit.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pool.h"
#include "net/fuzz_loopback.h"
#include "net/server.h"

namespace {

using namespace qirova;
using namespace std::chrono_literals;

struct Harness {
  WorkerPool pool{2, 256};
  std::unique_ptr<net::HttpServer> server;
  int port = 0;

  Harness() {
    ::signal(SIGPIPE, SIG_IGN);
    net::ServerOptions so;
    so.address = "127.0.0.1:0";
    so.io_threads = 1;
    so.header_limit = 8192;
    so.body_budget = 1 << 20;
    so.body_budget_wait = 50ms;
    so.header_timeout = 2s;
    so.body_timeout = 2s;
    so.body_stall_timeout = 2s;
    so.body_spec_for = [](std::string_view, std::string_view path) {
      if (path == "/stream") return http::BodySpec{.limit = 1 << 16, .mode = http::BodySpec::Mode::Streamed};
      if (path == "/overflow") return http::BodySpec{.limit = 64, .mode = http::BodySpec::Mode::OverflowToHandler};
      return http::BodySpec{.limit = 4096};
    };
    server = std::make_unique<net::HttpServer>(
        so,
        [](http::Ctx& c) {
          if (c.req.body_stream) {
            char buf[4096];
            size_t total = 0;
            for (;;) {
              auto n = c.req.body_stream->read(buf, sizeof buf);
              if (!n) return c.text(400, "text/plain", n.error().message);
              if (*n == 0) break;
              total += *n;
            }
            return c.text(200, "text/plain", std::to_string(total));
          }
          c.text(200, "text/plain", c.req.method + " " + c.req.path + " " + std::to_string(c.req.body.size()));
        },
        pool);
    if (!server->listen()) std::abort();
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  qirova::net::fuzz::exchange(h.port, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
