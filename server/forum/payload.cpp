/*
 * Builds the JSON for forum messages and posts, and reads typed members out of request bodies.
 * Message builders combine a stored row with its attachments, fetched either for one message or
 * for a whole list at once. The body readers share one convention: a missing or null member
 * succeeds and leaves the target as it was, and only a value of the wrong kind returns false.
 * Callers therefore set their defaults before reading.
 */
#include "forum/payload.h"

#include <boost/json.hpp>

#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::forum {
namespace json = boost::json;

json::object ForumMessageWith(const std::vector<db::AttachmentDTO>& atts, const db::Message& m) {
  json::object o = db::to_json(m);
  o["attachment_url"] = db::mirror_for_payload(atts);
  o["attachments"] = db::attachments_json(atts);
  return o;
}

Result<json::object> ForumMessageFor(db::Querier& q, const db::Message& m) {
  auto atts = db::get_attachments_for_message(q, m.id);
  if (!atts) return std::unexpected(atts.error());
  return ForumMessageWith(*atts, m);
}

// Looks up the attachments of all messages in one call and keeps the order of `ms`.
Result<json::array> ForumMessagesFor(db::Querier& q, const std::vector<db::Message>& ms) {
  std::vector<int64_t> ids;
  ids.reserve(ms.size());
  for (const auto& m : ms) ids.push_back(m.id);
  auto atts = db::get_attachments_for_messages(q, ids);
  if (!atts) return std::unexpected(atts.error());
  // Stands in for messages without an entry, so the loop can pass a reference either way.
  static const std::vector<db::AttachmentDTO> none;
  json::array out;
  out.reserve(ms.size());
  for (const auto& m : ms) {
    auto it = atts->find(m.id);
    out.emplace_back(ForumMessageWith(it == atts->end() ? none : it->second, m));
  }
  return out;
}

namespace {
json::value textOrNull(const std::string& s) {
  if (s.empty()) return nullptr;
  return json::string(s);
}
}  // namespace

// Builds the members one by one instead of starting from db::to_json. Absent values are written as
// null, so all 14 members are present in every payload.
json::object ChannelMessagePayload(const std::vector<db::AttachmentDTO>& atts, const db::Message& m) {
  json::object o;
  o.reserve(14);
  o["id"] = m.id;
  o["channel_id"] = m.target_id;
  o["author_id"] = m.author_id;
  o["content"] = m.content;
  o["attachments"] = db::attachments_json(atts);
  o["reply_to_id"] = m.reply_to_id ? json::value(*m.reply_to_id) : json::value(nullptr);
  o["is_spoiler"] = m.is_spoiler;
  o["is_pinned"] = m.is_pinned;
  o["pinned_by"] = m.pinned_by;
  o["created_at"] = time::format_rfc3339(m.created_at);
  // Empty text becomes null here, whereas ForumMessageWith passes the mirror value on as it is.
  o["attachment_url"] = textOrNull(db::mirror_for_payload(atts));
  o["url_preview"] = textOrNull(m.url_preview);
  o["mentions"] = textOrNull(m.mentions);
  o["pinned_at"] = m.pinned_at ? json::value(time::format_rfc3339(*m.pinned_at)) : json::value(nullptr);
  return o;
}

json::object PostJson(const db::ForumPost& p) { return db::to_json(p); }

// Empty text fails to parse and gives nothing, "null" gives an empty object, and "[1]" gives
// nothing.
std::optional<json::object> ReadBody(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return std::nullopt;
  if (v.is_null()) return json::object{};
  if (!v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

bool BodyText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

// `out` is not cleared, so a caller must start with an empty optional to tell a missing member
// from an empty string.
bool BodyOptText(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool BodyBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

// Goes through BodyOptInt so that both accept the same range.
bool BodyInt(const json::object& o, std::string_view key, int64_t& out) {
  std::optional<int64_t> v;
  if (!BodyOptInt(o, key, v)) return false;
  if (v) out = *v;
  return true;
}

// Numbers parsed as doubles, such as 1.5 or 1.0, are refused, and so is 9223372036854775808, which
// is one above INT64_MAX.
bool BodyOptInt(const json::object& o, std::string_view key, std::optional<int64_t>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
  else return false;
  return true;
}

}  // namespace qirova::forum
