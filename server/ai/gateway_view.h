#pragma once
// What the assistant sees of the gateway: the live sessions of everyone or of one
// user, each able to say whom it serves, whether it subscribed to a topic, take one
// frame without waiting, and drop a channel's cached history.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ws/envelope.h"

namespace qirova::ws {
class Hub;
}

namespace qirova::ai {

class SessionInterface {
 public:
  virtual ~SessionInterface() = default;
  virtual std::string GetUserID() const = 0;
  virtual void InvalidateCache(const std::string& channel_id) = 0;
  virtual bool IsSubscribed(std::string_view topic) const = 0;
  virtual bool TrySend(const ws::Frame& frame) = 0;
};
using SessionRef = std::shared_ptr<SessionInterface>;

class HubInterface {
 public:
  virtual ~HubInterface() = default;
  virtual std::vector<SessionRef> GetAllSessions() const = 0;
  virtual std::vector<SessionRef> GetUserSessions(std::string_view user_id) const = 0;
};

// The gateway's implementation over its hub.
std::shared_ptr<HubInterface> HubAIAdapter(ws::Hub& hub);

}  // namespace qirova::ai
