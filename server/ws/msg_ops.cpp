/*
 * Turns a client's message operations into calls on the chat service. Each handler reads its
 * fields through a PayloadReader, answers an unusable payload without calling the service, and
 * otherwise passes on the request with the session's context and actor. A refusal goes back to the
 * same session; on success nothing is sent from here except the mark-read acknowledgement. The
 * operation table knows the handlers once RegisterMessageOps has run.
 */
#include "ws/msg_ops.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "chat/service.h"
#include "common/log.h"
#include "ws/error.h"
#include "ws/msg_send.h"
#include "ws/ops.h"
#include "ws/payload_reader.h"

namespace qirova::ws {
namespace json = boost::json;

void HandleMsgEdit(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::EditRequest req{r.integer("message_id"), r.text("channel_id"), r.text("content")};
  if (!r.ok()) return AnswerUnusable(s, "MSG_EDIT", d);
  if (auto out = chat::EditMessage(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleMsgDelete(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::DeleteRequest req{r.integer("message_id"), r.text("channel_id")};
  if (!r.ok()) return AnswerUnusable(s, "MSG_DELETE", d);
  if (auto out = chat::DeleteMessage(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleMsgPin(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::PinRequest req{r.text("channel_id"), r.integer("message_id")};
  if (!r.ok()) return AnswerUnusable(s, "MSG_PIN", d);
  if (auto out = chat::PinMessage(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleMsgReact(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::ReactRequest req{r.text("channel_id"), r.integer("message_id"), r.text("emoji")};
  if (!r.ok()) return AnswerUnusable(s, "MSG_REACT", d);
  if (auto out = chat::React(ChatContext(s), ChatActor(s), req); !out) SendRefusal(s, out.error());
}

void HandleMarkRead(Session& s, std::string_view d) {
  PayloadReader r(d);
  chat::MarkReadRequest req{r.text("channel_id"), r.integer("last_read_message_id")};
  if (!r.ok()) return AnswerUnusable(s, "MARK_READ", d);
  // Handed to the service, which decides when to call it. It refers to req and s on this stack
  // frame, so it must not be kept after MarkRead returns. If the envelope cannot be built, the
  // client gets no acknowledgement and only the log shows it.
  auto ack = [&] {
    auto f = NewEnvelope("MARK_READ_ACK", chat::ReadStatePayload(req));
    if (!f) {
      log::error(fmt::format("Failed to create MARK_READ_ACK envelope: {}", f.error().message));
      return;
    }
    s.TrySend(*f);
  };
  if (auto out = chat::MarkRead(ChatContext(s), ChatActor(s), req, ack); !out) SendRefusal(s, out.error());
}

void RegisterMessageOps() {
  RegisterOp("MSG_EDIT", HandleMsgEdit, AnswerError("INVALID_PAYLOAD", "Invalid MSG_EDIT payload"));
  RegisterOp("MSG_DELETE", HandleMsgDelete, AnswerError("INVALID_PAYLOAD", "Invalid MSG_DELETE payload"));
  RegisterOp("MSG_PIN", HandleMsgPin, AnswerError("INVALID_PAYLOAD", "Invalid MSG_PIN payload"));
  RegisterOp("MSG_REACT", HandleMsgReact, AnswerError("INVALID_PAYLOAD", "Invalid MSG_REACT payload"));
  // Unlike the other four, an unusable MARK_READ is answered with VALIDATION_ERROR and a text that
  // does not name the operation.
  RegisterOp("MARK_READ", HandleMarkRead, AnswerError("VALIDATION_ERROR", "invalid JSON payload"));
}

}  // namespace qirova::ws
