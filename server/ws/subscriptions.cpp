#include "ws/subscriptions.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/channel_sync.h"
#include "common/log.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/error.h"
#include "ws/hub.h"
#include "ws/msg_send.h"
#include "ws/ops.h"

namespace qirova::ws {
namespace json = boost::json;
namespace {

// {"channel_id": text}; null or a missing member read as empty. The error text
// when the payload is not such an object.
Result<std::string> parseChannelID(std::string_view d) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(d.data(), d.size()), ec);
  if (ec) return fail(ec.message());
  if (v.is_null()) return std::string();
  auto* o = v.if_object();
  if (!o) return fail("json: cannot unmarshal payload: not an object");
  auto* c = o->if_contains("channel_id");
  if (!c || c->is_null()) return std::string();
  if (!c->is_string()) return fail("json: cannot unmarshal channel_id: not a string");
  return std::string(c->get_string());
}

db::Db* databaseOf(Session& s) {
  if (s.hub()) return &s.hub()->db();
  return perm::Database();
}

json::object channelDetails(const std::string& channel_id) { return json::object{{"channel_id", channel_id}}; }

// Whether the user may see the channel; a refusal is answered to the session.
bool admitSubscriber(Session& s, const std::string& channel_id) {
  auto can = perm::CanSeeChannel(s.UserID(), channel_id);
  if (!can) {
    if (can.error().code == perm::kNotFoundCode) {
      SendError(s, "NOT_FOUND", "Channel not found", channelDetails(channel_id));
    } else {
      log::error(fmt::format("ACL check failed for user {}, channel {}: {}", s.UserID(), channel_id,
                             can.error().message));
      SendError(s, "INTERNAL_ERROR", "Failed to check channel access");
    }
    return false;
  }
  if (!*can) {
    SendError(s, "FORBIDDEN", "not a member of this private channel", channelDetails(channel_id));
    return false;
  }
  return true;
}

}  // namespace

void HandleSubscribe(Session& s, std::string_view d) {
  auto cid = parseChannelID(d);
  if (!cid) {
    logUnusablePayload(s, "SUBSCRIBE", cid.error().message);
    return AnswerUnusable(s, "SUBSCRIBE", d);
  }
  const std::string& channel_id = *cid;
  if (channel_id.empty()) {
    SendError(s, "INVALID_PAYLOAD", "channel_id is required");
    return;
  }

  if (!admitSubscriber(s, channel_id)) return;

  // From here on the session receives the channel's events, even when the history
  // below fails (the client may subscribe again to retry it).
  s.Subscribe(channel_id);

  auto sync = chat::ChannelSync(databaseOf(s), s.Cache(), channel_id);
  if (!sync) return SendRefusal(s, sync.error());
  auto f = NewEnvelope("MSG_SYNC", *sync);
  if (!f) {
    log::error(fmt::format("Failed to create MSG_SYNC envelope: {}", f.error().message));
    return;
  }
  s.sendRequired(*f);
}

void HandleUnsubscribe(Session& s, std::string_view d) {
  auto cid = parseChannelID(d);
  if (!cid) {
    logUnusablePayload(s, "UNSUBSCRIBE", cid.error().message);
    return;
  }
  if (!cid->empty()) s.Unsubscribe(*cid);
}

void RegisterSubscriptionOps() {
  RegisterOp("SUBSCRIBE", HandleSubscribe, AnswerError("INVALID_PAYLOAD", "Invalid SUBSCRIBE payload"));
  RegisterOp("UNSUBSCRIBE", HandleUnsubscribe, AnswerNothing());
}

}  // namespace qirova::ws
