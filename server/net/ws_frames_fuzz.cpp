// WebSocket frames from arbitrary bytes through the server's own frame reading: an
// in-process listener upgrades every connection (a fixed, valid handshake), then the
// input follows as the client's frames (masking, lengths, fragments, control frames,
// the message size limit, close codes). Messages are echoed; the answers are read until
// the server closes or falls silent.
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/pool.h"
#include "net/fuzz_loopback.h"
#include "net/server.h"
#include "net/ws.h"

namespace {

using namespace qirova;
using namespace std::chrono_literals;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One connection's echo: each message read goes back out as one frame.
struct Echo {
  std::mutex mu;
  std::deque<net::WsFrame> out;
  bool closed = false;
};

struct Harness {
  WorkerPool pool{2, 256};
  std::shared_ptr<net::WsTransport> transport = net::WsTransport::create(1);
  std::unique_ptr<net::HttpServer> server;
  int port = 0;

  Harness() {
    ::signal(SIGPIPE, SIG_IGN);
    net::ServerOptions so;
    so.address = "127.0.0.1:0";
    so.io_threads = 1;
    server = std::make_unique<net::HttpServer>(
        so,
        [this](http::Ctx& c) {
          auto up = std::make_shared<net::WsUpgrade>();
          up->transport = transport;
          up->options.read_limit = 4096;
          up->options.read_deadline = 2s;
          up->options.write_deadline = 2s;
          up->options.coalesce = false;
          up->on_open = [](std::shared_ptr<net::WsConn> conn) {
            auto echo = std::make_shared<Echo>();
            std::weak_ptr<net::WsConn> weak = conn;
            net::WsConn::Events ev;
            ev.on_message = [echo, weak](std::string&& msg) {
              auto c = weak.lock();
              if (!c) return;
              {
                std::lock_guard lk(echo->mu);
                echo->out.push_back(std::make_shared<const std::string>(std::move(msg)));
              }
              c->wake_writer();
              c->resume_read();
            };
            ev.on_read_end = [echo, weak](const net::WsEnd&) {
              {
                std::lock_guard lk(echo->mu);
                echo->closed = true;
              }
              if (auto c = weak.lock()) c->wake_writer();
            };
            ev.pull = [echo](std::vector<net::WsFrame>& out, size_t, bool&) {
              std::lock_guard lk(echo->mu);
              for (auto& f : echo->out) out.push_back(std::move(f));
              echo->out.clear();
              return !out.empty() || !echo->closed;
            };
            conn->start(std::move(ev));
          };
          c.res.status = 101;
          c.res.upgrade = std::move(up);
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
  std::string bytes(kUpgrade);
  bytes.append(reinterpret_cast<const char*>(data), size);
  qirova::net::fuzz::exchange(h.port, bytes);
  return 0;
}
