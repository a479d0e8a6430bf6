#include "worker/db_worker.h"

#include "common/row_lock.h"
#include "db/channel_reads.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <pthread.h>

#include <utility>

#include "common/log.h"
#include "db/record.h"

namespace qirova::worker {

namespace {
constexpr std::string_view kRequiredGoneCode = "REQUIRED_ACCOUNT_GONE";
constexpr std::string_view kStoppedCode = "WRITER_STOPPED";
constexpr std::string_view kChannelGoneCode = "TARGET_CHANNEL_GONE";
constexpr std::string_view kConflictText = "client_msg_id was already used for a message elsewhere";
}  // namespace

Error ErrRequiredAccountGone() {
  return Error{std::string(kRequiredGoneCode), "worker: required account no longer exists"};
}
bool is_required_account_gone(const Error& e) { return e.code == kRequiredGoneCode; }
Error ErrClientMsgIDConflict() { return Error{"VALIDATION_ERROR", std::string(kConflictText)}; }
bool is_client_msg_id_conflict(const Error& e) { return e.code == "VALIDATION_ERROR" && e.message == kConflictText; }
Error ErrTargetChannelGone() {
  return Error{std::string(kChannelGoneCode), "worker: the message's channel no longer exists"};
}
bool is_target_channel_gone(const Error& e) { return e.code == kChannelGoneCode; }
Error ErrWriterStopped() { return Error{std::string(kStoppedCode), "worker: writer stopped"}; }
bool is_writer_stopped(const Error& e) { return e.code == kStoppedCode; }

bool isUniqueConstraintError(const Error& e) {
  return db::is_unique_violation(e) || e.message.find("UNIQUE constraint failed") != std::string::npos ||
         e.message.find("unique constraint") != std::string::npos;
}

MessageFilter idBelow(int64_t cutoff) { return MessageFilter{"id < ?", db::Value(cutoff)}; }

MessageFilter createdBefore(time::TimePoint cutoff) {
  auto secs = std::chrono::floor<std::chrono::seconds>(cutoff);
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(secs.time_since_epoch())));
  std::string text = fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(tt));
  return MessageFilter{"julianday(created_at) < julianday(?)", db::Value(std::move(text))};
}

// ---- lifecycle -------------------------------------------------------------

DBWorker::DBWorker(db::Db& database, std::chrono::milliseconds checkpoint_every)
    : database_(database), checkpointer_(database.path(), checkpoint_every) {}

DBWorker::~DBWorker() { Stop(); }

void DBWorker::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  checkpointer_.OnCaughtUp([this] {
    {
      std::lock_guard lk(mu_);
      finish_log_ = true;
    }
    work_cv_.notify_all();
  });
  checkpointer_.Start();
  // Made even while a start holds its threads back: a start step may wait for a write.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "db-writer");
    run();
  });
}

void DBWorker::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    // A batch still running on a caller ends before the checkpointer stops.
    std::unique_lock lk(mu_);
    work_cv_.wait(lk, [&] { return !writing_; });
  }
  checkpointer_.Stop();
  // Never started, or the loop has ended: answer whatever is still queued.
  Batch rest;
  {
    std::lock_guard lk(mu_);
    rest.swap(queued_requests_);
    queued_.store(0, std::memory_order_release);
  }
  replyStopped(rest);
}

// ---- queueing --------------------------------------------------------------

template <class Req>
void DBWorker::enqueue(std::deque<Req> Batch::*queue, size_t cap, Req req) {
  std::unique_lock lk(mu_);
  auto& q = queued_requests_.*queue;
  room_cv_.wait(lk, [&] { return stopped_ || q.size() < cap; });
  if (stopped_) {
    lk.unlock();
    Batch b;
    if constexpr (std::is_same_v<Req, InsertMessageRequest>) b.inserts.push_back(std::move(req));
    else if constexpr (std::is_same_v<Req, UpsertChannelReadRequest>) b.upserts.push_back(std::move(req));
    else if constexpr (std::is_same_v<Req, DeleteMessagesRequest>) b.deletes.push_back(std::move(req));
    else b.backfills.push_back(std::move(req));
    replyStopped(b);
    return;
  }
  q.push_back(std::move(req));
  queued_.fetch_add(1, std::memory_order_release);
  // The writer asleep and no batch running: waking it would cost this caller two
  // thread wake-ups (the writer's, then its own), which on a busy machine wait
  // for a CPU. The caller, which would only wait anyway, runs the batch itself.
  // Otherwise the writer is awake or being woken (it takes the request with its next
  // batch), or a caller's batch is running (that caller wakes the writer when it ends).
  // Under a steady stream the writer stays awake and batches; callers run batches only
  // between quiet spells, one request or a few at a time.
  if (writer_sleeping_ && !writing_ && !writer_called_) runOnCaller(lk);
}

void DBWorker::runOnCaller(std::unique_lock<std::mutex>& lk) {
  writing_ = true;
  Batch b;
  // Requests that queue during the batch are few when traffic is light: the caller
  // takes them too rather than pay a wake-up of the writer for them. A steady stream
  // keeps them coming, and after a few rounds they go to the writer instead.
  for (int round = 0; round < kCallerRounds && queued_requests_.size() > 0 && !stopped_; ++round) {
    b.swap(queued_requests_);
    queued_.fetch_sub(b.size(), std::memory_order_release);
    lk.unlock();
    runTaken(b);
    lk.lock();
  }
  writing_ = false;
  // What still queues goes to the writer, and no other caller starts a batch until it
  // has taken it; Stop may be waiting for this batch.
  const bool more = queued_requests_.size() > 0 || stopped_;
  if (more) writer_called_ = true;
  const bool wake = more || finish_log_;  // the writer may be waiting for this batch to end
  lk.unlock();
  if (wake) work_cv_.notify_all();
}

// One batch taken from the queues, on the writer or on a caller (never both at once).
void DBWorker::runTaken(Batch& b) {
  room_cv_.notify_all();
  batches_.fetch_add(1, std::memory_order_relaxed);
  served_.fetch_add(b.size(), std::memory_order_relaxed);
  processBatch(b);
  b.clear();  // releases the replies
  checkpointer_.Dirty();
}

// The account goes with the request: the batch may run on another caller's thread.
template <class Req>
static Req writing_for_caller(Req req) {
  req.writing_as = std::string(db::writing_as_account());
  return req;
}

void DBWorker::Submit(InsertMessageRequest req) {
  enqueue(&Batch::inserts, kInsertSlots, writing_for_caller(std::move(req)));
}
void DBWorker::Submit(UpsertChannelReadRequest req) {
  enqueue(&Batch::upserts, kUpsertSlots, writing_for_caller(std::move(req)));
}
void DBWorker::Submit(DeleteMessagesRequest req) {
  enqueue(&Batch::deletes, kDeleteSlots, writing_for_caller(std::move(req)));
}
void DBWorker::Submit(BackfillAttachmentsRequest req) {
  enqueue(&Batch::backfills, kBackfillSlots, writing_for_caller(std::move(req)));
}

InsertMessageResult DBWorker::InsertMessage(db::Message m, std::vector<db::AttachmentDTO> atts) {
  return InsertMessageRequiring(std::move(m), std::move(atts), {});
}

InsertMessageResult DBWorker::InsertChannelMessage(db::Message m, std::vector<db::AttachmentDTO> atts) {
  std::shared_lock hold(common::AccountWriteLock(m.author_id));
  auto reply = std::make_shared<Reply<InsertMessageResult>>();
  Submit(InsertMessageRequest{std::move(m), std::move(atts), {}, reply, true});
  InsertMessageResult res = take_as_writer(*reply);
  res.author_hold = std::move(hold);
  return res;
}

InsertMessageResult DBWorker::InsertMessageRequiring(db::Message m, std::vector<db::AttachmentDTO> atts,
                                                     std::string required_user_id) {
  std::shared_lock hold(common::AccountWriteLock(m.author_id));
  auto reply = std::make_shared<Reply<InsertMessageResult>>();
  Submit(InsertMessageRequest{std::move(m), std::move(atts), std::move(required_user_id), reply});
  InsertMessageResult res = take_as_writer(*reply);
  res.author_hold = std::move(hold);
  return res;
}

Status DBWorker::UpsertChannelRead(std::string channel_id, std::string user_id, int64_t last_read_message_id,
                                   bool require_target) {
  auto reply = std::make_shared<Reply<Status>>();
  Submit(UpsertChannelReadRequest{std::move(channel_id), std::move(user_id), last_read_message_id, reply,
                                  require_target});
  return take_as_writer(*reply);
}

DeleteMessagesResult DBWorker::DeleteMessages(std::string channel_id, int64_t cutoff_id, int64_t batch_size) {
  auto reply = std::make_shared<Reply<DeleteMessagesResult>>();
  Submit(DeleteMessagesRequest{std::move(channel_id), cutoff_id, batch_size, reply});
  return take_as_writer(*reply);
}

Status DBWorker::BackfillAttachments(std::vector<db::AttachmentDerivativeUpdate> updates, int64_t cursor,
                                     int64_t stalled_at) {
  auto reply = std::make_shared<Reply<Status>>();
  Submit(BackfillAttachmentsRequest{std::move(updates), cursor, stalled_at, reply});
  return take_as_writer(*reply);
}

// ---- the loop --------------------------------------------------------------

void DBWorker::run() {
  Batch b;  // reused: its emptied queues go back under the lock in the next swap
  while (true) {
    bool finish = false;
    // Callers usually come back within microseconds of their reply; look for
    // them briefly before sleeping, which saves a wake-up per batch.
    for (int i = 0; i < 1000 && queued_.load(std::memory_order_acquire) == 0; ++i) cpu_relax();
    {
      std::unique_lock lk(mu_);
      writer_sleeping_ = true;
      work_cv_.wait(lk, [&] { return stopped_ || (!writing_ && (queued_requests_.size() > 0 || finish_log_)); });
      writer_sleeping_ = false;
      writer_called_ = false;
      if (stopped_) return;  // Stop answers what is still queued
      finish = std::exchange(finish_log_, false);
      // Take everything queued now, from every queue, so none starves another:
      // a swap, so producers wait on the lock for no longer than that.
      b.swap(queued_requests_);
      queued_.fetch_sub(b.size(), std::memory_order_release);
    }
    if (b.size() > 0) runTaken(b);
    if (finish) finishLog();
  }
}

// Copies the few commits the checkpointer's pass left behind, here where no commit can
// land meanwhile, so the next commit starts the log over. It holds the connection for
// about a millisecond; without it the log grows until a commit crosses SQLite's own
// threshold and copies everything the checkpointer has not, for several times that.
void DBWorker::finishLog() { (void)database_.exec_script("PRAGMA wal_checkpoint(PASSIVE)"); }

void DBWorker::processBatch(Batch& b) {
  Outcome out;
  if (runBatch(b, out)) {
    reply(b, out);
    return;
  }
  // The batch transaction itself failed (begin or commit) and rolled everything
  // back: run each request alone so only a request at fault sees an error.
  auto alone = [&](Batch& single) {
    Outcome o;
    if (auto st = runBatch(single, o); st) {
      reply(single, o);
    } else {
      failAll(single, st.error());
    }
  };
  auto each_alone = [&](auto member) {
    for (auto& r : b.*member) {
      Batch single;
      (single.*member).push_back(std::move(r));
      alone(single);
    }
  };
  each_alone(&Batch::inserts);
  each_alone(&Batch::upserts);
  each_alone(&Batch::deletes);
  each_alone(&Batch::backfills);
}

Status DBWorker::runBatch(Batch& b, Outcome& out) {
  return database_.transaction([&](db::Tx& tx) -> Status {
    out = Outcome{};
    out.inserts.reserve(b.inserts.size());
    // Each request under the account that queued it, not the one of the thread running
    // the batch; its refusal goes back on its own reply.
    auto each = [&](const auto& reqs, auto& results, auto handle) {
      for (const auto& r : reqs) {
        db::WritingAs as(r.writing_as);
        results.push_back((this->*handle)(tx, r));
        r.result->set_refusal(as.refusal());
      }
    };
    each(b.inserts, out.inserts, &DBWorker::handleInsertMessage);
    each(b.upserts, out.upserts, &DBWorker::handleUpsertChannelRead);
    each(b.deletes, out.deletes, &DBWorker::handleDeleteMessages);
    each(b.backfills, out.backfills, &DBWorker::handleBackfillAttachments);
    return {};
  });
}

void DBWorker::reply(Batch& b, Outcome& out) {
  // Every value first, then one wake-up for all callers already asleep; a caller
  // still spinning sees its value without a system call.
  bool sleepers = false;
  auto set_all = [&](auto& reqs, auto& results) {
    for (size_t i = 0; i < reqs.size(); ++i) sleepers |= reqs[i].result->set(std::move(results[i]));
  };
  set_all(b.inserts, out.inserts);
  set_all(b.upserts, out.upserts);
  set_all(b.deletes, out.deletes);
  set_all(b.backfills, out.backfills);
  if (sleepers) Reply<Status>::wake_all();
}

void DBWorker::replyStopped(Batch& b) { failAll(b, ErrWriterStopped()); }

void DBWorker::failAll(Batch& b, const Error& err) {
  // Nothing of a failed batch was stored: no refusal stands either.
  auto clear = [](auto& reqs) {
    for (auto& r : reqs) r.result->set_refusal({});
  };
  clear(b.inserts);
  clear(b.upserts);
  clear(b.deletes);
  clear(b.backfills);
  for (auto& r : b.inserts) {
    InsertMessageResult res;
    res.message = std::move(r.message);
    res.err = err;
    r.result->put(std::move(res));
  }
  for (auto& r : b.upserts) r.result->put(std::unexpected(err));
  for (auto& r : b.deletes) r.result->put(DeleteMessagesResult{.err = err});
  for (auto& r : b.backfills) r.result->put(std::unexpected(err));
}

// ---- handlers (inside the batch transaction) -------------------------------

// A resend of a stored message (its acknowledgement was lost): answered with the stored row
// when it is of the same channel or conversation. `cause` is the error to give when there is
// no such row after all.
InsertMessageResult DBWorker::answerResend(db::Tx& tx, const InsertMessageRequest& req, const Error& cause) {
  InsertMessageResult res;
  res.message = req.message;
  auto found = db::select_one<db::Message>(tx, "WHERE author_id = ? AND client_msg_id = ? ORDER BY id ASC LIMIT 1",
                                           req.message.author_id, req.message.client_msg_id);
  if (!found) {
    res.err = found.error();
    return res;
  }
  if (!*found) {
    res.err = cause;
    return res;
  }
  if ((*found)->target_type != req.message.target_type || (*found)->target_id != req.message.target_id) {
    // Never acknowledge a resend with a message of another channel or conversation.
    res.err = ErrClientMsgIDConflict();
    return res;
  }
  res.message = std::move(**found);
  auto atts = db::get_attachments_for_message(tx, res.message.id);
  if (!atts) res.err = atts.error();
  else res.attachments = std::move(*atts);
  return res;
}

InsertMessageResult DBWorker::handleInsertMessage(db::Tx& tx, const InsertMessageRequest& req) {
  InsertMessageResult res;
  // Copied once: the request stays intact in case the batch must be run again.
  db::Message stored = req.message;
  stored.id = 0;
  auto work = [&](db::Tx& t) -> Status {
    if (req.require_channel) {
      // The insert itself requires the channel: one deleted meanwhile gets nothing stored.
      auto kept = db::insert_channel_message_with_attachments(t, stored, req.attachments);
      if (!kept) return std::unexpected(kept.error());
      if (!*kept) return fail(ErrTargetChannelGone());
    } else if (auto s = db::insert_message_with_attachments(t, stored, req.attachments); !s) {
      return s;
    }
    if (!req.require_user_id.empty()) {
      // After the insert, so a duplicate is answered by de-duplication instead.
      auto n = t.scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", req.require_user_id);
      if (!n) return fail(n.error());
      if (n->value_or(0) == 0) return fail(ErrRequiredAccountGone());
    }
    return {};
  };
  // A plain message is one INSERT, which SQLite undoes by itself when it fails;
  // anything more (claims, attachment rows, the account check) needs a savepoint
  // so that a failure leaves nothing of this request in the batch.
  const bool single_statement = req.attachments.empty() && req.require_user_id.empty();
  // A client resending after a lost acknowledgement is ordinary: the insert's failure on the
  // message's key is answered below and is no fault to log (the insert stays the one
  // statement of a new message's send).
  auto st = [&] {
    db::ExpectedUnique resend("messages.author_id, messages.client_msg_id");
    return single_statement ? work(tx) : tx.savepoint(work);
  }();

  if (!st) {
    // After a failure the reply carries the submitted message (or the earlier one found).
    res.message = req.message;
    if (!isUniqueConstraintError(st.error())) {
      res.err = st.error();
      return res;
    }
    // The author already stored a message with this client message id.
    return answerResend(tx, req, st.error());
  }

  res.is_new = true;
  res.message = std::move(stored);
  if (req.attachments.empty()) return res;  // nothing stored to read back
  auto atts = db::get_attachments_for_message(tx, res.message.id);
  if (!atts) {
    log::info(fmt::format("worker: attachment reload failed for new message {}, using the submitted list: {}",
                          res.message.id,
                          atts.error().message));
    res.attachments = req.attachments;
  } else {
    res.attachments = std::move(*atts);
  }
  return res;
}

Status DBWorker::handleUpsertChannelRead(db::Tx& tx, const UpsertChannelReadRequest& req) {
  // Create the row with any value, or move it forward only; never back.
  return tx.savepoint([&](db::Tx& t) -> Status {
    if (req.require_target) return db::upsert_live_channel_read(t, req.channel_id, req.user_id, req.last_read_message_id);
    return db::upsert_channel_read(t, req.channel_id, req.user_id, req.last_read_message_id);
  });
}

Status DBWorker::handleBackfillAttachments(db::Tx& tx, const BackfillAttachmentsRequest& req) {
  // All or nothing: the updates, the cursor and the stall marker together.
  return tx.savepoint([&](db::Tx& t) -> Status {
    if (auto st = db::apply_attachment_derivatives(t, req.updates); !st) return st;
    if (req.cursor > 0) {
      if (auto st = db::set_attachment_backfill_cursor(t, req.cursor); !st) return st;
    }
    return db::set_attachment_backfill_stalled(t, req.stalled_at);
  });
}

}  // namespace qirova::worker
