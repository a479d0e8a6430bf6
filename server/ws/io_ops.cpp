#include "ws/io_ops.h"

#include <boost/json.hpp>

#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/schema_channels.h"
#include "io/manager.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/error.h"
#include "ws/hub.h"
#include "ws/ops.h"
#include "ws/session.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {

io::Manager* managerOf(Session& s) { return s.hub() ? s.hub()->IOManager() : nullptr; }

std::optional<json::object> payloadObject(std::string_view d) {
  json::error_code ec;
  json::parse_options opt;
  opt.max_depth = 64;
  auto v = json::parse(json::string_view(d.data(), d.size()), ec, {}, opt);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string textOf(const json::object& o, std::string_view k) {
  auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The room's frames reach every session of the user; an answer is required on the
// session whose request it answers (the one this function was made for).
io::SendFunc playerSendFn(Session& s) {
  return [h = s.hub(), u = s.UserID(), asker = s.weak_from_this()](const io::Frame& f, Delivery d) {
    auto a = d == Delivery::Answer ? asker.lock() : nullptr;
    h->SendToUser(u, f, a.get());
  };
}

// The storage quota of an app channel's config: io_settings.storageQuotaMB MiB (at most
// 64 MiB: a live room holds its whole store in memory), else 0.
int64_t storageQuotaOf(const std::string& config) {
  json::error_code ec;
  auto v = json::parse(config, ec);
  if (ec || !v.is_object()) return 0;
  auto* io = v.as_object().if_contains("io_settings");
  if (!io || !io->is_object()) return 0;
  auto* q = io->as_object().if_contains("storageQuotaMB");
  if (!q || !q->is_number()) return 0;
  double mb = q->to_number<double>(ec);
  if (ec || !(mb > 0)) return 0;
  double bytes = mb * 1048576.0;
  return bytes >= double(io::kMaxStorageQuota) ? io::kMaxStorageQuota : int64_t(bytes);
}

// Whether the sender still sees the channel; one who does not is taken out of its room.
bool stillSees(Session& s, io::Manager& m, const std::string& channel_id) {
  auto see = perm::CanSeeChannel(s.UserID(), channel_id);
  if (see && *see) return true;
  m.Leave(channel_id, s.UserID());
  return false;
}

}  // namespace

void HandleIOJoin(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  if (!o) return AnswerUnusable(s, "IO_JOIN", d);
  std::string channel_id = textOf(*o, "channel_id"), app_id = textOf(*o, "app_id"), mode = textOf(*o, "mode");
  if (channel_id.empty() || app_id.empty())
    return (void)SendError(s, "VALIDATION_ERROR", "channel_id and app_id are required");
  io::Manager* m = managerOf(s);
  if (!m) return (void)SendError(s, "INTERNAL_ERROR", "IO not available");
  const std::string& uid = s.UserID();
  auto unavailable = [&] {
    m->Leave(channel_id, uid);
    SendError(s, "IO_ERROR", "This IO channel is not available");
  };
  auto ch = db::find<db::Channel>(s.hub()->db(), channel_id);
  if (!ch) {
    log::error("[IO] join: channel lookup failed", {{"error", json::value(ch.error().message)}});
    return (void)SendError(s, "INTERNAL_ERROR", "Could not open the IO channel");
  }
  if (!*ch || (*ch)->type != "multi" || (*ch)->subtype != "io") return unavailable();
  auto see = perm::CanSeeChannel(uid, channel_id);
  if (!see) {
    if (see.error().code == perm::kNotFoundCode) return unavailable();
    return (void)SendError(s, "INTERNAL_ERROR", "Could not open the IO channel");
  }
  if (!*see) return unavailable();
  if (!m->GetApp(app_id)) return (void)SendError(s, "IO_ERROR", "This IO channel is not available");
  std::string name, avatar;
  if (auto u = db::find<db::User>(s.hub()->db(), uid); u && *u) {
    name = (*u)->nickname;
    avatar = (*u)->avatar_url;
  }
  if (name.empty()) name = s.username();
  auto st = m->Join(channel_id, app_id, mode.empty() ? "peer" : mode, uid, name, avatar, playerSendFn(s),
                    storageQuotaOf((*ch)->config));
  if (!st) SendError(s, "IO_ERROR", st.error().message);
}

void HandleIOLeave(Session& s, std::string_view d) {
  auto o = payloadObject(d);
  io::Manager* m = managerOf(s);
  if (!o || !m) return;
  m->Leave(textOf(*o, "channel_id"), s.UserID());
}

void HandleIOMessage(Session& s, std::string_view d) {
  io::Manager* m = managerOf(s);
  // The length of `d` as the client sent it, tested before anything is parsed or copied.
  if (!m || int64_t(d.size()) > m->GetLimits().MaxMessageSize) return;
  auto o = payloadObject(d);
  if (!o) return;
  std::string channel_id = textOf(*o, "channel_id");
  if (!stillSees(s, *m, channel_id)) return;
  json::object msg;
  msg["target"] = o->contains("target") ? o->at("target") : json::value(nullptr);
  msg["target_id"] = o->contains("target_id") ? o->at("target_id") : json::value(nullptr);
  msg["data"] = o->contains("data") ? o->at("data") : json::value(nullptr);
  m->SendMessage(channel_id, s.UserID(), std::move(msg), playerSendFn(s));
}

void HandleIOStorageReq(Session& s, std::string_view d) {
  io::Manager* m = managerOf(s);
  auto o = payloadObject(d);
  if (!m || !o) return;
  std::string channel_id = textOf(*o, "channel_id");
  int64_t seq = 0;
  if (auto* v = o->if_contains("seq"); v && !v->is_null()) {
    // A seq that is not a whole number in range does not decode: the request is ignored.
    if (!v->is_int64()) return;
    seq = v->get_int64();
  }
  auto send = playerSendFn(s);
  if (!stillSees(s, *m, channel_id)) return send(io::NotJoinedStorageRes(channel_id, seq), Delivery::Answer);
  json::object req;
  req["op"] = o->contains("op") ? o->at("op") : json::value(nullptr);
  req["key"] = o->contains("key") ? o->at("key") : json::value(nullptr);
  req["value"] = o->contains("value") ? o->at("value") : json::value(nullptr);
  m->SendStorageReqFrom(channel_id, s.UserID(), std::move(req), seq, std::move(send), d.size());
}

void LeaveIORoom(Hub& hub, std::string_view user_id, std::string_view channel_id) {
  if (auto* m = hub.IOManager()) m->Leave(std::string(channel_id), std::string(user_id));
}

void RegisterIOOps() {
  RegisterOp("IO_JOIN", HandleIOJoin, AnswerError("VALIDATION_ERROR", "Invalid IO_JOIN payload"));
  RegisterOp("IO_LEAVE", HandleIOLeave, AnswerNothing());
  // A message or storage request the frame reader refused is told so (the app would
  // otherwise wait for an echo or a seq's answer); the handlers drop what they cannot
  // decode without a word.
  RegisterOp("IO_MESSAGE", HandleIOMessage, AnswerError("INVALID_PAYLOAD", "Invalid IO_MESSAGE payload"));
  RegisterOp("IO_STORAGE_REQ", HandleIOStorageReq, AnswerError("INVALID_PAYLOAD", "Invalid IO_STORAGE_REQ payload"));
}

}  // namespace qirova::ws
