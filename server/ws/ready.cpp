#include "ws/ready.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "common/log.h"
#include "perm/perm.h"
#include "ready/ready.h"
#include "ws/hub.h"
#include "ws/version.h"
#include "ws/visibility.h"

namespace qirova::ws {
namespace json = boost::json;
namespace {

// The hub's live state as READY reads it.
class HubLive final : public ready::LiveState {
 public:
  explicit HubLive(const Hub& hub) : hub_(hub) {}
  std::vector<std::string> OnlineUserIDs() const override { return hub_.GetOnlineUserIDs(); }
  bool IsOnline(std::string_view user_id) const override { return hub_.IsUserOnline(user_id); }
  voice::Manager* Voice() const override { return hub_.VoiceManager(); }
  ready::MuteState Mute(std::string_view user_id) const override {
    auto m = hub_.GetVoiceMuteState(user_id);
    return {m.IsMuted, m.IsDeafened};
  }

 private:
  const Hub& hub_;
};

}  // namespace

Result<json::object> BuildReadyPayload(db::Db& db, const Hub* hub, std::string_view user_id) {
  std::optional<HubLive> live;
  if (hub) live.emplace(*hub);
  ready::Request req{std::string(user_id), live ? &*live : nullptr, ServerVersion(), ProtocolVersion(), ServerEdition(),
                     ChannelPayload};
  return ready::BuildReadyPayload(db, req);
}

Status SendReady(Session& s) {
  Hub* hub = s.hub();
  db::Db* db = hub ? &hub->db() : perm::Database();
  Result<json::object> d = db ? BuildReadyPayload(*db, hub, s.UserID()) : fail("no database");
  Result<Frame> f = d ? NewEnvelope("READY", *d) : std::unexpected(d.error());
  if (d && !f) log::error(fmt::format("Failed to create READY envelope: {}", f.error().message));
  if (!f) {
    // A client without its snapshot cannot draw anything; end the session rather
    // than leave it open half-initialised.
    s.closeWith(1011, "INTERNAL_ERROR");
    return fail(f.error());
  }
  if (!s.sendRequired(*f)) return fail("session send buffer full or closed");
  return {};
}

}  // namespace qirova::ws
