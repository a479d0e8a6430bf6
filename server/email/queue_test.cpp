#include "email/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace qirova::email;
using namespace std::chrono_literals;

namespace {
bool eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 3000; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}
}  // namespace

// Senders start with the first mails; every queued mail is sent, by at most `threads` of them
// at once, and mails still waiting at the stop are dropped.
TEST(MailQueueTest, SendsEveryMailWithAtMostItsSendersAndDropsTheWaitingAtStop) {
  MailQueue q({.threads = 2, .capacity = 100});
  std::atomic<int> running{0}, most{0}, sent{0};
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(q.Enqueue("m", [&, go] {
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      go.wait();
      --running;
      ++sent;
    }));
  ASSERT_TRUE(eventually([&] { return running.load() == 2; }));  // both senders took one
  EXPECT_EQ(q.waiting(), 4u);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return sent.load() == 6; }));
  EXPECT_EQ(most.load(), 2);

  // Two more held on the senders, three waiting behind them: the stop drops the three.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  std::atomic<int> later{0};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Enqueue("m", [&, held] { held.wait(); ++later; }));
  ASSERT_TRUE(eventually([&] { return q.waiting() == 3; }));
  std::thread stopper([&] { q.Stop(); });
  ASSERT_TRUE(eventually([&] { return q.waiting() == 0; }));
  hold.set_value();
  stopper.join();
  EXPECT_EQ(later.load(), 2);
  EXPECT_FALSE(q.Enqueue("m", [] {}));
}

TEST(MailQueueTest, AQueueThatNeverSentStopsAtOnce) {
  MailQueue q;
  q.Stop();
  EXPECT_FALSE(q.Enqueue("m", [] {}));
}
