/*
 * Deletes messages with their dependent rows, evicts single attachments while keeping their
 * messages, and keeps a per-channel record of trimmed history. Deletion and eviction return the
 * names of upload files that lost their rows; nothing here touches the files themselves. Both
 * deletes run in one transaction and in a fixed order: collect the names while the rows still
 * exist, delete the rows, then drop the names that are still in use. Eviction works inside a
 * transaction its caller owns.
 */
#include "db/message_delete.h"

#include <fmt/format.h>

#include "common/encoding.h"
#include "db/attachments.h"
#include "db/record.h"
#include "db/upload_refs.h"
#include "db/upload_urls.h"
#include "db/uploads.h"

namespace qirova::db {
namespace {

// A message's attachment_url counts unless its attachment row with that URL was evicted.
constexpr std::string_view kLegacyNotEvicted =
    "m.attachment_url IS NOT NULL AND m.attachment_url != '' AND NOT EXISTS (SELECT 1 FROM message_attachments e "
    "WHERE e.message_id = m.id AND e.url = m.attachment_url AND e.evicted_at IS NOT NULL)";

// Conditions on `message_attachments AS a JOIN messages AS m` for an evictable
// attachment of the target; binds (type, id) three times (evictable_args).
constexpr std::string_view kEvictable =
    "m.target_type = ? AND m.target_id = ? AND m.is_pinned = 0 AND a.evicted_at IS NULL "
    "AND substr(a.url, 1, 9) = '/uploads/' "
    "AND NOT EXISTS (SELECT 1 FROM message_attachments a2 JOIN messages m2 ON m2.id = a2.message_id "
    "WHERE a2.url = a.url AND a2.evicted_at IS NULL AND (m2.is_pinned != 0 OR m2.target_type != ? OR m2.target_id != ?)) "
    "AND NOT EXISTS (SELECT 1 FROM messages m3 WHERE m3.attachment_url = a.url "
    "AND (m3.is_pinned != 0 OR m3.target_type != ? OR m3.target_id != ?))";

// The placeholders are positional, so the order matters: the first pair selects the target, and
// the second and third feed the two NOT EXISTS tests that look for use by another target. For type
// "t" and id "7" the result is t, 7, t, 7, t, 7.
std::vector<Value> evictable_args(std::string_view type, std::string_view id) {
  std::vector<Value> v;
  for (int i = 0; i < 3; ++i) {
    v.emplace_back(std::string(type));
    v.emplace_back(std::string(id));
  }
  return v;
}

// Gathers names from two places, the attachment rows and then the messages' own attachment_url,
// into one set. An error in either query discards what was gathered. The pin text is one of two
// fixed literals, so joining it into the SQL brings in no caller data, and it adds no placeholder.
Result<std::vector<std::string>> file_paths_for_target(Querier& q, std::string_view type, std::string_view id,
                                                       bool pinned_only) {
  auto set = UploadNameSet::strict();
  std::string pin = pinned_only ? " AND m.is_pinned = 1" : "";
  auto st = q.query(
      "SELECT a.url, a.thumbnail_url, a.preview_url FROM message_attachments a JOIN messages m ON m.id = a.message_id "
      "WHERE m.target_type = ? AND m.target_id = ? AND a.evicted_at IS NULL" + pin + " ORDER BY a.message_id, a.position, a.id",
      [&](const Row& r) { set.add_row(r.text_view(0), r.text_view(1), r.text_view(2)); }, type, id);
  if (!st) return fail(st.error());
  // A message can name a file in attachment_url without having an attachment row for it, so the
  // first query alone would miss such files.
  st = q.query(fmt::format("SELECT m.attachment_url FROM messages m WHERE m.target_type = ? AND m.target_id = ?{} "
                           "AND {} ORDER BY m.id",
                           pin, kLegacyNotEvicted),
               [&](const Row& r) { set.add_url(r.text_view(0)); }, type, id);
  if (!st) return fail(st.error());
  return set.take();
}

Error not_found() { return Error{std::string(kRecordNotFoundCode), "record not found"}; }

}  // namespace

bool is_record_not_found(const Error& e) { return e.code == kRecordNotFoundCode; }

boost::json::object to_json(const HistoryTrimmed& h) {
  return boost::json::object{{"count", h.count}, {"last_at", h.last_at}};
}

// Works through the ids in runs, with one placeholder per id, and both queries of a run share the
// same placeholder list and arguments. Names are ordered within a run, not across runs.
Result<std::vector<std::string>> attachment_file_paths_for_messages(Querier& q, std::span<const int64_t> ids) {
  auto set = UploadNameSet::strict();
  for (auto run : chunk_ids(ids)) {
    std::vector<Value> args(run.begin(), run.end());
    std::string in = placeholders(run.size());
    auto st = q.query_v("SELECT url, thumbnail_url, preview_url FROM message_attachments WHERE message_id IN (" + in +
                            ") AND evicted_at IS NULL ORDER BY message_id, position, id",
                        args, [&](const Row& r) { set.add_row(r.text_view(0), r.text_view(1), r.text_view(2)); });
    if (!st) return fail(st.error());
    st = q.query_v(fmt::format("SELECT m.attachment_url FROM messages m WHERE m.id IN ({}) AND {} ORDER BY m.id", in,
                               kLegacyNotEvicted),
                   args, [&](const Row& r) { set.add_url(r.text_view(0)); });
    if (!st) return fail(st.error());
  }
  return set.take();
}

Result<std::vector<std::string>> attachment_file_paths_for_target(Querier& q, std::string_view target_type,
                                                                  std::string_view target_id) {
  return file_paths_for_target(q, target_type, target_id, false);
}

Result<std::vector<std::string>> attachment_file_paths_for_target_pinned_only(Querier& q,
                                                                              std::string_view target_type,
                                                                              std::string_view target_id) {
  return file_paths_for_target(q, target_type, target_id, true);
}

Result<std::vector<std::string>> delete_messages_with_attachments(Querier& q, std::span<const int64_t> ids) {
  std::vector<std::string> names;
  // Returns before a transaction is opened, as there is nothing to delete.
  if (ids.empty()) return names;
  // The names are handed to the outer variable only as the last step, and a failed transaction
  // returns its error instead, so a caller never receives names for a deletion that did not go
  // through.
  auto st = atomically(q, [&](Tx& tx) -> Status {
    // Must come before the deletes, since the names are read from the rows about to go.
    auto n = attachment_file_paths_for_messages(tx, ids);
    if (!n) return fail(n.error());
    if (auto s = release_uploads_for_messages(tx, ids); !s) return s;
    for (auto run : chunk_ids(ids)) {
      std::vector<Value> args(run.begin(), run.end());
      std::string in = placeholders(run.size());
      // The dependent rows go before the messages they point to. The statement is a loop variable
      // rather than a constant expression, which is why fmt::runtime is needed.
      for (std::string_view sql : {"DELETE FROM message_attachments WHERE message_id IN ({})",
                                   "DELETE FROM message_reactions WHERE message_id IN ({})",
                                   "DELETE FROM messages WHERE id IN ({})"}) {
        if (auto r = tx.exec_v(fmt::format(fmt::runtime(sql), in), args); !r) return fail(r.error());
      }
    }
    // A file another kept row still names stays on disk.
    auto freed = drop_names_in_use(tx, std::move(*n));
    if (!freed) return fail(freed.error());
    names = std::move(*freed);
    return {};
  });
  if (!st) return fail(st.error());
  return names;
}

// Selects by target instead of by id list, so no chunking is needed and pinned messages go too.
// The rows kept per target, such as tallies and read markers, are removed in the same transaction.
Result<std::vector<std::string>> delete_messages_for_target(Querier& q, std::string_view target_type,
                                                            std::string_view target_id) {
  std::vector<std::string> names;
  auto st = atomically(q, [&](Tx& tx) -> Status {
    auto n = file_paths_for_target(tx, target_type, target_id, false);
    if (!n) return fail(n.error());
    // Every statement using this subselect has to run while the target's messages still exist.
    // Once they are deleted it yields no ids, and the uploads, attachments and reactions would be
    // left behind.
    constexpr std::string_view of_target = "(SELECT id FROM messages WHERE target_type = ? AND target_id = ?)";
    for (std::string_view sql : {"DELETE FROM uploads WHERE claimed_by IN {}",
                                 "DELETE FROM message_attachments WHERE message_id IN {}",
                                 "DELETE FROM message_reactions WHERE message_id IN {}"}) {
      if (auto r = tx.exec(fmt::format(fmt::runtime(sql), of_target), target_type, target_id); !r)
        return fail(r.error());
    }
    if (auto r = tx.exec("DELETE FROM messages WHERE target_type = ? AND target_id = ?", target_type, target_id); !r)
      return fail(r.error());
    // The target's counts are all zero now; their rows go with it.
    if (auto r = tx.exec("DELETE FROM message_tallies WHERE target_type = ? AND target_id = ?", target_type, target_id);
        !r)
      return fail(r.error());
    // Read markers are kept per channel or conversation id.
    if (auto r = tx.exec("DELETE FROM channel_reads WHERE channel_id = ?", target_id); !r) return fail(r.error());
    // Runs after the deletes, so the rows just removed no longer count as users of a file.
    auto freed = drop_names_in_use(tx, std::move(*n));
    if (!freed) return fail(freed.error());
    names = std::move(*freed);
    return {};
  });
  if (!st) return fail(st.error());
  return names;
}

// Uses the same condition and order as evict_oldest_attachment, without its limit, so the first
// row here is the one that method would take next. A file qualifies only if its URL starts with
// "/uploads/" and no pinned message or other target still uses it. Two unpinned messages of the
// target may share a file, but one pinned message with the same URL holds it back for both.
Result<std::vector<std::string>> evictable_file_paths_for_target(Querier& q, std::string_view target_type,
                                                                 std::string_view target_id) {
  auto set = UploadNameSet::strict();
  auto args = evictable_args(target_type, target_id);
  auto st = q.query_v(fmt::format("SELECT a.url, a.thumbnail_url, a.preview_url FROM message_attachments AS a "
                                  "JOIN messages AS m ON m.id = a.message_id WHERE {} ORDER BY m.id, a.position, a.id",
                                  kEvictable),
                      args, [&](const Row& r) { set.add_row(r.text_view(0), r.text_view(1), r.text_view(2)); });
  if (!st) return fail(st.error());
  return set.take();
}

// Takes a Tx rather than a Querier because choosing, marking and releasing must succeed or fail
// together. On an error the earlier steps are left for the caller's transaction to undo.
Result<EvictedAttachment> evict_oldest_attachment(Tx& tx, std::string_view target_type, std::string_view target_id,
                                                  time::TimePoint now) {
  struct Chosen {
    int64_t message_id;
    std::string url, thumb, preview;
  };
  // Stays empty when no row qualifies, which separates that case from a failed query.
  std::optional<Chosen> c;
  auto args = evictable_args(target_type, target_id);
  auto st = tx.query_v(fmt::format("SELECT a.message_id, a.url, a.thumbnail_url, a.preview_url "
                                   "FROM message_attachments AS a JOIN messages AS m ON m.id = a.message_id "
                                   "WHERE {} ORDER BY m.id ASC, a.position ASC, a.id ASC LIMIT 1",
                                   kEvictable),
                       args, [&](const Row& r) {
                         if (!c) c = Chosen{r.i64(0), r.text(1), r.text(2), r.text(3)};
                       });
  if (!st) return fail(st.error());
  // is_record_not_found recognises this error, so a caller can tell that nothing is left to evict
  // from a real failure.
  if (!c) return fail(not_found());
  auto set = UploadNameSet::strict();
  set.add_row(c->url, c->thumb, c->preview);
  // Marks every live row of the target with this URL, not just the chosen one, because they share
  // the file. If messages 5 and 9 both carry it, the result names message 5 and a row count of 2.
  // The rows are kept with evicted_at set, which takes them out of the later name queries.
  auto rows = tx.exec(
      "UPDATE message_attachments SET evicted_at = ? WHERE url = ? AND evicted_at IS NULL AND message_id IN "
      "(SELECT id FROM messages WHERE target_type = ? AND target_id = ?)",
      time_text(now), c->url, target_type, target_id);
  if (!rows) return fail(rows.error());
  EvictedAttachment out{c->message_id, *rows, set.take()};
  for (const auto& f : out.files)
    if (auto s = release_upload_by_filename(tx, f); !s) return fail(s.error());
  return out;
}

// A count of zero or less changes nothing, so the total never shrinks and the time is not moved.
// Both settings are written in one transaction, so the count and its time stay together.
Status add_history_trimmed(Querier& q, std::string_view channel_id, int64_t n, time::TimePoint now) {
  if (n <= 0) return {};
  return atomically(q, [&](Tx& tx) -> Status {
    // Values are stored as text, so both sides are cast to integers for the addition and the sum
    // back to text. A stored '40' with n = 5 becomes '45'; without a row, the insert stores '5'.
    auto r = tx.exec(
        "INSERT INTO channel_settings (channel_id, \"key\", value) VALUES (?, 'history_trimmed_count', ?) "
        "ON CONFLICT (channel_id, \"key\") DO UPDATE SET "
        "value = CAST(CAST(channel_settings.value AS INTEGER) + CAST(excluded.value AS INTEGER) AS TEXT)",
        channel_id, std::to_string(n));
    if (!r) return fail(r.error());
    // Unlike the count, the time is replaced, so it tells when the latest trim was recorded.
    r = tx.exec(
        "INSERT INTO channel_settings (channel_id, \"key\", value) VALUES (?, 'history_trimmed_at', ?) "
        "ON CONFLICT (channel_id, \"key\") DO UPDATE SET value = excluded.value",
        channel_id, time::format_rfc3339(now));
    if (!r) return fail(r.error());
    return {};
  });
}

Result<std::optional<HistoryTrimmed>> get_history_trimmed(Querier& q, std::string_view channel_id) {
  HistoryTrimmed h;
  auto st = q.query(
      "SELECT \"key\", value FROM channel_settings WHERE channel_id = ? AND \"key\" IN ('history_trimmed_count', "
      "'history_trimmed_at')",
      [&](const Row& r) {
        // The two rows may arrive in either order, so each is recognised by its key. A count that
        // does not parse becomes 0, which the check below treats as no trimming.
        if (r.text_view(0) == "history_trimmed_count") h.count = str::to_int(r.text_view(1)).value_or(0);
        else h.last_at = r.text(1);
      },
      channel_id);
  if (!st) return fail(st.error());
  // The count decides: a stored time without a positive count still yields an empty result.
  if (h.count <= 0) return std::optional<HistoryTrimmed>();
  return std::optional<HistoryTrimmed>(std::move(h));
}

}  // namespace qirova::db
