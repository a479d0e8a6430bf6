/*
 * Reads a MSG_SEND payload into a chat::SendRequest, passes it to chat::SendMessage and answers
 * the sending session. The service is given a context built from the session and its hub, plus a
 * callback that writes MSG_ACK; a refusal comes back as the return value and leaves as an ERROR
 * carrying the client message id. Events for other sessions travel through the context's
 * announcer, which forwards them to the hub. Context and announcer hold the hub by raw pointer, so
 * it must outlive them. Registration pairs the handler with an answer for payloads that do not
 * parse.
 */
#include "ws/msg_send.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "chat/service.h"
#include "common/log.h"
#include "db/attachments.h"
#include "perm/perm.h"
#include "ws/error.h"
#include "ws/frame_read.h"
#include "ws/hub.h"
#include "ws/ops.h"

namespace qirova::ws {
namespace json = boost::json;
namespace {

// Null and absent members read as their zero value; a member of another type
// makes the whole payload unreadable.
Result<chat::SendRequest> parsePayloadFor(std::string_view d, const char* target_key) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(d.data(), d.size()), ec);
  if (ec) return fail(ec.message());
  chat::SendRequest p;
  if (v.is_null()) return p;
  const json::object* o = v.if_object();
  if (!o) return fail("payload is not an object");

  // Leaves `out` untouched for an absent or null member, so the default of the request stands. It
  // reads through `o`, which points into `v`, so `v` must live as long as the lambda is used.
  auto text = [&](std::string_view key, std::string& out) -> Status {
    auto* m = o->if_contains(key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return fail(fmt::format("{} is not a string", key));
    out.assign(m->get_string().data(), m->get_string().size());
    return {};
  };
  // The target lands in channel_id whatever its key: with "dm_id", a "channel_id" member in the
  // same payload is ignored. The first member of a wrong type ends the parse.
  for (auto [key, out] : {std::pair{"client_msg_id", &p.client_msg_id}, std::pair{target_key, &p.channel_id},
                          std::pair{"content", &p.content}, std::pair{"attachment_url", &p.attachment_url}}) {
    if (auto st = text(key, *out); !st) return fail(st.error());
  }
  if (auto* m = o->if_contains("attachments"); m && !m->is_null()) {
    if (!m->is_array()) return fail("attachments is not a list");
    for (const auto& item : m->get_array()) {
      auto a = db::attachment_from_json(item);
      if (!a) return fail("attachments holds an unreadable attachment");
      p.attachments.push_back(std::move(*a));
    }
  }
  if (auto* m = o->if_contains("mentions"); m && !m->is_null()) {
    if (!m->is_array()) return fail("mentions is not a list");
    for (const auto& item : m->get_array()) {
      // A null entry becomes an empty string rather than being dropped, so the list keeps its
      // length and order.
      if (item.is_null()) p.mentions.emplace_back();
      else if (item.is_string()) p.mentions.emplace_back(item.get_string().data(), item.get_string().size());
      else return fail("mentions holds a value that is not a string");
    }
  }
  if (auto* m = o->if_contains("reply_to_id"); m && !m->is_null()) {
    // Boost.JSON stores an integer as int64 when it fits and as uint64 above that, so
    // 9223372036854775808 fails here instead of wrapping to a negative id. 5.0 parses as a double
    // and fails too.
    if (m->is_int64()) p.reply_to_id = m->get_int64();
    else if (m->is_uint64() && m->get_uint64() <= uint64_t(INT64_MAX)) p.reply_to_id = int64_t(m->get_uint64());
    else return fail("reply_to_id is not an integer");
  }
  if (auto* m = o->if_contains("is_spoiler"); m && !m->is_null()) {
    if (!m->is_bool()) return fail("is_spoiler is not a boolean");
    p.is_spoiler = m->get_bool();
  }
  return p;
}

// The hub's own fan-outs, so the gateway's operations work without the hooks.
class HubAnnouncer final : public chat::Announcer {
 public:
  explicit HubAnnouncer(Hub* hub) : hub_(hub) {}
  void ChannelNews(const hooks::ChannelNews& n) const override { hub_->AnnounceChannelNews(n); }
  void ToChannel(std::string_view channel_id, std::string_view op, const json::value& p) const override {
    hub_->BroadcastToChannel(channel_id, op, p);
  }
  void ToUser(std::string_view user_id, std::string_view skip, std::string_view op,
              const json::value& p) const override {
    hub_->SendToUserExcept(user_id, skip, op, p);
  }
  void ToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                     const json::value& p) const override {
    hub_->SendToSubscribers(key, users, op, p);
  }

 private:
  Hub* hub_;
};

}  // namespace

Result<chat::SendRequest> ParseSendPayload(std::string_view d, const char* target_key) {
  return parsePayloadFor(d, target_key);
}

// A session without a hub yields a context whose upload_dir, announcer and spawn keep their
// defaults; the writer and cache come from the session either way.
chat::Context ChatContext(Session& s) {
  chat::Context ctx;
  Hub* hub = s.hub();
  ctx.db = hub ? &hub->db() : perm::Database();
  ctx.writer = s.DBWorker();
  ctx.cache = s.Cache();
  if (hub) {
    ctx.upload_dir = hub->UploadDir();
    ctx.announcer = std::make_shared<HubAnnouncer>(hub);
    ctx.spawn = [hub](std::function<void()> fn) { hub->spawn(std::move(fn)); };
  }
  return ctx;
}

chat::Actor ChatActor(const Session& s) { return chat::Actor{s.UserID(), s.ID(), s.IP()}; }

void SendRefusal(Session& s, const chat::Refusal& r) {
  if (r.details) SendError(s, r.code, r.message, *r.details);
  else SendError(s, r.code, r.message);
}

void HandleMsgSend(Session& s, std::string_view d) {
  auto parsed = parsePayloadFor(d, "channel_id");
  if (!parsed) {
    logUnusablePayload(s, "MSG_SEND", parsed.error().message);
    return AnswerUnusable(s, "MSG_SEND", d);
  }
  // Copied before the request is moved into SendMessage, because both the acknowledgement and a
  // refusal still need them.
  const std::string channel_id = parsed->channel_id, cmid = parsed->client_msg_id;
  // Captures locals by reference, so it must not be kept beyond this function. Content comes from
  // the outcome, not the request: a resend with changed text is answered with the stored text. The
  // keys go in alphabetically, the order the binary test compares.
  auto ack = [&](const chat::SendOutcome& out) {
    json::object a;
    a.emplace("channel_id", channel_id);
    a.emplace("client_msg_id", cmid);
    a.emplace("content", out.message.content);
    a.emplace("created_at", out.created_at);
    a.emplace("message_id", out.message.id);
    a.emplace("url_preview", chat::TextOrNull(out.message.url_preview));
    auto f = NewEnvelope("MSG_ACK", a);
    if (!f) {
      log::error(fmt::format("Failed to create MSG_ACK envelope: {}", f.error().message));
      return;
    }
    s.sendRequired(*f);
  };
  auto r = chat::SendMessage(ChatContext(s), ChatActor(s), std::move(*parsed), ack);
  if (!r) SendSendRefusal(s, r.error(), cmid);
}

// Takes the refusal by value so it can add to the details. An id the service already put there is
// kept, and without a client message id the refusal passes through unchanged.
void SendSendRefusal(Session& s, chat::Refusal r, const std::string& client_msg_id) {
  if (!client_msg_id.empty()) {
    if (!r.details) r.details.emplace();
    if (!r.details->contains("client_msg_id")) r.details->emplace("client_msg_id", client_msg_id);
  }
  SendRefusal(s, r);
}

UnusableAnswer AnswerUnusableSend(std::string op) {
  // The closure owns `op`, since it runs long after registration. The id is looked for in the raw
  // text because no parsed request exists at this point.
  return AnswerWith([op = std::move(op)](Session& s, std::string_view d) {
    chat::Refusal r{"INVALID_PAYLOAD", "Invalid " + op + " payload", std::nullopt};
    SendSendRefusal(s, std::move(r), PeekText(d, "client_msg_id").value_or(""));
  });
}

void RegisterMsgSendOps() { RegisterOp("MSG_SEND", HandleMsgSend, AnswerUnusableSend("MSG_SEND")); }

}  // namespace qirova::ws
