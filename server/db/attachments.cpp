/*
 * Carries attachments between client JSON, validated records and database rows. On the way in,
 * normalize_attachments checks the URLs and repairs the metadata, then the insert and replace
 * functions claim the uploads and write the rows on the caller's transaction. The first URL is
 * also kept in messages.attachment_url, so a change to the rows must keep that mirror in step.
 * Both reads share one column list and one row decoder. The back-fills build attachment rows from
 * mirrors and upload rows from attachment rows, so they run in that order.
 */
#include "db/attachments.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/encoding.h"
#include "db/insert_if.h"
#include "db/record.h"
#include "db/uploads.h"

namespace qirova::db {
namespace {

constexpr std::string_view kPrefix = "/uploads/";
// read_dto relies on this order: message_id is column 0 and url column 1, hence the 1 both readers
// pass to it.
constexpr std::string_view kRowColumns =
    "message_id, url, thumbnail_url, preview_url, filename, mime_type, size_bytes, width, height, evicted_at";

// Decodes one UTF-8 code point at s[i]; an invalid byte reads as U+FFFD of length 1.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass as
  // ASCII.
  unsigned char c = s[i];
  len = 1;
  if (c < 0x80) return c;
  // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
  // continuation byte such as 0xA9 matches no pattern and gives 0.
  size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte. For 0xC3 0xA9 the mask is 0x1F, leaving 3; the loop
  // then makes (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Set only after each continuation byte has passed, so a failed sequence keeps length 1 and the
  // caller resumes at the next byte.
  len = n;
  return cp;
}

// The first n code points of s (invalid bytes count as one each).
std::string truncate_runes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  // Steps by whole code points, so the cut never splits a valid multi-byte character; the result
  // can hold more than n bytes.
  while (i < s.size() && count < n) {
    size_t len;
    decode_at(s, i, len);
    i += len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The accepted form, without the plain-name test.
bool accepted_upload_url_form(std::string_view url) {
  // A bare path: no escape, query or fragment (a leading "/" rules out a scheme;
  // "//" is ruled out by the prefix).
  if (url.find_first_of("%?#") != std::string_view::npos) return false;
  // Refusing the bare prefix also guarantees that name is not empty, which front() and back()
  // below need.
  if (!url.starts_with(kPrefix) || url.size() == kPrefix.size()) return false;
  std::string_view name = url.substr(kPrefix.size());
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  for (size_t i = 0; i < name.size();) {
    size_t len;
    char32_t cp = decode_at(name, i, len);
    if (cp < 0x20 || cp == 0x7F) return false;
    i += len;
  }
  return true;
}

// first is the index of the url column; the other eight fields follow it in kRowColumns order.
AttachmentDTO read_dto(const Row& r, int first) {
  AttachmentDTO a;
  a.url = r.text(first);
  a.thumbnail_url = r.text(first + 1);
  a.preview_url = r.text(first + 2);
  a.filename = r.text(first + 3);
  a.mime_type = r.text(first + 4);
  a.size_bytes = r.i64(first + 5);
  a.width = r.i64(first + 6);
  a.height = r.i64(first + 7);
  if (!r.is_null(first + 8)) a.evicted_at = parse_time(r.text_view(first + 8));
  return a;
}

// The list index becomes the position, which is what the ordered reads sort by. A failure midway
// leaves the earlier rows in place for the caller's rollback to remove.
Status insert_rows(Querier& q, int64_t message_id, const std::vector<AttachmentDTO>& list) {
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    auto r = q.exec(
        "INSERT INTO message_attachments (message_id, position, url, thumbnail_url, preview_url, filename, "
        "mime_type, size_bytes, width, height) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        message_id, int64_t(i), a.url, a.thumbnail_url, a.preview_url, a.filename, a.mime_type, a.size_bytes,
        a.width, a.height);
    if (!r) return fail(r.error());
  }
  return {};
}

}  // namespace

// Zero and the empty string stand for "not known" and are left out; url is written even when
// empty.
boost::json::object to_json(const AttachmentDTO& a) {
  boost::json::object o;
  o["url"] = a.url;
  if (!a.thumbnail_url.empty()) o["thumbnail_url"] = a.thumbnail_url;
  if (!a.preview_url.empty()) o["preview_url"] = a.preview_url;
  if (!a.filename.empty()) o["filename"] = a.filename;
  if (!a.mime_type.empty()) o["mime_type"] = a.mime_type;
  if (a.size_bytes != 0) o["size_bytes"] = a.size_bytes;
  if (a.width != 0) o["width"] = a.width;
  if (a.height != 0) o["height"] = a.height;
  if (a.evicted_at) o["evicted_at"] = time_json(*a.evicted_at);
  return o;
}

std::vector<AttachmentDTO> to_attachment_dtos(const std::vector<MessageAttachment>& rows) {
  std::vector<AttachmentDTO> out;
  out.reserve(rows.size());
  // Positional initialisation: the order must match the members of AttachmentDTO. Neighbours of
  // the same type, such as width and height, would swap without a compile error.
  for (const auto& r : rows)
    out.push_back(AttachmentDTO{r.url, r.thumbnail_url, r.preview_url, r.filename, r.mime_type, r.size_bytes, r.width,
                                r.height, r.evicted_at});
  return out;
}

boost::json::array attachments_json(const std::vector<AttachmentDTO>& list) {
  boost::json::array arr;
  for (const auto& a : list) arr.push_back(to_json(a));
  return arr;
}

// A missing or null member keeps its default, so an empty object parses to a record with an empty
// url, which validate_attachments then refuses.
std::optional<AttachmentDTO> attachment_from_json(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  AttachmentDTO a;
  auto text = [&](std::string_view key, std::string& out) {
    auto it = o->find(key);
    if (it == o->end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    out = std::string(it->value().get_string());
    return true;
  };
  auto num = [&](std::string_view key, int64_t& out) {
    auto it = o->find(key);
    if (it == o->end() || it->value().is_null()) return true;
    const auto& x = it->value();
    // Values above INT64_MAX saturate instead of turning negative, so a huge size later clamps to
    // the maximum and not to 0. Floating-point numbers are refused, even 5.0.
    if (x.is_int64()) out = x.get_int64();
    else if (x.is_uint64()) out = x.get_uint64() > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(x.get_uint64());
    else return false;
    return true;
  };
  if (!text("url", a.url) || !text("thumbnail_url", a.thumbnail_url) || !text("preview_url", a.preview_url) ||
      !text("filename", a.filename) || !text("mime_type", a.mime_type) || !num("size_bytes", a.size_bytes) ||
      !num("width", a.width) || !num("height", a.height))
    return std::nullopt;
  return a;
}

// The character set below is given its length, 3, because a view made from the literal alone would
// end before the NUL.
bool is_plain_upload_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // NUL would cut the name short at the system call and name another file.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
#ifdef _WIN32
  // On Windows "c:x" refers to a drive and would leave the directory it is joined to.
  if (name.size() >= 2 && name[1] == ':') return false;
#endif
  return true;
}

// Looser than is_trackable_upload_url: "/uploads/.a.png" yields ".a.png" here, although the
// accepted form refuses a leading dot.
std::optional<std::string> upload_filename(std::string_view url) {
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kPrefix.size());
  if (!is_plain_upload_name(rest)) return std::nullopt;
  return std::string(rest);
}

bool is_trackable_upload_url(std::string_view url) {
  return accepted_upload_url_form(url) && upload_filename(url).has_value();
}

// Too many entries or one bad URL fails the whole list, while bad metadata is repaired without an
// error. Indexes in the messages count from 0.
Result<std::vector<AttachmentDTO>> validate_attachments(std::vector<AttachmentDTO> list) {
  if (list.size() > kMaxAttachments)
    return fail(fmt::format("at most {} attachments per message, got {}", kMaxAttachments, list.size()));
  std::vector<AttachmentDTO> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    AttachmentDTO a = std::move(list[i]);
    if (!is_trackable_upload_url(a.url)) return fail(fmt::format("attachment {} has an invalid url", i));
    if (!a.thumbnail_url.empty() && !is_trackable_upload_url(a.thumbnail_url))
      return fail(fmt::format("attachment {} has an invalid thumbnail url", i));
    if (!a.preview_url.empty() && !is_trackable_upload_url(a.preview_url))
      return fail(fmt::format("attachment {} has an invalid preview url", i));
    a.evicted_at.reset();
    a.filename = truncate_runes(a.filename, kMaxAttachmentFilenameChars);
    a.mime_type = truncate_runes(a.mime_type, kMaxAttachmentMimeChars);
    a.size_bytes = std::clamp<int64_t>(a.size_bytes, 0, kMaxAttachmentSizeBytes);
    // Both sides are dropped together: 70000 x 500 becomes 0 x 0, since clamping one side alone
    // would give a false aspect ratio.
    if (a.width < 0 || a.width > kMaxAttachmentDimension || a.height < 0 || a.height > kMaxAttachmentDimension ||
        a.width == 0 || a.height == 0) {
      a.width = 0;
      a.height = 0;
    }
    out.push_back(std::move(a));
  }
  return out;
}

Result<NormalizedAttachments> normalize_attachments(std::vector<AttachmentDTO> list, std::string_view legacy_url) {
  // The legacy URL counts only when the list is empty. It then becomes a one-entry list and passes
  // the same checks, so its errors name attachment 0.
  if (list.empty()) {
    if (legacy_url.empty()) return NormalizedAttachments{};
    list.push_back(AttachmentDTO{.url = std::string(legacy_url)});
  }
  auto v = validate_attachments(std::move(list));
  if (!v) return fail(v.error());
  NormalizedAttachments n;
  n.list = std::move(*v);
  n.mirror_url = mirror_for_payload(n.list);
  return n;
}

std::string mirror_for_payload(const std::vector<AttachmentDTO>& list) { return list.empty() ? "" : list[0].url; }

// The runs point into the caller's ids, which must outlive them. n must be above 0 or the loop
// would not advance.
std::vector<std::span<const int64_t>> chunk_ids(std::span<const int64_t> ids, size_t n) {
  std::vector<std::span<const int64_t>> out;
  for (size_t i = 0; i < ids.size(); i += n) out.push_back(ids.subspan(i, std::min(n, ids.size() - i)));
  return out;
}

Status insert_message_with_attachments(Tx& tx, Message& msg, const std::vector<AttachmentDTO>& list) {
  // Replaces any mirror the caller set; with an empty list the caller's value stays.
  if (!list.empty()) msg.attachment_url = list[0].url;
  // Goes first because it fills msg.id, which the claims and the rows refer to.
  if (auto st = insert(tx, msg); !st) return st;
  if (auto st = claim_uploads_for_message(tx, list, msg.author_id, msg.id); !st) return st;
  return insert_rows(tx, msg.id, list);
}

Result<bool> insert_channel_message_with_attachments(Tx& tx, Message& msg, const std::vector<AttachmentDTO>& list) {
  if (!list.empty()) msg.attachment_url = list[0].url;
  auto stored = insert_if_exists(tx, msg, "SELECT 1 FROM channels WHERE id = ?", msg.target_id);
  // Passes on either the error or the false for a missing channel, before anything is claimed.
  if (!stored || !*stored) return stored;
  if (auto st = claim_uploads_for_message(tx, list, msg.author_id, msg.id); !st) return std::unexpected(st.error());
  if (auto st = insert_rows(tx, msg.id, list); !st) return std::unexpected(st.error());
  return true;
}

Status replace_attachments_for_message(Tx& tx, int64_t message_id, std::string_view user_id,
                                       const std::vector<AttachmentDTO>& list) {
  if (auto st = claim_uploads_for_message(tx, list, user_id, message_id); !st) return st;
  // The old rows must go before the new ones are written, as this deletes by message alone.
  // Positions then start again from 0.
  if (auto r = tx.exec("DELETE FROM message_attachments WHERE message_id = ?", message_id); !r) return fail(r.error());
  if (auto st = insert_rows(tx, message_id, list); !st) return st;
  if (auto r = tx.exec("UPDATE messages SET attachment_url = ? WHERE id = ?", mirror_for_payload(list), message_id);
      !r)
    return fail(r.error());
  return {};
}

Result<std::vector<AttachmentDTO>> get_attachments_for_message(Querier& q, int64_t message_id) {
  std::vector<AttachmentDTO> out;
  auto st = q.query(std::string("SELECT ") + std::string(kRowColumns) +
                        " FROM message_attachments WHERE message_id = ? ORDER BY position ASC, id ASC",
                    [&](const Row& r) { out.push_back(read_dto(r, 1)); }, message_id);
  if (!st) return fail(st.error());
  return out;
}

Result<std::map<int64_t, std::vector<AttachmentDTO>>> get_attachments_for_messages(Querier& q,
                                                                                    std::span<const int64_t> ids) {
  std::map<int64_t, std::vector<AttachmentDTO>> out;
  // An empty id list gives no runs, so no query with an empty IN () is sent. Ids should be
  // distinct: one repeated in two runs would have its attachments appended twice.
  for (auto run : chunk_ids(ids)) {
    std::vector<Value> args(run.begin(), run.end());
    auto st = q.query_v(std::string("SELECT ") + std::string(kRowColumns) +
                            " FROM message_attachments WHERE message_id IN (" + placeholders(run.size()) +
                            ") ORDER BY message_id ASC, position ASC, id ASC",
                        args, [&](const Row& r) { out[r.i64(0)].push_back(read_dto(r, 1)); });
    if (!st) return fail(st.error());
  }
  return out;
}

Result<int64_t> count_uploaded_attachments(Querier& q) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM message_attachments a INNER JOIN messages m ON m.id = a.message_id");
  if (!n) return fail(n.error());
  return n->value_or(0);
}

// Repeatable, since a message that already has a position-0 row is skipped, evicted or not. The
// URL is copied as it stands, even one outside "/uploads/".
Status backfill_message_attachment_rows(Querier& q) {
  auto r = q.exec(
      "INSERT INTO message_attachments (message_id, position, url) "
      "SELECT m.id, 0, m.attachment_url FROM messages m "
      "WHERE m.attachment_url IS NOT NULL AND m.attachment_url != '' "
      "AND NOT EXISTS (SELECT 1 FROM message_attachments a WHERE a.message_id = m.id AND a.position = 0) "
      "ORDER BY m.id");
  if (!r) return fail(r.error());
  return {};
}

// SQLite's substr counts from 1 and the prefix has 9 characters, so "/uploads/dm_2.jpg" gives
// "dm_2.jpg" with prefix 'dm'. The message supplies the uploader, the time and the claim. ORDER BY
// a.id makes the oldest attachment row win when several name one file.
Status backfill_attachment_upload_rows(Querier& q) {
  // substr(url, 10) is the name after "/uploads/". Insert-or-ignore keeps the
  // first of several attachments that name the same file.
  auto r = q.exec(
      "INSERT OR IGNORE INTO uploads (filename, uploader_id, prefix, created_at, claimed_by) "
      "SELECT substr(a.url, 10), m.author_id, "
      "CASE WHEN substr(a.url, 10, 4) = 'msg_' THEN 'msg' WHEN substr(a.url, 10, 3) = 'dm_' THEN 'dm' "
      "ELSE 'legacy' END, m.created_at, m.id "
      "FROM message_attachments a JOIN messages m ON m.id = a.message_id "
      "WHERE substr(a.url, 1, 9) = '/uploads/' AND length(a.url) > 9 AND a.evicted_at IS NULL "
      "AND NOT EXISTS (SELECT 1 FROM uploads u WHERE u.filename = substr(a.url, 10)) "
      "ORDER BY a.id");
  if (!r) return fail(r.error());
  return {};
}

}  // namespace qirova::db
