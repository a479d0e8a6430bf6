#pragma once
// Database side of the attachment derivative backfill: which image attachments
// still lack a size or a preview, reading them after a cursor, writing results
// back without trusting them blindly, and the two progress settings.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

struct AttachmentBackfillRow {
  int64_t id = 0;
  std::string url;
  std::string preview_url;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const AttachmentBackfillRow&) const = default;
};

struct AttachmentDerivativeUpdate {
  int64_t id = 0;
  std::string url;          // the URL the job worked on
  std::string preview_url;  // "" when no preview was made
  int64_t width = 0;
  int64_t height = 0;
};

// Candidates with id > after_id, id order, at most `limit`.
Result<std::vector<AttachmentBackfillRow>> attachments_needing_backfill(Querier& q, int64_t after_id, int64_t limit);
// Inside the writer's transaction; a preview that is not the attachment's own
// file or its conventional preview fails the whole batch.
Status apply_attachment_derivatives(Querier& q, const std::vector<AttachmentDerivativeUpdate>& updates);

Status set_attachment_backfill_cursor(Querier& q, int64_t id);
Status set_attachment_backfill_stalled(Querier& q, int64_t id);
// A missing, unreadable, malformed or negative value reads as 0.
int64_t attachment_backfill_cursor(Querier& q);
int64_t attachment_backfill_stalled(Querier& q);

// Exposed for tests.
bool is_conventional_preview_of(std::string_view preview_url, std::string_view url);

}  // namespace qirova::db
