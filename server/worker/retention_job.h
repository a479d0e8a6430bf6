#pragma once
// Enforces the history limits: trims text and voice channels by message count
// and by age, evicts the oldest attachment files of channels over their file
// space (policy "evict_oldest"), and trims direct-message conversations by
// count. Runs once at Start and then every period. Every deletion is audited
// under the actor "system"; pinned messages and their files are never touched.
// Files are unlinked only after the transaction that freed them has committed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/message_cache.h"
#include "db/message_delete.h"
#include "worker/db_worker.h"

namespace qirova::worker {

struct RetentionTimings {
  std::chrono::milliseconds period{std::chrono::minutes(10)};
};

class RetentionJob {
 public:
  static constexpr int64_t kBatchSize = 1000;
  static constexpr int kMaxEvictionsPerTx = 50;
  static constexpr int kRemeasureAfter = 100;

  // `cache` may be null: then nothing is invalidated.
  RetentionJob(DBWorker& writer, cache::MessageCache* cache, std::filesystem::path upload_dir,
               RetentionTimings timings = {});
  ~RetentionJob();  // stops and waits for the task
  RetentionJob(const RetentionJob&) = delete;
  RetentionJob& operator=(const RetentionJob&) = delete;

  void Start();
  // Signals the task; a trim in progress ends after its current batch.
  void Stop();

  // One full pass over every rule (the task runs this; exposed for tests).
  void cleanup();

 private:
  void run();
  bool stopping();
  int64_t retentionDays(const std::string& channel_id);
  void cleanupByCount(const std::string& target_type, const std::string& target_id, int64_t limit);
  void cleanupByAge(const std::string& target_type, const std::string& target_id, int64_t days);
  void trim(const std::string& target_type, const std::string& target_id, const MessageFilter& filter,
            const std::string& trigger);
  void cleanupChannelFiles(const std::string& channel_id, int64_t limit);
  // One transaction: evicts the oldest attachments until the space in use would be under
  // the limit (or a batch is full) and writes the audit line; `counted` is their bytes.
  Status evictOldestBatch(const std::string& channel_id, int64_t limit, int64_t in_use,
                          std::vector<db::EvictedAttachment>& evicted, int64_t& counted);
  // After the commit: unlinks the evicted files; returns the bytes freed.
  int64_t removeEvictedFiles(const std::string& channel_id, const std::vector<db::EvictedAttachment>& evicted,
                             int64_t counted);
  struct Measure {
    int64_t total = 0;
    int64_t non_evictable = 0;
  };
  Result<Measure> measureFileSpace(const std::string& channel_id);
  int64_t statUploadBytes(const std::vector<std::string>& names);

  DBWorker& dbWorker_;
  cache::MessageCache* cache_;
  std::filesystem::path uploadDir_;
  RetentionTimings timings_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qirova::worker
