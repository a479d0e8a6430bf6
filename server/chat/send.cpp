// Message send: the checks in their fixed order, the store through the single
// writer, and the announcements of a new message.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <unordered_set>

#include "cache/message_cache.h"
#include "chat/channel_file_space.h"
#include "chat/channel_gate.h"
#include "chat/forum_rules.h"
#include "chat/message_payload.h"
#include "chat/ops_common.h"
#include "chat/service.h"
#include "common/json_keys.h"
#include "common/log.h"
#include "db/message_delete.h"
#include "db/relations.h"
#include "db/uploads.h"
#include "perm/perm.h"
#include "perm/visibility_model.h"
#include "telemetry/stats_buffer.h"
#include "utils/banned_words.h"
#include "utils/link_preview.h"
#include "chat/notifications.h"
#include "packs/sticker_checks.h"
#include "worker/db_worker.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

// A forum reply admitted by the rate limiter is undone on every way out until
// the store has succeeded.
class ForumHold {
 public:
  ForumHold(std::string_view user, std::string_view channel) : user_(user), channel_(channel) {}
  ~ForumHold() {
    if (active_) ForumReplyRollback(user_, channel_);
  }
  void arm() { active_ = true; }
  void keep() { active_ = false; }

 private:
  std::string user_, channel_;
  bool active_ = false;
};

// The mention list as stored: first-seen order without repeats, at most 50
// ids, and only users that exist and may see the channel.
std::vector<std::string> filterMentions(db::Querier& q, const perm::VisibilityState& sight,
                                        const std::vector<std::string>& raw, std::string_view channel_id) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  size_t considered = 0;
  for (const auto& id : raw) {
    if (considered == kMaxMentions) break;
    if (id.empty() || !seen.insert(id).second) continue;
    ++considered;
    auto exists = q.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", id);
    if (!exists) {
      log::warn(fmt::format("Mention check failed for user {}, channel {}: {}", id, channel_id,
                            exists.error().message));
      continue;
    }
    if (exists->value_or(0) == 0) continue;
    auto can = sight.CanSeeChannel(id, channel_id);
    if (!can) {
      if (can.error().code != perm::kNotFoundCode)
        log::warn(fmt::format("Mention check failed for user {}, channel {}: {}", id, channel_id,
                              can.error().message));
      continue;
    }
    if (*can) out.push_back(id);
  }
  return out;
}

std::string mentionsText(const std::vector<std::string>& ids) {
  if (ids.empty()) return {};
  json::array a;
  a.reserve(ids.size());
  for (const auto& id : ids) a.emplace_back(id);
  return json::serialize(a);
}

// Every refusal after the client message id is known carries it.
struct Refuse {
  std::string cmid;
  std::unexpected<Refusal> operator()(std::string_view code, std::string_view message,
                                      json::object details = {}) const {
    details["client_msg_id"] = cmid;
    SortKeys(details);
    return std::unexpected(Refusal{std::string(code), std::string(message), std::move(details)});
  }
};

// MSG_NEW to the subscribed sessions that may see the channel (except the sender's
// own, which has its answer), CHAN_ACTIVITY to the other sessions that may.
void announceNew(const Context& ctx, const Actor& actor, const std::shared_ptr<const perm::VisibilityState>& sight,
                 const db::Message& stored, const std::vector<db::AttachmentDTO>& atts,
                 const cache::CachedMessage& cached) {
  // The history payload without its reaction groups (a new message has none).
  json::object message;
  message.reserve(14);
  for (auto& kv : MessagePayload(cached, atts))
    if (kv.key() != "reactions") message.emplace(kv.key(), std::move(kv.value()));
  hooks::ChannelNews n;
  n.channel_id = stored.target_id;
  n.skip_session = actor.session_id;
  n.news_op = "MSG_NEW";
  n.news = json::object{{"channel_id", stored.target_id}, {"message", std::move(message)}};
  json::object activity;
  activity.emplace("channel_id", stored.target_id);
  activity.emplace("last_author_id", stored.author_id);
  activity.emplace("last_created_at", cached.CreatedAt);
  activity.emplace("last_message_id", stored.id);
  activity.emplace("mentions", TextOrNull(stored.mentions));
  n.activity_op = "CHAN_ACTIVITY";
  n.activity = std::move(activity);

  const perm::ChannelSight* channel = sight ? sight->channel(stored.target_id) : nullptr;
  if (!channel) {
    log::error(fmt::format("Failed to fetch channel {}: {}", stored.target_id, "record not found"));
    return;
  }
  if (channel->is_private || !channel->group_id.empty()) {
    n.may_see = [sight, channel_id = stored.target_id](const std::string& user_id) {
      auto can = sight->CanSeeChannel(user_id, channel_id);
      if (!can)
        log::warn(fmt::format("CanSeeChannel failed for user {}, channel {}: {}", user_id, channel_id,
                              can.error().message));
      return can && *can;
    };
  }
  ctx.announce().ChannelNews(n);
}

}  // namespace

void Announcer::ChannelNews(const hooks::ChannelNews& n) const { hooks::AnnounceChannelNews(n); }
void Announcer::ToChannel(std::string_view channel_id, std::string_view op, const json::value& p) const {
  hooks::BroadcastToChannel(channel_id, op, p);
}
void Announcer::ToUser(std::string_view user_id, std::string_view skip_session, std::string_view op,
                       const json::value& p) const {
  hooks::SendToUserExcept(user_id, skip_session, op, p);
}
void Announcer::ToSubscribers(std::string_view key, const std::vector<std::string>& users, std::string_view op,
                              const json::value& p) const {
  hooks::SendToSubscribers(key, users, op, p);
}

const Announcer& Context::announce() const {
  static const Announcer hooked;
  return announcer ? *announcer : hooked;
}

void Context::background(std::function<void()> fn) const {
  if (spawn) spawn(std::move(fn));
  else fn();
}

json::value TextOrNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return json::string(s);
}

namespace {

using SightPtr = std::shared_ptr<const perm::VisibilityState>;

// Who may send here at all: sight of the channel, the moderation right (which also
// passes a channel whose sending is switched off) and that switch.
struct Admission {
  SightPtr sight;
  bool moderator = false;
};

Outcome<Admission> admitSender(db::Db* db, const Refuse& refuse, const std::string& user_id,
                               const std::string& channel_id) {
  // Sight from the in-memory model, rebuilt after any change that can alter it.
  auto sight = perm::CurrentVisibility();
  Result<bool> can = sight ? (*sight)->CanSeeChannel(user_id, channel_id) : Result<bool>(std::unexpected(sight.error()));
  if (!can) {
    if (can.error().code == perm::kNotFoundCode)
      return refuse("NOT_FOUND", "Channel not found", {{"channel_id", channel_id}});
    log::error(fmt::format("ACL check failed for user {}, channel {}: {}", user_id, channel_id, can.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check channel access");
  }
  if (!*can) return refuse("FORBIDDEN", "not a member of this private channel", {{"channel_id", channel_id}});

  auto moderator = perm::Has(user_id, perm::kModerateMessages);
  if (!moderator) return refuse("INTERNAL_ERROR", "Failed to check permission");
  if (!db) return refuse("INTERNAL_ERROR", "Failed to save message");

  if (!*moderator) {
    // A setting that cannot be read closes the gate rather than opening it.
    auto send_enabled = ChannelSettingCached(*db, channel_id, "send_enabled");
    if (!send_enabled) {
      log::error(fmt::format("Reading send_enabled for channel {} failed: {}", channel_id,
                             send_enabled.error().message));
      return refuse("INTERNAL_ERROR", "Failed to read channel settings");
    }
    if (*send_enabled == "false")
      return refuse("FORBIDDEN", "sending messages is disabled in this channel", {{"channel_id", channel_id}});
  }
  return Admission{std::move(*sight), *moderator};
}

// Outside a forum a reply target must be a message of this channel.
Outcome<void> checkReplyTarget(db::Db& db, const Refuse& refuse, int64_t reply_to_id, const std::string& channel_id) {
  auto target = db.scalar_int(
      "SELECT COUNT(*) FROM messages WHERE id = ? AND target_type = 'channel' AND target_id = ?", reply_to_id,
      channel_id);
  if (!target) {
    log::error(fmt::format("Reading reply target {} for channel {} failed: {}", reply_to_id, channel_id,
                           target.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check reply_to_id");
  }
  if (target->value_or(0) == 0)
    return refuse("VALIDATION_ERROR", "reply_to_id must refer to a message in this channel",
                  {{"reply_to_id", reply_to_id}});
  return {};
}

// The channel's file space, held (the lock is returned) until the store is done so
// that two senders cannot both fit into the last room.
Outcome<ChannelFileSpaceLock> reserveFileSpace(const Context& ctx, const Refuse& refuse, const std::string& user_id,
                                               const std::string& channel_id, const std::string& client_msg_id,
                                               const std::vector<db::AttachmentDTO>& attachments, bool moderator) {
  if (attachments.empty()) return ChannelFileSpaceLock{};
  ChannelFileSpaceLock space_lock = LockChannelFileSpace(channel_id);
  auto earlier = ctx.db->scalar_int("SELECT COUNT(*) FROM messages WHERE author_id = ? AND client_msg_id = ?",
                                    user_id, client_msg_id);
  if (!earlier) {
    log::error(fmt::format("Dedup lookup before the file-space check for channel {} failed: {}", channel_id,
                           earlier.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check for an already-stored message");
  }
  // A resend was admitted when it was first stored; it adds no files now.
  if (earlier->value_or(0) == 0) {
    auto space = CheckSendAttachments(*ctx.db, ctx.upload_dir, channel_id, attachments, moderator);
    // The channel was deleted after the sight check: answered as a missing channel.
    if (!space && space.error().code == db::kRecordNotFoundCode)
      return refuse("NOT_FOUND", "Channel not found", {{"channel_id", channel_id}});
    if (!space) {
      log::error(fmt::format("Checking file space for channel {} failed: {}", channel_id, space.error().message));
      return refuse("INTERNAL_ERROR", "Failed to check channel file space");
    }
    if (*space) return refuse((*space)->Code, (*space)->Message, (*space)->Details);
  }
  return space_lock;
}

// A forum reply holds its post's lock from here through its announcement, so no reply event
// follows the post's delete; a post deleted since the rules read it is outside any thread.
Outcome<std::unique_lock<common::RankedMutex>> lockLivePost(const db::ForumPost& post, const Refuse& refuse) {
  Result<bool> live = false;
  auto lock = LockForumPost(post, live);
  if (!live) {
    log::error(fmt::format("[forum] gateway rule: post read failed: {}", live.error().message));
    return refuse("INTERNAL_ERROR", "failed to check permission", {{"reason", "permission_check_failed"}});
  }
  if (!*live) return refuse("INVALID", "reply target is not in a forum thread", {{"reason", "reply_to_outside_thread"}});
  return lock;
}

std::unexpected<Refusal> storeRefusal(const Refuse& refuse, const Error& err, const std::string& user_id,
                                      const std::string& channel_id, std::optional<int64_t> reply_to_id,
                                      bool forum_reply) {
  // The sender was removed or banned before the insert committed: answered as its token now is.
  if (db::is_writer_removed(err)) return refuse("UNAUTHORIZED", "Invalid or expired token");
  if (db::is_writer_banned(err)) return refuse("BANNED", "Your account has been banned");
  // The reply target (or the channel) went before the insert committed: answered as the
  // checks before it answer a target that is not there.
  if (db::is_named_row_gone(err)) {
    if (forum_reply)
      return refuse("INVALID", "reply target is not in a forum thread", {{"reason", "reply_to_outside_thread"}});
    if (reply_to_id)
      return refuse("VALIDATION_ERROR", "reply_to_id must refer to a message in this channel",
                    {{"reply_to_id", *reply_to_id}});
    return refuse("NOT_FOUND", "Channel not found", {{"channel_id", channel_id}});
  }
  LogStoreRefusal("Failed to insert message", user_id, "channel " + channel_id, err);
  if (db::is_attachment_not_claimable(err)) return refuse("VALIDATION_ERROR", db::kAttachmentNotClaimableText);
  // The channel was deleted after the checks: answered as a missing channel.
  if (worker::is_target_channel_gone(err)) return refuse("NOT_FOUND", "Channel not found", {{"channel_id", channel_id}});
  // The writer found this client message id on a message of another channel or
  // conversation; acknowledging that message would confirm the wrong send.
  if (worker::is_client_msg_id_conflict(err)) return refuse("VALIDATION_ERROR", "client_msg_id already used");
  return refuse("INTERNAL_ERROR", "Failed to save message");
}

// Work that follows a newly stored message and does not delay its answer.
void followNewMessage(const Context& ctx, const std::string& user_id, const std::string& channel_id,
                      const db::Message& stored, const ForumReplyDecision& decision,
                      const std::vector<std::string>& mentions, const std::vector<std::string>& sticker_ids) {
  db::Db* db = ctx.db;
  if (decision.post) ForumReplySync(decision.post);
  if (!mentions.empty()) {
    ctx.background([db, user_id, channel_id, id = stored.id, text = stored.content, mentions] {
      CreateMentionNotifications(*db, user_id, channel_id, id, text, mentions);
    });
  }
  RecordStickerSends(ctx, user_id, sticker_ids);
}

// The row to store: written by the sender, or by the bot the request posts as.
db::Message channelMessage(const std::string& user_id, const SendRequest& p, std::string content,
                           std::string mirror_url, std::string preview, const std::vector<std::string>& mentions) {
  db::Message m;
  m.target_type = "channel";
  m.target_id = p.channel_id;
  m.author_id = p.post_as.empty() ? user_id : p.post_as;
  m.client_msg_id = p.client_msg_id;
  m.content = std::move(content);
  m.attachment_url = std::move(mirror_url);
  m.url_preview = std::move(preview);
  m.mentions = mentionsText(mentions);
  m.reply_to_id = p.reply_to_id;
  m.is_spoiler = p.is_spoiler ? 1 : 0;
  return m;
}

// After the store: the follow-up work, the caller's answer, then (for a new message)
// the cache and the announcement to everyone who may see the channel.
SendOutcome afterStore(const Context& ctx, const Actor& actor, worker::InsertMessageResult res,
                       const ForumReplyDecision& decision, const std::vector<std::string>& mentions,
                       const std::vector<std::string>& sticker_ids, const StoredFn& stored_fn) {
  SendOutcome out;
  out.message = std::move(res.message);
  out.attachments = std::move(res.attachments);
  out.is_new = res.is_new;
  const db::Message& stored = out.message;
  if (res.is_new) followNewMessage(ctx, actor.user_id, stored.target_id, stored, decision, mentions, sticker_ids);
  const cache::CachedMessage cached = ToCachedMessage(stored);
  out.created_at = cached.CreatedAt;
  if (stored_fn) stored_fn(out);
  if (!res.is_new) return out;
  if (ctx.cache) ctx.cache->Append(stored.target_id, cached);
  // The sight model of the checks: a change committed meanwhile is picked up by a
  // fresh copy, so a user removed during the store gets no event.
  auto now = perm::CurrentVisibility();
  announceNew(ctx, actor, now ? *now : nullptr, stored, out.attachments, cached);
  return out;
}

}  // namespace

namespace {

// The request's attachments in their one form, each an upload the sender may attach.
Outcome<db::NormalizedAttachments> sendableAttachments(db::Db& db, const Refuse& refuse, const std::string& user_id,
                                                       const std::string& channel_id, SendRequest& p) {
  auto normalized = db::normalize_attachments(std::move(p.attachments), p.attachment_url);
  if (!normalized)
    return refuse("VALIDATION_ERROR", normalized.error().message, {{"max_attachments", int64_t(db::kMaxAttachments)}});
  // A new message's check does not look at claims, so a resend whose uploads its
  // first send already claimed reaches the writer, which answers with that message.
  if (auto st = db::verify_attachments_claimable(db, normalized->list, user_id, 0); !st) {
    if (db::is_attachment_not_claimable(st.error())) return refuse("VALIDATION_ERROR", st.error().message);
    // A database failure is not the client's fault; its text stays in the log.
    log::error(fmt::format("Checking attachment ownership for user {}, channel {} failed: {}", user_id, channel_id,
                           st.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check attachments");
  }
  return std::move(*normalized);
}

}  // namespace

Outcome<SendOutcome> SendMessage(const Context& ctx, const Actor& actor, SendRequest p, const StoredFn& stored_fn) {
  if (p.client_msg_id.empty())
    return std::unexpected(Refusal{"VALIDATION_ERROR", "client_msg_id is required", std::nullopt});
  const Refuse refuse{p.client_msg_id};
  const std::string& channel_id = p.channel_id;
  const std::string& user_id = actor.user_id;
  if (channel_id.empty()) return refuse("VALIDATION_ERROR", "channel_id is required");
  if (p.content.empty()) return refuse("VALIDATION_ERROR", "content must not be empty");
  if (p.content.size() > kMaxMessageBytes)
    return refuse("VALIDATION_ERROR", "content must not exceed 10000 characters",
                  {{"max_length", int64_t(kMaxMessageBytes)}, {"actual_length", int64_t(p.content.size())}});

  auto admitted = admitSender(ctx.db, refuse, user_id, channel_id);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  db::Db& db = *ctx.db;

  // In a forum channel the forum rules judge a reply target (its thread must be a
  // live post of this channel); elsewhere the target must be a message of the channel.
  ForumHold forum(user_id, channel_id);
  ForumReplyDecision decision = EnforceForumReplyPolicy(user_id, channel_id, p.reply_to_id);
  if (decision.refusal) {
    const ForumPolicyError& fe = *decision.refusal;
    json::object details = fe.Details ? *fe.Details : json::object{{"reason", fe.Reason}};
    return refuse(fe.Code, fe.Message, std::move(details));
  }
  std::unique_lock<common::RankedMutex> post_lock;
  if (decision.post) {
    forum.arm();
    auto held = lockLivePost(*decision.post, refuse);
    if (!held) return std::unexpected(held.error());
    post_lock = std::move(*held);
  }
  if (p.reply_to_id && !decision.post) {
    if (auto st = checkReplyTarget(db, refuse, *p.reply_to_id, channel_id); !st) return std::unexpected(st.error());
  }

  std::string content = std::move(p.content);
  std::vector<std::string> sticker_ids;
  if (auto no = CheckMessageContent(db, user_id, "channel", channel_id, content, sticker_ids))
    return refuse(no->code, no->message, std::move(no->details));

  auto normalized = sendableAttachments(db, refuse, user_id, channel_id, p);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  std::vector<db::AttachmentDTO>& attachments = normalized->list;

  // The preview fetch may take seconds; it happens before the file-space lock so
  // that other senders into the channel never wait for it.
  std::string preview = p.post_as.empty() ? utils::GetURLPreviewJSON(content) : std::string();
  std::vector<std::string> mentions =
      p.mentions.empty() ? std::vector<std::string>{} : filterMentions(db, *admitted->sight, p.mentions, channel_id);

  auto space_lock =
      reserveFileSpace(ctx, refuse, user_id, channel_id, p.client_msg_id, attachments, admitted->moderator);
  if (!space_lock) return std::unexpected(std::move(space_lock.error()));

  if (!ctx.writer) {
    log::error(fmt::format("Failed to insert message for user {}, channel {}: {}", user_id, channel_id,
                           "no database writer"));
    return refuse("INTERNAL_ERROR", "Failed to save message");
  }
  db::Message m = channelMessage(user_id, p, std::move(content), normalized->mirror_url, std::move(preview), mentions);
  // Held through the answer and the announcement: a deletion of the channel waits for
  // them, and the store itself finds a channel deleted before it.
  ChannelGatePass pass = EnterChannelForSend(channel_id);
  worker::InsertMessageResult res = ctx.writer->InsertChannelMessage(std::move(m), attachments);
  space_lock->release();
  if (res.err) return storeRefusal(refuse, *res.err, user_id, channel_id, p.reply_to_id, decision.post.has_value());
  forum.keep();

  return afterStore(ctx, actor, std::move(res), decision, mentions, sticker_ids, stored_fn);
}

}  // namespace qirova::chat
