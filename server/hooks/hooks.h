#pragma once
// Event hooks: how REST handlers and lower areas (auth, perm, channels, ...) push
// gateway events, force logouts and ask for re-checks without depending on the
// gateway. Each hook is a replaceable function with its own lock; start-up installs
// the gateway's targets once the hub exists. An unset hook does nothing.
//
// Calls copy the target under the read lock and run it on the caller's thread with
// no hook lock held, so a target may itself call hooks.
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qirova::hooks {

// The kind of a forced logout; the gateway maps it to a close code and reason.
enum SessionRevocation : int {
  RevocationSessionRevoked = 1,  // 4419 "SESSION_REVOKED" (password writes)
  RevocationBanned = 2,          // 4403 "BANNED"
  RevocationAccountRemoved = 3,  // 4410 "ACCOUNT_REMOVED"
  // any other value: 4401 "UNAUTHORIZED"
};

// What a per-recipient build function answers for one user.
struct EachFrame {
  std::string op;
  boost::json::value payload;
  bool send = false;  // false: nothing for this user
  // Users whose frames carry the same op and non-empty key share one encoded frame:
  // once a frame with that op and key was built in this broadcast, `payload` is
  // ignored (builders may leave it null for repeats).
  std::string share_key{};
};
// Called at most once per connected user, never for users without a session.
using EachBuild = std::function<EachFrame(const std::string& user_id)>;

using BroadcastFn = std::function<void(std::string_view op, const boost::json::value& payload)>;
using EachBroadcastFn = std::function<void(const EachBuild& build)>;
using ChannelBroadcastFn =
    std::function<void(std::string_view channel_id, std::string_view op, const boost::json::value& payload)>;
using SendToUserFn =
    std::function<void(std::string_view user_id, std::string_view op, const boost::json::value& payload)>;
using SessionRevokerFn = std::function<void(std::string_view user_id, int kind)>;
using RecheckFn = std::function<void()>;
using ChannelFn = std::function<void(std::string_view channel_id)>;
using UserChannelFn = std::function<void(std::string_view user_id, std::string_view channel_id)>;

// One frame to every live session.
void Broadcast(std::string_view op, const boost::json::value& payload);
void SetBroadcaster(BroadcastFn fn);

// A frame of its own for each connected user (build runs once per user).
void BroadcastEach(const EachBuild& build);
void SetEachBroadcaster(EachBroadcastFn fn);

// One frame to the subscribed sessions whose user may see the channel.
void BroadcastToChannel(std::string_view channel_id, std::string_view op, const boost::json::value& payload);
void SetChannelBroadcaster(ChannelBroadcastFn fn);

// A new message in a channel: `news` to the subscribed sessions of users who may see
// the channel (except the session `skip_session`, which has its own answer),
// `activity` to their other sessions. Each frame is built once.
struct ChannelNews {
  std::string channel_id;
  std::string skip_session;
  bool skip_session_always = false;  // false: skipped only when subscribed (it then has its own answer)
  std::string news_op;
  boost::json::value news;
  std::string activity_op;
  boost::json::value activity;
  std::function<bool(const std::string& user_id)> may_see;  // asked at most once per user
};
using ChannelNewsFn = std::function<void(const ChannelNews& news)>;
void AnnounceChannelNews(const ChannelNews& news);
void SetChannelNewsAnnouncer(ChannelNewsFn fn);

// One frame to every session of the user except `skip_session` (may be empty).
using SendToUserExceptFn = std::function<void(std::string_view user_id, std::string_view skip_session,
                                              std::string_view op, const boost::json::value& payload)>;
void SendToUserExcept(std::string_view user_id, std::string_view skip_session, std::string_view op,
                      const boost::json::value& payload);
void SetSendToUserExcept(SendToUserExceptFn fn);

// One frame to the sessions subscribed under `key` ("dm:" + conversation id) whose
// user is one of `users`.
using SubscribersFn = std::function<void(std::string_view key, const std::vector<std::string>& users,
                                         std::string_view op, const boost::json::value& payload)>;
void SendToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                       const boost::json::value& payload);
void SetSubscribersSender(SubscribersFn fn);

// One frame to every session of one user.
void SendToUser(std::string_view user_id, std::string_view op, const boost::json::value& payload);
void SetSendToUser(SendToUserFn fn);

// Closes the user's gateway sessions and side sockets (kind: SessionRevocation).
void RevokeUserSessions(std::string_view user_id, int kind);
void SetSessionRevoker(SessionRevokerFn fn);

// Ends the user's live TURN relay allocations at once (a ban, a removal).
using UserFn = std::function<void(std::string_view user_id)>;
void EndRelayAllocations(std::string_view user_id);
void SetRelayAllocationEnder(UserFn fn);

// Re-checks every open side socket now.
void RecheckSideAccess();
void SetSideAccessRechecker(RecheckFn fn);

// Sweeps voice rooms for members who lost access.
void RecheckVoiceAccess();
void SetVoiceAccessRechecker(RecheckFn fn);

// Stops stream ingest in that channel's voice room.
void StopChannelWHIP(std::string_view channel_id);
void SetWHIPStopper(ChannelFn fn);

// A user lost / gained sight of a channel (voice eviction / room snapshot).
void ChannelAccessLost(std::string_view user_id, std::string_view channel_id);
void SetChannelAccessLostHook(UserChannelFn fn);
void ChannelAccessGained(std::string_view user_id, std::string_view channel_id);
void SetChannelAccessGainedHook(UserChannelFn fn);

}  // namespace qirova::hooks
