// Direct-message operations.
#include "chat/dm_ops.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <mutex>
#include <unordered_set>

#include "chat/dms.h"
#include "chat/message_payload.h"
#include "chat/ops_common.h"
#include "db/relations.h"
#include "common/json_keys.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/message_delete.h"
#include "db/uploads.h"
#include "db/reactions.h"
#include "db/record.h"
#include "perm/perm.h"
#include "telemetry/stats_buffer.h"
#include "utils/banned_words.h"
#include "utils/file_cleanup.h"
#include "utils/link_preview.h"
#include "packs/sticker_checks.h"
#include "worker/db_worker.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

// Process-wide hooks of the DM send. `mu` guards the three functions only while they are replaced
// or copied; SendDM calls its copies after releasing it.
struct Seams {
  std::mutex mu;
  std::function<void()> pre_insert;
  DMHandOff is_bot;
  std::function<void(std::string_view, std::string_view, int64_t, std::string_view)> hand_off;
};
// A function-local static is built on first use, and C++ makes that thread-safe, so a setter may
// run before any send without an initialization order to respect.
Seams& seams() {
  static Seams s;
  return s;
}

// The conversation with the actor as a participant: refusals per operation.
struct DMTexts {
  const char* failed;     // read failure (a missing conversation included unless `missing` is set)
  const char* missing;    // nullptr: a missing conversation counts as a failure
  const char* outsider;   // not a participant
};
// Setting `missing` also changes the code of a failed read: both cases then answer NOT_FOUND. With
// it null, both answer INTERNAL_ERROR with `failed`. The participant test comes last because it
// needs the row.
Outcome<Conversation> participantOf(db::Db& d, std::string_view user, std::string_view dm_id, const DMTexts& t) {
  auto c = ReadConversation(d, dm_id);
  if (!c) {
    if (t.missing && c.error().code == perm::kNotFoundCode) return refusal("NOT_FOUND", t.missing);
    return refusal(t.missing ? "NOT_FOUND" : "INTERNAL_ERROR", t.failed);
  }
  if (c->user1_id != user && c->user2_id != user) return refusal("FORBIDDEN", t.outsider);
  return *c;
}
// Shared by edit, delete and pin. As `missing` is null, an unknown dm_id gets INTERNAL_ERROR
// "Failed to check DM access", not NOT_FOUND.
const DMTexts kModify{"Failed to check DM access", nullptr, "Access denied"};

// Requires `user` to be a participant: for an id that is neither side it returns user1_id. Callers
// therefore test participation first.
std::string peerOf(const Conversation& c, std::string_view user) { return c.user1_id == user ? c.user2_id : c.user1_id; }

// Both ids are passed, the actor's included, so the actor's own subscribed sessions learn of the
// change through the same event as the peer's.
void toParticipants(const Context& ctx, const Conversation& c, std::string_view op, const json::value& p) {
  ctx.announce().ToSubscribers(DMKey(c.id), {c.user1_id, c.user2_id}, op, p);
}

// The DM message's own message of a DM in its target.
Outcome<db::Message> dmMessage(db::Db& d, int64_t id, std::string_view dm_id, const char* elsewhere) {
  auto m = readMessage(d, id);
  if (!m) return m;
  // The type is compared as well as the id, because channel and direct messages share one table
  // and an id match alone would not prove the message is a DM.
  if (m->target_type != "dm" || m->target_id != dm_id) return refusal("VALIDATION_ERROR", elsewhere);
  return m;
}

// Builds the refusals of one send, adding client_msg_id to the details so the client can match a
// refusal to its pending message. With cmid "a1" and a reason, the details are
// {"client_msg_id":"a1","reason":"dm_recipient_gone"}; with neither, they are absent.
struct DMRefuse {
  std::string cmid;
  std::unexpected<Refusal> operator()(std::string_view code, std::string_view message, json::object details = {}) const {
    if (!cmid.empty()) details["client_msg_id"] = cmid;
    SortKeys(details);
    std::optional<json::object> d;
    // Leaves the optional unset for empty details, so a refusal without any is distinct from one
    // holding an empty object.
    if (!details.empty()) d = std::move(details);
    return std::unexpected(Refusal{std::string(code), std::string(message), std::move(d)});
  }
};

}  // namespace

std::string DMKey(std::string_view dm_id) { return "dm:" + std::string(dm_id); }

// Derives the DM form from MessagePayload instead of listing the fields again, so a field added
// there appears here too unless it is filtered out in the loop.
json::object DMMessagePayload(const db::Message& stored, const std::vector<db::AttachmentDTO>& atts) {
  json::object o;
  for (auto& kv : MessagePayload(ToCachedMessage(stored), atts)) {
    if (kv.key() == "reactions") continue;
    if (kv.key() == "channel_id") o.emplace("dm_id", std::move(kv.value()));
    else o.emplace(kv.key(), std::move(kv.value()));
  }
  // The renamed key was inserted at channel_id's place, so the keys have to be put in order again.
  SortKeys(o);
  return o;
}

// An empty function removes the hook, since SendDM tests it before the call. A send that has
// already taken its copy still runs the previous one.
void SetDMPreInsertHook(std::function<void()> fn) {
  std::lock_guard lk(seams().mu);
  seams().pre_insert = std::move(fn);
}

void SetDMAssistantHandOff(DMHandOff is_bot,
                           std::function<void(std::string_view, std::string_view, int64_t, std::string_view)> hand_off) {
  // Both functions change under one hold of the lock, so a send cannot pair the old bot test with
  // the new hand-off.
  std::lock_guard lk(seams().mu);
  seams().is_bot = std::move(is_bot);
  seams().hand_off = std::move(hand_off);
}

Outcome<void> CheckDMSubscribe(const Context& ctx, const Actor& actor, std::string_view dm_id) {
  if (dm_id.empty()) return refusal("INVALID_PAYLOAD", "dm_id is required");
  if (!ctx.db) return refusal("NOT_FOUND", "DM conversation not found");
  // The first two texts are the same on purpose of the DMTexts rule: a failed read and a missing
  // conversation give the subscriber an identical NOT_FOUND.
  auto c = participantOf(*ctx.db, actor.user_id, dm_id,
                         {"DM conversation not found", "DM conversation not found", "Access denied"});
  if (!c) return std::unexpected(c.error());
  return {};
}

// Needs a non-null ctx.db and does no participant check itself. CheckDMSubscribe covers both, so
// it has to succeed before this is called.
Outcome<json::object> DMHistory(const Context& ctx, std::string_view dm_id) {
  auto rows = ReadRecentMessages(*ctx.db, "dm", dm_id, kDMHistory);
  if (!rows) {
    log::error(fmt::format("Failed to query DM messages for {}: {}", dm_id, rows.error().message));
    return refusal("INTERNAL_ERROR", "Failed to retrieve messages");
  }
  auto messages = HistoryPayload(*ctx.db, *rows);
  if (!messages) return refusal("INTERNAL_ERROR", "Failed to retrieve messages");
  return json::object{{"dm_id", dm_id},
                      {"messages", std::move(*messages)},
                      {"server_time", LocalTimeText(time::now())}};
}

namespace {
// DM_MSG_NEW to the participants' sessions subscribed to the conversation, DM_ACTIVITY to
// their others; the sending session gets its own answer instead.
void announceDM(const Context& ctx, const SendOutcome& out, const std::string& skip_session, const std::string& u1,
                const std::string& u2) {
  const db::Message& s = out.message;
  hooks::ChannelNews n;
  // The subscription key takes the channel id's slot here, so the news reaches subscribers of
  // "dm:" + id. The payloads below carry the bare id.
  n.channel_id = DMKey(s.target_id);
  n.skip_session = skip_session;
  n.skip_session_always = true;
  n.news_op = "DM_MSG_NEW";
  n.news = json::object{{"dm_id", s.target_id}, {"message", DMMessagePayload(s, out.attachments)}};
  n.activity_op = "DM_ACTIVITY";
  // A summary for conversation lists: author, text, time and id of the newest message, without its
  // attachments.
  n.activity = json::object{{"dm_id", s.target_id},
                            {"last_author_id", s.author_id},
                            {"last_content", s.content},
                            {"last_created_at", out.created_at},
                            {"last_message_id", s.id}};
  // The ids are captured by value, so the predicate does not depend on the references passed to
  // this function.
  n.may_see = [u1, u2](const std::string& u) { return u == u1 || u == u2; };
  ctx.announce().ChannelNews(n);
}
}  // namespace

Outcome<SendOutcome> PostBotDM(const Context& ctx, const std::string& bot_id, const std::string& dm_id,
                               const std::string& client_msg_id, const std::string& content,
                               std::optional<int64_t> reply_to_id) {
  if (!ctx.db || !ctx.writer) return refusal("INTERNAL_ERROR", "Failed to save message");
  // Read for the two participant ids, which become the audience of the event below. A failed read
  // is answered like a missing conversation.
  auto conv = ReadConversation(*ctx.db, dm_id);
  if (!conv) return refusal("NOT_FOUND", "DM conversation not found");
  db::Message m;
  m.target_type = "dm";
  m.target_id = dm_id;
  m.author_id = bot_id;
  m.client_msg_id = client_msg_id;
  m.content = content;
  m.reply_to_id = reply_to_id;
  worker::InsertMessageResult res = ctx.writer->InsertMessage(std::move(m), {});
  if (res.err) {
    // The account it writes for was banned or removed (db/writing_as.h).
    if (auto w = writerRefusal(*res.err)) return std::unexpected(std::move(*w));
    return refusal("INTERNAL_ERROR", res.err->message);
  }
  SendOutcome out;
  out.message = std::move(res.message);
  out.is_new = res.is_new;
  out.created_at = ToCachedMessage(out.message).CreatedAt;
  // Announces only a newly stored message, so repeating a client_msg_id does not send the events
  // twice. The skip session is empty because no session sent this message.
  if (out.is_new) announceDM(ctx, out, "", conv->user1_id, conv->user2_id);
  return out;
}

namespace {

// The sender's side of a conversation: a participant, a peer that still exists and a
// reply target inside it. Answers the peer's id.
Outcome<std::string> admitDMSender(db::Db& d, const DMRefuse& refuse, const std::string& user, const Conversation& conv,
                                   const DMSendRequest& p) {
  // Must precede peerOf, which gives a meaningful answer only for a participant.
  if (conv.user1_id != user && conv.user2_id != user) return refuse("FORBIDDEN", "Access denied");
  std::string peer = peerOf(conv, user);
  // Two levels of result: the outer one is a failed query, the inner one a possibly null value,
  // which value_or(0) counts as no account.
  auto alive = d.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", peer);
  if (!alive) return refuse("INTERNAL_ERROR", "Failed to check DM recipient");
  // The `reason` detail lets a client tell this NOT_FOUND from the one for an unknown
  // conversation, as the code is the same.
  if (alive->value_or(0) == 0)
    return refuse("NOT_FOUND", "DM recipient no longer exists", {{"reason", "dm_recipient_gone"}});
  // An early answer only: the target may vanish before the insert, and dmStoreRefusal then gives
  // the same text.
  if (p.reply_to_id) {
    auto in = d.scalar_int("SELECT COUNT(*) FROM messages WHERE id = ? AND target_type = 'dm' AND target_id = ?",
                           *p.reply_to_id, p.dm_id);
    if (!in) return refuse("INTERNAL_ERROR", "Failed to check reply_to_id");
    if (in->value_or(0) == 0)
      return refuse("VALIDATION_ERROR", "reply_to_id must refer to a message in this conversation");
  }
  return peer;
}

// Only the two participants can be mentioned in a conversation, each once.
std::string dmMentions(const Conversation& conv, const std::vector<std::string>& asked) {
  // Ids outside the conversation are dropped without a refusal, and the order of first appearance
  // is kept. With participants u1 and u2, asking for [u2, u9, u2] yields ["u2"].
  json::array mentions;
  std::unordered_set<std::string> seen;
  for (const auto& m : asked)
    if ((m == conv.user1_id || m == conv.user2_id) && seen.insert(m).second) mentions.emplace_back(m);
  // No valid mention gives empty text rather than a serialized "[]".
  return mentions.empty() ? std::string() : json::serialize(mentions);
}

// Turns the writer's error into the sender's refusal. An account, reply target or recipient that
// disappeared after the earlier checks is answered before LogStoreRefusal; everything else passes
// through it first, attachment and client_msg_id conflicts included.
std::unexpected<Refusal> dmStoreRefusal(const DMRefuse& refuse, const Error& err, std::string_view user_id) {
  // The sender was removed or banned before the insert committed.
  if (db::is_writer_removed(err)) return refuse("UNAUTHORIZED", "Invalid or expired token");
  if (db::is_writer_banned(err)) return refuse("BANNED", "Your account has been banned");
  if (db::is_named_row_gone(err))
    return refuse("VALIDATION_ERROR", "reply_to_id must refer to a message in this conversation");
  if (worker::is_required_account_gone(err))
    return refuse("NOT_FOUND", "DM recipient no longer exists", {{"reason", "dm_recipient_gone"}});
  LogStoreRefusal("Failed to insert DM message", user_id, "", err);
  if (db::is_attachment_not_claimable(err)) return refuse("VALIDATION_ERROR", db::kAttachmentNotClaimableText);
  if (worker::is_client_msg_id_conflict(err)) return refuse("VALIDATION_ERROR", "client_msg_id already used");
  return refuse("INTERNAL_ERROR", "Failed to save message");
}

}  // namespace

// Runs the checks first, then one write, then the effects: sticker counts, the stored callback,
// the events and the assistant hand-off. Nothing is stored or announced before the insert, so any
// refusal above it leaves no message behind. Checks that depend on other rows are made again by
// the write, as those rows can change in between.
Outcome<SendOutcome> SendDM(const Context& ctx, const Actor& actor, DMSendRequest p, const StoredFn& stored_fn) {
  // Takes its own copy of client_msg_id, so refusals stay complete while parts of `p` are moved
  // away below.
  const DMRefuse refuse{p.client_msg_id};
  const std::string& user = actor.user_id;
  // Text is mandatory even when attachments are present.
  if (p.client_msg_id.empty() || p.dm_id.empty() || p.content.empty())
    return refuse("VALIDATION_ERROR", "client_msg_id, dm_id, and content are required");
  if (p.content.size() > kMaxMessageBytes)
    return refuse("VALIDATION_ERROR", "content must not exceed 10000 characters");
  if (!ctx.db || !ctx.writer) return refuse("INTERNAL_ERROR", "Failed to save message");
  db::Db& d = *ctx.db;
  auto conv = ReadConversation(d, p.dm_id);
  if (!conv) return refuse("NOT_FOUND", "DM conversation not found");
  auto peer = admitDMSender(d, refuse, user, *conv, p);
  if (!peer) return std::unexpected(std::move(peer.error()));

  // p.content is moved from here on; later steps have to use `content`.
  std::string content = std::move(p.content);
  std::vector<std::string> stickers;
  // The refusal is rebuilt through `refuse` so that client_msg_id joins the details it already
  // has.
  if (auto no = CheckMessageContent(d, user, "dm", p.dm_id, content, stickers))
    return refuse(no->code, no->message, std::move(no->details));
  DMHandOff is_bot;
  std::function<void(std::string_view, std::string_view, int64_t, std::string_view)> hand_off;
  std::function<void()> pre_insert;
  {
    // Copies are taken under the lock and called after the block ends. Calling a hook with the
    // mutex held would stall other sends and deadlock if the hook called one of the setters.
    std::lock_guard lk(seams().mu);
    is_bot = seams().is_bot;
    hand_off = seams().hand_off;
    pre_insert = seams().pre_insert;
  }
  // Needs both functions: a test without a hand-off, or the reverse, counts as no assistant. The
  // result is fixed before the store and used only at the end.
  const bool to_bot = is_bot && hand_off && is_bot(*peer);
  // Merges the attachment list and the single attachment_url into one normalized list; its
  // mirror_url is what the message row stores below.
  auto normalized = db::normalize_attachments(std::move(p.attachments), p.attachment_url);
  if (!normalized)
    return refuse("VALIDATION_ERROR", normalized.error().message, {{"max_attachments", int64_t(db::kMaxAttachments)}});
  // Refuses early, before the preview work. Another send can still claim an attachment before the
  // insert, which is why dmStoreRefusal handles the same error.
  if (auto st = db::verify_attachments_claimable(d, normalized->list, user, 0); !st) {
    if (db::is_attachment_not_claimable(st.error())) return refuse("VALIDATION_ERROR", st.error().message);
    log::error(fmt::format("Checking attachment ownership for user {}, DM {} failed: {}", user, p.dm_id,
                           st.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check attachments");
  }
  // Built before the insert so the write does not wait for it.
  std::string preview = utils::GetURLPreviewJSON(content);
  // Sits after the last check and before the write, the window in which accounts, reply targets
  // and attachments can change under a send.
  if (pre_insert) pre_insert();

  db::Message m;
  m.target_type = "dm";
  m.target_id = p.dm_id;
  m.author_id = user;
  m.client_msg_id = p.client_msg_id;
  m.content = content;
  m.attachment_url = normalized->mirror_url;
  m.url_preview = std::move(preview);
  m.mentions = dmMentions(*conv, p.mentions);
  m.reply_to_id = p.reply_to_id;
  m.is_spoiler = p.is_spoiler ? 1 : 0;
  // Passes the peer as a required account: if it was removed since admitDMSender looked, the
  // insert fails and the sender gets "DM recipient no longer exists".
  worker::InsertMessageResult res = ctx.writer->InsertMessageRequiring(std::move(m), normalized->list, *peer);
  if (res.err) return dmStoreRefusal(refuse, *res.err, user);
  SendOutcome out;
  out.message = std::move(res.message);
  out.attachments = std::move(res.attachments);
  out.is_new = res.is_new;
  out.created_at = ToCachedMessage(out.message).CreatedAt;
  // A repeated send does not count its stickers again.
  if (out.is_new) RecordStickerSends(ctx, user, stickers);
  // Runs for new and repeated messages alike, so a client that retries still gets its answer, and
  // runs before the events go out.
  if (stored_fn) stored_fn(out);
  if (!out.is_new) return out;
  const db::Message& s = out.message;
  // Has to stay above the reset of author_hold: releasing the hold first would let the account's
  // ban be announced ahead of this message.
  announceDM(ctx, out, actor.session_id, conv->user1_id, conv->user2_id);
  res.author_hold = {};  // its events are queued; the assistant's answer is a write of its own
  // The arguments are views into `out`, or into the actor for the sender, so a hand-off that works
  // on after returning must copy them.
  if (to_bot) hand_off(user, s.target_id, s.id, s.content);
  return out;
}

Outcome<void> EditDM(const Context& ctx, const Actor& actor, const DMEditRequest& req) {
  if (req.message_id == 0 || req.dm_id.empty() || req.content.empty())
    return refusal("VALIDATION_ERROR", "message_id, dm_id, and content are required");
  if (req.content.size() > kMaxMessageBytes) return refusal("VALIDATION_ERROR", "content must not exceed 10000 characters");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to update message");
  db::Db& d = *ctx.db;
  auto c = participantOf(d, actor.user_id, req.dm_id, kModify);
  if (!c) return std::unexpected(c.error());
  auto m = dmMessage(d, req.message_id, req.dm_id, "Message does not belong to this DM");
  if (!m) return std::unexpected(m.error());
  // Being a participant is not enough to edit; the peer is refused here.
  if (m->author_id != actor.user_id) return refusal("FORBIDDEN", "You can only edit your own messages");
  // The same copy is checked, stored and announced, so participants see the text that was written.
  std::string content = req.content;
  if (BlockedByBannedWords(d, actor.user_id, "dm", req.dm_id, content))
    return refusal("BANNED_WORD", "Message contains banned content");
  // Taken once, so the stored edited_at and the one in the event come from the same instant.
  const auto now = time::now();
  // The account's writes against its ban: announced before USER_BANNED, or refused.
  std::shared_lock writes(common::AccountWriteLock(actor.user_id));
  // The account lock is taken before the message lock here, in DeleteDM and in PinDM. Reversing
  // the order in one of them could deadlock. Both are held until the event is queued, so events of
  // one message follow the order of its writes.
  std::lock_guard lk(MessageLock(m->id));
  // The write itself checks the message is still in the conversation: an edit racing
  // its deletion changes nothing and sends nothing.
  auto up = d.exec("UPDATE messages SET content = ?, edited_at = ? WHERE id = ? AND deleted_at IS NULL "
                   "AND target_type = 'dm' AND target_id = ?",
                   content, db::time_text(now), m->id, req.dm_id);
  if (!up) {
    if (auto w = writerRefusal(up.error())) return std::unexpected(std::move(*w));
    return refusal("INTERNAL_ERROR", "Failed to update message");
  }
  // No row matched: the message was deleted after dmMessage read it.
  if (*up == 0) return refusal("NOT_FOUND", "Message not found");
  toParticipants(ctx, *c, "DM_MSG_EDITED",
                 json::object{{"content", content},
                              {"dm_id", req.dm_id},
                              {"edited_at", LocalTimeText(now)},
                              {"message_id", req.message_id}});
  return {};
}

Outcome<void> DeleteDM(const Context& ctx, const Actor& actor, const DMTargetRequest& req) {
  if (req.message_id == 0 || req.dm_id.empty()) return refusal("VALIDATION_ERROR", "message_id and dm_id are required");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to delete message");
  db::Db& d = *ctx.db;
  auto c = participantOf(d, actor.user_id, req.dm_id, kModify);
  if (!c) return std::unexpected(c.error());
  // Reads the message directly instead of through dmMessage, because a wrong type and a wrong
  // conversation have separate texts here.
  auto m = readMessage(d, req.message_id);
  if (!m) return std::unexpected(m.error());
  if (m->target_type != "dm") return refusal("VALIDATION_ERROR", "message is not a DM message");
  if (m->target_id != req.dm_id) return refusal("VALIDATION_ERROR", "dm_id does not match message conversation");
  if (m->author_id != actor.user_id) return refusal("FORBIDDEN", "You can only delete your own messages");
  const int64_t ids[] = {m->id};
  // The account's writes against its ban: announced before USER_BANNED, or refused.
  std::shared_lock writes(common::AccountWriteLock(actor.user_id));
  // The write and its event under the message's lock: an edit committed first has
  // its event queued before DM_MSG_DELETED.
  std::lock_guard lk(MessageLock(m->id));
  auto files = db::delete_messages_with_attachments(d, ids);  // its own transaction
  if (!files) {
    if (auto w = writerRefusal(files.error())) return std::unexpected(std::move(*w));
    log::error(fmt::format("Failed to delete DM message {}: {}", m->id, files.error().message));
    return refusal("INTERNAL_ERROR", "Failed to delete message");
  }
  // Reached only after the rows were deleted. Removing files earlier would leave a surviving
  // message without its attachments if the delete failed.
  utils::remove_upload_files(ctx.upload_dir, *files);
  toParticipants(ctx, *c, "DM_MSG_DELETED", json::object{{"dm_id", req.dm_id}, {"message_id", req.message_id}});
  return {};
}

Outcome<void> PinDM(const Context& ctx, const Actor& actor, const DMTargetRequest& req) {
  if (req.dm_id.empty() || req.message_id == 0) return refusal("VALIDATION_ERROR", "dm_id and message_id are required");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to update pin state");
  db::Db& d = *ctx.db;
  auto c = participantOf(d, actor.user_id, req.dm_id, kModify);
  if (!c) return std::unexpected(c.error());
  // Under the account's write hold and the message's lock, as a channel pin.
  std::shared_lock writes(common::AccountWriteLock(actor.user_id));
  // Locked before the message is read, unlike in EditDM: a toggle depends on the current pin
  // state, and two callers reading it at once could both apply the same change.
  std::lock_guard lk(MessageLock(req.message_id));
  auto m = liveMessage(d, req.message_id);
  if (!m) return std::unexpected(m.error());
  // Checks the conversation but not the author, so either participant may pin either one's
  // message.
  if (m->target_type != "dm" || m->target_id != req.dm_id)
    return refusal("VALIDATION_ERROR", "Message does not belong to this DM");
  if (auto st = togglePin(d, *m, actor.user_id, {}); !st) return std::unexpected(st.error());
  // The event reports the state read back from the database, not an assumed one. The lock is still
  // held, so no other PinDM call on this message can come between.
  auto state = reloadPin(d, m->id);
  if (!state) return std::unexpected(state.error());
  toParticipants(ctx, *c, "DM_MSG_PIN_UPDATE", PinPayload("dm_id", req.dm_id, m->id, *state));
  return {};
}

Outcome<void> ReactDM(const Context& ctx, const Actor& actor, const DMReactRequest& req) {
  if (req.dm_id.empty() || req.message_id == 0 || req.emoji.empty())
    return refusal("VALIDATION_ERROR", "dm_id, message_id, and emoji are required");
  if (!EmojiFits(req.emoji)) return refusal("VALIDATION_ERROR", "emoji too long");
  if (!ctx.db) return refusal("INTERNAL_ERROR", "Failed to add reaction");
  db::Db& d = *ctx.db;
  // Uses its own texts in place of kModify, since outsiders get a different message here.
  auto c = participantOf(d, actor.user_id, req.dm_id, {"Failed to check DM access", nullptr, "Not a participant of this DM"});
  if (!c) return std::unexpected(c.error());
  auto m = liveMessage(d, req.message_id);
  if (!m) return std::unexpected(m.error());
  if (m->target_type != "dm" || m->target_id != req.dm_id)
    return refusal("VALIDATION_ERROR", "Message does not belong to this DM");
  // The callback captures by reference, which is valid only while it runs inside the
  // ToggleReaction call. It sends the full reaction groups, so clients can replace their state
  // instead of adding to it.
  auto r = ToggleReaction(d, m->id, actor.user_id, req.emoji, [&](const std::vector<db::ReactionGroup>& groups) {
    // The bare conversation id travels as "channel_id" in this event, while the DM_ events name it
    // "dm_id".
    toParticipants(ctx, *c, "MSG_REACT_UPDATE",
                   json::object{{"channel_id", req.dm_id}, {"message_id", req.message_id}, {"reactions", db::to_json(groups)}});
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

void TypingDM(const Context& ctx, const Actor& actor, std::string_view dm_id) {
  if (dm_id.empty() || !ctx.db) return;
  auto c = ReadConversation(*ctx.db, dm_id);
  if (!c || (c->user1_id != actor.user_id && c->user2_id != actor.user_id)) return;
  // Addressed to the peer by user id rather than by subscription, so it also reaches sessions that
  // do not have the conversation open.
  ctx.announce().ToUser(peerOf(*c, actor.user_id), "", "DM_TYPING",
                        json::object{{"dm_id", dm_id}, {"user_id", actor.user_id}});
}

}  // namespace qirova::chat
