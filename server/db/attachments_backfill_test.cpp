/*
 * Starts the same database file three times to check the back-fills through db::init. The first
 * start creates the schema and the test then adds messages in the old style; the second must add
 * the missing rows, and the third must add nothing. Each handle lives in its own block, so it is
 * closed before the next start and before the directory is removed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/log.h"
#include "db/init.h"
#include "db/integrity.h"

using namespace qirova;
namespace fs = std::filesystem;

namespace {
// Discards log lines so that the repeated starts do not clutter the test output.
class Quiet : public log::Writer {
 public:
  void write(std::string_view) override {}
};

struct Started {
  fs::path dir;
  std::string path;
  Started() {
    // The process id keeps concurrent test runs apart; removing the directory first clears what an
    // aborted run with the same id left behind.
    dir = fs::temp_directory_path() / ("qirova-att-backfill-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "qiro.db").string();
    log::set_writer(std::make_shared<Quiet>());
  }
  ~Started() {
    // The writer is global to the process, so later tests need the stderr one back.
    log::set_writer(log::stderr_writer());
    fs::remove_all(dir);
  }
  std::unique_ptr<db::Db> start() {
    db::reset_integrity_state();
    auto noop = [](db::Tx&, std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                   std::string_view) -> Status { return {}; };
    auto d = db::init(path, "", "secret-one", "", false, noop);
    EXPECT_TRUE(d) << (d ? "" : d.error().message);
    return d ? std::move(*d) : nullptr;
  }
};

// A query without a value gives -1, which no expected count can match.
int64_t count(db::Db& d, const char* sql) { return d.scalar_int(sql)->value_or(-1); }
}  // namespace

// A database written before attachment and upload rows existed gains them at
// start, once.
TEST(AttachmentBackfill, OldStyleDatabaseGainsRowsOnceAtStart) {
  Started s;
  {
    // Message ids follow insertion order, 1 to 6; the evicted attachment row below and the
    // claimed_by checks rely on that.
    auto d = s.start();
    ASSERT_TRUE(d);
    // Rows as the older version left them: attachment_url only.
    ASSERT_TRUE(d->exec_script(R"sql(
      INSERT INTO users (id, username, password_hash) VALUES ('alice', 'alice', 'h'), ('bob', 'bob', 'h'),
        ('carol', 'carol', 'h'), ('dave', 'dave', 'h'), ('erin', 'erin', 'h'), ('frank', 'frank', 'h');
      INSERT INTO channels (id, name, type) VALUES ('c1', 'c1', 'text');
      INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, attachment_url, created_at) VALUES
        ('channel', 'c1', 'alice', 'k1', 'a', '/uploads/msg_00000001_cat.png', '2020-01-01 10:00:00+00:00'),
        ('dm', 'd1', 'bob', 'k2', 'b', '/uploads/dm_00000002.jpg', '2020-01-02 10:00:00+00:00'),
        ('channel', 'c1', 'carol', 'k3', 'c', '/uploads/old-photo.png', '2020-01-03 10:00:00+00:00'),
        ('channel', 'c1', 'dave', 'k4', 'd', '', '2020-01-04 10:00:00+00:00'),
        ('channel', 'c1', 'erin', 'k5', 'e', 'https://elsewhere.example/x.png', '2020-01-05 10:00:00+00:00');
      -- An evicted attachment whose upload row eviction released stays released.
      INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, attachment_url, created_at) VALUES
        ('channel', 'c1', 'frank', 'k6', 'f', '/uploads/msg_00000006.png', '2020-01-06 10:00:00+00:00');
      INSERT INTO message_attachments (message_id, position, url, evicted_at)
        VALUES (6, 0, '/uploads/msg_00000006.png', '2020-02-01 00:00:00+00:00');
    )sql"));
  }
  {
    auto d = s.start();
    ASSERT_TRUE(d);
    // Messages 1, 2, 3 and 5 gain a row, message 6 already has one, and message 4 has an empty
    // URL: 4 + 1 = 5.
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM message_attachments"), 5);
    // The evicted row fails the IS NULL test, leaving the four new ones, the external URL of
    // message 5 among them.
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM message_attachments WHERE position = 0 AND size_bytes = 0 AND "
                        "width = 0 AND evicted_at IS NULL AND url = (SELECT attachment_url FROM messages m "
                        "WHERE m.id = message_id)"),
              4);
    std::vector<std::tuple<std::string, std::string, std::string, std::string, int64_t>> rows;
    ASSERT_TRUE(d->query("SELECT filename, uploader_id, prefix, created_at, claimed_by FROM uploads ORDER BY filename",
                         [&](const db::Row& r) {
                           rows.emplace_back(r.text(0), r.text(1), r.text(2), r.text(3), r.i64(4));
                         }));
    using T = std::tuple<std::string, std::string, std::string, std::string, int64_t>;
    // Message 5 has no upload path and message 6 is evicted, so neither gets an upload row.
    EXPECT_EQ(rows, (std::vector<T>{{"dm_00000002.jpg", "bob", "dm", "2020-01-02 10:00:00+00:00", 2},
                                    {"msg_00000001_cat.png", "alice", "msg", "2020-01-01 10:00:00+00:00", 1},
                                    {"old-photo.png", "carol", "legacy", "2020-01-03 10:00:00+00:00", 3}}));
  }
  {
    auto d = s.start();
    ASSERT_TRUE(d);
    // Unchanged totals show that the back-fills skip what they added before.
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM message_attachments"), 5);
    EXPECT_EQ(count(*d, "SELECT COUNT(*) FROM uploads"), 3);
  }
}
