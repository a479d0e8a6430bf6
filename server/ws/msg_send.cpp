#include "ws/msg_send.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cache/message_cache.h"
#include "common/log.h"
#include "db/attachments.h"
#include "db/channel_settings.h"
#include "db/record.h"
#include "db/schema_channels.h"
#include "db/uploads.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "telemetry/stats_buffer.h"
#include "utils/banned_words.h"
#include "utils/link_preview.h"
#include "utils/mention_notifications.h"
#include "utils/stickers.h"
#include "worker/db_worker.h"
#include "ws/channel_file_space.h"
#include "ws/error.h"
#include "ws/forum_rules.h"
#include "ws/hub.h"
#include "ws/message_payload.h"
#include "ws/ops.h"

namespace qirova::ws {
namespace json = boost::json;
namespace {

struct SendPayload {
  std::string client_msg_id;
  std::string channel_id;
  std::string content;
  std::string attachment_url;
  std::vector<db::AttachmentDTO> attachments;
  std::vector<std::string> mentions;
  std::optional<int64_t> reply_to_id;
  bool is_spoiler = false;
};

// Null and absent members read as their zero value; a member of another type
// makes the whole payload unreadable.
Result<SendPayload> parsePayload(std::string_view d) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(d.data(), d.size()), ec);
  if (ec) return fail(ec.message());
  SendPayload p;
  if (v.is_null()) return p;
  const json::object* o = v.if_object();
  if (!o) return fail("payload is not an object");

  auto text = [&](std::string_view key, std::string& out) -> Status {
    auto* m = o->if_contains(key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return fail(fmt::format("{} is not a string", key));
    out.assign(m->get_string().data(), m->get_string().size());
    return {};
  };
  for (auto [key, out] : {std::pair{"client_msg_id", &p.client_msg_id}, std::pair{"channel_id", &p.channel_id},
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
      if (item.is_null()) p.mentions.emplace_back();
      else if (item.is_string()) p.mentions.emplace_back(item.get_string().data(), item.get_string().size());
      else return fail("mentions holds a value that is not a string");
    }
  }
  if (auto* m = o->if_contains("reply_to_id"); m && !m->is_null()) {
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

db::Db* databaseOf(Session& s) {
  if (s.hub()) return &s.hub()->db();
  return perm::Database();
}

std::string uploadDirOf(Session& s) { return s.hub() ? s.hub()->UploadDir() : std::string("data/uploads"); }

// Runs fn on a counted background task of the hub, or right here without one.
void background(Session& s, std::function<void()> fn) {
  if (s.hub()) s.hub()->spawn(std::move(fn));
  else fn();
}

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
std::vector<std::string> filterMentions(db::Querier& q, const std::vector<std::string>& raw,
                                        std::string_view channel_id) {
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
    auto can = perm::CanSeeChannel(id, channel_id);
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

json::value textOrNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return json::string(s);
}

// Every refusal after the client message id is known carries it.
class Refuser {
 public:
  Refuser(Session& s, std::string cmid) : s_(s), cmid_(std::move(cmid)) {}
  void operator()(std::string_view code, std::string_view message, json::object details = {}) const {
    details["client_msg_id"] = cmid_;
    SortKeys(details);
    SendError(s_, code, message, details);
  }

 private:
  Session& s_;
  std::string cmid_;
};

// MSG_NEW to the subscribed sessions that may see the channel (except the sender's
// own, which has its MSG_ACK), CHAN_ACTIVITY to the other sessions that may.
void fanOut(Session& sender, db::Querier& q, const db::Message& stored, const std::vector<db::AttachmentDTO>& atts,
            const cache::CachedMessage& cached) {
  // The history payload without its reaction groups (a new message has none).
  json::object message;
  message.reserve(14);
  for (auto& kv : MessagePayload(cached, atts))
    if (kv.key() != "reactions") message.emplace(kv.key(), std::move(kv.value()));
  json::object news;
  news.emplace("channel_id", stored.target_id);
  news.emplace("message", std::move(message));
  auto news_frame = NewEnvelope("MSG_NEW", news);
  if (!news_frame) {
    log::error(fmt::format("Failed to create MSG_NEW envelope: {}", news_frame.error().message));
    return;
  }
  json::object activity;
  activity.emplace("channel_id", stored.target_id);
  activity.emplace("last_author_id", stored.author_id);
  activity.emplace("last_created_at", cached.CreatedAt);
  activity.emplace("last_message_id", stored.id);
  activity.emplace("mentions", textOrNull(stored.mentions));
  auto activity_frame = NewEnvelope("CHAN_ACTIVITY", activity);
  if (!activity_frame) {
    log::error(fmt::format("Failed to create CHAN_ACTIVITY envelope: {}", activity_frame.error().message));
    return;
  }

  auto channel = db::select_one<db::Channel>(q, "WHERE id = ?", stored.target_id);
  if (!channel || !*channel) {
    log::error(fmt::format("Failed to fetch channel {}: {}", stored.target_id,
                           channel ? std::string("record not found") : channel.error().message));
    return;
  }
  Hub* hub = sender.hub();
  if (!hub) return;
  const bool is_public = (*channel)->is_private == 0 && (*channel)->group_id.empty();
  std::unordered_map<std::string, bool> sight;  // user id -> may see, asked once per user
  auto maySee = [&](const std::string& user_id) {
    if (is_public) return true;
    auto it = sight.find(user_id);
    if (it != sight.end()) return it->second;
    auto can = perm::CanSeeChannel(user_id, stored.target_id);
    if (!can)
      log::warn(fmt::format("CanSeeChannel failed for user {}, channel {}: {}", user_id, stored.target_id,
                            can.error().message));
    bool ok = can && *can;
    sight.emplace(user_id, ok);
    return ok;
  };

  for (const SessionPtr& r : hub->GetAllSessions()) {
    if (!maySee(r->UserID())) continue;
    if (r->IsSubscribed(stored.target_id)) {
      if (r.get() == &sender) continue;
      if (!r->TrySend(*news_frame) && !r->IsClosed())
        log::warn(fmt::format("Failed to send MSG_NEW to session {} (channel full)", r->ID()));
    } else if (!r->TrySend(*activity_frame) && !r->IsClosed()) {
      log::warn(fmt::format("Failed to send CHAN_ACTIVITY to session {} (channel full)", r->ID()));
    }
  }
}

}  // namespace

Result<std::string> ChannelSettingChecked(db::Querier& q, std::string_view channel_id, std::string_view key) {
  auto v = q.scalar_text("SELECT value FROM channel_settings WHERE channel_id = ? AND key = ?", channel_id, key);
  if (!v) return std::unexpected(v.error());
  if (*v) return std::move(**v);
  std::string_view def;
  if (!db::channelSettingDefault(key, def)) return std::string();
  return std::string(def);
}

void HandleMsgSend(Session& s, std::string_view d) {
  auto parsed = parsePayload(d);
  if (!parsed) {
    log::warn(fmt::format("Failed to parse MSG_SEND payload: {}", parsed.error().message));
    SendError(s, "INVALID_PAYLOAD", "Invalid MSG_SEND payload");
    return;
  }
  SendPayload& p = *parsed;
  if (p.client_msg_id.empty()) {
    SendError(s, "VALIDATION_ERROR", "client_msg_id is required");
    return;
  }
  const Refuser refuse(s, p.client_msg_id);
  const std::string& channel_id = p.channel_id;
  const std::string& user_id = s.UserID();
  if (channel_id.empty()) return refuse("VALIDATION_ERROR", "channel_id is required");
  if (p.content.empty()) return refuse("VALIDATION_ERROR", "content must not be empty");
  if (p.content.size() > kMaxMessageBytes)
    return refuse("VALIDATION_ERROR", "content must not exceed 10000 characters",
                  {{"max_length", int64_t(kMaxMessageBytes)}, {"actual_length", int64_t(p.content.size())}});

  auto can = perm::CanSeeChannel(user_id, channel_id);
  if (!can) {
    if (can.error().code == perm::kNotFoundCode)
      return refuse("NOT_FOUND", "Channel not found", {{"channel_id", channel_id}});
    log::error(fmt::format("ACL check failed for user {}, channel {}: {}", user_id, channel_id, can.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check channel access");
  }
  if (!*can) return refuse("FORBIDDEN", "not a member of this private channel", {{"channel_id", channel_id}});

  auto moderator = perm::Has(user_id, perm::kModerateMessages);
  if (!moderator) return refuse("INTERNAL_ERROR", "Failed to check permission");

  db::Db* db = databaseOf(s);
  if (!db) return refuse("INTERNAL_ERROR", "Failed to save message");

  if (!*moderator) {
    // A setting that cannot be read closes the gate rather than opening it.
    auto send_enabled = ChannelSettingChecked(*db, channel_id, "send_enabled");
    if (!send_enabled) {
      log::error(fmt::format("Reading send_enabled for channel {} failed: {}", channel_id,
                             send_enabled.error().message));
      return refuse("INTERNAL_ERROR", "Failed to read channel settings");
    }
    if (*send_enabled == "false")
      return refuse("FORBIDDEN", "sending messages is disabled in this channel", {{"channel_id", channel_id}});
  }

  if (p.reply_to_id) {
    auto target = db->scalar_int(
        "SELECT COUNT(*) FROM messages WHERE id = ? AND target_type = 'channel' AND target_id = ?", *p.reply_to_id,
        channel_id);
    if (!target) {
      log::error(fmt::format("Reading reply target {} for channel {} failed: {}", *p.reply_to_id, channel_id,
                             target.error().message));
      return refuse("INTERNAL_ERROR", "Failed to check reply_to_id");
    }
    if (target->value_or(0) == 0)
      return refuse("VALIDATION_ERROR", "reply_to_id must refer to a message in this channel",
                    {{"reply_to_id", *p.reply_to_id}});
  }

  ForumHold forum(user_id, channel_id);
  ForumReplyDecision decision = EnforceForumReplyPolicy(user_id, channel_id, p.reply_to_id);
  if (decision.refusal) {
    const ForumPolicyError& fe = *decision.refusal;
    json::object details = fe.Details ? *fe.Details : json::object{{"reason", fe.Reason}};
    return refuse(fe.Code, fe.Message, std::move(details));
  }
  if (decision.post) forum.arm();

  std::string content = std::move(p.content);
  utils::BannedWordCheck bw = utils::CheckBannedWords(*db, content);
  if (bw.matched) {
    if (bw.action == "block") {
      utils::WriteBannedWordLog(*db, user_id, "channel", channel_id, content, bw.words, "block");
      return refuse("BANNED_WORD", "Message contains banned content");
    }
    utils::WriteBannedWordLog(*db, user_id, "channel", channel_id, content, bw.words, "replace");
    content = std::move(bw.text);
  }

  std::vector<std::string> sticker_ids = utils::ExtractStickerIDs(content);
  if (!sticker_ids.empty()) {
    utils::StickerAccess access = utils::CanUserAccessStickers(*db, user_id, sticker_ids);
    if (!access.allowed)
      return refuse("STICKER_NOT_ACCESSIBLE", "Sticker is not accessible to you", {{"sticker_id", access.refused_id}});
  }

  auto normalized = db::normalize_attachments(std::move(p.attachments), p.attachment_url);
  if (!normalized)
    return refuse("VALIDATION_ERROR", normalized.error().message, {{"max_attachments", int64_t(db::kMaxAttachments)}});
  std::vector<db::AttachmentDTO>& attachments = normalized->list;

  // A new message's check does not look at claims, so a resend whose uploads its
  // first send already claimed reaches the writer, which answers with that message.
  if (auto st = db::verify_attachments_claimable(*db, attachments, user_id, 0); !st) {
    if (db::is_attachment_not_claimable(st.error())) return refuse("VALIDATION_ERROR", st.error().message);
    // A database failure is not the client's fault; its text stays in the log.
    log::error(fmt::format("Checking attachment ownership for user {}, channel {} failed: {}", user_id, channel_id,
                           st.error().message));
    return refuse("INTERNAL_ERROR", "Failed to check attachments");
  }

  // The preview fetch may take seconds; it happens before the file-space lock so
  // that other senders into the channel never wait for it.
  std::string preview = utils::GetURLPreviewJSON(content);
  std::vector<std::string> mentions = filterMentions(*db, p.mentions, channel_id);
  const std::string upload_dir = uploadDirOf(s);

  ChannelFileSpaceLock space_lock;
  if (!attachments.empty()) {
    space_lock = LockChannelFileSpace(channel_id);
    auto earlier = db->scalar_int("SELECT COUNT(*) FROM messages WHERE author_id = ? AND client_msg_id = ?", user_id,
                                  p.client_msg_id);
    if (!earlier) {
      log::error(fmt::format("Dedup lookup before the file-space check for channel {} failed: {}", channel_id,
                             earlier.error().message));
      return refuse("INTERNAL_ERROR", "Failed to check for an already-stored message");
    }
    // A resend was admitted when it was first stored; it adds no files now.
    if (earlier->value_or(0) == 0) {
      auto space = CheckSendAttachments(*db, upload_dir, channel_id, attachments, *moderator);
      if (!space) {
        log::error(fmt::format("Checking file space for channel {} failed: {}", channel_id, space.error().message));
        return refuse("INTERNAL_ERROR", "Failed to check channel file space");
      }
      if (*space) return refuse((*space)->Code, (*space)->Message, (*space)->Details);
    }
  }

  worker::DBWorker* writer = s.DBWorker();
  if (!writer) {
    log::error(fmt::format("Failed to insert message for user {}, channel {}: {}", user_id, channel_id,
                           "no database writer"));
    return refuse("INTERNAL_ERROR", "Failed to save message");
  }
  db::Message m;
  m.target_type = "channel";
  m.target_id = channel_id;
  m.author_id = user_id;
  m.client_msg_id = p.client_msg_id;
  m.content = std::move(content);
  m.attachment_url = normalized->mirror_url;
  m.url_preview = std::move(preview);
  m.mentions = mentionsText(mentions);
  m.reply_to_id = p.reply_to_id;
  m.is_spoiler = p.is_spoiler ? 1 : 0;
  worker::InsertMessageResult res = writer->InsertMessage(std::move(m), attachments);
  space_lock.release();

  if (res.err) {
    log::error(fmt::format("Failed to insert message for user {}, channel {}: {}", user_id, channel_id,
                           res.err->message));
    if (db::is_attachment_not_claimable(*res.err))
      return refuse("VALIDATION_ERROR", db::kAttachmentNotClaimableText);
    // The writer found this client message id on a message of another channel or
    // conversation; acknowledging that message would confirm the wrong send.
    if (worker::is_client_msg_id_conflict(*res.err)) return refuse("VALIDATION_ERROR", "client_msg_id already used");
    return refuse("INTERNAL_ERROR", "Failed to save message");
  }
  forum.keep();
  const db::Message& stored = res.message;

  if (res.is_new) {
    if (decision.post) ForumReplySync(decision.post);
    if (!mentions.empty()) {
      background(s, [db, user_id, channel_id, id = stored.id, text = stored.content, mentions] {
        utils::CreateMentionNotifications(*db, user_id, channel_id, id, text, mentions);
      });
    }
    if (!sticker_ids.empty()) {
      background(s, [db, user_id, sticker_ids] { utils::RecordStickerUsage(*db, user_id, sticker_ids); });
      if (auto* stats = telemetry::GetStatsBuffer()) stats->RecordStickerSends(int64_t(sticker_ids.size()));
    }
  }

  const cache::CachedMessage cached = ToCachedMessage(stored);
  json::object ack;
  ack.emplace("channel_id", channel_id);
  ack.emplace("client_msg_id", p.client_msg_id);
  ack.emplace("content", stored.content);
  ack.emplace("created_at", cached.CreatedAt);
  ack.emplace("message_id", stored.id);
  ack.emplace("url_preview", textOrNull(stored.url_preview));
  auto ack_frame = NewEnvelope("MSG_ACK", ack);
  if (!ack_frame) {
    log::error(fmt::format("Failed to create MSG_ACK envelope: {}", ack_frame.error().message));
    return;
  }
  s.sendRequired(*ack_frame);

  if (!res.is_new) return;
  if (auto* mc = s.Cache()) mc->Append(stored.target_id, cached);
  fanOut(s, *db, stored, res.attachments, cached);
}

void RegisterMsgSendOps() { RegisterOp("MSG_SEND", HandleMsgSend); }

}  // namespace qirova::ws
