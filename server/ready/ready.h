#pragma once
// READY, the bootstrap snapshot of one user, as a read service: every database read
// in one read transaction, then the voice rooms from the live state. The gateway
// supplies what only it knows (who is online, voice mute states, the build identity,
// the channel body) and sends the result as is.
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::voice {
class Manager;
}

namespace qirova::ready {

struct MuteState {
  bool muted = false;
  bool deafened = false;
};

// The live state READY shows beside the stored one.
class LiveState {
 public:
  virtual ~LiveState() = default;
  // Users with a session; each is asked IsOnline again when its row is read.
  virtual std::vector<std::string> OnlineUserIDs() const = 0;
  virtual bool IsOnline(std::string_view user_id) const = 0;
  // The voice rooms; null: none.
  virtual voice::Manager* Voice() const = 0;
  virtual MuteState Mute(std::string_view user_id) const = 0;
};

struct Request {
  std::string user_id;
  const LiveState* live = nullptr;  // null: nobody online, no voice rooms
  std::string server_version, server_protocol, server_edition;
  // The body of each entry of "channels".
  std::function<boost::json::object(const db::Channel&)> channel_payload;
};

// The READY payload: its 22 members in ascending key order. Any failed read is logged
// at error level and returned; no part of READY is ever left empty in its place.
Result<boost::json::object> BuildReadyPayload(db::Db& db, const Request& req);

}  // namespace qirova::ready
