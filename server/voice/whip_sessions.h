#pragma once
// The table of live stream-ingest pushes: session id to its publisher, channel and
// connection. One per voice manager; the rooms and the stop paths share it.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "rtc/peer_connection.h"

namespace qirova::voice {

struct WHIPSession {
  std::string ID;         // version-4 UUID, the Location's last segment
  std::string UserID;     // the publisher id, "whip-" + channel id
  std::string ChannelID;  // the channel and room id
  std::shared_ptr<rtc::PeerConnection> PC;
};

// The publisher id of a channel's pushes.
std::string WHIPPublisherID(std::string_view channel_id);

// The error a push's set-up answers when a stop removed its session meanwhile.
inline constexpr std::string_view kWHIPStoppedCode = "WHIP_STOPPED_DURING_SETUP";
Error ErrWHIPStoppedDuringSetup();
bool IsWHIPStoppedDuringSetup(const Error& e);

class WHIPManager {
 public:
  void AddSession(WHIPSession s);
  std::optional<WHIPSession> GetSession(const std::string& id) const;
  // Deletes the entry and closes its connection after the lock is released. `close_async`:
  // the close runs on a thread of its own (callers on the media thread).
  void RemoveSession(const std::string& id, bool close_async = false);
  std::vector<std::string> sessionIDsForChannel(const std::string& channel_id) const;
  size_t size() const;

 private:
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, WHIPSession> sessions;
};

}  // namespace qirova::voice
