#pragma once
// Completes image attachments stored without a size or a preview: one pass per
// start, after a delay, 50 rows a batch, a pause after every row, committed through
// the writer's backfill queue. A persistent cursor resumes the next start where
// this one ended; a stall marker keeps one unreadable file from blocking forever.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "db/derivatives.h"
#include "worker/db_worker.h"

namespace qirova::worker {

struct AttachmentBackfillTimings {
  std::chrono::milliseconds start_delay{std::chrono::seconds(30)};
  std::chrono::milliseconds cheap_pause{25};
  std::chrono::milliseconds work_pause{400};
};

// What the image pipeline found for one file.
struct ImageBackfill {
  int64_t width = 0, height = 0;
  std::string preview;  // file name written or adopted
  bool decoded = false, retry = false;
};
using ImageBackfillFn = std::function<ImageBackfill(const std::string& dir, const std::string& name, bool want_preview)>;

class AttachmentBackfillJob {
 public:
  static constexpr int64_t kBatchSize = 50;

  AttachmentBackfillJob(db::Db& db, DBWorker& writer, std::string upload_dir, ImageBackfillFn images,
                        AttachmentBackfillTimings timings = {});
  ~AttachmentBackfillJob();  // stops and waits
  AttachmentBackfillJob(const AttachmentBackfillJob&) = delete;
  AttachmentBackfillJob& operator=(const AttachmentBackfillJob&) = delete;

  void Start();
  void Stop();
  // Waits for the task to end (tests).
  void Join();

  struct Resolved {
    std::optional<db::AttachmentDerivativeUpdate> update;
    bool decoded = false, retry = false;
  };
  Resolved resolve(const db::AttachmentBackfillRow& row);

 private:
  void run();
  // True when the duration passed; false when stopped first.
  bool pause(std::chrono::milliseconds d);
  std::chrono::milliseconds pauseAfter(bool decoded) const {
    return decoded ? timings_.work_pause : timings_.cheap_pause;
  }

  db::Db& db_;
  DBWorker& writer_;
  std::string uploadDir_;
  ImageBackfillFn images_;
  AttachmentBackfillTimings timings_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qirova::worker
