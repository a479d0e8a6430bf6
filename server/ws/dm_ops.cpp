/*
 * Turns direct-message frames from a session into calls on the chat service and turns failures
 * back into replies. A handler reads its fields from the raw payload text, stops if they are
 * unusable, then passes the session's context and actor to the service, which decides whether the
 * action is allowed. Subscribing and sending build their own reply frames here; edits, deletes,
 * pins and reactions answer the caller directly only when refused. RegisterDMOps ties the handlers
 * to their operation names.
 */
#include "ws/dm_ops.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "chat/dm_ops.h"
#include "common/log.h"
#include "ws/error.h"
#include "ws/msg_send.h"
#include "ws/ops.h"
#include "ws/payload_reader.h"

namespace qirova::ws {
namespace json = boost::json;

void HandleDMSubscribe(Session& s, std::string_view d) {
  PayloadReader r(d);
  std::string dm_id = r.text("dm_id");
  if (!r.ok()) return AnswerUnusable(s, "DM_SUBSCRIBE", d);
  chat::Context ctx = ChatContext(s);
  // The check comes before Subscribe, so a refused user is not left listening to the conversation.
  if (auto ok = chat::CheckDMSubscribe(ctx, ChatActor(s), dm_id); !ok) return SendRefusal(s, ok.error());
  // Subscribed before the history is read: a failed read keeps the subscription.
  s.Subscribe(chat::DMKey(dm_id));
  auto sync = chat::DMHistory(ctx, dm_id);
  if (!sync) return SendRefusal(s, sync.error());
  auto f = NewEnvelope("DM_MSG_SYNC", *sync);
  // When encoding fails the client gets no reply at all, only the log tells of it, and the
  // subscription stays.
  if (!f) {
    log::error(fmt::format("Failed to create DM_MSG_SYNC envelope: {}", f.error().message));
    return;
  }
  s.sendRequired(*f);
}

// Sends no reply in any case: an unreadable payload or an empty dm_id is simply dropped.
void HandleDMUnsubscribe(Session& s, std::string_view d) {
  PayloadReader r(d);
  std::string dm_id = r.text("dm_id");
  if (r.ok() && !dm_id.empty()) s.Unsubscribe(chat::DMKey(dm_id));
}

void HandleDMMsgSend(Session& s, std::string_view d) {
  auto parsed = ParseSendPayload(d, "dm_id");
  if (!parsed) return AnswerUnusable(s, "DM_MSG_SEND", d);
  // The parser was told to read "dm_id", so its channel_id member carries the conversation id
  // here.
  chat::DMSendRequest req{parsed->client_msg_id, parsed->channel_id,         parsed->content,
                          parsed->attachment_url, std::move(parsed->attachments), std::move(parsed->mentions),
                          parsed->reply_to_id,    parsed->is_spoiler};
  // Copied before req is moved into SendDM, because the ack and the refusal below still need both
  // values.
  const std::string dm_id = req.dm_id, cmid = req.client_msg_id;
  // Captures the session and both ids by reference, so it may be called only while this handler is
  // running.
  auto ack = [&](const chat::SendOutcome& out) {
    // Keys go in by ascending order, since the envelope writes members in the order they were
    // inserted.
    json::object a;
    a.emplace("client_msg_id", cmid);
    a.emplace("content", out.message.content);
    a.emplace("created_at", out.created_at);
    a.emplace("dm_id", dm_id);
    a.emplace("message_id", out.message.id);
    a.emplace("url_preview", chat::TextOrNull(out.message.url_preview));
    auto f = NewEnvelope("DM_MSG_ACK", a);
    if (!f) {
      log::error(fmt::format("Failed to create DM_MSG_ACK envelope: {}", f.error().message));
      return;
    }
    s.sendRequired(*f);
  };
  // The refusal takes the client's message id along, so the client can tell which of its pending
  // sends failed.
  if (auto r = chat::SendDM(ChatContext(s), ChatActor(s), std::move(req), ack); !r) SendSendRefusal(s, r.error(), cmid);
}

void HandleDMMsgEdit(Session& s, std::string_view d) {
  PayloadReader r(d);
  // The fields are filled by position and read left to right. The reaction request puts dm_id
  // first, so these initializers can't be copied from one handler to another unchanged.
  chat::DMEditRequest req{r.integer("message_id"), r.text("dm_id"), r.text("content")};
  if (!r.ok()) return AnswerUnusable(s, "DM_MSG_EDIT", d);
  if (auto out = chat::EditDM(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleDMMsgDelete(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::DMTargetRequest req{r.integer("message_id"), r.text("dm_id")};
  if (!r.ok()) return AnswerUnusable(s, "DM_MSG_DELETE", d);
  if (auto out = chat::DeleteDM(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleDMMsgPin(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::DMTargetRequest req{r.integer("message_id"), r.text("dm_id")};
  if (!r.ok()) return AnswerUnusable(s, "DM_MSG_PIN", d);
  if (auto out = chat::PinDM(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleDMMsgReact(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::DMReactRequest req{r.text("dm_id"), r.integer("message_id"), r.text("emoji")};
  if (!r.ok()) return AnswerUnusable(s, "DM_MSG_REACT", d);
  if (auto out = chat::ReactDM(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

// Stays silent on an unusable payload and ignores whatever the service returns, so a lost typing
// signal costs the client nothing but the signal.
void HandleDMTyping(Session& s, std::string_view d) {
  PayloadReader r(d);
  std::string dm_id = r.text("dm_id");
  if (r.ok()) chat::TypingDM(ChatContext(s), ChatActor(s), dm_id);
}

// The third argument sets the answer to an unusable payload. Unsubscribe and typing register no
// answer, in line with their handlers, which drop such payloads without calling AnswerUnusable.
void RegisterDMOps() {
  RegisterOp("DM_SUBSCRIBE", HandleDMSubscribe, AnswerError("INVALID_PAYLOAD", "dm_id is required"));
  RegisterOp("DM_UNSUBSCRIBE", HandleDMUnsubscribe, AnswerNothing());
  RegisterOp("DM_MSG_SEND", HandleDMMsgSend, AnswerUnusableSend("DM_MSG_SEND"));
  RegisterOp("DM_MSG_EDIT", HandleDMMsgEdit, AnswerError("INVALID_PAYLOAD", "Invalid DM_MSG_EDIT payload"));
  RegisterOp("DM_MSG_DELETE", HandleDMMsgDelete, AnswerError("INVALID_PAYLOAD", "Invalid DM_MSG_DELETE payload"));
  RegisterOp("DM_MSG_PIN", HandleDMMsgPin, AnswerError("INVALID_PAYLOAD", "Invalid DM_MSG_PIN payload"));
  RegisterOp("DM_MSG_REACT", HandleDMMsgReact, AnswerError("INVALID_PAYLOAD", "Invalid DM_MSG_REACT payload"));
  RegisterOp("DM_TYPING", HandleDMTyping, AnswerNothing());
}

}  // namespace qirova::ws
