/*
 * Fills in missing sizes and previews of image attachments on a background thread. The thread
 * reads the saved cursor and stall marker, fetches rows after the cursor, has the injected image
 * function examine the files, and passes the results of a batch to the database writer. A stop
 * request is noticed in the pauses, so a row in progress is finished first.
 */
#include "worker/attachment_backfill.h"

#include <fmt/format.h>

#include "common/log.h"
#include "db/attachments.h"

namespace qirova::worker {

AttachmentBackfillJob::AttachmentBackfillJob(db::Db& db, DBWorker& writer, std::string upload_dir,
                                             ImageBackfillFn images, AttachmentBackfillTimings timings)
    : db_(db), writer_(writer), uploadDir_(std::move(upload_dir)), images_(std::move(images)), timings_(timings) {}

// The thread uses this object's members, and destroying a std::thread that is still joinable would
// terminate the process.
AttachmentBackfillJob::~AttachmentBackfillJob() {
  Stop();
  Join();
}

// Does nothing while an earlier thread has not been joined. The stop flag is not reset, so a job
// started again after Stop ends at its first pause.
void AttachmentBackfillJob::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void AttachmentBackfillJob::Stop() {
  {
    // Set under the mutex so that the change cannot slip between a waiter's check and its sleep
    // and be missed.
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void AttachmentBackfillJob::Join() {
  if (thread_.joinable()) thread_.join();
}

bool AttachmentBackfillJob::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, d, [this] { return stop_; });
}

AttachmentBackfillJob::Resolved AttachmentBackfillJob::resolve(const db::AttachmentBackfillRow& row) {
  Resolved out;
  auto name = db::upload_filename(row.url);
  if (!name) return out;
  const ImageBackfill found = images_(uploadDir_, *name, row.preview_url.empty());
  out.decoded = found.decoded;
  out.retry = found.retry;
  db::AttachmentDerivativeUpdate u;
  u.id = row.id;
  u.url = row.url;
  // A size counts only when both sides are known: 1000 by 0 is measured again in full.
  if (row.width == 0 || row.height == 0) {
    u.width = found.width;
    u.height = found.height;
  }
  if (!found.preview.empty()) u.preview_url = "/uploads/" + found.preview;
  if (u.preview_url.empty() && (u.width <= 0 || u.height <= 0)) return out;
  out.update = std::move(u);
  return out;
}

void AttachmentBackfillJob::run() {
  if (!pause(timings_.start_delay)) return;
  int64_t cursor = db::attachment_backfill_cursor(db_);
  const int64_t stalled_marker = db::attachment_backfill_stalled(db_);
  int64_t inspected = 0, sized = 0, previews = 0;
  for (;;) {
    auto rows = db::attachments_needing_backfill(db_, cursor, kBatchSize);
    if (!rows) {
      log::info(fmt::format("[attachment-backfill] stopped after {} row(s): {}", inspected, rows.error().message));
      return;
    }
    if (rows->empty()) break;
    std::vector<db::AttachmentDerivativeUpdate> updates;
    int64_t stall_id = 0;
    for (const auto& row : *rows) {
      Resolved r = resolve(row);
      if (r.update) {
        if (r.update->width > 0 && r.update->height > 0) ++sized;
        if (!r.update->preview_url.empty()) ++previews;
        updates.push_back(std::move(*r.update));
      }
      ++inspected;
      // A first failure ends the pass with the cursor still on the previous row. If row 5 fails
      // after row 4, cursor 4 and marker 5 are saved; the next start meets row 5 again, matches
      // the marker and moves on.
      if (r.retry && row.id != stalled_marker) {
        log::info(fmt::format("[attachment-backfill] stopping at attachment {} ({}): it reached no conclusion (its "
                              "file could not be read, or its derivative could not be written). The next boot "
                              "resumes here.",
                              row.id, row.url));
        stall_id = row.id;
        break;
      }
      if (r.retry)
        log::info(fmt::format("[attachment-backfill] attachment {} ({}) failed on two consecutive passes; skipping it "
                              "and continuing. It keeps the original image.",
                              row.id, row.url));
      cursor = row.id;
      if (!pause(pauseAfter(r.decoded))) return;  // the batch is done again by the next start
    }
    // Results, cursor and marker travel in one call, also after a stall, so rows finished before
    // the failing one are kept. A zero marker clears the old one.
    if (auto st = writer_.BackfillAttachments(std::move(updates), cursor, stall_id); !st) {
      log::info(fmt::format("[attachment-backfill] stopped after {} row(s), the last batch was not written: {}",
                            inspected, st.error().message));
      return;
    }
    if (stall_id != 0) break;
  }
  if (inspected > 0)
    log::info(fmt::format("[attachment-backfill] pass finished: {} row(s) inspected, {} sized, {} preview(s)",
                          inspected, sized, previews));
}

}  // namespace qirova::worker
