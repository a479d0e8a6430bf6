/*
 * Decides who may attach, reference or delete a stored upload, working from the uploader, purpose
 * and claiming message kept in the uploads table. A send or an edit has its attachment list
 * checked without the database first, then loses the names the message already carries; the rest
 * are either tested read-only or stamped with the message id. Ownership and removal both start
 * from find_upload_row, which can trace a thumbnail or preview back to its original. Removal also
 * looks for other uploads whose derived files would have the same name, and answers with an empty
 * string when the file must stay.
 */
#include "db/uploads.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "common/encoding.h"
#include "db/record.h"

namespace qirova::db {
namespace {

constexpr std::string_view kPrefix = "/uploads/";
constexpr std::string_view kThumbSuffix = "_thumb.jpg";
constexpr std::string_view kPreviewSuffix = "_preview.jpg";

// prefix holds the purpose the file was uploaded for. claimed_by is the id of the message holding
// it, or nullopt while it is unclaimed.
struct UploadRow {
  std::string filename;
  std::string uploader_id;
  std::string prefix;
  std::optional<int64_t> claimed_by;
};

// read_upload picks the columns by position, so this order and its indexes must change together.
constexpr std::string_view kUploadCols = "filename, uploader_id, prefix, claimed_by";

UploadRow read_upload(const Row& r) {
  return UploadRow{r.text(0), r.text(1), r.text(2), r.opt_i64(3)};
}

// Carries the same code as the plain refusal, so is_attachment_not_claimable accepts both. The
// index counts from 0: a bad url in the second attachment reads "(attachment 1 has an unusable
// url)".
Error not_claimable_because(std::string_view why, size_t i) {
  return Error{std::string(kAttachmentNotClaimableCode),
               fmt::format("{} (attachment {} {})", kAttachmentNotClaimableText, i, why)};
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Only a dot after the last separator starts an extension: "a.b.png" gives "a.b", while "a.b/c"
// and "noext" come back whole. The view points into the argument, which must outlive it.
std::string_view stem_of(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return name;
  return name.substr(0, dot);
}

// One code point folded the simple way for the scripts names are written in.
char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c == 0x212A) return 'k';           // Kelvin sign
  if (c == 0x017F) return 's';           // long s
  if (c == 0x212B) return 0xE5;          // Angstrom sign
  // 0xD7 is the multiplication sign, which sits among the capitals but has no small form.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
    // In these two runs the capital has the odd code: 0x139 becomes 0x13A, whereas outside them
    // 0x100 becomes 0x101.
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_upper) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  // These Cyrillic capitals lie 80 below their small letters rather than 32: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Decodes UTF-8 and folds each code point. A byte that starts no complete sequence becomes U+FFFD
// and the scan moves on by one byte, so malformed input neither stalls the loop nor reads past the
// end.
std::u32string folded(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    // Unsigned, because where char is signed a byte of 0x80 or more would reach the shifts below
    // as a negative number.
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0xFFFD;
    size_t len = 1;
    if (n == 1) {
      cp = c;
    } else if (n > 1 && i + n <= s.size()) {
      // The mask keeps the payload bits of the lead byte. For C3 89, n is 2 and the mask 0x1F, so
      // 3 is joined with 9 to give 0xC9, which fold turns into 0xE9.
      cp = c & (0x7F >> n);
      len = n;
      for (size_t k = 1; k < n; ++k) {
        unsigned char d = s[i + k];
        if ((d & 0xC0) != 0x80) {
          cp = 0xFFFD;
          len = 1;
          break;
        }
        cp = (cp << 6) | (d & 0x3F);
      }
    }
    out.push_back(fold(cp));
    i += len;
  }
  return out;
}

bool equal_fold(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

// Rows named `stem` or `stem.<anything>` (range, not a pattern), exact or case-folded.
Result<std::vector<UploadRow>> rows_with_stem(Querier& q, std::string_view stem, bool nocase) {
  std::vector<UploadRow> out;
  // "/" is the character right after ".", so the names between the two bounds are those that
  // continue "stem.". A pattern would treat "_" in a stem as a wildcard, and generated names
  // contain it.
  std::string lo = std::string(stem) + ".", hi = std::string(stem) + "/";
  // SQLite's NOCASE folds ASCII letters only. Both callers that ask for it compare the derived
  // names again with equal_fold.
  std::string sql = nocase ? fmt::format("SELECT {} FROM uploads WHERE filename = ? COLLATE NOCASE OR "
                                         "(filename > ? COLLATE NOCASE AND filename < ? COLLATE NOCASE)",
                                         kUploadCols)
                           : fmt::format("SELECT {} FROM uploads WHERE filename = ? OR (filename > ? AND filename < ?)",
                                         kUploadCols);
  auto st = q.query(sql, [&](const Row& r) { out.push_back(read_upload(r)); }, std::string(stem), lo, hi);
  if (!st) return fail(st.error());
  return out;
}

// Either row is set, or ambiguous is true because several uploads fit, or neither because nothing
// was found.
struct Found {
  std::optional<UploadRow> row;
  bool ambiguous = false;
};

// The exact name wins, so an upload that is itself called "x_thumb.jpg" is not mistaken for a
// derivative of another. A url that names no upload gives an empty Found, not an error.
Result<Found> find_upload_row(Querier& q, std::string_view url, bool allow_derivative) {
  Found f;
  if (!is_trackable_upload_url(url)) return f;
  auto name = upload_filename(url);
  if (!name) return f;
  std::optional<UploadRow> exact;
  auto st = q.query(fmt::format("SELECT {} FROM uploads WHERE filename = ?", kUploadCols),
                    [&](const Row& r) { if (!exact) exact = read_upload(r); }, *name);
  if (!st) return fail(st.error());
  if (exact) {
    f.row = std::move(exact);
    return f;
  }
  if (!allow_derivative) return f;
  std::string_view n = *name;
  std::string_view stem;
  if (n.ends_with(kThumbSuffix)) stem = n.substr(0, n.size() - kThumbSuffix.size());
  else if (n.ends_with(kPreviewSuffix)) stem = n.substr(0, n.size() - kPreviewSuffix.size());
  // Reached with an empty stem when the name has no derivative suffix or consists of nothing else.
  if (stem.empty()) return f;
  auto rows = rows_with_stem(q, stem, false);
  if (!rows) return fail(rows.error());
  std::vector<UploadRow> matches;
  // The range also returns longer stems. For "a_thumb.jpg" it finds "a.png" and "a.b.png", but the
  // second derives "a.b_thumb.jpg" and is dropped here.
  for (auto& r : *rows)
    if (conventional_thumb_name(r.filename) == n || conventional_preview_name(r.filename) == n)
      matches.push_back(std::move(r));
  // "a.png" and "a.gif" both derive "a_thumb.jpg", so the original can't be told. row stays empty,
  // and a caller that ignores the flag sees no match.
  if (matches.size() >= 2) f.ambiguous = true;
  else if (matches.size() == 1) f.row = std::move(matches[0]);
  return f;
}

Result<bool> upload_owned(Querier& q, std::string_view url, std::string_view user_id, bool allow_derivative,
                          const std::vector<std::string>& purposes) {
  // Without this an empty user id could match a row whose uploader is empty.
  if (user_id.empty() || purposes.empty()) return false;
  auto f = find_upload_row(q, url, allow_derivative);
  if (!f) return fail(f.error());
  if (!f->row) return false;
  const auto& r = *f->row;
  return r.uploader_id == user_id && !r.claimed_by && contains(purposes, r.prefix);
}

// "/uploads/<name>" unless deleting it could take another upload's derived images.
Result<std::string> uncontested(Querier& q, std::string_view name) {
  auto c = upload_targets_contested(q, name);
  if (!c) return fail(c.error());
  if (*c) return std::string();
  return std::string(kPrefix) + std::string(name);
}

std::vector<std::string> without_names(const std::vector<std::string>& names, const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!contains(drop, n)) out.push_back(n);
  return out;
}

// Steps shared by the check and the claim: the names still to be claimed.
Result<std::vector<std::string>> names_to_claim(Querier& q, const std::vector<AttachmentDTO>& list,
                                                int64_t message_id) {
  // The shape of the list is checked before any query, so a malformed url is refused even if the
  // message already carries the file.
  auto names = claimable_upload_names(list);
  if (!names) return fail(names.error());
  if (names->empty()) return names;
  // Names the message already carries need no new claim, so an edit that keeps an old attachment
  // passes even when its upload row is gone.
  auto carried = attachment_names_for_message(q, message_id);
  if (!carried) return fail(carried.error());
  return without_names(*names, *carried);
}

}  // namespace

Error attachment_not_claimable() {
  return Error{std::string(kAttachmentNotClaimableCode), std::string(kAttachmentNotClaimableText)};
}
bool is_attachment_not_claimable(const Error& e) { return e.code == kAttachmentNotClaimableCode; }

const std::vector<std::string>& upload_purposes() {
  static const std::vector<std::string> p{"msg",
                                          "dm",
                                          "note",
                                          "avatar",
                                          "banner",
                                          "icon",
                                          "theme",
                                          "login_banner",
                                          "sticker",
                                          "personal_sticker",
                                          "sticker_pack_icon",
                                          "personal_sticker_pack_icon",
                                          "sound",
                                          "sfx",
                                          "personal_sfx",
                                          "sfx_pack_icon",
                                          "personal_sfx_pack_icon",
                                          "page_thumbnail"};
  return p;
}

// claim_uploads_for_message spells out the same two prefixes in its SQL, so a change here must be
// made there too.
bool is_claimable_prefix(std::string_view prefix) { return prefix == "msg" || prefix == "dm"; }

std::string conventional_thumb_name(std::string_view name) { return std::string(stem_of(name)) + "_thumb.jpg"; }
std::string conventional_preview_name(std::string_view name) { return std::string(stem_of(name)) + "_preview.jpg"; }

// The purpose is stored as given, without a check against upload_purposes(). Ownership later
// compares it exactly with the purposes a caller accepts.
Status record_upload(Querier& q, std::string_view filename, std::string_view uploader_id, std::string_view purpose) {
  auto r = q.exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, ?, ?, ?)", filename,
                  uploader_id, purpose, time_text(time::now()));
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<std::string>> claimable_upload_names(const std::vector<AttachmentDTO>& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    auto main = upload_filename(a.url);
    if (!main) return fail(not_claimable_because("has an unusable url", i));
    if (!a.thumbnail_url.empty()) {
      auto t = upload_filename(a.thumbnail_url);
      if (!t) return fail(not_claimable_because("has an unusable thumbnail url", i));
      // For "a.png" the thumbnail may be "a.png" itself or "a_thumb.jpg". Anything else would let
      // a message show a file whose ownership is not checked, since only the main name is
      // returned.
      if (*t != *main && *t != conventional_thumb_name(*main))
        return fail(not_claimable_because("has a thumbnail that belongs to another file", i));
    }
    if (!a.preview_url.empty()) {
      auto p = upload_filename(a.preview_url);
      if (!p) return fail(not_claimable_because("has an unusable preview url", i));
      if (*p != *main && *p != conventional_preview_name(*main))
        return fail(not_claimable_because("has a preview that belongs to another file", i));
    }
    // Must stay last, as the move empties the name that the checks above compare with. Distinct
    // names also matter to the row count in claim_uploads_for_message.
    if (!contains(out, *main)) out.push_back(std::move(*main));
  }
  return out;
}

Result<std::vector<std::string>> attachment_names_for_message(Querier& q, int64_t message_id) {
  std::vector<std::string> out;
  if (message_id == 0) return out;
  auto st = q.query("SELECT url, thumbnail_url FROM message_attachments WHERE message_id = ?",
                    [&](const Row& r) {
                      // Columns 0 and 1 are url and thumbnail_url; a value that yields no upload
                      // name is skipped.
                      for (int i = 0; i < 2; ++i)
                        if (auto n = upload_filename(r.text_view(i)); n && !contains(out, *n)) out.push_back(*n);
                    },
                    message_id);
  if (!st) return fail(st.error());
  return out;
}

// Collects the names whose rows qualify and then requires every name to be among them, so a name
// without a row is refused just like someone else's upload.
Status verify_attachments_claimable(Querier& q, const std::vector<AttachmentDTO>& list, std::string_view user_id,
                                    int64_t message_id) {
  auto names = names_to_claim(q, list, message_id);
  if (!names) return fail(names.error());
  if (names->empty()) return {};
  std::unordered_set<std::string> qualified;
  for (size_t i = 0; i < names->size(); i += kIdChunk) {
    size_t n = std::min(kIdChunk, names->size() - i);
    std::vector<Value> args(names->begin() + i, names->begin() + i + n);
    auto st = q.query_v(
        fmt::format("SELECT {} FROM uploads WHERE filename IN ({})", kUploadCols, placeholders(n)), args,
        [&](const Row& row) {
          auto r = read_upload(row);
          // A new message (id 0) looks only at who uploaded what for which purpose:
          // a resend carries the uploads its first send already claimed, and the
          // writer's claim is what refuses an upload another message holds.
          bool own = r.uploader_id == user_id && is_claimable_prefix(r.prefix);
          // On an edit of message 7, a row claimed by 7 passes whoever uploaded it, one claimed by
          // 8 fails, and an unclaimed one needs the right uploader and prefix.
          bool ok = message_id == 0 ? own : (r.claimed_by == message_id || (!r.claimed_by && own));
          if (ok) qualified.insert(r.filename);
        });
    if (!st) return fail(st.error());
  }
  for (const auto& n : *names)
    if (!qualified.contains(n)) return fail(attachment_not_claimable());
  return {};
}

// Test and claim are one UPDATE, so no other send can take an upload between the two. Call it in a
// transaction that rolls back on failure: a refusal may come after some rows were already stamped.
Status claim_uploads_for_message(Querier& q, const std::vector<AttachmentDTO>& list, std::string_view user_id,
                                 int64_t message_id) {
  auto names = names_to_claim(q, list, message_id);
  if (!names) return fail(names.error());
  if (names->empty()) return {};
  // Attachment lists hold at most ten names, so one statement carries them all.
  std::vector<Value> args;
  // The values follow the placeholders from left to right: new claim, names, uploader, and the
  // message id again for rows it already holds.
  args.push_back(message_id);
  args.insert(args.end(), names->begin(), names->end());
  args.push_back(std::string(user_id));
  args.push_back(message_id);
  auto r = q.exec_v(fmt::format("UPDATE uploads SET claimed_by = ? WHERE filename IN ({}) AND "
                                "((claimed_by IS NULL AND uploader_id = ? AND prefix IN ('msg', 'dm')) "
                                "OR claimed_by = ?)",
                                placeholders(names->size())),
                    args);
  if (!r) return fail(r.error());
  // The names are distinct, so a lower count means that at least one was missing, foreign, of
  // another purpose or held by another message.
  if (*r != int64_t(names->size())) return fail(attachment_not_claimable());
  return {};
}

Result<bool> upload_owned_by(Querier& q, std::string_view url, std::string_view user_id,
                             const std::vector<std::string>& purposes) {
  return upload_owned(q, url, user_id, false, purposes);
}

Result<bool> upload_or_derivative_owned_by(Querier& q, std::string_view url, std::string_view user_id,
                                           const std::vector<std::string>& purposes) {
  return upload_owned(q, url, user_id, true, purposes);
}

// Given a derivative's url, this returns the path of the original. Refusals are empty strings; an
// error means that a query failed.
Result<std::string> upload_removable(Querier& q, std::string_view url, std::string_view user_id,
                                     const std::vector<std::string>& purposes) {
  if (purposes.empty()) return std::string();
  auto f = find_upload_row(q, url, true);
  if (!f) return fail(f.error());
  // Must come before the no-row path below, because an ambiguous result has no row either and
  // would be taken for an unrecorded file.
  if (f->ambiguous) return std::string();
  if (f->row) {
    const auto& r = *f->row;
    if (r.claimed_by || (!user_id.empty() && r.uploader_id != user_id) || !contains(purposes, r.prefix))
      return std::string();
    return uncontested(q, r.filename);
  }
  // From here on there is no row to prove ownership, so only a server-owned resource may go on.
  // The url is tested again because find_upload_row also returns empty for one it can't track.
  if (!user_id.empty() || !is_trackable_upload_url(url)) return std::string();
  auto name = upload_filename(url);
  if (!name || !has_generated_upload_name(*name, purposes)) return std::string();
  // The earlier lookup was case-sensitive. A row differing only in case may stand for the same
  // file on a case-insensitive file system, so it keeps the file.
  auto exists = upload_row_exists_folded(q, *name);
  if (!exists) return fail(exists.error());
  if (*exists) return std::string();
  return uncontested(q, *name);
}

// Each run is its own statement. If a later one fails, the earlier deletions stand unless the
// caller's transaction undoes them.
Status release_uploads_for_messages(Querier& q, std::span<const int64_t> ids) {
  for (auto run : chunk_ids(ids)) {
    std::vector<Value> args(run.begin(), run.end());
    auto r = q.exec_v("DELETE FROM uploads WHERE claimed_by IN (" + placeholders(run.size()) + ")", args);
    if (!r) return fail(r.error());
  }
  return {};
}

Status release_upload_by_filename(Querier& q, std::string_view filename) {
  auto r = q.exec("DELETE FROM uploads WHERE filename = ?", filename);
  if (!r) return fail(r.error());
  return {};
}

// Accepts a purpose, "_", eight lower-case hex digits, then "_" or "." and plain ASCII characters.
// "icon_deadbeef_old.png" fits "icon": the rest is "deadbeef_old.png" and its character 8 is "_".
bool has_generated_upload_name(std::string_view name, const std::vector<std::string>& purposes) {
  for (const auto& p : purposes) {
    if (!name.starts_with(p) || name.size() <= p.size() || name[p.size()] != '_') continue;
    std::string_view rest = name.substr(p.size() + 1);
    // Also guards the read of rest[8] below.
    if (rest.size() <= 8) continue;
    bool ok = std::all_of(rest.begin(), rest.begin() + 8,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    ok = ok && (rest[8] == '_' || rest[8] == '.');
    ok = ok && std::all_of(rest.begin(), rest.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
         });
    // A mismatch only moves on to the next purpose: "sticker_pack_icon_deadbeef.png" fails for
    // "sticker", since "pack_ico" is not hex, but fits "sticker_pack_icon".
    if (ok) return true;
  }
  return false;
}

// Contested means that removing the file along with its thumbnail and preview could hit another
// upload: either a derived name is itself recorded, or another row derives the same names.
Result<bool> upload_targets_contested(Querier& q, std::string_view name) {
  std::string thumb = conventional_thumb_name(name);
  for (const auto& derived : {thumb, conventional_preview_name(name)}) {
    auto n = q.scalar_int("SELECT 1 FROM uploads WHERE filename = ? COLLATE NOCASE LIMIT 1", derived);
    if (!n) return fail(n.error());
    if (*n) return true;
  }
  auto rows = rows_with_stem(q, stem_of(name), true);
  if (!rows) return fail(rows.error());
  // Comparing thumbnails is enough, since thumbnail and preview share the stem. The name itself is
  // skipped by exact comparison, so a row in other case counts as another upload.
  for (const auto& r : *rows)
    if (r.filename != name && equal_fold(conventional_thumb_name(r.filename), thumb)) return true;
  return false;
}

// Also true when the name is a thumbnail or preview of a recorded upload, since such a file has no
// row of its own but belongs to one.
Result<bool> upload_row_exists_folded(Querier& q, std::string_view name) {
  auto n = q.scalar_int("SELECT 1 FROM uploads WHERE filename = ? COLLATE NOCASE LIMIT 1", name);
  if (!n) return fail(n.error());
  if (*n) return true;
  std::string l = str::lower(name);
  std::string_view stem;
  // The suffix is sought in the lowered copy, but the stem is cut from the name as given; the
  // later comparisons ignore case themselves.
  if (std::string_view(l).ends_with(kThumbSuffix)) stem = name.substr(0, name.size() - kThumbSuffix.size());
  else if (std::string_view(l).ends_with(kPreviewSuffix)) stem = name.substr(0, name.size() - kPreviewSuffix.size());
  if (stem.empty()) return false;
  auto rows = rows_with_stem(q, stem, true);
  if (!rows) return fail(rows.error());
  for (const auto& r : *rows)
    if (equal_fold(conventional_thumb_name(r.filename), name) || equal_fold(conventional_preview_name(r.filename), name))
      return true;
  return false;
}

}  // namespace qirova::db
