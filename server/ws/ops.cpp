/*
 * Keeps the process-wide table that leads from an operation's name to its handler and to its
 * answer for an unusable payload. The handler families fill it through RegisterOp, which accepts
 * only names from a fixed list. For each frame the entry is looked up under a shared lock and run
 * after the lock is released, so a slow handler holds up neither other lookups nor a registration.
 */
#include "ws/ops.h"

#include <array>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "ws/call_ops.h"
#include "ws/hello.h"
#include "ws/io_ops.h"
#include "ws/dm_ops.h"
#include "ws/error.h"
#include "ws/msg_ops.h"
#include "ws/msg_send.h"
#include "ws/sound_ops.h"
#include "ws/subscriptions.h"
#include "ws/voice_ops.h"

namespace qirova::ws {
namespace {

// The size has to match the list: with fewer names the rest of the array would be empty strings,
// and an empty op would count as known.
constexpr std::array<std::string_view, 40> kOps = {
    "PING",          "SUBSCRIBE",      "UNSUBSCRIBE",     "MSG_SEND",           "MSG_EDIT",
    "MSG_DELETE",    "MSG_PIN",        "DM_MSG_PIN",      "MSG_REACT",          "MARK_READ",
    "DM_SUBSCRIBE",  "DM_UNSUBSCRIBE", "DM_MSG_SEND",     "DM_MSG_EDIT",        "DM_MSG_DELETE",
    "DM_MSG_REACT",  "DM_TYPING",      "CALL_OFFER",      "CALL_ANSWER",        "CALL_DECLINE",
    "CALL_END",      "CALL_UPGRADE_TO_VIDEO", "SOUND_PLAY", "VOICE_JOIN",       "VOICE_LEAVE",
    "VOICE_ANSWER",  "VOICE_ICE",      "VOICE_MUTE",      "SCREEN_START",       "SCREEN_STOP",
    "CAMERA_START",  "CAMERA_STOP",    "SCREEN_SUBSCRIBE", "SCREEN_UNSUBSCRIBE", "VOICE_DEBUG_REQ",
    "VOICE_CLIENT_STATS", "IO_JOIN",   "IO_LEAVE",        "IO_MESSAGE",         "IO_STORAGE_REQ",
};

struct OpEntry {
  OpHandler handle;
  UnusableAnswer unusable;
};

std::shared_mutex g_mu;
// Keys point into kOps; an entry is shared, so a frame's lookup costs no copy of it.
std::unordered_map<std::string_view, std::shared_ptr<const OpEntry>> g_table;

// The op's entry, held past the lock so it runs outside it; null when not registered.
std::shared_ptr<const OpEntry> entryOf(std::string_view op) {
  // Shared, so that sessions can look up operations at the same time; only registering and
  // clearing exclude them.
  std::shared_lock lk(g_mu);
  auto it = g_table.find(op);
  return it == g_table.end() ? nullptr : it->second;
}

}  // namespace

std::span<const std::string_view> KnownOps() { return kOps; }

bool IsKnownOp(std::string_view op) {
  for (auto k : kOps)
    if (k == op) return true;
  return false;
}

UnusableAnswer AnswerNothing() { return {}; }

UnusableAnswer AnswerError(std::string code, std::string message) {
  return UnusableAnswer{UnusableAnswer::Error, std::move(code), std::move(message), {}};
}

UnusableAnswer AnswerWith(OpHandler answer) { return UnusableAnswer{UnusableAnswer::Custom, {}, {}, std::move(answer)}; }

bool RegisterOp(std::string_view op, OpHandler h, UnusableAnswer unusable) {
  for (auto k : kOps) {
    if (k != op) continue;
    std::unique_lock lk(g_mu);
    // The key is the list's own string, not op, whose characters may not outlive the call.
    // Replacing the pointer leaves a handler that is already running with its old entry.
    g_table[k] = std::make_shared<const OpEntry>(OpEntry{std::move(h), std::move(unusable)});
    return true;
  }
  return false;
}

void ClearOps() {
  std::unique_lock lk(g_mu);
  // An entry still in use lives on until its caller lets go of it.
  g_table.clear();
}

void RegisterGatewayOps() {
  // PING's payload is never read: it always gets its PONG.
  RegisterOp("PING", HandlePing, AnswerWith(HandlePing));
  RegisterSubscriptionOps();
  RegisterMsgSendOps();
  RegisterMessageOps();
  RegisterDMOps();
  RegisterVoiceOps();
  RegisterScreenOps();
  RegisterCallOps();
  RegisterSoundOps();
  RegisterIOOps();
  // Further handler families register here.
}

void handleMessage(Session& s, std::string_view op, std::string_view d) {
  auto e = entryOf(op);
  // The second test matters because calling an empty std::function throws.
  if (e && e->handle) e->handle(s, d);
}

void AnswerUnusable(Session& s, std::string_view op, std::string_view d) {
  auto e = entryOf(op);
  if (!e) return;
  const UnusableAnswer& a = e->unusable;
  // An operation registered with Silence matches neither branch and sends nothing.
  if (a.kind == UnusableAnswer::Error) SendError(s, a.code, a.message);
  else if (a.kind == UnusableAnswer::Custom && a.custom) a.custom(s, d);
}

}  // namespace qirova::ws
