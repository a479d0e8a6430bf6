/*
 * Exercises the retention rules against a real SQLite file and a real uploads folder. The
 * fixture's tests insert channels, settings, messages and files directly, and nearly all of them
 * call cleanup() on the test thread. They then compare the rows left, audit lines, log lines,
 * files on disk or cache entries with what the rule should leave. The job holds a reference to the
 * DBWorker, so the worker is started first and destroyed last. One test runs the job on its own
 * thread with a short period; the two closing tests cover setting parsing and file sizes without a
 * job.
 */
#include "worker/retention_job.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "db/message_delete.h"
#include "db/record.h"
#include "worker/channel_rules.h"
#include "worker/test_fixture.h"
#include "worker/upload_files.h"

using namespace qirova;
using namespace qirova::worker;
using namespace std::chrono_literals;

namespace {

// The fields follow the column order of the SELECT in audits(), which fills them by position;
// reorder both together.
struct AuditRow {
  std::string action, target_type, target_id, details;
};

class RetentionTest : public ::testing::Test {
 protected:
  // Builds the job but does not start it, so nothing trims until a test calls cleanup(). Log
  // capture comes last because a later test reads the first captured message and expects the job's
  // own start line there.
  void SetUp() override {
    t = fixture::open_temp_db("retention");
    ASSERT_TRUE(t);
    w = std::make_unique<DBWorker>(*t->db);
    w->Start();
    c = std::make_unique<cache::MessageCache>(256, 200);
    job = std::make_unique<RetentionJob>(*w, c.get(), t->uploads());
    logs = fixture::LogCapture::install();
  }
  // Destroys the job before the worker it refers to, then detaches the log writer so that later
  // tests do not log into this capture.
  void TearDown() override {
    job.reset();
    w.reset();
    log::set_writer(nullptr);
  }

  // With the default limit of 0 the count rule leaves the channel alone, so a test can exercise
  // age or file space on its own.
  void channel(const std::string& id, const std::string& type = "text", int64_t retention_limit = 0) {
    db::Channel ch;
    ch.id = id;
    ch.name = id;
    ch.type = type;
    ch.retention_limit = retention_limit;
    ASSERT_TRUE(db::insert(*t->db, ch));
  }
  void setting(const std::string& ch, const std::string& key, const std::string& value) {
    ASSERT_TRUE(t->db->exec("INSERT OR REPLACE INTO channel_settings (channel_id, key, value) VALUES (?, ?, ?)", ch,
                            key, value));
  }
  // An attachment is recorded twice, in the message's attachment_url and as a message_attachments
  // row. The row takes its message_id from m.id, so the message has to be inserted first. Failures
  // use EXPECT because ASSERT cannot be used in a function that returns a value.
  int64_t message(const std::string& type, const std::string& target, bool pinned = false,
                  time::TimePoint created = time::now(), const std::string& attachment = "") {
    db::Message m;
    m.target_type = type;
    m.target_id = target;
    m.author_id = "author";
    m.client_msg_id = "c" + std::to_string(++seq);
    m.content = "x";
    m.is_pinned = pinned ? 1 : 0;
    m.created_at = created;
    if (!attachment.empty()) m.attachment_url = "/uploads/" + attachment;
    EXPECT_TRUE(db::insert(*t->db, m));
    if (!attachment.empty()) {
      db::MessageAttachment a;
      a.message_id = m.id;
      a.url = "/uploads/" + attachment;
      EXPECT_TRUE(db::insert(*t->db, a));
    }
    return m.id;
  }
  // The stream is a temporary, closed at the end of the statement, so the full size is on disk
  // before the job measures it.
  void file(const std::string& name, size_t bytes) {
    std::ofstream(t->uploads() / name) << std::string(bytes, 'x');
  }
  // An empty result, such as MIN over no rows, reads as 0.
  int64_t count(const std::string& sql) { return t->db->scalar_int(sql).value().value_or(0); }
  // Ordered by id so that back() is the newest entry; the database is shared by the whole test, so
  // entries from earlier passes stay in the list.
  std::vector<AuditRow> audits() {
    std::vector<AuditRow> out;
    EXPECT_TRUE(t->db->query(
        "SELECT action, target_type, target_id, details FROM audit_logs WHERE actor_id = 'system' ORDER BY id",
        [&](const db::Row& r) { out.push_back({r.text(0), r.text(1), r.text(2), r.text(3)}); }));
    return out;
  }
  // The prefix matches both the message trims and the "Retention(files)" lines, so comparing the
  // full list also proves that no other retention line was logged.
  std::vector<std::string> retention_logs() {
    std::vector<std::string> out;
    for (auto& m : logs->msgs())
      if (m.rfind("Retention", 0) == 0) out.push_back(m);
    return out;
  }
  // Gives 0 both when the channel has no trimmed-history marker and when reading it fails.
  int64_t trimmed(const std::string& ch) {
    auto h = db::get_history_trimmed(*t->db, ch);
    return h && *h ? (*h)->count : 0;
  }

  // Gives each message of a test its own client_msg_id.
  int seq = 0;
  // Members are destroyed in reverse order, so the database and its folder, declared before the
  // worker, cache and job, outlast them.
  std::unique_ptr<fixture::TempDb> t;
  std::unique_ptr<DBWorker> w;
  std::unique_ptr<cache::MessageCache> c;
  std::unique_ptr<RetentionJob> job;
  std::shared_ptr<fixture::LogCapture> logs;
};

}  // namespace

// Pinned messages do not count towards the limit: of 160 messages 10 are pinned, so the 150 others
// exceed 100 by 50 and the 50 oldest go.
TEST_F(RetentionTest, CountTrimKeepsPinnedAndNewest) {
  channel("c1", "text", 100);
  std::vector<int64_t> unpinned, pinned;
  for (int i = 0; i < 160; ++i) {
    bool pin = i % 16 == 0;  // 10 pinned, spread through the history
    (pin ? pinned : unpinned).push_back(message("channel", "c1", pin));
  }
  ASSERT_EQ(unpinned.size(), 150u);
  c->Set("c1", {});
  c->Set("other", {});

  job->cleanup();

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_pinned = 1"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_pinned = 0"), 100);
  // Index 50 is the oldest survivor, as unpinned[0] to unpinned[49] were deleted.
  EXPECT_EQ(count("SELECT MIN(id) FROM messages WHERE is_pinned = 0"), unpinned[50]);
  auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].action, "retention_trim_messages");
  EXPECT_EQ(a[0].target_type, "channel");
  EXPECT_EQ(a[0].target_id, "c1");
  // Only the start of the line is compared, since the text after "created=" depends on the clock.
  EXPECT_EQ(a[0].details.rfind(fmt::format("trigger=count limit=100 deleted=50 message_ids={}..{} created=",
                                           unpinned[0], unpinned[49]),
                               0),
            0u)
      << a[0].details;
  EXPECT_EQ(trimmed("c1"), 50);
  EXPECT_EQ(retention_logs(),
            std::vector<std::string>{"Retention: deleted 50 messages from channel c1 (trigger=count limit=100)"});
  // The trimmed channel's cached messages must be dropped, or readers could be served deleted
  // ones; an unrelated entry stays.
  EXPECT_FALSE(c->Get("c1"));
  EXPECT_TRUE(c->Get("other"));

  // Nothing more to do on the next pass.
  logs->clear();
  job->cleanup();
  EXPECT_EQ(audits().size(), 1u);
  EXPECT_TRUE(retention_logs().empty());
}

// A trim unlinks only what no kept row names: every file below is attached to a trimmed
// message and also named by one kept row of another kind; only the last has no other user.
TEST_F(RetentionTest, TrimKeepsFilesThatKeptRowsStillName) {
  // A limit of 2 with ten old unpinned messages and two newer ones makes the trim delete exactly
  // the ten that the cases attach files to. Channel c2 has no limit, so its rows stay as keepers.
  channel("c1", "text", 2);
  channel("c2");
  struct Case {
    std::string name;    // the trimmed message's attachment
    std::string keeper;  // SQL that makes a kept row name it ("" for none) at @URL@
  };
  const std::vector<Case> cases = {
      {"msg_pinned.png", ""},  // the pinned sibling below
      {"msg_elsewhere.png", ""},  // a message of another channel below
      {"msg_legacy.png", "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                         "attachment_url, created_at) VALUES ('channel', 'c2', 'a', 'legacy', 'x', '@URL@', "
                         "'2026-01-01 00:00:00+00:00')"},
      {"avatar_a.png", "INSERT INTO users (id, username, password_hash, avatar_url) VALUES ('u1', 'u1', 'h', '@URL@')"},
      {"banner_b.png", "INSERT INTO users (id, username, password_hash, banner_url) VALUES ('u2', 'u2', 'h', '@URL@')"},
      {"icon_s.png", "INSERT INTO server_settings (key, value) VALUES ('server_icon', '@URL@')"},
      {"bg_t.png", "INSERT INTO themes (id, name, colors, background) VALUES ('t1', 't1', '{}', '{\"image_url\":\"@URL@\"}')"},
      {"sticker_k.png", "INSERT INTO stickers (id, pack_id, name, file_url) VALUES ('k1', 'p', 'k', '@URL@')"},
      {"sound_d.mp3", "INSERT INTO sounds (id, pack_id, name, file_url) VALUES ('d1', 'p', 'd', '@URL@')"},
      {"msg_alone.png", ""},
  };
  auto old = time::now() - std::chrono::hours(1);
  message("channel", "c1", true, old, "msg_pinned.png");
  message("channel", "c2", false, old, "msg_elsewhere.png");
  for (const auto& cs : cases) {
    file(cs.name, 10);
    // The thumbnail is named after the file's stem, as in msg_alone_thumb.jpg for msg_alone.png,
    // and must share the fate of its original.
    file(cs.name.substr(0, cs.name.rfind('.')) + "_thumb.jpg", 5);
    message("channel", "c1", false, old, cs.name);
    if (!cs.keeper.empty()) {
      std::string sql = cs.keeper;
      // The 5 is the length of "@URL@", and only its first occurrence is replaced, so a keeper
      // statement may hold the placeholder once.
      sql.replace(sql.find("@URL@"), 5, "/uploads/" + cs.name);
      ASSERT_TRUE(t->db->exec_script(sql)) << sql;
    }
  }
  message("channel", "c1");
  message("channel", "c1");

  job->cleanup();

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_id = 'c1' AND is_pinned = 0"), 2);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    bool last = cs.name == "msg_alone.png";
    EXPECT_EQ(std::filesystem::exists(t->uploads() / cs.name), !last);
    EXPECT_EQ(std::filesystem::exists(t->uploads() / (cs.name.substr(0, cs.name.rfind('.')) + "_thumb.jpg")), !last);
  }
}

// 2510 messages with a limit of 10 leave 2500 to delete, in batches of 1000, 1000 and 500. Each
// batch writes its own audit line, while the trimmed count adds up over them and the log has one
// line for the whole trim.
TEST_F(RetentionTest, LargeTrimGoesInBatchesOfAThousand) {
  channel("c1", "voice", 10);
  // One transaction around the inserts saves a commit per message.
  ASSERT_TRUE(t->db->transaction([&](db::Tx&) -> Status {
    for (int i = 0; i < 2510; ++i) message("channel", "c1");
    return {};
  }));
  job->cleanup();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 10);
  auto a = audits();
  ASSERT_EQ(a.size(), 3u);
  // The trailing space in the pattern keeps a longer number such as 10000 from matching.
  EXPECT_NE(a[0].details.find("deleted=1000 "), std::string::npos);
  EXPECT_NE(a[1].details.find("deleted=1000 "), std::string::npos);
  EXPECT_NE(a[2].details.find("deleted=500 "), std::string::npos);
  EXPECT_EQ(trimmed("c1"), 2500);
  EXPECT_EQ(retention_logs(),
            std::vector<std::string>{"Retention: deleted 2500 messages from channel c1 (trigger=count limit=10)"});
}

TEST_F(RetentionTest, AgeTrimOnlyForValidRetentionDays) {
  auto old = time::now() - 40 * 24h;
  struct Case {
    std::string value;
    bool trims;
  };
  // Taken literally, 0 or -5 days would put the cutoff at the present or later and delete recent
  // messages too; such values must switch the rule off instead.
  const Case cases[] = {{"0", false}, {"-5", false}, {"abc", false}, {"36501", false}, {"", false}, {"30", true}};
  int n = 0;
  for (const auto& cs : cases) {
    std::string ch = "age" + std::to_string(n++);
    channel(ch);
    setting(ch, "retention_days", cs.value);
    message("channel", ch, false, old);
    message("channel", ch, false, old);
    message("channel", ch, true, old);  // pinned: never deleted
    message("channel", ch);              // recent
  }
  job->cleanup();
  n = 0;
  for (const auto& cs : cases) {
    std::string ch = "age" + std::to_string(n++);
    SCOPED_TRACE(cs.value);
    // Four messages per channel: with 30 days the two old unpinned ones go, leaving the pinned and
    // the recent one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_id = '" + ch + "'"), cs.trims ? 2 : 4);
  }
  auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].target_id, "age5");
  EXPECT_EQ(a[0].details.rfind("trigger=age limit_days=30 deleted=2 ", 0), 0u) << a[0].details;
  EXPECT_EQ(retention_logs(),
            std::vector<std::string>{"Retention: deleted 2 messages from channel age5 (trigger=age limit_days=30)"});

  // The oldest unpinned message is recent: no age trim even with an old pinned one.
  channel("fresh");
  setting("fresh", "retention_days", "30");
  message("channel", "fresh", true, old);
  message("channel", "fresh");
  job->cleanup();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_id = 'fresh'"), 2);
}

// Eight messages with the first pinned make seven that count; a limit of 5 deletes two and leaves
// six in total.
TEST_F(RetentionTest, DirectMessagesTrimmedByCount) {
  ASSERT_TRUE(t->db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id) VALUES ('dm1', 'a', 'b')"));
  for (int i = 0; i < 8; ++i) message("dm", "dm1", i == 0);
  c->Set("dm1", {});

  job->cleanup();  // no limit set: nothing
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 8);

  ASSERT_TRUE(t->db->exec("INSERT INTO server_settings (key, value) VALUES ('dm_retention_limit', '5')"));
  job->cleanup();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);  // 5 newest unpinned + the pinned one
  auto a = audits();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].target_type, "dm");
  EXPECT_EQ(a[0].target_id, "dm1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_settings"), 0);  // no trimmed-history marker
  // Unlike a channel trim, a direct-message trim leaves the cache entry in place.
  EXPECT_TRUE(c->Get("dm1"));
  EXPECT_EQ(retention_logs(),
            std::vector<std::string>{"Retention: deleted 2 messages from dm dm1 (trigger=count limit=5)"});
}

TEST_F(RetentionTest, FileSpaceEvictsOldestUnpinnedFiles) {
  // 1/1024 MiB = 1024 bytes of file space.
  const std::string space = "0.0009765625";
  struct Case {
    std::string name;
    std::string policy;
    std::vector<size_t> sizes;  // oldest first
    int pinned_index;           // -1: none
    int want_evicted;
  };
  // The sizes show where eviction stops. A total of 1024 is allowed; 1025 loses the 257-byte file
  // and ends at 768. Four files of 400 make 1600, then 1200, then 800, so two go. With the oldest
  // pinned, the second and third go instead.
  const Case cases[] = {
      {"exactly at the limit", "evict_oldest", {256, 256, 256, 256}, -1, 0},
      {"one byte over", "evict_oldest", {257, 256, 256, 256}, -1, 1},
      {"well over", "evict_oldest", {400, 400, 400, 400}, -1, 2},
      {"reject policy", "reject", {400, 400, 400, 400}, -1, 0},
      {"pinned oldest is skipped", "evict_oldest", {400, 400, 400, 400}, 0, 2},
  };
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string ch = "f" + std::to_string(n++);
    channel(ch);
    setting(ch, "size_limit_mb", space);
    setting(ch, "file_quota_policy", cs.policy);
    std::vector<std::string> names;
    std::vector<int64_t> ids;
    for (size_t i = 0; i < cs.sizes.size(); ++i) {
      std::string name = fmt::format("msg_{}_{}.bin", ch, i);
      file(name, cs.sizes[i]);
      names.push_back(name);
      ids.push_back(message("channel", ch, static_cast<int>(i) == cs.pinned_index, time::now(), name));
    }
    // Each pass also visits the channels of earlier cases; those are within their space or use
    // "reject", so only the current channel may log.
    logs->clear();
    job->cleanup();
    int evicted = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      bool gone = !std::filesystem::exists(t->uploads() / names[i]);
      bool marked = count("SELECT COUNT(*) FROM message_attachments WHERE evicted_at IS NOT NULL AND message_id = " +
                          std::to_string(ids[i])) == 1;
      // The file on disk and the evicted_at mark must agree, or a message would offer a missing
      // file or hide one that still exists.
      EXPECT_EQ(gone, marked) << names[i];
      if (gone) ++evicted;
      if (static_cast<int>(i) == cs.pinned_index) { EXPECT_FALSE(gone); }
    }
    EXPECT_EQ(evicted, cs.want_evicted);
    // The messages stay.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_id = '" + ch + "'"), 4);
    auto a = audits();
    if (cs.want_evicted == 0) {
      // The newest audit entry may belong to an earlier case, so only its channel is checked.
      EXPECT_TRUE(a.empty() || a.back().target_id != ch);
      EXPECT_TRUE(retention_logs().empty());
      continue;
    }
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back().action, "retention_evict_files");
    EXPECT_EQ(a.back().target_id, ch);
    // Eviction starts at the second file when the oldest is pinned, which shifts both the byte sum
    // and the id range.
    int first = cs.pinned_index == 0 ? 1 : 0;
    int64_t bytes = 0;
    for (int i = first; i < first + cs.want_evicted; ++i) bytes += static_cast<int64_t>(cs.sizes[i]);
    EXPECT_EQ(a.back().details,
              fmt::format("trigger=file_space limit_bytes=1024 evicted_files={} evicted_bytes={} message_ids={}..{}",
                          cs.want_evicted, bytes, ids[first], ids[first + cs.want_evicted - 1]));
    EXPECT_EQ(retention_logs(), std::vector<std::string>{fmt::format(
                                    "Retention(files): evicted {} files ({} bytes freed) from channel {} (space=1024 "
                                    "bytes)",
                                    cs.want_evicted, bytes, ch)});
  }
}

// The channel uses 2100 bytes, 2000 of them pinned. Evicting the other 100 could not reach 1024,
// so the job must not sacrifice that file for nothing, and says so once on every pass.
TEST_F(RetentionTest, PinnedFilesOverTheSpaceEvictNothing) {
  channel("p1");
  setting("p1", "size_limit_mb", "0.0009765625");
  setting("p1", "file_quota_policy", "evict_oldest");
  file("msg_p1_a.bin", 2000);
  file("msg_p1_b.bin", 100);
  message("channel", "p1", true, time::now(), "msg_p1_a.bin");
  message("channel", "p1", false, time::now(), "msg_p1_b.bin");
  for (int pass = 0; pass < 2; ++pass) {
    logs->clear();
    job->cleanup();
    EXPECT_EQ(retention_logs(),
              std::vector<std::string>{"Retention(files): channel p1 cannot get under its 1024-byte file space: 2000 "
                                       "bytes are not evictable; nothing evicted"});
  }
  EXPECT_TRUE(std::filesystem::exists(t->uploads() / "msg_p1_b.bin"));
  EXPECT_TRUE(audits().empty());
}

TEST_F(RetentionTest, StartRunsAtOnceAndStopsPromptly) {
  channel("c1", "text", 1);
  message("channel", "c1");
  message("channel", "c1");
  // Replaces the unstarted job from SetUp with one whose short period lets a second tick happen
  // within the test.
  job = std::make_unique<RetentionJob>(*w, c.get(), t->uploads(), RetentionTimings{.period = 30ms});
  job->Start();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls because the trim runs on the job's thread; the deadline turns a stuck job into a failure
  // instead of a hang.
  while (count("SELECT COUNT(*) FROM messages") != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  message("channel", "c1");  // the next tick trims again
  deadline = std::chrono::steady_clock::now() + 60s;
  while (count("SELECT COUNT(*) FROM messages") != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  auto t0 = std::chrono::steady_clock::now();
  job.reset();  // Stop + join
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_EQ(logs->msgs().front(), "Retention job started (every 30 ms)");

  // Its period is ten minutes, so the test ends quickly only if stopping interrupts the wait. As a
  // local it is destroyed before TearDown releases the worker it refers to.
  RetentionJob standard(*w, nullptr, t->uploads());
  logs->clear();
  standard.Start();
  standard.Stop();
  EXPECT_EQ(logs->msgs().front(), "Retention job started (every 10 minutes)");
}

TEST(ChannelRules, FilePolicyAndDmLimit) {
  auto t = fixture::open_temp_db("rules");
  ASSERT_TRUE(t);
  db::Db& d = *t->db;
  ASSERT_TRUE(d.exec("INSERT INTO channels (id, name, type) VALUES ('t', 't', 'text'), ('f', 'f', 'forum')"));
  auto p = LoadChannelFilePolicy(d, "t");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->upload_enabled);
  EXPECT_EQ(p->max_file_bytes, 20 * 1048576);
  EXPECT_EQ(p->space_limit_bytes, 0);
  EXPECT_EQ(p->quota_policy, "reject");
  // An unknown channel is an error and does not fall back to the defaults.
  auto missing = LoadChannelFilePolicy(d, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(db::is_record_not_found(missing.error()));

  ASSERT_TRUE(d.exec(
      "INSERT INTO channel_settings (channel_id, key, value) VALUES ('t', 'upload_enabled', 'false'), "
      "('t', 'max_file_size_mb', '5'), ('t', 'size_limit_mb', '2.5'), ('t', 'file_quota_policy', 'evict_oldest'), "
      "('f', 'size_limit_mb', '1'), ('f', 'file_quota_policy', 'evict_oldest')"));
  p = LoadChannelFilePolicy(d, "t");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->upload_enabled);
  EXPECT_EQ(p->space_limit_bytes, 2621440);
  // The 5 MB per-file setting is cut to the space limit, 2.5 × 1048576 = 2621440. A space limit of
  // 0 does not cap it, as the first load shows with 20 MB.
  EXPECT_EQ(p->max_file_bytes, 2621440);  // the space limit lowers the per-file limit too
  EXPECT_EQ(p->quota_policy, "evict_oldest");
  p = LoadChannelFilePolicy(d, "f");  // other types ignore the settings
  ASSERT_TRUE(p);
  EXPECT_EQ(p->space_limit_bytes, 0);
  EXPECT_EQ(p->quota_policy, "reject");

  struct MB {
    const char* text;
    int64_t bytes;
  };
  // Text that is not a plain number in range gives 0, including a leading space, NaN and infinity.
  // 10000000 is the largest value accepted here, and its LL suffix keeps the product from
  // overflowing int.
  for (auto [text, bytes] : {MB{"1", 1048576}, MB{"0", 0}, MB{"-1", 0}, MB{"abc", 0}, MB{"NaN", 0}, MB{"inf", 0},
                             MB{"10000001", 0}, MB{"10000000", 10000000LL * 1048576}, MB{" 1", 0}, MB{"0.5", 524288}})
    EXPECT_EQ(mbSettingBytes(text), bytes) << text;

  struct Dm {
    const char* value;  // nullptr: no row
    int64_t want;
  };
  for (auto [value, want] : {Dm{nullptr, 0}, Dm{"-1", 0}, Dm{"x", 0}, Dm{"", 0}, Dm{"25", 25}, Dm{"0", 0}}) {
    // Clears the previous case's row, so the insert cannot collide and the nullptr case really has
    // none.
    ASSERT_TRUE(d.exec("DELETE FROM server_settings WHERE key = 'dm_retention_limit'"));
    if (value) { ASSERT_TRUE(d.exec("INSERT INTO server_settings (key, value) VALUES ('dm_retention_limit', ?)", value)); }
    EXPECT_EQ(GetDMRetentionLimit(d), want) << (value ? value : "no row");
  }
}

TEST(UploadFiles, StatName) {
  // The process id keeps test runs in parallel processes out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("qirova-uf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "a.png") << "data";
  EXPECT_EQ(statName(dir, "a.png"), 4);
  EXPECT_EQ(statName(dir, "missing"), 0);
  // A folder counts as 0 bytes, just like a missing file.
  EXPECT_EQ(statName(dir, "sub"), 0);
  std::filesystem::remove_all(dir);
}
