/*
 * Runs a background thread that makes one cleanup pass per period, trimming messages by count and
 * age and evicting attachments from channels over their file space. A trim first picks its
 * cut-off, then deletes in batches through the writer. File space goes round a loop of measuring,
 * evicting in a transaction and unlinking. Files leave the disk only after the database commit, so
 * a rollback leaves them in place. The stop flag, guarded by mu_, is polled between these units of
 * work.
 */
#include "worker/retention_job.h"

#include <fmt/format.h>

#include <unordered_set>

#include "common/encoding.h"
#include "common/log.h"
#include "db/audit_log.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "worker/channel_rules.h"
#include "utils/file_cleanup.h"
#include "worker/upload_files.h"

namespace qirova::worker {

namespace {

void say(const std::string& line) { log::info(line); }

}  // namespace

RetentionJob::RetentionJob(DBWorker& writer, cache::MessageCache* cache, std::filesystem::path upload_dir,
                           RetentionTimings timings)
    : dbWorker_(writer), cache_(cache), uploadDir_(std::move(upload_dir)), timings_(timings) {}

// Joins after Stop(), because destroying a std::thread that is still joinable terminates the
// process; this waits for the batch in progress.
RetentionJob::~RetentionJob() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void RetentionJob::Start() {
  std::lock_guard lk(mu_);
  // A second call does nothing, and neither does a call after Stop(), since stop_ is not reset
  // here.
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
  auto mins = std::chrono::duration_cast<std::chrono::minutes>(timings_.period).count();
  if (mins >= 1 && timings_.period % std::chrono::minutes(1) == std::chrono::milliseconds(0)) {
    say(fmt::format("Retention job started (every {} minutes)", mins));
  } else {
    say(fmt::format("Retention job started (every {} ms)", timings_.period.count()));
  }
}

void RetentionJob::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ so the change cannot fall between run() testing the flag and going to sleep,
    // which would lose the wake-up.
    stop_ = true;
  }
  cv_.notify_all();
}

bool RetentionJob::stopping() {
  std::lock_guard lk(mu_);
  return stop_;
}

void RetentionJob::run() {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    if (stopping()) return;
    cleanup();
    // Deadlines advance from the previous deadline, not from the end of the pass: with a 60-minute
    // period, a 10-minute pass is followed by a 50-minute wait.
    next += timings_.period;
    // A cleanup that overran its period is followed by one more at once, not by a backlog.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::unique_lock lk(mu_);
    if (cv_.wait_until(lk, next, [&] { return stop_; })) return;
  }
}

void RetentionJob::cleanup() {
  db::Db& d = dbWorker_.database();
  struct Chan {
    std::string id;
    int64_t retention_limit;
  };
  std::vector<Chan> channels;
  auto st = d.query("SELECT id, retention_limit FROM channels WHERE type IN ('text', 'voice')",
                    [&](const db::Row& r) { channels.push_back({r.text(0), r.i64(1)}); });
  if (!st) {
    say(fmt::format("Retention: listing channels failed: {}", st.error().message));
    return;
  }
  for (const auto& ch : channels) {
    if (stopping()) return;
    if (ch.retention_limit > 0) cleanupByCount("channel", ch.id, ch.retention_limit);
    if (int64_t days = retentionDays(ch.id); days > 0) cleanupByAge("channel", ch.id, days);
    auto policy = LoadChannelFilePolicy(d, ch.id);
    if (!policy) {
      say(fmt::format("Retention(files): reading channel {} settings failed: {}", ch.id, policy.error().message));
      // Count and age trimming have already run for this channel; only its file step is skipped.
      continue;
    }
    if (policy->space_limit_bytes > 0 && policy->quota_policy == "evict_oldest") {
      cleanupChannelFiles(ch.id, policy->space_limit_bytes);
    }
  }

  int64_t dm_limit = GetDMRetentionLimit(d);
  if (dm_limit <= 0) return;
  std::vector<std::string> dms;
  if (!d.query("SELECT id FROM dm_conversations", [&](const db::Row& r) { dms.push_back(r.text(0)); })) dms.clear();
  for (const auto& id : dms) {
    if (stopping()) return;
    cleanupByCount("dm", id, dm_limit);
  }
}

// Zero means no age limit. A missing, non-numeric, negative or over-36500 value and a failed read
// all come back as zero, so a bad setting keeps messages instead of deleting them.
int64_t RetentionJob::retentionDays(const std::string& channel_id) {
  auto v = dbWorker_.database().scalar_text(
      "SELECT value FROM channel_settings WHERE channel_id = ? AND key = 'retention_days'", channel_id);
  if (!v) {
    say(fmt::format("Retention(age): reading channel {} retention_days failed: {}", channel_id, v.error().message));
    return 0;
  }
  if (!*v) return 0;
  auto days = str::to_int(**v);
  if (!days || *days < 0 || *days > 36500) return 0;
  return *days;
}

// Finds the newest unpinned message beyond the limit and trims from there down. With limit 3 and
// unpinned ids 10 to 14, offset 3 lands on 11; the bound becomes 12, so 11 and 10 go and 12 to 14
// stay. With no more unpinned messages than the limit, the query finds no row and nothing is
// deleted.
void RetentionJob::cleanupByCount(const std::string& target_type, const std::string& target_id, int64_t limit) {
  auto boundary = dbWorker_.database().scalar_int(
      "SELECT id FROM messages WHERE target_type = ? AND target_id = ? AND is_pinned = 0 ORDER BY id DESC "
      "LIMIT 1 OFFSET ?",
      target_type, target_id, limit);
  if (!boundary || !*boundary) return;
  // Fixed before the first batch, so messages arriving during the trim are never caught.
  trim(target_type, target_id, idBelow(**boundary + 1), fmt::format("trigger=count limit={}", limit));
}

// Reads just the lowest-id unpinned message as a cheap test before any batch starts: if it is not
// older than the cut-off, trim() is not called. A message created exactly at the cut-off does not
// count as older.
void RetentionJob::cleanupByAge(const std::string& target_type, const std::string& target_id, int64_t days) {
  if (days < 1 || days > 36500) return;
  auto cutoff = time::now() - std::chrono::hours(24) * days;
  std::optional<std::string> oldest;
  auto st = dbWorker_.database().query(
      "SELECT created_at FROM messages WHERE target_type = ? AND target_id = ? AND is_pinned = 0 ORDER BY id ASC "
      "LIMIT 1",
      [&](const db::Row& r) { oldest = r.text(0); }, target_type, target_id);
  if (!st) {
    say(fmt::format("Retention(age): reading {} {} failed: {}", target_type, target_id, st.error().message));
    return;
  }
  if (!oldest || !(db::parse_time(*oldest) < cutoff)) return;
  trim(target_type, target_id, createdBefore(cutoff), fmt::format("trigger=age limit_days={}", days));
}

// Deletes batch by batch until one comes back short. With a batch size of 100, 250 matches would
// go as 100, 100 and 50; an exact multiple takes one further, empty batch.
void RetentionJob::trim(const std::string& target_type, const std::string& target_id, const MessageFilter& filter,
                        const std::string& trigger) {
  // Writes through the transaction it is handed, so the audit row and, for channels only, the
  // trimmed count belong to the batch they describe.
  BatchRecorder recorder = [&](db::Tx& tx, const DeleteMessagesResult& r) -> Status {
    std::string details = fmt::format("{} deleted={} message_ids={}..{} created={}..{}", trigger, r.deleted_count,
                                      r.first_id, r.last_id, time::format_rfc3339(r.oldest_at),
                                      time::format_rfc3339(r.newest_at));
    if (auto st = db::write_audit_log_tx(tx, "system", "retention_trim_messages", target_type, target_id, details);
        !st)
      return st;
    if (target_type == "channel") return db::add_history_trimmed(tx, target_id, r.deleted_count, time::now());
    return {};
  };

  int64_t total = 0;
  while (true) {
    auto r = dbWorker_.TrimMessagesExcludePinned(target_type, target_id, filter, kBatchSize, recorder);
    if (r.err) {
      say(fmt::format("Retention: error deleting messages for {} {}: {}", target_type, target_id, r.err->message));
      // Leaves the loop, not the method: earlier batches stay deleted, so they still have to be
      // logged and the cache invalidated.
      break;
    }
    utils::remove_upload_files(uploadDir_.string(), r.files);  // after the batch's commit
    total += r.deleted_count;
    // Between batches the connection is free for others; a shutdown does not wait for a long backlog.
    if (r.deleted_count < kBatchSize || stopping()) break;
  }
  if (total > 0) {
    say(fmt::format("Retention: deleted {} messages from {} {} ({})", total, target_type, target_id, trigger));
    if (target_type == "channel" && cache_) cache_->Invalidate(target_id);
  }
}

// Sizes are read from disk at each call, so calling it before and after a removal shows what was
// really freed.
int64_t RetentionJob::statUploadBytes(const std::vector<std::string>& names) {
  int64_t sum = 0;
  for (const auto& n : utils::upload_file_targets(names)) sum += statName(uploadDir_, n);
  return sum;
}

// Sums the live files and, separately, those missing from the evictable set. With live files a=5,
// b=3 and c=2, and a and c evictable, total is 10 and non_evictable is 3. Both lists go through
// upload_file_targets, so names are compared in the same form.
Result<RetentionJob::Measure> RetentionJob::measureFileSpace(const std::string& channel_id) {
  db::Db& d = dbWorker_.database();
  auto live = db::attachment_file_paths_for_target(d, "channel", channel_id);
  if (!live) return fail(live.error());
  auto evictable = db::evictable_file_paths_for_target(d, "channel", channel_id);
  if (!evictable) return fail(evictable.error());
  auto ev_targets = utils::upload_file_targets(*evictable);
  std::unordered_set<std::string> ev_set(ev_targets.begin(), ev_targets.end());
  Measure m;
  for (const auto& n : utils::upload_file_targets(*live)) {
    int64_t size = statName(uploadDir_, n);
    m.total += size;
    if (!ev_set.contains(n)) m.non_evictable += size;
  }
  return m;
}

// Evicts oldest attachments until the running estimate is within the limit or the batch is full.
// With limit 100 and in_use 130, files of 20 and 15 bytes bring it to 110, then 95, and counted
// ends at 35. Nothing is unlinked here, so sizes can still be read; on an error the caller removes
// no files.
Status RetentionJob::evictOldestBatch(const std::string& channel_id, int64_t limit, int64_t in_use,
                                      std::vector<db::EvictedAttachment>& evicted, int64_t& counted) {
  return dbWorker_.database().transaction([&](db::Tx& tx) -> Status {
    evicted.clear();
    counted = 0;
    int64_t running = in_use;
    auto now = time::now();
    while (static_cast<int>(evicted.size()) < kMaxEvictionsPerTx && running > limit) {
      auto e = db::evict_oldest_attachment(tx, "channel", channel_id, now);
      if (!e) {
        if (db::is_record_not_found(e.error())) break;  // nothing evictable left
        return fail(e.error());
      }
      int64_t bytes = statUploadBytes(e->files);
      counted += bytes;
      running -= bytes;
      evicted.push_back(std::move(*e));
    }
    if (evicted.empty()) return {};
    int64_t lo = evicted.front().message_id, hi = lo;
    for (const auto& e : evicted) {
      lo = std::min(lo, e.message_id);
      hi = std::max(hi, e.message_id);
    }
    return db::write_audit_log_tx(
        tx, "system", "retention_evict_files", "channel", channel_id,
        fmt::format("trigger=file_space limit_bytes={} evicted_files={} evicted_bytes={} message_ids={}..{}", limit,
                    evicted.size(), counted, lo, hi));
  });
}

// Returns the drop in bytes measured on disk, not the expected amount: a 40-byte file that stays
// counts 40 before and 40 after, so it adds nothing.
int64_t RetentionJob::removeEvictedFiles(const std::string& channel_id,
                                         const std::vector<db::EvictedAttachment>& evicted, int64_t counted) {
  int64_t freed = 0;
  for (const auto& e : evicted) {
    int64_t before = statUploadBytes(e.files);
    utils::remove_upload_files(uploadDir_.string(), e.files);
    freed += before - statUploadBytes(e.files);
  }
  if (freed < counted) {
    say(fmt::format(
        "Retention(files): {} of {} evicted bytes in channel {} could not be unlinked; left for the orphan scan",
        counted - freed, counted, channel_id));
  }
  return freed;
}

// Alternates evicting and unlinking, tracking usage by subtraction and measuring again once
// kRemeasureAfter evictions have passed, since uploads may change the total meanwhile.
void RetentionJob::cleanupChannelFiles(const std::string& channel_id, int64_t limit) {
  if (limit < 1) return;
  int64_t in_use = 0;
  bool measured = false;
  int since_measure = 0;
  int64_t total_evicted = 0, total_freed = 0;

  while (true) {
    if (stopping()) break;
    if (!measured || since_measure >= kRemeasureAfter) {
      auto m = measureFileSpace(channel_id);
      if (!m) {
        say(fmt::format("Retention(files): measuring channel {} failed: {}", channel_id, m.error().message));
        break;
      }
      // Evicting everything possible would still leave the channel over: with limit 100, total 150
      // and 120 not evictable, the other 30 would be lost for nothing.
      if (m->non_evictable > limit) {
        if (m->total > limit) {
          say(fmt::format(
              "Retention(files): channel {} cannot get under its {}-byte file space: {} bytes are not evictable; "
              "nothing evicted",
              channel_id, limit, m->non_evictable));
        }
        break;
      }
      in_use = m->total;
      measured = true;
      since_measure = 0;
    }
    if (in_use <= limit) break;

    std::vector<db::EvictedAttachment> evicted;
    int64_t counted = 0;
    auto st = evictOldestBatch(channel_id, limit, in_use, evicted, counted);
    if (!st) {
      say(fmt::format("Retention(files): stopped evicting in channel {}: {}", channel_id, st.error().message));
      break;
    }
    if (evicted.empty()) break;

    // Committed: now the files may go.
    const int64_t freed = removeEvictedFiles(channel_id, evicted, counted);
    // Subtracts what left the disk, not counted, so files that could not be unlinked still weigh
    // on the next round.
    in_use -= freed;
    total_evicted += static_cast<int64_t>(evicted.size());
    since_measure += static_cast<int>(evicted.size());
    total_freed += freed;
    if (freed == 0) since_measure = kRemeasureAfter;  // measure afresh next time round
  }

  if (total_evicted > 0) {
    say(fmt::format("Retention(files): evicted {} files ({} bytes freed) from channel {} (space={} bytes)",
                    total_evicted, total_freed, channel_id, limit));
  }
}

}  // namespace qirova::worker
