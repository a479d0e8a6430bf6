// HTTP/1.1 input from arbitrary bytes through the server's own request handling: the
// request heads (methods, targets, header fields, Host, Expect, Connection), the body
// framing (Content-Length, chunked with extensions and trailers, codings refused) and
// the limits, over a plain listener in this process. Each input is one connection's
// bytes: written, the sending side shut, the answers read until the server closes or
// falls silent. The path picks the body rule: /stream is read by the handler as it
// arrives, /overflow hands a too-large body over, anything else is buffered under a
// small limit.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/pool.h"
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

void exchange(const Harness& h, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(h.port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    bool open = input.empty() || ::send(fd, input.data(), input.size(), MSG_NOSIGNAL) > 0;
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    // Until the server closes, or 50 ms pass without a byte (at most 2 s in all).
    auto until = std::chrono::steady_clock::now() + 2s;
    while (open && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) break;
      open = ::recv(fd, buf, sizeof buf, 0) > 0;
    }
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  exchange(h, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
