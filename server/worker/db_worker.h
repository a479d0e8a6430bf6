#pragma once
// The single database writer. One thread owns every message insert, read-pointer
// move, queued history deletion and backfill commit. Callers put a typed request
// on a bounded queue (waiting while it is full) and wait for the one reply.
//
// The thread drains whatever is queued and runs it in one transaction, each
// request inside its own savepoint, so one failing request never fails the
// others and a busy server pays for one commit per batch instead of one per
// message. Replies are sent only after the commit.
//
// After Stop every request still queued, and every later one, is answered with
// the "writer stopped" error: nobody waits for ever.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/timeutil.h"
#include "db/attachments.h"
#include "db/checkpointer.h"
#include "db/derivatives.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "db/writing_as.h"
#include "common/threads.h"
#include "common/lock_order.h"

namespace qirova::worker {

// The insert's required user no longer exists (the direct-message path tests for it).
Error ErrRequiredAccountGone();
bool is_required_account_gone(const Error& e);
// The author's client message id already names a message of another channel or
// conversation; the sender is refused rather than acknowledged with that message.
Error ErrClientMsgIDConflict();
bool is_client_msg_id_conflict(const Error& e);
// The insert's channel no longer exists (channel sends test for it).
Error ErrTargetChannelGone();
bool is_target_channel_gone(const Error& e);
// The writer was stopped before it could serve the request.
Error ErrWriterStopped();
bool is_writer_stopped(const Error& e);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Callers asleep on a reply wait on this one word; the writer bumps it once per
// committed batch. Waking a sleeping thread costs the waker an interprocessor
// interrupt, several microseconds here, so the writer wakes only one sleeper and
// every woken sleeper passes the wake-up on to the rest: the writer goes back to
// the next batch instead of waking a whole batch's callers one by one.
inline std::atomic<uint32_t> g_reply_epoch{0};
// The last epoch whose wake-up a sleeper has passed on: one pass per batch.
inline std::atomic<uint32_t> g_reply_relayed{0};

// A one-slot reply: the writer puts exactly one value, the caller takes it.
// The taker spins briefly before sleeping: a busy writer answers within
// microseconds, and a sleep/wake pair costs more than that. The taker says when
// it goes to sleep, so the writer pays for a wake-up only then; a batch sets
// every value first (set) and then wakes the sleepers at once (wake_all).
template <class T>
class Reply {
 public:
  // Stores the value; true when the taker sleeps and needs wake_all().
  bool set(T v) {
    value_ = std::move(v);
    return state_.exchange(kReady, std::memory_order_seq_cst) == kSleeping;
  }
  static void wake_all() {
    g_reply_epoch.fetch_add(1, std::memory_order_seq_cst);
    g_reply_epoch.notify_one();  // that one wakes the others (take)
  }
  void put(T v) {
    if (set(std::move(v))) wake_all();
  }
  // True once the taker has gone to sleep on it (tests wait for that).
  bool sleeping() const { return state_.load(std::memory_order_acquire) == kSleeping; }
  // The account refusal (db/writing_as.h) the request met while it ran; set by the writer
  // before the value, read by the taker after it.
  std::string_view refusal() const { return refusal_; }
  void set_refusal(std::string_view code) { refusal_ = code; }
  T take() {
    for (int i = 0; i < kSpins && state_.load(std::memory_order_acquire) != kReady; ++i) cpu_relax();
    int s = kEmpty;
    if (state_.compare_exchange_strong(s, kSleeping, std::memory_order_seq_cst)) {
      while (true) {
        const uint32_t epoch = g_reply_epoch.load(std::memory_order_seq_cst);
        if (state_.load(std::memory_order_seq_cst) == kReady) break;
        g_reply_epoch.wait(epoch, std::memory_order_seq_cst);  // woken by any batch; look again
        relay();
      }
    }
    return std::move(*value_);
  }

 private:
  // The first sleeper up after a batch wakes the others, who may be callers of
  // the same batch; later ones see it done and go on.
  static void relay() {
    const uint32_t now = g_reply_epoch.load(std::memory_order_seq_cst);
    uint32_t seen = g_reply_relayed.load(std::memory_order_relaxed);
    if (seen != now && g_reply_relayed.compare_exchange_strong(seen, now, std::memory_order_seq_cst))
      g_reply_epoch.notify_all();
  }
  static constexpr int kSpins = 1000;  // a few tens of microseconds
  enum : int { kEmpty, kSleeping, kReady };
  std::atomic<int> state_{kEmpty};
  std::optional<T> value_;
  std::string_view refusal_;  // one of the codes' constants
};

// Takes the reply and notes the refusal the request met in the taking thread's own
// account scope (db/writing_as.h).
template <class T>
T take_as_writer(Reply<T>& r) {
  T v = r.take();
  if (!r.refusal().empty()) db::note_writer_refusal(r.refusal());
  return v;
}

struct InsertMessageResult {
  // The stored message with its id and creation time; or the earlier message found
  // by de-duplication; after any other failure, the submitted message.
  db::Message message;
  std::vector<db::AttachmentDTO> attachments;
  bool is_new = false;  // true only when this request created the row
  std::optional<Error> err;
  // The author's account write lock (common::AccountWriteLock), shared, taken before
  // the insert was submitted: whoever announces the message does so before dropping
  // this result, so a ban waits for the message's events before its USER_BANNED.
  // Dropped on the thread that inserted, and before that thread inserts again.
  std::shared_lock<common::RankedSharedMutex> author_hold;
};

struct InsertMessageRequest {
  db::Message message;  // id unset
  std::vector<db::AttachmentDTO> attachments;
  std::string require_user_id;  // empty: no requirement
  std::shared_ptr<Reply<InsertMessageResult>> result;
  bool require_channel = false;  // the target channel must still exist in the insert's transaction
  std::string writing_as{};        // the account that queued it (Submit fills it in)
};

struct UpsertChannelReadRequest {
  std::string channel_id;
  std::string user_id;
  int64_t last_read_message_id = 0;
  std::shared_ptr<Reply<Status>> result;
  // Write only while a channel or conversation of that id exists (db::upsert_live_channel_read).
  bool require_target = false;
  std::string writing_as{};  // the account that queued it (Submit fills it in)
};

struct DeleteMessagesResult {
  int64_t deleted_count = 0;
  std::vector<std::string> files{};  // freed upload names; unlink after the commit
  int64_t first_id = 0;
  int64_t last_id = 0;
  time::TimePoint oldest_at{};
  time::TimePoint newest_at{};
  std::optional<Error> err;  // when set, every other field is zero
};

struct DeleteMessagesRequest {
  std::string channel_id;
  int64_t cutoff_id = 0;  // messages with a smaller id are deleted
  int64_t batch_size = 0;
  std::shared_ptr<Reply<DeleteMessagesResult>> result;
  std::string writing_as{};  // the account that queued it (Submit fills it in)
};

struct BackfillAttachmentsRequest {
  std::vector<db::AttachmentDerivativeUpdate> updates;
  int64_t cursor = 0;      // saved only when above 0
  int64_t stalled_at = 0;  // always saved; 0 clears the marker
  std::shared_ptr<Reply<Status>> result;
  std::string writing_as{};  // the account that queued it (Submit fills it in)
};

// Runs inside a delete batch's transaction after the rows are gone; an error
// rolls the whole batch back.
using BatchRecorder = std::function<Status(db::Tx&, const DeleteMessagesResult&)>;

// One more condition on the message selection of a delete batch. The SQL text is
// fixed by the two constructors below; only the bound value varies.
struct MessageFilter {
  std::string condition;
  db::Value arg;
};
// id < cutoff
MessageFilter idBelow(int64_t cutoff);
// julianday(created_at) < julianday(cutoff as "YYYY-MM-DD HH:MM:SS" UTC)
MessageFilter createdBefore(time::TimePoint cutoff);

// True for the unique-index failure the de-duplication relies on.
bool isUniqueConstraintError(const Error& e);

class DBWorker {
 public:
  static constexpr size_t kInsertSlots = 256;
  static constexpr size_t kUpsertSlots = 256;
  static constexpr size_t kDeleteSlots = 64;
  static constexpr size_t kBackfillSlots = 1;
  // Batches a caller that found the writer asleep runs before leaving the rest to it.
  static constexpr int kCallerRounds = 3;

  // checkpoint_every: the least time between two checkpoints of the write-ahead log.
  explicit DBWorker(db::Db& database, std::chrono::milliseconds checkpoint_every = std::chrono::milliseconds(500));
  ~DBWorker();  // stops and joins
  DBWorker(const DBWorker&) = delete;
  DBWorker& operator=(const DBWorker&) = delete;

  void Start();
  // Ends the loop after the batch in progress and answers everything still queued
  // (and every later request) with ErrWriterStopped. Waits for the thread.
  void Stop();

  // Queued operations: each waits for room, then for its one reply.
  InsertMessageResult InsertMessage(db::Message m, std::vector<db::AttachmentDTO> atts);
  // A channel message whose channel is checked again inside the insert's
  // transaction: a channel deleted meanwhile gets nothing stored (ErrTargetChannelGone).
  InsertMessageResult InsertChannelMessage(db::Message m, std::vector<db::AttachmentDTO> atts);
  InsertMessageResult InsertMessageRequiring(db::Message m, std::vector<db::AttachmentDTO> atts,
                                             std::string required_user_id);
  Status UpsertChannelRead(std::string channel_id, std::string user_id, int64_t last_read_message_id,
                           bool require_target = false);
  DeleteMessagesResult DeleteMessages(std::string channel_id, int64_t cutoff_id, int64_t batch_size);
  Status BackfillAttachments(std::vector<db::AttachmentDerivativeUpdate> updates, int64_t cursor, int64_t stalled_at);

  // Lower-level: queue a prepared request; the reply comes on its `result`. The request
  // runs under the account the submitting thread writes for (db/writing_as.h), whichever
  // thread runs its batch, and its reply carries the refusal it met.
  void Submit(InsertMessageRequest req);
  void Submit(UpsertChannelReadRequest req);
  void Submit(DeleteMessagesRequest req);
  void Submit(BackfillAttachmentsRequest req);

  // Run on the caller's own thread, each batch in its own transaction on the
  // shared connection (they do not pass through the queues).
  DeleteMessagesResult DeleteMessagesExcludePinned(const std::string& target_type, const std::string& target_id,
                                                   int64_t cutoff_id, int64_t batch_size);
  DeleteMessagesResult TrimMessagesExcludePinned(const std::string& target_type, const std::string& target_id,
                                                 const MessageFilter& filter, int64_t batch_size,
                                                 const BatchRecorder& recorder);

  db::Db& database() { return database_; }
  // Transactions run and requests served so far (their ratio is the mean batch size).
  uint64_t batches() const { return batches_.load(); }
  uint64_t served() const { return served_.load(); }

 private:
  // The queues themselves: the writer swaps them out whole under the lock.
  struct Batch {
    std::deque<InsertMessageRequest> inserts;
    std::deque<UpsertChannelReadRequest> upserts;
    std::deque<DeleteMessagesRequest> deletes;
    std::deque<BackfillAttachmentsRequest> backfills;
    size_t size() const { return inserts.size() + upserts.size() + deletes.size() + backfills.size(); }
    void swap(Batch& o) noexcept {
      inserts.swap(o.inserts);
      upserts.swap(o.upserts);
      deletes.swap(o.deletes);
      backfills.swap(o.backfills);
    }
    void clear() {
      inserts.clear();
      upserts.clear();
      deletes.clear();
      backfills.clear();
    }
  };
  // Results of one batch, replied after the commit.
  struct Outcome {
    std::vector<InsertMessageResult> inserts;
    std::vector<Status> upserts;
    std::vector<DeleteMessagesResult> deletes;
    std::vector<Status> backfills;
  };

  template <class Req>
  void enqueue(std::deque<Req> Batch::*queue, size_t cap, Req req);
  void run();
  void runOnCaller(std::unique_lock<std::mutex>& lk);
  void runTaken(Batch& b);
  void finishLog();
  void processBatch(Batch& b);
  Status runBatch(Batch& b, Outcome& out);
  void reply(Batch& b, Outcome& out);
  void replyStopped(Batch& b);
  void failAll(Batch& b, const Error& err);

  InsertMessageResult handleInsertMessage(db::Tx& tx, const InsertMessageRequest& req);
  InsertMessageResult answerResend(db::Tx& tx, const InsertMessageRequest& req, const Error& cause);
  Status handleUpsertChannelRead(db::Tx& tx, const UpsertChannelReadRequest& req);
  DeleteMessagesResult handleDeleteMessages(db::Tx& tx, const DeleteMessagesRequest& req);
  Status handleBackfillAttachments(db::Tx& tx, const BackfillAttachmentsRequest& req);
  DeleteMessagesResult deleteMessageBatch(db::Querier& q, const std::string& target_type, const std::string& target_id,
                                          const MessageFilter& filter, int64_t batch_size, bool exclude_pinned,
                                          const BatchRecorder* recorder);

  db::Db& database_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // the writer waits for requests or the stop
  std::condition_variable room_cv_;  // callers wait for room in a full queue
  Batch queued_requests_;  // guarded by mu_
  bool stopped_ = false;
  bool started_ = false;
  bool writing_ = false;             // guarded by mu_: a caller is running a batch
  bool writer_called_ = false;       // guarded by mu_: that caller left requests to the writer
  bool writer_sleeping_ = false;     // guarded by mu_: only then does a caller notify
  bool finish_log_ = false;          // guarded by mu_: the checkpointer caught up (finishLog)
  // Checkpoints on a connection of its own, so no commit waits for a disk sync.
  db::WalCheckpointer checkpointer_;
  std::atomic<size_t> queued_{0};    // requests in the queues, read without the lock
  std::atomic<uint64_t> batches_{0}, served_{0};
  std::thread thread_;
};

}  // namespace qirova::worker
