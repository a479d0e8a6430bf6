/*
 * Exercises hooks that are empty, installed and re-entered. The slots outlive a single test, so
 * the tests clear the targets they install, which capture locals by reference.
 */
#include "hooks/hooks.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace qirova::hooks {
namespace {

TEST(Hooks, UnsetHooksDoNothing) {
  Broadcast("X", nullptr);
  BroadcastEach([](const std::string&) { return EachFrame{}; });
  BroadcastToChannel("c", "X", nullptr);
  SendToUser("u", "X", nullptr);
  RevokeUserSessions("u", 1);
  RecheckSideAccess();
  RecheckVoiceAccess();
  StopChannelWHIP("c");
  ChannelAccessLost("u", "c");
  ChannelAccessGained("u", "c");
}

TEST(Hooks, InstalledTargetRunsAndEmptyFunctionSwitchesOff) {
  int calls = 0;
  std::string seen;
  SetBroadcaster([&](std::string_view op, const boost::json::value& p) {
    ++calls;
    seen = std::string(op) + boost::json::serialize(p);
  });
  Broadcast("SERVER_SETTING_UPDATE", boost::json::object{{"k", 1}});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "SERVER_SETTING_UPDATE{\"k\":1}");
  // nullptr converts to an empty std::function, so the count stays at 1.
  SetBroadcaster(nullptr);
  Broadcast("X", nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(Hooks, TargetMayCallHooksItself) {
  int revoked = 0;
  SetSessionRevoker([&](std::string_view, int kind) { revoked = kind; });
  // The target of one hook calls another hook, and even resets its own hook.
  SetSendToUser([&](std::string_view u, std::string_view, const boost::json::value&) {
    RevokeUserSessions(u, RevocationBanned);
    // Replaces the function while it is running: this would deadlock if the caller still held the
    // slot's lock, and the running lambda survives as the caller's copy.
    SetSendToUser(nullptr);
  });
  SendToUser("u1", "X", nullptr);
  EXPECT_EQ(revoked, RevocationBanned);
  SetSessionRevoker(nullptr);
}

}  // namespace
}  // namespace qirova::hooks
