// The gate between sends into a channel and the channel's deletion.
#include "chat/channel_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace qirova;
using namespace std::chrono_literals;

namespace {

// The deadlines only catch hangs.
constexpr auto kHang = 10s;

TEST(ChannelGate, RemovalEntersOnlyAfterTheSendsHoldingTheChannelLeave) {
  std::mutex mu;
  std::vector<std::string> events;
  auto note = [&](std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  };
  auto first = chat::EnterChannelForSend("c1");
  auto second = chat::EnterChannelForSend("c1");  // senders share the gate
  auto removal = std::async(std::launch::async, [&] {
    auto pass = chat::EnterChannelForRemoval("c1");
    note("removal");
  });
  note("first leaves");
  first.release();
  note("second leaves");
  second.release();
  ASSERT_EQ(removal.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(events, (std::vector<std::string>{"first leaves", "second leaves", "removal"}));
}

TEST(ChannelGate, OtherChannelsAndLaterSendsAreNotHeld) {
  auto sending = chat::EnterChannelForSend("busy");
  // A removal of another channel goes through while "busy" is held.
  auto other = std::async(std::launch::async, [] { auto pass = chat::EnterChannelForRemoval("quiet"); });
  ASSERT_EQ(other.wait_for(kHang), std::future_status::ready);
  sending.release();
  // Once a removal has left, sends into its channel enter again (and find no channel).
  { auto pass = chat::EnterChannelForRemoval("busy"); }
  auto again = std::async(std::launch::async, [] { auto pass = chat::EnterChannelForSend("busy"); });
  ASSERT_EQ(again.wait_for(kHang), std::future_status::ready);
}

TEST(ChannelGate, AMovedPassReleasesOnce) {
  auto a = chat::EnterChannelForSend("moved");
  chat::ChannelGatePass b = std::move(a);
  a.release();  // nothing held any more
  b.release();
  auto removal = std::async(std::launch::async, [] { auto pass = chat::EnterChannelForRemoval("moved"); });
  ASSERT_EQ(removal.wait_for(kHang), std::future_status::ready);
}

}  // namespace
