/*
 * Finds live image attachments that lack a size or a preview, writes computed values back to their
 * rows, and keeps two integer marks in server_settings. Each update carries the URL the work was
 * based on, and the UPDATE compares it with the row again, so a row that changed in between stays
 * as it is. No function here opens a transaction: a caller that wants a batch and its cursor to
 * stand or fall together passes a Tx to both.
 */
#include "db/derivatives.h"

#include <fmt/format.h>

#include "common/encoding.h"
#include "db/attachments.h"
#include "db/record.h"
#include "db/uploads.h"

namespace qirova::db {
namespace {

constexpr std::string_view kCursorKey = "attachment_backfill_cursor";
// Holds an id like the cursor does, not a time, despite the suffix.
constexpr std::string_view kStalledKey = "attachment_backfill_stalled_at";

// LIKE compares ASCII letters without regard to case.
constexpr std::string_view kCandidates =
    "evicted_at IS NULL "
    "AND (width = 0 OR width IS NULL OR height = 0 OR height IS NULL OR preview_url = '' OR preview_url IS NULL) "
    "AND (url LIKE '%.png' OR url LIKE '%.jpg' OR url LIKE '%.jpeg' OR url LIKE '%.gif' OR url LIKE '%.webp')";

// The UPDATE's row count decides whether an INSERT is needed, so saving a key again changes its
// one row instead of adding another.
Status save_int_setting(Querier& q, std::string_view key, int64_t v) {
  std::string now = time_text(time::now());
  auto r = q.exec("UPDATE server_settings SET value = ?, updated_at = ? WHERE \"key\" = ?", std::to_string(v), now, key);
  if (!r) return fail(r.error());
  if (*r > 0) return {};
  r = q.exec("INSERT INTO server_settings (\"key\", value, updated_at) VALUES (?, ?, ?)", key, std::to_string(v), now);
  if (!r) return fail(r.error());
  return {};
}

// The fallback of 0, used as after_id, makes the candidate query start from the first positive id.
int64_t int_setting(Querier& q, std::string_view key) {
  auto v = q.scalar_text("SELECT value FROM server_settings WHERE \"key\" = ?", key);
  if (!v || !*v) return 0;
  auto n = str::to_int(**v);
  return n && *n > 0 ? *n : 0;
}

}  // namespace

bool is_conventional_preview_of(std::string_view preview_url, std::string_view url) {
  auto p = upload_filename(preview_url);
  auto u = upload_filename(url);
  if (!p || !u) return false;
  // For "/uploads/a.png" both "/uploads/a.png" itself and "/uploads/a_preview.jpg" pass.
  return *p == *u || *p == conventional_preview_name(*u);
}

Result<std::vector<AttachmentBackfillRow>> attachments_needing_backfill(Querier& q, int64_t after_id, int64_t limit) {
  std::vector<AttachmentBackfillRow> out;
  // Only the constant condition is formatted into the SQL; the cursor and limit are bound. Because
  // of the id order, the last row's id can serve as the next after_id.
  auto st = q.query(fmt::format("SELECT id, url, preview_url, width, height FROM message_attachments "
                                "WHERE id > ? AND {} ORDER BY id ASC LIMIT ?",
                                kCandidates),
                    [&](const Row& r) { out.push_back({r.i64(0), r.text(1), r.text(2), r.i64(3), r.i64(4)}); },
                    after_id, limit);
  if (!st) return fail(st.error());
  return out;
}

Status apply_attachment_derivatives(Querier& q, const std::vector<AttachmentDerivativeUpdate>& updates) {
  for (const auto& u : updates) {
    std::string sets;
    std::vector<Value> args;
    if (!u.preview_url.empty()) {
      // Checked as the loop reaches each update, so earlier ones have already run when this fails;
      // only the caller's rollback undoes them.
      if (!is_conventional_preview_of(u.preview_url, u.url))
        return fail(fmt::format("preview {} does not belong to {}", str::quoted(u.preview_url), str::quoted(u.url)));
      sets = "preview_url = ?";
      args.emplace_back(u.preview_url);
    }
    // A size counts only as a pair: 0 by 300 leaves both columns alone.
    if (u.width > 0 && u.height > 0) {
      if (!sets.empty()) sets += ", ";
      sets += "width = ?, height = ?";
      args.emplace_back(u.width);
      args.emplace_back(u.height);
    }
    if (sets.empty()) continue;
    // These follow the SET values because the arguments bind by position.
    args.emplace_back(u.id);
    args.emplace_back(u.url);
    // No matching row is not an error; the batch goes on.
    auto r = q.exec_v("UPDATE message_attachments SET " + sets + " WHERE id = ? AND url = ? AND evicted_at IS NULL",
                      args);
    if (!r) return fail(r.error());
  }
  return {};
}

Status set_attachment_backfill_cursor(Querier& q, int64_t id) { return save_int_setting(q, kCursorKey, id); }
Status set_attachment_backfill_stalled(Querier& q, int64_t id) { return save_int_setting(q, kStalledKey, id); }
int64_t attachment_backfill_cursor(Querier& q) { return int_setting(q, kCursorKey); }
int64_t attachment_backfill_stalled(Querier& q) { return int_setting(q, kStalledKey); }

}  // namespace qirova::db
