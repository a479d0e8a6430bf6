// The streamed HTTP/2 request body's piece queue on its own: bytes come out in order
// whatever the frame and read sizes, every byte read goes back to the window exactly once
// (in large steps, and all of it before the reader waits), and the pieces held stay within
// the window the sender keeps to.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net/h2_body.h"

using namespace qirova;
using namespace std::chrono_literals;

namespace {

uint8_t byte_at(uint64_t i) { return uint8_t((i * 131) ^ (i >> 9)); }

// The connection's side: what was given back, and when.
struct Window {
  std::mutex mu;
  std::vector<size_t> gives;
  size_t total() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (size_t g : gives) n += g;
    return n;
  }
  std::function<void(size_t)> fn() {
    return [this](size_t n) {
      std::lock_guard lk(mu);
      gives.push_back(n);
    };
  }
};

}  // namespace

// Frames of many sizes against reads of many sizes, the sender never past a 1 MiB window:
// every byte in order, each byte given back once, in few steps, and the pieces held never
// past the window plus two pieces.
TEST(H2Body, OrderWindowAndMemoryUnderAWindowedSender) {
  struct Case {
    size_t frame, read;
  };
  for (auto c : std::vector<Case>{{16384, 65536}, {1000, 7}, {16384, 1 << 20}, {3, 300000}}) {
    SCOPED_TRACE(std::to_string(c.frame) + "/" + std::to_string(c.read));
    constexpr size_t kWindow = 1 << 20;
    const uint64_t size = c.frame < 100 ? 3 << 20 : 24 << 20;
    Window w;
    net::H2Body body(w.fn(), size, 60s);
    std::atomic<size_t> max_held{0};
    std::thread sender([&] {
      std::vector<uint8_t> frame(c.frame);
      uint64_t sent = 0;
      while (sent < size) {
        // The window: never more than kWindow sent and not given back.
        while (sent - w.total() + c.frame > kWindow) std::this_thread::yield();
        size_t n = size_t(std::min<uint64_t>(c.frame, size - sent));
        for (size_t i = 0; i < n; ++i) frame[i] = byte_at(sent + i);
        ASSERT_TRUE(body.push(frame.data(), n));
        sent += n;
        max_held = std::max(max_held.load(), body.held());
      }
      body.end();
    });
    std::vector<char> buf(c.read);
    uint64_t got = 0;
    bool in_order = true;
    for (;;) {
      auto n = body.read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message;
      if (*n == 0) break;
      for (size_t i = 0; i < *n && in_order; ++i) in_order = uint8_t(buf[i]) == byte_at(got + i);
      got += *n;
    }
    sender.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(got, size);
    EXPECT_TRUE(body.finished());
    EXPECT_EQ(w.total(), size) << "every byte read is given back once";
    // Steps of a piece at least, but for a give that emptied the queue.
    size_t small = 0;
    for (size_t g : w.gives) small += g < net::H2Body::kGiveBackStep;
    EXPECT_LE(w.gives.size(), size / net::H2Body::kGiveBackStep + small);
    EXPECT_LE(max_held.load(), kWindow + 2 * net::H2Body::kPiece);
  }
}

// A small body holds one small piece; a reader waiting on less than a piece gets it when the
// connection nudges, and the body's end wakes it too.
TEST(H2Body, SmallBodiesAndNudges) {
  Window w;
  net::H2Body body(w.fn(), std::nullopt, 60s);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      auto n = body.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
  });
  const std::string hello = "hello";
  body.push(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  EXPECT_LE(body.held(), net::H2Body::kFirstPiece);
  body.nudge();
  while (w.total() < hello.size()) std::this_thread::sleep_for(1ms);  // read and given back
  body.push(reinterpret_cast<const uint8_t*>(" world"), 6);
  body.end();
  reader.join();
  EXPECT_EQ(got, "hello world");
  EXPECT_EQ(w.total(), got.size());
}

// Aborted (the stream closed, or was answered): the reader fails, and what was queued or
// read without being given back is counted once, by the abort.
TEST(H2Body, AbortCountsWhatWasNotGivenBack) {
  Window w;
  net::H2Body body(w.fn(), std::nullopt, 60s);
  std::vector<uint8_t> data(100000, 7);
  ASSERT_TRUE(body.push(data.data(), data.size()));
  char buf[1000];
  ASSERT_EQ(*body.read(buf, sizeof buf), sizeof buf);
  EXPECT_EQ(w.total(), 0u) << "a small read is not given back on its own";
  size_t dropped = body.abort("client went away");
  EXPECT_EQ(dropped + w.total(), data.size());
  EXPECT_EQ(body.held(), 0u);
  EXPECT_FALSE(body.push(data.data(), 10)) << "nothing is kept after an abort";
  auto r = body.read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "client went away");
}
