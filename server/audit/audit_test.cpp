/*
 * Checks both audit writers against a fixture database: the stored fields, the fate of a row when
 * its transaction fails or commits, and how a failed insert is reported. The tests open their own
 * databases and read back through one helper in id order, so expectations can index rows by
 * position.
 */
#include "audit/audit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/log.h"
#include "common/log_capture.h"
#include "db/seed_test_fixture.h"

using namespace qirova;

namespace {
using Capture = log::LineCapture;

struct AuditRow {
  std::string actor, action, target_type, target_id, details, ip, created_at;
};

// AuditRow is filled by position, so the column order of the SELECT must stay the same as the
// member order of the struct.
std::vector<AuditRow> rows(db::Db& d) {
  std::vector<AuditRow> out;
  EXPECT_TRUE(d.query(
      "SELECT actor_id, action, target_type, target_id, details, ip, created_at FROM audit_logs ORDER BY id",
      [&](const db::Row& r) {
        out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)});
      }));
  return out;
}
}  // namespace

TEST(Audit, WritesOneRowWithEveryField) {
  auto d = db::testing::open_fixture("audit");
  ASSERT_TRUE(d);
  ASSERT_TRUE(audit::write_audit_log(*d, "u1", "ban_user", "user", "u2", "reason: spam", "10.0.0.1"));
  ASSERT_TRUE(audit::write_audit_log(*d, "u1", "clear_banned_word_logs", "", "", "", "10.0.0.1"));
  auto got = rows(*d);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].actor, "u1");
  EXPECT_EQ(got[0].action, "ban_user");
  EXPECT_EQ(got[0].target_type, "user");
  EXPECT_EQ(got[0].target_id, "u2");
  EXPECT_EQ(got[0].details, "reason: spam");
  EXPECT_EQ(got[0].ip, "10.0.0.1");
  EXPECT_FALSE(got[0].created_at.empty());
  EXPECT_EQ(got[1].target_type, "");
}

TEST(Audit, TxRowCommitsOrRollsBackWithTheChange) {
  auto d = db::testing::open_fixture("audit");
  ASSERT_TRUE(d);
  auto failed = d->transaction([](db::Tx& tx) -> Status {
    if (auto st = audit::write_audit_log_tx(tx, "system", "retention_trim_messages", "channel", "c1", "", ""); !st)
      return st;
    // The insert has succeeded by this point, so the empty table checked below can come only from
    // the rollback.
    return fail("later step failed");
  });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(rows(*d).empty());

  auto ok = d->transaction([](db::Tx& tx) -> Status {
    return audit::write_audit_log_tx(tx, "boot", "change_role", "user", "u9", "owner -> admin", "");
  });
  ASSERT_TRUE(ok);
  auto got = rows(*d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].actor, "boot");
  EXPECT_EQ(got[0].ip, "");
}

TEST(Audit, FailedWriteIsLoggedAndReturned) {
  auto d = db::testing::open_fixture("audit");
  ASSERT_TRUE(d);
  // With its table gone the insert is sure to fail, and SQLite's "no such table" text can be
  // looked for in the log line.
  ASSERT_TRUE(d->exec_script("DROP TABLE audit_logs"));
  auto cap = std::make_shared<Capture>();
  auto before = log::writer();
  log::set_writer(cap);
  auto st = audit::write_audit_log(*d, "u1", "ban_user", "user", "u2", "x", "1.2.3.4");
  // Restored before the assertions: a failing ASSERT returns from the test and would leave the
  // capture installed for later ones.
  log::set_writer(before);
  EXPECT_FALSE(st);
  ASSERT_EQ(cap->lines.size(), 1u);
  const auto& line = cap->lines[0];
  EXPECT_NE(line.find("[audit] write failed"), std::string::npos) << line;
  for (auto want : {"action=ban_user", "actor=u1", "target_type=user", "target_id=u2", "no such table"})
    EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;

  // The transaction form only returns the error.
  auto cap2 = std::make_shared<Capture>();
  log::set_writer(cap2);
  auto tx_st = d->transaction([](db::Tx& tx) { return audit::write_audit_log_tx(tx, "u1", "a", "", "", "", ""); });
  log::set_writer(before);
  EXPECT_FALSE(tx_st);
  EXPECT_TRUE(cap2->lines.empty());
}
