#pragma once
// Live operations on direct-message conversations: subscribe (with history),
// send, edit, delete, react, pin and typing. Events reach the sessions of the two
// participants subscribed under "dm:" + the conversation id.
#include <boost/json/object.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "chat/service.h"

namespace qirova::chat {

inline constexpr int kDMHistory = 200;

// "dm:" + id: the subscription key of a conversation.
std::string DMKey(std::string_view dm_id);

// The live form of a stored direct message (DM_MSG_NEW's `message`): the history form without
// reactions, with the target id as dm_id.
boost::json::object DMMessagePayload(const db::Message& stored, const std::vector<db::AttachmentDTO>& atts);

// Refusals of DM_SUBSCRIBE: INVALID_PAYLOAD "dm_id is required", NOT_FOUND "DM
// conversation not found", FORBIDDEN "Access denied".
Outcome<void> CheckDMSubscribe(const Context& ctx, const Actor& actor, std::string_view dm_id);
// DM_MSG_SYNC's body: {dm_id, messages (newest 200, oldest first), server_time}.
Outcome<boost::json::object> DMHistory(const Context& ctx, std::string_view dm_id);

struct DMSendRequest {
  std::string client_msg_id;
  std::string dm_id;
  std::string content;
  std::string attachment_url;
  std::vector<db::AttachmentDTO> attachments;
  std::vector<std::string> mentions;
  std::optional<int64_t> reply_to_id;
  bool is_spoiler = false;
};
Outcome<SendOutcome> SendDM(const Context& ctx, const Actor& actor, DMSendRequest req, const StoredFn& stored = {});

// A message of the assistant's bot into a conversation: stored through the writer with no
// sender-side checks (the bot's own text), then announced like any DM. The refusal's
// message carries the store's error.
Outcome<SendOutcome> PostBotDM(const Context& ctx, const std::string& bot_id, const std::string& dm_id,
                               const std::string& client_msg_id, const std::string& content,
                               std::optional<int64_t> reply_to_id);

// Replaceable seams of the DM send. The pre-insert hook runs just before the store;
// the hand-off runs after the events for a new message whose peer is the assistant's
// bot user (unset: there is no assistant, no hand-off).
void SetDMPreInsertHook(std::function<void()> fn);
using DMHandOff = std::function<bool(std::string_view peer_id)>;  // true: the peer is the bot
void SetDMAssistantHandOff(DMHandOff is_bot,
                           std::function<void(std::string_view sender, std::string_view dm_id, int64_t message_id,
                                              std::string_view text)>
                               hand_off);

struct DMEditRequest {
  int64_t message_id = 0;
  std::string dm_id;
  std::string content;
};
Outcome<void> EditDM(const Context& ctx, const Actor& actor, const DMEditRequest& req);
struct DMTargetRequest {
  int64_t message_id = 0;
  std::string dm_id;
};
Outcome<void> DeleteDM(const Context& ctx, const Actor& actor, const DMTargetRequest& req);
Outcome<void> PinDM(const Context& ctx, const Actor& actor, const DMTargetRequest& req);
struct DMReactRequest {
  std::string dm_id;
  int64_t message_id = 0;
  std::string emoji;
};
Outcome<void> ReactDM(const Context& ctx, const Actor& actor, const DMReactRequest& req);
// DM_TYPING to every session of the peer; every failure is silent.
void TypingDM(const Context& ctx, const Actor& actor, std::string_view dm_id);

}  // namespace qirova::chat
