/*
 * Turns stored messages into the cache's record form and those records into the JSON clients
 * receive. ReadRecentMessages loads rows through ToCachedMessage. HistoryPayload takes such
 * records, reads their reactions and attachments from the database, and has
 * ConvertToMessagePayload join them by message id and call MessagePayload for each one.
 */
#include "chat/message_payload.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "common/log.h"

namespace qirova::chat {
namespace json = boost::json;

cache::CachedMessage ToCachedMessage(const db::Message& m) {
  cache::CachedMessage c;
  c.ID = m.id;
  // Holds the target id whatever the target type, so for a "dm" row this is the conversation's id.
  c.ChannelID = m.target_id;
  c.AuthorID = m.author_id;
  c.ClientMsgID = m.client_msg_id;
  c.Content = m.content;
  c.AttachmentURL = m.attachment_url;
  c.URLPreview = m.url_preview;
  c.Mentions = m.mentions;
  c.ReplyToID = m.reply_to_id;
  c.IsSpoiler = static_cast<int>(m.is_spoiler);
  c.IsPinned = static_cast<int>(m.is_pinned);
  c.PinnedBy = m.pinned_by;
  // PinnedAt stays empty when the row has no pin time, and MessagePayload turns the empty text
  // into null.
  if (m.pinned_at) c.PinnedAt = time::format_rfc3339(*m.pinned_at);
  c.CreatedAt = time::format_rfc3339(m.created_at);
  return c;
}

Result<std::vector<cache::CachedMessage>> ReadRecentMessages(db::Querier& q, std::string_view target_type,
                                                             std::string_view target_id, int limit) {
  // Descending order makes LIMIT keep the newest rows, and the backward loop below puts them
  // oldest first: 9, 8, 7 come out as 7, 8, 9.
  auto rows = db::select<db::Message>(
      q, "WHERE target_type = ? AND target_id = ? AND deleted_at IS NULL ORDER BY id DESC LIMIT ?", target_type,
      target_id, limit);
  if (!rows) return std::unexpected(rows.error());
  std::vector<cache::CachedMessage> out;
  out.reserve(rows->size());
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) out.push_back(ToCachedMessage(*it));
  return out;
}

json::object MessagePayload(const cache::CachedMessage& m, const std::vector<db::AttachmentDTO>& attachments,
                            const std::vector<db::ReactionGroup>* reactions) {
  // Members are inserted in ascending key order, the order every map-built payload
  // of the gateway is written in.
  json::object o;
  o.reserve(15);
  // Taken from the attachment list and not from the record's AttachmentURL, so it agrees with the
  // attachments member.
  if (attachments.empty()) o.emplace("attachment_url", nullptr);
  else o.emplace("attachment_url", attachments.front().url);
  o.emplace("attachments", db::attachments_json(attachments));
  o.emplace("author_id", m.AuthorID);
  o.emplace("channel_id", m.ChannelID);
  o.emplace("content", m.Content);
  o.emplace("created_at", m.CreatedAt);
  o.emplace("id", m.ID);
  o.emplace("is_pinned", m.IsPinned);
  o.emplace("is_spoiler", m.IsSpoiler);
  if (m.Mentions.empty()) o.emplace("mentions", nullptr);
  else o.emplace("mentions", m.Mentions);
  if (m.PinnedAt.empty()) o.emplace("pinned_at", nullptr);
  else o.emplace("pinned_at", m.PinnedAt);
  o.emplace("pinned_by", m.PinnedBy);
  // Missing reactions give an empty array and not null, unlike the optional text members around
  // it.
  if (reactions) o.emplace("reactions", db::to_json(*reactions));
  else o.emplace("reactions", json::array{});
  if (m.ReplyToID) o.emplace("reply_to_id", *m.ReplyToID);
  else o.emplace("reply_to_id", nullptr);
  if (m.URLPreview.empty()) o.emplace("url_preview", nullptr);
  else o.emplace("url_preview", m.URLPreview);
  return o;
}

// A null reactions map and a message absent from the map have the same result, an empty reactions
// array. The output keeps the order of the input.
json::array ConvertToMessagePayload(std::span<const cache::CachedMessage> messages, const ReactionsByMessage* reactions,
                                    const AttachmentsByMessage& attachments) {
  // A shared empty list lets the conditional below give a reference on both sides, so no
  // attachment vector is copied.
  static const std::vector<db::AttachmentDTO> kNoAttachments;
  json::array out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    auto a = attachments.find(m.ID);
    const std::vector<db::ReactionGroup>* r = nullptr;
    if (reactions) {
      auto it = reactions->find(m.ID);
      if (it != reactions->end()) r = &it->second;
    }
    out.emplace_back(MessagePayload(m, a == attachments.end() ? kNoAttachments : a->second, r));
  }
  return out;
}

Result<json::array> HistoryPayload(db::Querier& q, std::span<const cache::CachedMessage> messages) {
  std::vector<int64_t> ids;
  ids.reserve(messages.size());
  for (const auto& m : messages) ids.push_back(m.ID);
  ReactionsByMessage reactions;
  AttachmentsByMessage attachments;
  // With no messages there are no ids to look up, so both queries are skipped and the result is an
  // empty array.
  if (!ids.empty()) {
    reactions = db::get_reactions_for_messages(q, ids);
    auto att = db::get_attachments_for_messages(q, ids);
    // A failed attachment read fails the whole call; going on would show the messages as if they
    // had no attachments.
    if (!att) {
      log::error(fmt::format("Failed to read attachments for {} messages: {}", ids.size(), att.error().message));
      return fail(att.error());
    }
    attachments = std::move(*att);
  }
  return ConvertToMessagePayload(messages, &reactions, attachments);
}

std::string LocalTimeText(time::TimePoint t) { return time::format_local_rfc3339(t); }

}  // namespace qirova::chat
