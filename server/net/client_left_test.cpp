// A client that leaves in the middle of a streamed upload, plain or over TLS (without the
// close alert, as a closed tab does): the log says a client left, with the route, and the
// handler's read fails as a body it could not read because the client went away, not as a
// malformed record.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "common/log_capture.h"
#include "common/pool.h"
#include "net/server.h"
#include "testutil/fake_https.h"
#include "testutil/h2_client.h"
#include "testutil/raw_socket.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

struct Running {
  WorkerPool pool{4, 64};
  std::unique_ptr<net::HttpServer> server;
  int port = 0;
  std::mutex mu;
  std::string failure;  // what the handler's read reported
  bool failed = false;
  bool reading = false;  // the handler runs
  bool started() {
    std::lock_guard lk(mu);
    return reading;
  }

  explicit Running(bool tls) {
    net::ServerOptions o;
    o.address = "127.0.0.1:0";
    if (tls) {
      static testutil::SelfSignedCert cert;
      net::TlsOptions to;
      to.alpn = {"http/1.1"};
      o.tls = *net::TlsContext::create(cert.chain, cert.key, to);
    }
    o.body_spec_for = [](std::string_view, std::string_view) {
      return http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
    };
    server = std::make_unique<net::HttpServer>(
        o,
        [this](http::Ctx& c) {
          {
            std::lock_guard lk(mu);
            reading = true;
          }
          char buf[65536];
          for (;;) {
            auto r = c.req.body_stream->read(buf, sizeof buf);
            if (!r) {
              std::lock_guard lk(mu);
              failure = r.error().code + ": " + r.error().message;
              failed = true;
              return c.text(400, "text/plain", "unreadable");
            }
            if (*r == 0) return c.text(200, "text/plain", "whole");
          }
        },
        pool);
    EXPECT_TRUE(server->listen());
    server->start();
    auto a = server->bound_address();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Running() { (void)server->shutdown(std::chrono::steady_clock::now() + 5s); }
};

const std::string kHead = "POST /api/upload?context=x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";

TEST(ClientLeft, MidUploadIsLoggedAsAClientThatLeft) {
  auto logs = log::LogCapture::install();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    Running r(tls);
    const std::string part(50000, 'u');
    if (!tls) {
      const int fd = testutil::dial(r.port);
      ASSERT_GE(fd, 0);
      const std::string out = kHead + part;
      ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), long(out.size()));
      // The handler is reading before the client leaves.
      ASSERT_TRUE(testutil::eventually([&] { return r.started(); }));
      ::close(fd);
    } else {
      testutil::TlsSocket t;
      ASSERT_TRUE(t.open(r.port, "http/1.1"));
      auto* ssl = static_cast<SSL*>(t.ssl());
      const std::string out = kHead + part;
      for (size_t at = 0; at < out.size();) {
        const int k = SSL_write(ssl, out.data() + at, int(out.size() - at));
        ASSERT_GT(k, 0);
        at += size_t(k);
      }
      ASSERT_TRUE(testutil::eventually([&] { return r.started(); }));
      // Gone without the close alert.
    }
    ASSERT_TRUE(testutil::eventually([&] {
      std::lock_guard lk(r.mu);
      return r.failed;
    }));
    {
      std::lock_guard lk(r.mu);
      EXPECT_TRUE(r.failure.starts_with("BODY_UNREADABLE: client went away")) << r.failure;
    }
    auto lines = logs->lines();
    auto it = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("request connection broke") != std::string::npos &&
             l.find("client left before its request body ended") != std::string::npos &&
             l.find("/api/upload") != std::string::npos && l.find("context=x") == std::string::npos;
    });
    EXPECT_NE(it, lines.end()) << "no record of the client that left";
    logs->clear();
  }
  log::set_writer(log::stderr_writer());
}

}  // namespace
