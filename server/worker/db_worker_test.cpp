#include "worker/db_worker.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "db/record.h"
#include "db/relations.h"
#include "db/schema.h"
#include "db/writing_as.h"
#include "db/uploads.h"
#include "testutil/wait.h"
#include "worker/test_fixture.h"

using namespace qirova;
using namespace qirova::worker;
using namespace std::chrono_literals;

namespace {

db::Message chan_msg(const std::string& channel, const std::string& author, const std::string& client_id,
                     const std::string& content = "hello") {
  db::Message m;
  m.target_type = "channel";
  m.target_id = channel;
  m.author_id = author;
  m.client_msg_id = client_id;
  m.content = content;
  return m;
}

int64_t count(db::Db& d, const std::string& sql) { return d.scalar_int(sql).value().value_or(0); }

void add_user(db::Db& d, const std::string& id) {
  db::User u;
  u.id = id;
  u.username = "user-" + id;
  ASSERT_TRUE(db::insert(d, u));
}

db::AttachmentDTO upload_att(db::Db& d, const std::string& name, const std::string& owner) {
  EXPECT_TRUE(db::record_upload(d, name, owner, "msg"));
  db::AttachmentDTO a;
  a.url = "/uploads/" + name;
  a.filename = "photo.png";
  a.mime_type = "image/png";
  a.size_bytes = 123;
  return a;
}

}  // namespace

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = fixture::open_temp_db("writer");
    ASSERT_TRUE(t);
    w = std::make_unique<DBWorker>(*t->db);
  }
  void TearDown() override { w.reset(); }
  std::unique_ptr<fixture::TempDb> t;
  std::unique_ptr<DBWorker> w;
};

TEST_F(WriterTest, ChannelSendsNeedTheirChannelInTheInsert) {
  w->Start();
  add_user(*t->db, "alice");
  db::Channel c;
  c.id = "live";
  c.name = "live";
  c.type = "text";
  ASSERT_TRUE(db::insert(*t->db, c));
  struct Case {
    const char* name;
    std::string channel;
    bool with_file;
    bool stored;
  } cases[] = {
      {"live channel", "live", false, true},
      {"live channel with a file", "live", true, true},
      {"deleted channel", "gone", false, false},
      {"deleted channel with a file", "gone", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string file = "msg_1700000000_c" + std::to_string(n) + ".png";
    std::vector<db::AttachmentDTO> atts;
    if (c.with_file) atts.push_back(upload_att(*t->db, file, "alice"));
    auto r = w->InsertChannelMessage(chan_msg(c.channel, "alice", "cm" + std::to_string(n++)), atts);
    EXPECT_EQ(!r.err, c.stored) << c.name;
    EXPECT_EQ(r.is_new, c.stored) << c.name;
    if (!c.stored) {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_TRUE(is_target_channel_gone(*r.err)) << c.name << ": " << r.err->message;
    }
    EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE target_id = '" + c.channel + "'"),
              c.stored ? count(*t->db, "SELECT COUNT(*) FROM messages WHERE target_id = 'live'") : 0)
        << c.name;
    if (c.with_file) {
      EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM uploads WHERE claimed_by IS NOT NULL AND filename = '" + file + "'"),
                c.stored ? 1 : 0)
          << c.name;
      EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM message_attachments WHERE url = '/uploads/" + file + "'"),
                c.stored ? 1 : 0)
          << c.name;
    }
  }
  // A resend of a stored message still answers with it.
  auto again = w->InsertChannelMessage(chan_msg("live", "alice", "cm0"), {});
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.is_new);
}

TEST_F(WriterTest, InsertDedupeAndRequiredUser) {
  w->Start();
  add_user(*t->db, "alice");
  auto att = upload_att(*t->db, "msg_1700000000_aaaa.png", "alice");

  auto first = w->InsertMessageRequiring(chan_msg("c1", "alice", "k1"), {att}, "alice");
  ASSERT_FALSE(first.err) << first.err->message;
  EXPECT_TRUE(first.is_new);
  EXPECT_GT(first.message.id, 0);
  EXPECT_NE(first.message.created_at, time::TimePoint{});
  EXPECT_EQ(first.message.attachment_url, att.url);
  ASSERT_EQ(first.attachments.size(), 1u);
  EXPECT_EQ(first.attachments[0].url, att.url);
  EXPECT_EQ(count(*t->db, "SELECT claimed_by FROM uploads WHERE filename = 'msg_1700000000_aaaa.png'"),
            first.message.id);
  first.author_hold = {};  // one insert's hold at a time

  struct Case {
    const char* name;
    db::Message msg;
    std::string require;
    bool want_new;
    std::string want_err_code;  // "" = success
    bool want_first_id;         // answered with the first message
  };
  std::vector<Case> cases = {
      {"resend same target", chan_msg("c1", "alice", "k1", "changed"), "", false, "", true},
      {"resend with missing required user", chan_msg("c1", "alice", "k1"), "ghost", false, "", true},
      {"resend to another channel", chan_msg("c2", "alice", "k1"), "", false, "VALIDATION_ERROR", false},
      {"resend as a dm", [] { auto m = chan_msg("c1", "alice", "k1"); m.target_type = "dm"; return m; }(), "", false,
       "VALIDATION_ERROR", false},
      {"other author same client id", chan_msg("c1", "bob", "k1"), "", true, "", false},
      {"required user gone", chan_msg("c1", "alice", "k2"), "ghost", false, "REQUIRED_ACCOUNT_GONE", false},
      {"not claimable upload",
       [] {
         auto m = chan_msg("c1", "alice", "k3");
         return m;
       }(),
       "", false, std::string(db::kAttachmentNotClaimableCode), false},
  };
  for (auto& c : cases) {
    std::vector<db::AttachmentDTO> atts;
    if (std::string(c.name) == "not claimable upload") atts = {att};  // already claimed by the first message
    int64_t before = count(*t->db, "SELECT COUNT(*) FROM messages");
    auto r = w->InsertMessageRequiring(c.msg, atts, c.require);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.is_new, c.want_new);
    if (c.want_err_code.empty()) {
      EXPECT_FALSE(r.err) << r.err->message;
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->code, c.want_err_code) << r.err->message;
      // The message-send path tells this refusal apart from every other failure.
      EXPECT_EQ(is_client_msg_id_conflict(*r.err), c.want_err_code == "VALIDATION_ERROR");
      EXPECT_EQ(r.message.client_msg_id, c.msg.client_msg_id);  // the submitted message comes back
    }
    if (c.want_first_id) {
      EXPECT_EQ(r.message.id, first.message.id);
      EXPECT_EQ(r.message.content, "hello");
      EXPECT_EQ(r.attachments, first.attachments);
    }
    EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), before + (c.want_new ? 1 : 0));
  }
  EXPECT_TRUE(is_required_account_gone(ErrRequiredAccountGone()));
  EXPECT_EQ(ErrRequiredAccountGone().message, "worker: required account no longer exists");
  // The failed inserts left no rows behind.
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM message_attachments"), 1);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE client_msg_id IN ('k2', 'k3')"), 0);
}

TEST_F(WriterTest, FailingRequestDoesNotFailItsBatch) {
  add_user(*t->db, "alice");
  // Queued before the thread starts, so the writer takes them as one batch.
  std::vector<std::shared_ptr<Reply<InsertMessageResult>>> replies;
  for (int i = 0; i < 6; ++i) {
    auto rep = std::make_shared<Reply<InsertMessageResult>>();
    replies.push_back(rep);
    std::string require = i == 2 ? "ghost" : "";
    std::string client = i == 4 ? "k0" : "k" + std::to_string(i);  // 4 repeats 0 within the batch
    w->Submit(InsertMessageRequest{chan_msg("c1", "alice", client), {}, require, rep});
  }
  auto up = std::make_shared<Reply<Status>>();
  w->Submit(UpsertChannelReadRequest{"c1", "alice", 3, up, false});
  w->Start();
  std::vector<InsertMessageResult> res;
  for (auto& r : replies) res.push_back(r->take());
  EXPECT_TRUE(up->take());
  EXPECT_TRUE(res[0].is_new);
  EXPECT_TRUE(res[1].is_new);
  ASSERT_TRUE(res[2].err);
  EXPECT_TRUE(is_required_account_gone(*res[2].err));
  EXPECT_TRUE(res[3].is_new);
  EXPECT_FALSE(res[4].is_new);
  EXPECT_FALSE(res[4].err);
  EXPECT_EQ(res[4].message.id, res[0].message.id);
  EXPECT_TRUE(res[5].is_new);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), 4);
  EXPECT_LT(res[0].message.id, res[1].message.id);
  EXPECT_LT(res[3].message.id, res[5].message.id);
}

TEST_F(WriterTest, ConcurrentInsertsLandOnceInOrder) {
  w->Start();
  constexpr int kThreads = 8, kPerThread = 300, kChannels = 3;
  std::vector<std::vector<InsertMessageResult>> results(kThreads);
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::string author = "u" + std::to_string(th);
      for (int i = 0; i < kPerThread; ++i) {
        auto r = w->InsertMessage(chan_msg("c" + std::to_string(i % kChannels), author, "m" + std::to_string(i)), {});
        r.author_hold = {};  // kept for the checks below, not held across this thread's next insert
        results[th].push_back(std::move(r));
        if (i % 50 == 49) {
          // A resend of an earlier message comes back as that message.
          auto again = w->InsertMessage(chan_msg("c" + std::to_string((i - 10) % kChannels), author,
                                                 "m" + std::to_string(i - 10)),
                                        {});
          EXPECT_FALSE(again.is_new);
          EXPECT_EQ(again.message.id, results[th][i - 10].message.id);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), kThreads * kPerThread);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(DISTINCT author_id || '/' || client_msg_id) FROM messages"),
            kThreads * kPerThread);
  for (int th = 0; th < kThreads; ++th) {
    std::map<std::string, int64_t> last_in_channel;
    for (const auto& r : results[th]) {
      ASSERT_FALSE(r.err) << r.err->message;
      ASSERT_TRUE(r.is_new);
      auto& last = last_in_channel[r.message.target_id];
      EXPECT_GT(r.message.id, last);  // each producer's messages keep their order per channel
      last = r.message.id;
    }
  }
}

TEST_F(WriterTest, ConcurrentResendsOfOneMessageStoreItOnce) {
  w->Start();
  std::vector<InsertMessageResult> results(8);
  std::vector<std::thread> threads;
  for (int th = 0; th < 8; ++th)
    threads.emplace_back([&, th] {
      results[th] = w->InsertMessage(chan_msg("c1", "alice", "same"), {});
      results[th].author_hold = {};  // a lock is released by the thread that took it
    });
  for (auto& t : threads) t.join();
  int fresh = 0;
  for (const auto& r : results) {
    ASSERT_FALSE(r.err) << r.err->message;
    fresh += r.is_new ? 1 : 0;
    EXPECT_EQ(r.message.id, results[0].message.id);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), 1);
}

TEST_F(WriterTest, ReadPointerOnlyMovesForward) {
  w->Start();
  struct Step {
    int64_t give;
    int64_t want;
  };
  const Step steps[] = {{5, 5}, {3, 5}, {5, 5}, {9, 9}, {0, 9}, {10, 10}};
  for (const auto& s : steps) {
    ASSERT_TRUE(w->UpsertChannelRead("c1", "alice", s.give));
    EXPECT_EQ(count(*t->db, "SELECT last_read_message_id FROM channel_reads WHERE channel_id = 'c1' AND user_id = "
                            "'alice'"),
              s.want)
        << "after " << s.give;
  }
  // A first pointer is created whatever its value.
  ASSERT_TRUE(w->UpsertChannelRead("c2", "alice", 0));
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM channel_reads"), 2);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM channel_reads WHERE updated_at IS NULL OR updated_at = ''"), 0);
}

TEST_F(WriterTest, StopAnswersEveryoneWithWriterStopped) {
  // Never started: fill the insert queue, then block more producers on the full queue.
  std::vector<std::shared_ptr<Reply<InsertMessageResult>>> queued;
  for (size_t i = 0; i < DBWorker::kInsertSlots; ++i) {
    auto rep = std::make_shared<Reply<InsertMessageResult>>();
    queued.push_back(rep);
    w->Submit(InsertMessageRequest{chan_msg("c1", "a", "q" + std::to_string(i)), {}, "", rep});
  }
  std::atomic<int> blocked_answered{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i) {
    producers.emplace_back([&, i] {
      auto r = w->InsertMessage(chan_msg("c1", "b", "late" + std::to_string(i)), {});
      if (r.err && is_writer_stopped(*r.err)) blocked_answered++;
    });
  }
  auto up = std::make_shared<Reply<Status>>();
  std::thread upserter([&] { w->Submit(UpsertChannelReadRequest{"c1", "a", 1, up, false}); });
  std::this_thread::sleep_for(50ms);
  w->Stop();
  for (auto& p : producers) p.join();
  upserter.join();
  EXPECT_EQ(blocked_answered.load(), 4);
  for (auto& q : queued) {
    auto r = q->take();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(is_writer_stopped(*r.err));
    EXPECT_EQ(r.err->message, "worker: writer stopped");
  }
  auto u = up->take();
  ASSERT_FALSE(u);
  EXPECT_TRUE(is_writer_stopped(u.error()));

  // Late requests of every kind are answered at once.
  auto r = w->InsertMessage(chan_msg("c1", "a", "after"), {});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(is_writer_stopped(*r.err));
  EXPECT_FALSE(w->UpsertChannelRead("c1", "a", 2));
  EXPECT_TRUE(w->DeleteMessages("c1", 100, 10).err);
  EXPECT_FALSE(w->BackfillAttachments({}, 1, 0));
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(WriterTest, StopAfterServingEndsPromptly) {
  w->Start();
  std::atomic<bool> go{true};
  std::atomic<int> stopped_answers{0}, ok_answers{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 100000 && go; ++i) {
        auto r = w->InsertMessage(chan_msg("c1", "p" + std::to_string(p), std::to_string(i)), {});
        if (r.err) {
          EXPECT_TRUE(is_writer_stopped(*r.err));
          stopped_answers++;
          return;
        }
        ok_answers++;
      }
    });
  }
  EXPECT_TRUE(testutil::eventually([&] { return ok_answers.load() >= 4; }));
  w->Stop();
  for (auto& p : producers) p.join();
  EXPECT_GT(ok_answers.load(), 0);
  EXPECT_EQ(stopped_answers.load(), 4);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), ok_answers.load());
}

// Which thread ran each message insert, seen from inside the transaction: a temporary
// trigger calls a function that records the thread and, for contents "slow...", holds
// the transaction open until the test releases that content.
struct InsertThreads {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::thread::id> by_content;
  std::set<std::string> released;
  int lone = 0;

  static void fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<InsertThreads*>(sqlite3_user_data(ctx));
    std::string content(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
    std::unique_lock lk(self->mu);
    self->by_content[content] = std::this_thread::get_id();
    self->cv.notify_all();
    // Bounded, so a test that fails before its release still ends.
    if (content.starts_with("slow"))
      self->cv.wait_for(lk, testutil::kPatience, [&] { return self->released.contains(content); });
    sqlite3_result_null(ctx);
  }
  void install(db::Db& d) {
    ASSERT_EQ(sqlite3_create_function(d.raw(), "note_insert_thread", 1, SQLITE_UTF8, this, &fn, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(d.exec("CREATE TEMP TRIGGER note_insert AFTER INSERT ON main.messages "
                       "BEGIN SELECT note_insert_thread(NEW.content); END"));
  }
  std::thread::id of(const std::string& content) {
    std::lock_guard lk(mu);
    auto it = by_content.find(content);
    return it == by_content.end() ? std::thread::id() : it->second;
  }
  // Waits until the insert of `content` runs (it is held there if "slow...").
  bool wait_started(const std::string& content) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testutil::kPatience, [&] { return by_content.contains(content); });
  }
  void release(const std::string& content) {
    std::lock_guard lk(mu);
    released.insert(content);
    cv.notify_all();
  }
  // Inserts "lone<i>" until one runs on this thread (the writer was asleep); the
  // writer is left asleep. False when none did within the test's patience.
  bool lone_insert_runs_on_caller(DBWorker& w) {
    const auto until = std::chrono::steady_clock::now() + testutil::kPatience;
    while (std::chrono::steady_clock::now() < until) {
      const std::string c = "lone" + std::to_string(lone++);
      auto r = w.InsertMessage(chan_msg("c1", "a", c, c), {});
      if (r.err || !r.is_new) {
        ADD_FAILURE() << "lone insert: " << (r.err ? r.err->message : "not new");
        return false;
      }
      if (of(c) == std::this_thread::get_id()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Starts an insert of "<prefix>0" on a thread of its own once the writer is asleep,
  // and waits until it runs, held. Until it runs on that thread (the writer may wake
  // meanwhile: the checkpointer calls it after a pass), it is released and tried again
  // under the next prefix. The prefix that ran on its caller, or "" when none did.
  // `as`: the account the caller writes for ("" for none); `refusal` gets its scope's refusal.
  std::string slow_insert_on_caller(DBWorker& w, std::thread& caller, InsertMessageResult& result,
                                    const std::string& as = "", std::string* refusal = nullptr) {
    const auto until = std::chrono::steady_clock::now() + testutil::kPatience;
    for (int attempt = 0; std::chrono::steady_clock::now() < until; ++attempt) {
      if (!lone_insert_runs_on_caller(w)) return "";
      const std::string prefix = "slow" + std::to_string(attempt) + "-";
      const std::string c = prefix + "0";
      caller = std::thread([&w, &result, c, as, refusal] {
        std::optional<db::WritingAs> scope;
        if (!as.empty()) scope.emplace(as);
        result = w.InsertMessage(chan_msg("c1", "a", c, c), {});
        result.author_hold = {};  // a lock is released by the thread that took it
        if (refusal && scope) *refusal = std::string(scope->refusal());
      });
      if (!wait_started(c)) return "";
      if (of(c) == caller.get_id()) return prefix;
      release(c);
      caller.join();
    }
    return "";
  }
};

TEST_F(WriterTest, IdleWriterLetsTheCallerRunItsBatchAndTakesWhatQueuesMeanwhile) {
  InsertThreads threads;
  threads.install(*t->db);
  w->Start();
  // A lone insert runs on its caller once the writer is asleep (which takes it a moment).
  std::thread a;
  InsertMessageResult first;
  const std::string p = threads.slow_insert_on_caller(*w, a, first);
  ASSERT_NE(p, "") << "no insert ran on its caller";

  // Requests that queue while that caller's batch runs are its next batches, a few
  // rounds at most; what queues after those goes to the writer. Each batch is held
  // until the next request has queued.
  std::vector<std::shared_ptr<Reply<InsertMessageResult>>> later;
  for (int k = 1; k <= DBWorker::kCallerRounds; ++k) {
    const std::string held = p + std::to_string(k - 1);
    ASSERT_TRUE(threads.wait_started(held)) << held;
    auto rep = std::make_shared<Reply<InsertMessageResult>>();
    later.push_back(rep);
    const std::string c = p + std::to_string(k);
    w->Submit(InsertMessageRequest{chan_msg("c1", "a", c, c), {}, "", rep});
    threads.release(held);
  }
  const std::string last = p + std::to_string(DBWorker::kCallerRounds);
  ASSERT_TRUE(threads.wait_started(last));
  threads.release(last);
  const auto caller = a.get_id();
  a.join();
  ASSERT_FALSE(first.err);
  int64_t last_id = first.message.id;
  for (auto& rep : later) {
    auto r = rep->take();
    ASSERT_FALSE(r.err);
    EXPECT_LT(last_id, r.message.id);
    last_id = r.message.id;
  }
  for (int k = 0; k < DBWorker::kCallerRounds; ++k) EXPECT_EQ(threads.of(p + std::to_string(k)), caller) << k;
  const auto handed = threads.of(last);
  EXPECT_NE(handed, caller);
  EXPECT_NE(handed, std::this_thread::get_id());
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE content LIKE '" + p + "%'"),
            1 + DBWorker::kCallerRounds);
}

TEST_F(WriterTest, StopWaitsForABatchRunningOnACaller) {
  InsertThreads threads;
  threads.install(*t->db);
  w->Start();
  std::thread a;
  InsertMessageResult slow;
  const std::string p = threads.slow_insert_on_caller(*w, a, slow);
  ASSERT_NE(p, "") << "no insert ran on its caller";
  // Stop on a thread of its own: it may not return while the batch is held.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    w->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while a caller's batch was still running";
  threads.release(p + "0");
  stopper.join();
  // Stop returned: the batch has committed, and its caller has (or will get) its row.
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE content = '" + p + "0'"), 1);
  a.join();
  ASSERT_FALSE(slow.err);
  EXPECT_TRUE(slow.is_new);
  auto late = w->InsertMessage(chan_msg("c1", "a", "late"), {});
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(is_writer_stopped(*late.err));
}

TEST_F(WriterTest, DeleteBatchesAndRecorder) {
  w->Start();
  std::vector<int64_t> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(w->InsertMessage(chan_msg("c1", "a", "d" + std::to_string(i)), {}).message.id);
  ASSERT_TRUE(t->db->exec("UPDATE messages SET is_pinned = 1 WHERE id = ?", ids[1]));

  // No match: zero counts, no recorder call.
  int calls = 0;
  BatchRecorder rec = [&](db::Tx&, const DeleteMessagesResult&) -> Status {
    ++calls;
    return {};
  };
  auto none = w->TrimMessagesExcludePinned("channel", "c1", idBelow(ids[0]), 1000, rec);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.deleted_count, 0);
  EXPECT_EQ(calls, 0);

  // A failing recorder rolls the batch back.
  BatchRecorder bad = [](db::Tx&, const DeleteMessagesResult&) -> Status { return fail("recorder failed"); };
  auto failed = w->TrimMessagesExcludePinned("channel", "c1", idBelow(ids[5]), 1000, bad);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.deleted_count, 0);
  EXPECT_TRUE(failed.files.empty());
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), 10);

  // Pinned kept, batch size honoured, ids and times reported.
  auto one = w->TrimMessagesExcludePinned("channel", "c1", idBelow(ids[5]), 3, rec);
  ASSERT_FALSE(one.err);
  EXPECT_EQ(one.deleted_count, 3);
  EXPECT_EQ(one.first_id, ids[0]);
  EXPECT_EQ(one.last_id, ids[3]);
  EXPECT_LE(one.oldest_at, one.newest_at);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(ids[1])), 1);

  // The queued delete includes pinned messages.
  auto q = w->DeleteMessages("c1", ids[5], 100);
  ASSERT_FALSE(q.err);
  EXPECT_EQ(q.deleted_count, 2);  // ids[1] (pinned) and ids[4]
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), 5);

  // Age filter: only messages created before the cutoff.
  ASSERT_TRUE(t->db->exec("UPDATE messages SET created_at = '2020-01-01 10:00:00+00:00' WHERE id = ?", ids[5]));
  auto aged = w->TrimMessagesExcludePinned("channel", "c1", createdBefore(time::now() - 24h), 1000, rec);
  ASSERT_FALSE(aged.err);
  EXPECT_EQ(aged.deleted_count, 1);
  EXPECT_EQ(aged.first_id, ids[5]);
  auto f = createdBefore(time::from_unix_seconds(1700000000));
  EXPECT_EQ(f.condition, "julianday(created_at) < julianday(?)");
  EXPECT_EQ(std::get<std::string>(f.arg), "2023-11-14 22:13:20");
}

TEST_F(WriterTest, BackfillCommitKeepsCursorAtZero) {
  w->Start();
  ASSERT_TRUE(w->BackfillAttachments({}, 42, 7));
  EXPECT_EQ(db::attachment_backfill_cursor(*t->db), 42);
  EXPECT_EQ(db::attachment_backfill_stalled(*t->db), 7);
  ASSERT_TRUE(w->BackfillAttachments({}, 0, 0));
  EXPECT_EQ(db::attachment_backfill_cursor(*t->db), 42);
  EXPECT_EQ(db::attachment_backfill_stalled(*t->db), 0);
  // A refused update stores nothing of its commit.
  db::AttachmentDerivativeUpdate bad{1, "/uploads/msg_a.png", "/uploads/msg_other_preview.jpg", 10, 10};
  EXPECT_FALSE(w->BackfillAttachments({bad}, 50, 9));
  EXPECT_EQ(db::attachment_backfill_cursor(*t->db), 42);
  EXPECT_EQ(db::attachment_backfill_stalled(*t->db), 0);
}

TEST(ReplyTest, ValueReachesSpinningAndSleepingTakers) {
  // Set before the take: nobody sleeps, so no wake-up is asked for.
  Reply<int> early;
  EXPECT_FALSE(early.set(7));
  EXPECT_EQ(early.take(), 7);

  // A taker long past its spin sleeps; the value set before the wake is what it gets.
  for (int round = 0; round < 20; ++round) {
    auto r = std::make_shared<Reply<std::string>>();
    std::string got;
    std::thread taker([&] { got = r->take(); });
    std::this_thread::sleep_for(round % 2 ? 20ms : 0ms);  // sleeping and still spinning takers
    if (r->set("value " + std::to_string(round))) Reply<std::string>::wake_all();
    taker.join();
    EXPECT_EQ(got, "value " + std::to_string(round));
  }
}

TEST(ReplyTest, OneWakeReachesEverySleepingTakerOfABatch) {
  // The writer wakes one sleeper per batch; the sleepers pass it on. Every taker of
  // the batch must get its value from that single wake_all().
  constexpr int kTakers = 8;
  std::vector<std::shared_ptr<Reply<int>>> replies;
  for (int i = 0; i < kTakers; ++i) replies.push_back(std::make_shared<Reply<int>>());
  std::atomic<int> done{0}, wrong{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i)
    takers.emplace_back([&, i] {
      if (replies[i]->take() != i) wrong++;
      done++;
    });
  EXPECT_TRUE(testutil::eventually([&] {
    return std::all_of(replies.begin(), replies.end(), [](auto& r) { return r->sleeping(); });
  })) << "all asleep";
  bool sleepers = false;
  for (int i = 0; i < kTakers; ++i) sleepers |= replies[i]->set(i);
  EXPECT_TRUE(sleepers);
  Reply<int>::wake_all();
  EXPECT_TRUE(testutil::eventually([&] { return done.load() == kTakers; }));
  while (done < kTakers) Reply<int>::wake_all();  // release any left behind so the test can end
  for (auto& t : takers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(WriterTest, RepliesArriveOnlyAfterTheirBatchIsCommitted) {
  // A second connection sees committed rows only: every reply must find its row there.
  auto reader = db::Db::open((t->dir / "t.db").string());
  ASSERT_TRUE(reader);
  db::Db& rd = **reader;
  w->Start();
  constexpr int kThreads = 8, kPerThread = 150, kWindow = 6;
  std::atomic<int> unseen{0}, failed{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      std::deque<std::shared_ptr<Reply<InsertMessageResult>>> inflight;
      auto finish = [&] {
        auto r = inflight.front()->take();
        inflight.pop_front();
        if (r.err || !r.is_new) {
          failed++;
          return;
        }
        auto n = rd.scalar_int("SELECT COUNT(*) FROM messages WHERE id = ?", r.message.id);
        if (!n || n->value_or(0) != 1) unseen++;
      };
      for (int i = 0; i < kPerThread; ++i) {
        if (inflight.size() >= kWindow) finish();
        // Some producers pause, so their takers are asleep when the batch commits.
        if (th % 2 && i % 25 == 0) std::this_thread::sleep_for(1ms);
        auto rep = std::make_shared<Reply<InsertMessageResult>>();
        inflight.push_back(rep);
        w->Submit(InsertMessageRequest{chan_msg("c1", "u" + std::to_string(th), std::to_string(i)), {}, "", rep});
      }
      while (!inflight.empty()) finish();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unseen.load(), 0);
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages"), kThreads * kPerThread);
  EXPECT_GT(w->served(), w->batches());  // several requests shared a transaction
}

// Under a steady stream of commits the checkpointer's passes never find the whole log
// copied; the writer finishes each pass so the log starts over instead of growing until
// a commit crosses SQLite's own threshold (8,000 pages, ~32 MB) and copies it inline.
TEST_F(WriterTest, UnderASteadyStreamTheLogStartsOverInsteadOfGrowing) {
  w.reset();
  w = std::make_unique<DBWorker>(*t->db, 20ms);
  w->Start();
  const auto wal = t->dir / "t.db-wal";
  std::error_code ec;
  uintmax_t largest = 0;
  const std::string body(600, 'x');
  // The deadline only catches a hang: a sanitizer build on a busy machine needs far more
  // than the few seconds a plain build takes for the 4,000 writes.
  const auto until = std::chrono::steady_clock::now() + 180s;
  int sent = 0;
  for (; sent < 4000 && std::chrono::steady_clock::now() < until; ++sent) {
    auto r = w->InsertMessage(chan_msg("c" + std::to_string(sent % 5), "u1", "m" + std::to_string(sent), body), {});
    ASSERT_FALSE(r.err) << r.err->message;
    if (sent % 50 == 0) largest = std::max(largest, std::filesystem::file_size(wal, ec));
    std::this_thread::sleep_for(100us);
  }
  ASSERT_EQ(sent, 4000);
  // Without the restart the log reaches SQLite's threshold, ~32 MB. With it, how far it gets
  // between two passes depends on when the checkpointer thread runs: a few MB on a quiet
  // machine, ~10 MB seen with every core busy. Half the threshold tells the two apart.
  EXPECT_LT(largest, uintmax_t(16) << 20) << "the log kept growing";
}

// A batch run on a caller's thread serves requests that other threads queued: each of
// them runs under the account that queued it and gets its own refusal back, whatever
// account the thread running the batch writes for.
class WriterAccountTest : public WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    ASSERT_TRUE(t->db->transaction([&](db::Tx& tx) -> Status {
      if (auto r = db::drop_relation_triggers(tx); !r) return r;
      return db::install_relations(tx, db::schema_tables(), {}, false);
    }));
    for (const char* id : {"a", "member", "banned"}) add_user(*t->db, id);
    ASSERT_TRUE(t->db->exec("INSERT INTO channels (id, name, type) VALUES ('c1', 'one', 'text'), ('c2', 'two', 'text')"));
    ban(true);
  }
  void ban(bool on) {
    ASSERT_TRUE(t->db->exec(std::string("UPDATE users SET banned_at = ") + (on ? "'2020-01-01 00:00:00'" : "NULL") +
                            " WHERE id = 'banned'"));
  }
};

// The banned author's send, queued while another account's batch runs on its thread, is
// refused to that author: the refusal is noted in its scope, not the runner's.
TEST_F(WriterAccountTest, ARefusalGoesToTheAccountThatQueuedTheRequest) {
  InsertThreads threads;
  threads.install(*t->db);
  w->Start();
  std::thread runner;
  InsertMessageResult first;
  std::string runner_refusal = "unset";
  const std::string p = threads.slow_insert_on_caller(*w, runner, first, "member", &runner_refusal);
  if (p.empty()) {
    if (runner.joinable()) runner.join();
    FAIL() << "no insert ran on its caller";
  }
  {
    // Queued while the runner's batch is held: its next batch takes it.
    db::WritingAs as("banned");
    auto sent = std::make_shared<Reply<InsertMessageResult>>();
    w->Submit(InsertMessageRequest{chan_msg("c1", "banned", "late", "late"), {}, "", sent});
    threads.release(p + "0");
    auto r = take_as_writer(*sent);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->code, db::kWriterBannedCode);
    EXPECT_EQ(as.refusal(), db::kWriterBannedCode);
  }
  runner.join();
  ASSERT_FALSE(first.err) << first.err->message;
  EXPECT_EQ(runner_refusal, "");
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE author_id = 'banned'"), 0);
}

// A history deletion queued with no account removes a banned author's messages when a
// thread writing for that author runs its batch.
TEST_F(WriterAccountTest, ASystemDeleteIsNotRefusedForTheThreadThatRunsIt) {
  ban(false);
  ASSERT_TRUE(db::insert(*t->db, chan_msg("c2", "banned", "old", "old")));
  ban(true);
  InsertThreads threads;
  threads.install(*t->db);
  // The runner's own write is one its ban does not stop (the backfill's stall marker in
  // the settings); it is held there like a "slow" insert.
  for (const char* op : {"INSERT", "UPDATE"})
    ASSERT_TRUE(t->db->exec(std::string("CREATE TEMP TRIGGER hold_backfill_") + op + " AFTER " + op +
                            " ON main.server_settings BEGIN SELECT note_insert_thread('slow-backfill-' || NEW.value); END"));
  w->Start();
  std::thread runner;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{runner};
  Status own;
  std::string held;
  for (int attempt = 1; attempt <= 20 && held.empty(); ++attempt) {
    // Once the writer is asleep, the runner's request runs on the runner's own thread.
    ASSERT_TRUE(threads.lone_insert_runs_on_caller(*w));
    const std::string c = "slow-backfill-" + std::to_string(attempt);
    runner = std::thread([&, attempt] {
      db::WritingAs as("banned");
      own = w->BackfillAttachments({}, 0, attempt);
    });
    ASSERT_TRUE(threads.wait_started(c));
    if (threads.of(c) == runner.get_id()) {
      held = c;
    } else {
      threads.release(c);
      runner.join();
    }
  }
  ASSERT_FALSE(held.empty()) << "no backfill ran on its caller";
  // Queued while the runner's batch is held: its next batch takes it.
  auto deleted = std::make_shared<Reply<DeleteMessagesResult>>();
  w->Submit(DeleteMessagesRequest{"c2", 1'000'000'000, 100, deleted});
  threads.release(held);
  auto r = take_as_writer(*deleted);
  runner.join();
  EXPECT_FALSE(r.err) << r.err->message;
  EXPECT_EQ(r.deleted_count, 1);
  EXPECT_TRUE(own) << own.error().message;
  EXPECT_EQ(count(*t->db, "SELECT COUNT(*) FROM messages WHERE target_id = 'c2'"), 0);
}
