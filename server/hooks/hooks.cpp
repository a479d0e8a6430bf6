/*
 * Forwards each call to the function currently installed in a process-wide slot, or drops it when
 * the slot is empty. A public call and its setter meet only in their shared slot: the setter
 * replaces the function, the call takes a copy, tests it and runs it. Slots have separate locks,
 * so replacing two targets is not one atomic step. A call that copied its target earlier may still
 * run it after the setter has returned, so whatever a target captures must outlive such calls.
 */
#include "hooks/hooks.h"

#include <shared_mutex>

namespace qirova::hooks {
namespace {

// One function variable with its own lock; the lock is held only while copying.
template <class Fn>
class Hook {
 public:
  void set(Fn fn) {
    std::unique_lock lk(mu_);
    fn_ = std::move(fn);
  }
  // Returns by value so that the caller's copy stays alive when a concurrent set() replaces the
  // stored function; a reference could dangle in the middle of the call.
  Fn get() const {
    std::shared_lock lk(mu_);
    return fn_;
  }

 private:
  // Mutable because get() is const and still has to lock.
  mutable std::shared_mutex mu_;
  Fn fn_;
};

Hook<BroadcastFn> g_broadcast;
Hook<EachBroadcastFn> g_each;
Hook<ChannelBroadcastFn> g_channel;
Hook<SendToUserFn> g_send_to_user;
Hook<SessionRevokerFn> g_revoker;
// g_side and g_voice have the same type, as do g_lost and g_gained, so the compiler does not catch
// a mix-up.
Hook<RecheckFn> g_side;
Hook<RecheckFn> g_voice;
Hook<ChannelFn> g_whip;
Hook<UserChannelFn> g_lost;
Hook<UserChannelFn> g_gained;
Hook<ChannelNewsFn> g_news;
Hook<SendToUserExceptFn> g_user_except;
Hook<SubscribersFn> g_subscribers;
Hook<UserFn> g_relay_ender;

}  // namespace

void AnnounceChannelNews(const ChannelNews& news) {
  // The test is needed because calling an empty std::function throws std::bad_function_call.
  if (auto f = g_news.get()) f(news);
}
void SetChannelNewsAnnouncer(ChannelNewsFn fn) { g_news.set(std::move(fn)); }

void SendToUserExcept(std::string_view user_id, std::string_view skip_session, std::string_view op,
                      const boost::json::value& payload) {
  if (auto f = g_user_except.get()) f(user_id, skip_session, op, payload);
}
void SetSendToUserExcept(SendToUserExceptFn fn) { g_user_except.set(std::move(fn)); }

void SendToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                       const boost::json::value& payload) {
  if (auto f = g_subscribers.get()) f(key, users, op, payload);
}
void SetSubscribersSender(SubscribersFn fn) { g_subscribers.set(std::move(fn)); }

void Broadcast(std::string_view op, const boost::json::value& payload) {
  if (auto f = g_broadcast.get()) f(op, payload);
}
void SetBroadcaster(BroadcastFn fn) { g_broadcast.set(std::move(fn)); }

void BroadcastEach(const EachBuild& build) {
  if (auto f = g_each.get()) f(build);
}
void SetEachBroadcaster(EachBroadcastFn fn) { g_each.set(std::move(fn)); }

void BroadcastToChannel(std::string_view channel_id, std::string_view op, const boost::json::value& payload) {
  if (auto f = g_channel.get()) f(channel_id, op, payload);
}
void SetChannelBroadcaster(ChannelBroadcastFn fn) { g_channel.set(std::move(fn)); }

void SendToUser(std::string_view user_id, std::string_view op, const boost::json::value& payload) {
  // The views and the payload are passed on without a copy, so a target that defers its work must
  // first copy what it needs.
  if (auto f = g_send_to_user.get()) f(user_id, op, payload);
}
void SetSendToUser(SendToUserFn fn) { g_send_to_user.set(std::move(fn)); }

void RevokeUserSessions(std::string_view user_id, int kind) {
  // kind is forwarded unchecked, so values outside SessionRevocation reach the target too.
  if (auto f = g_revoker.get()) f(user_id, kind);
}
void SetSessionRevoker(SessionRevokerFn fn) { g_revoker.set(std::move(fn)); }

void EndRelayAllocations(std::string_view user_id) {
  if (auto f = g_relay_ender.get()) f(user_id);
}
void SetRelayAllocationEnder(UserFn fn) { g_relay_ender.set(std::move(fn)); }

void RecheckSideAccess() {
  if (auto f = g_side.get()) f();
}
void SetSideAccessRechecker(RecheckFn fn) { g_side.set(std::move(fn)); }

void RecheckVoiceAccess() {
  if (auto f = g_voice.get()) f();
}
void SetVoiceAccessRechecker(RecheckFn fn) { g_voice.set(std::move(fn)); }

void StopChannelWHIP(std::string_view channel_id) {
  if (auto f = g_whip.get()) f(channel_id);
}
void SetWHIPStopper(ChannelFn fn) { g_whip.set(std::move(fn)); }

void ChannelAccessLost(std::string_view user_id, std::string_view channel_id) {
  if (auto f = g_lost.get()) f(user_id, channel_id);
}
void SetChannelAccessLostHook(UserChannelFn fn) { g_lost.set(std::move(fn)); }
void ChannelAccessGained(std::string_view user_id, std::string_view channel_id) {
  if (auto f = g_gained.get()) f(user_id, channel_id);
}
void SetChannelAccessGainedHook(UserChannelFn fn) { g_gained.set(std::move(fn)); }

}  // namespace qirova::hooks
