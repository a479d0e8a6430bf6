// HTTP/2 input from arbitrary bytes through the server's own HTTP/2 session handling
// (frame parsing, HPACK, stream and flow-control bookkeeping, the attack bounds): an
// in-process TLS listener with ALPN "h2" gets the client preface, then the input, on a
// fresh connection per input. The answer is read until the server closes or falls silent.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/pool.h"
#include "config/tls.h"
#include "net/server.h"

namespace {

using namespace qirova;
using namespace std::chrono_literals;

struct Harness {
  WorkerPool pool{2, 256};
  std::unique_ptr<net::HttpServer> server;
  SSL_CTX* client = nullptr;
  int port = 0;

  Harness() {
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/h2fuzzXXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    auto pair = config::generateSelfSigned((dir / "c.pem").string(), (dir / "k.pem").string(), {});
    std::filesystem::remove_all(dir);
    if (!pair) std::abort();
    net::TlsOptions to;
    to.alpn = {"h2", "http/1.1"};
    net::ServerOptions so;
    so.address = "127.0.0.1:0";
    so.io_threads = 1;
    so.tls = *net::TlsContext::create(pair->chain_pem, pair->key_pem, to);
    server = std::make_unique<net::HttpServer>(
        so, [](http::Ctx& c) { c.text(200, "text/plain", c.req.method + " " + c.req.path + " " + std::to_string(c.req.body.size())); },
        pool);
    if (!server->listen()) std::abort();
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
    client = SSL_CTX_new(TLS_client_method());
  }
};

void exchange(Harness& h, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(h.port));
  SSL* ssl = nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ssl = SSL_new(h.client);
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      out.append(input);
      bool open = SSL_write(ssl, out.data(), int(out.size())) > 0;
      char buf[16384];
      // Until the server closes, or 50 ms pass without a byte (at most 2 s in all).
      auto until = std::chrono::steady_clock::now() + 2s;
      while (open && std::chrono::steady_clock::now() < until) {
        if (SSL_pending(ssl) == 0) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) <= 0) break;
        }
        open = SSL_read(ssl, buf, sizeof buf) > 0;
      }
    }
    SSL_free(ssl);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  exchange(h, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
