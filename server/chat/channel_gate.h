#pragma once
// Sends into a channel and the channel's deletion exclude each other. A send holds
// its channel's gate shared from its store through its answer and announcement; a
// deletion holds it alone from its transaction through its events. So a sender is
// never told of success after the channel-deleted event, and a deletion waits only
// for the sends already storing (new sends wait behind a waiting deletion).
#include <string>
#include <string_view>

namespace qirova::chat {

class ChannelGatePass {
 public:
  ChannelGatePass() = default;
  ChannelGatePass(const ChannelGatePass&) = delete;
  ChannelGatePass& operator=(const ChannelGatePass&) = delete;
  ChannelGatePass(ChannelGatePass&& o) noexcept;
  ChannelGatePass& operator=(ChannelGatePass&& o) noexcept;
  ~ChannelGatePass() { release(); }
  void release();

 private:
  friend ChannelGatePass EnterChannelForSend(std::string_view channel_id);
  friend ChannelGatePass EnterChannelForRemoval(std::string_view channel_id);
  ChannelGatePass(std::string channel_id, bool removal) : channel_id_(std::move(channel_id)), removal_(removal), held_(true) {}
  std::string channel_id_;
  bool removal_ = false;
  bool held_ = false;
};

// Blocks while the channel's deletion runs or waits.
ChannelGatePass EnterChannelForSend(std::string_view channel_id);
// Blocks until the sends holding the channel are done.
ChannelGatePass EnterChannelForRemoval(std::string_view channel_id);

}  // namespace qirova::chat
