/*
 * Connects the process-wide event hooks to one hub, so code that raises events needs no reference
 * to it. Installing stores lambdas that hold the hub by raw pointer, and uninstalling empties the
 * hooks and runs the kept removers; the hub has to stay alive between the two. Two of the targets
 * are written out here: each encodes its frame once and offers it to a copied list of sessions,
 * with no registry lock held while sending.
 */
#include "ws/hook_targets.h"

#include <boost/json.hpp>
#include <mutex>
#include <vector>

#include "common/log.h"
#include "perm/perm.h"
#include "voice/manager.h"
#include "ws/io_ops.h"
#include "ws/voice_access.h"
#include "ws/droplog.h"

namespace qirova::ws {
namespace json = boost::json;

namespace {
// Guards the remover list only; the hooks themselves are set without it.
std::mutex g_mu;
// One callable per perm::OnFlush registration. Those registrations add up instead of replacing one
// another, so each needs its own remover, while the other hooks are undone by setting nullptr.
std::vector<std::function<void()>> g_flush_removers;
}  // namespace

void BroadcastAll(Hub& hub, std::string_view op, const json::value& payload) {
  // Declared first and therefore destroyed last, after the sends of the loop below.
  WakeBatch wakes;
  auto f = NewEnvelope(op, payload);
  if (!f) {
    log::error("failed to create broadcast envelope", {{"error", json::string(f.error().message)}});
    return;
  }
  for (auto& s : hub.GetAllSessions())
    if (!s->TrySend(*f) && !s->IsClosed()) hub.dropLog().record(s->ID(), s->UserID(), op, s->IP());
}

void SendToUserEvent(Hub& hub, std::string_view user_id, std::string_view op, const json::value& payload) {
  WakeBatch wakes;
  auto f = NewEnvelope(op, payload);
  if (!f) {
    log::error("failed to create envelope for SendToUser", {{"error", json::string(f.error().message)}});
    return;
  }
  for (auto& s : hub.GetUserSessions(user_id)) TrySendLogged(*s, *f);
}

void InstallHooks(Hub& hub) {
  Hub* h = &hub;
  hooks::SetBroadcaster([h](std::string_view op, const json::value& p) { BroadcastAll(*h, op, p); });
  hooks::SetEachBroadcaster([h](const hooks::EachBuild& build) {
    h->BroadcastEach(build, [h](Session& s, std::string_view op) { h->dropLog().record(s.ID(), s.UserID(), op, s.IP()); });
  });
  hooks::SetChannelBroadcaster([h](std::string_view channel_id, std::string_view op, const json::value& p) {
    h->BroadcastToChannel(channel_id, op, p);
  });
  hooks::SetChannelNewsAnnouncer([h](const hooks::ChannelNews& n) { h->AnnounceChannelNews(n); });
  hooks::SetSendToUserExcept([h](std::string_view user_id, std::string_view skip, std::string_view op,
                                 const json::value& p) { h->SendToUserExcept(user_id, skip, op, p); });
  hooks::SetSubscribersSender([h](std::string_view key, const std::vector<std::string>& users, std::string_view op,
                                  const json::value& p) { h->SendToSubscribers(key, users, op, p); });
  hooks::SetSendToUser(
      [h](std::string_view user_id, std::string_view op, const json::value& p) { SendToUserEvent(*h, user_id, op, p); });
  hooks::SetSessionRevoker([h](std::string_view user_id, int kind) { h->RevokeUserSessions(user_id, kind); });
  {
    std::lock_guard lk(g_mu);
    g_flush_removers.push_back(perm::OnFlush([h] { h->RecheckSideSockets(); }));
    g_flush_removers.push_back(perm::OnFlush([h] { h->RecheckVoiceAccess(); }));
  }
  hooks::SetVoiceAccessRechecker([h] { h->RecheckVoiceAccess(); });
  // Without a voice manager at this moment these two hooks stay unset; a manager added to the hub
  // later is not picked up unless the hooks are installed again.
  if (auto* m = hub.VoiceManager()) {
    hooks::SetWHIPStopper([m](std::string_view channel_id) { m->StopWHIPInRoom(std::string(channel_id)); });
    hooks::SetChannelAccessGainedHook(
        [h](std::string_view user_id, std::string_view channel_id) { sendVoiceRoomSnapshot(*h, user_id, channel_id); });
  }
  // Sight of a channel lost: out of its voice room and its app room at once.
  hooks::SetChannelAccessLostHook([h](std::string_view user_id, std::string_view channel_id) {
    // Both calls run in the caller's thread, so the user is out of the voice room before the app
    // room is handled.
    EvictVoiceIfInRoom(*h, user_id, channel_id);
    LeaveIORoom(*h, user_id, channel_id);
  });
  hooks::SetSideAccessRechecker([h] { h->RecheckSideSockets(); });
}

void UninstallHooks() {
  hooks::SetBroadcaster(nullptr);
  hooks::SetEachBroadcaster(nullptr);
  hooks::SetChannelBroadcaster(nullptr);
  hooks::SetChannelNewsAnnouncer(nullptr);
  hooks::SetSendToUserExcept(nullptr);
  hooks::SetSubscribersSender(nullptr);
  hooks::SetSendToUser(nullptr);
  hooks::SetSessionRevoker(nullptr);
  hooks::SetVoiceAccessRechecker(nullptr);
  hooks::SetWHIPStopper(nullptr);
  hooks::SetChannelAccessLostHook(nullptr);
  hooks::SetChannelAccessGainedHook(nullptr);
  hooks::SetSideAccessRechecker(nullptr);
  std::vector<std::function<void()>> removers;
  {
    std::lock_guard lk(g_mu);
    // The swap empties the shared list under the lock, so a second uninstall finds nothing to run
    // and no remover is called twice. The removers then run with g_mu free.
    removers.swap(g_flush_removers);
  }
  for (auto& r : removers) r();
}

}  // namespace qirova::ws
