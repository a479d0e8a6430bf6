// The outcome of an answer cut short: a head that declared more than the caller keeps is
// "too large" however its body ends; one within the limit that ends early stays a failure.
#include "outbound/https_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "outbound/dial_guard.h"
#include "testutil/raw_socket.h"
#include "testutil/wait.h"

namespace qirova::outbound {
namespace {

// Answers one request with `head` and `body`, then ends the connection (FIN, which
// arrives after the bytes, so the client always reads them first).
void answer_once(int listener, const std::string& head, const std::string& body) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  std::string out = head + body;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  ::close(fd);
}

TEST(HttpsClient, AnswerDeclaredOverTheCapIsTooLargeHoweverItsBodyEnds) {
  struct Case {
    int declared;
    int sent;
    bool truncated;  // else: a network failure
  } cases[] = {
      {5000, 600, true},    // declared over the cap, cut before the cap: still too large
      {5000, 5000, true},   // the whole over-cap body: cut at the cap
      {900, 600, false},    // within the cap and cut: the body is incomplete, a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.declared) + "/" + std::to_string(c.sent));
    int port = 0;
    int listener = testutil::listen_loopback(&port);
    ASSERT_GE(listener, 0);
    std::thread server(answer_once, listener,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(c.declared) + "\r\nConnection: close\r\n\r\n",
                       std::string(size_t(c.sent), ' '));
    DialPolicy p{.tag = "test", .loopback_ports = {uint16_t(port)}};
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    r.dial_policy = &p;
    r.allow_http = true;
    r.timeout = testutil::kPatience;
    r.max_body = 1000;
    auto res = perform(r);
    server.join();
    ::close(listener);
    if (c.truncated) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_TRUE(res->truncated);
      EXPECT_EQ(res->status, 200);
      EXPECT_LE(res->body.size(), 1000u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code, "network") << res.error().message;
    }
  }
}

}  // namespace
}  // namespace qirova::outbound
