/*
 * Exercises the two insert paths with the same client message id sent twice: through the writer
 * the repeat yields the first message's id, while the hookless path reports a unique-constraint
 * error.
 */
#include "worker/inserter.h"

#include <gtest/gtest.h>

#include "db/uploads.h"
#include "worker/test_fixture.h"

using namespace qirova;
using namespace qirova::worker;

namespace {
// Author, target and text are fixed, so only client_id tells two posts apart.
db::Message post(const std::string& client_id) {
  db::Message m;
  m.target_type = "channel";
  m.target_id = "forum-1";
  m.author_id = "alice";
  m.client_msg_id = client_id;
  m.content = "a post";
  return m;
}
}  // namespace

TEST(Inserter, ThroughTheWriterDeduplicates) {
  auto t = fixture::open_temp_db("inserter");
  ASSERT_TRUE(t);
  DBWorker w(*t->db);
  w.Start();
  SetMessageInserter(WorkerInserter(w));
  auto first = InsertMessageViaWorker(*t->db, post("p1"), {});
  ASSERT_FALSE(first.err);
  EXPECT_TRUE(first.is_new);
  first.author_hold = {};  // one insert's hold at a time
  auto second = InsertMessageViaWorker(*t->db, post("p1"), {});
  ASSERT_FALSE(second.err);
  EXPECT_FALSE(second.is_new);
  EXPECT_EQ(second.message.id, first.message.id);
  // The hook refers to the local w and is process-wide, so it is cleared before w is destroyed.
  SetMessageInserter(nullptr);
}

TEST(Inserter, WithoutHookStoresInItsOwnTransaction) {
  auto t = fixture::open_temp_db("inserter");
  ASSERT_TRUE(t);
  SetMessageInserter(nullptr);
  ASSERT_TRUE(db::record_upload(*t->db, "msg_1700000000_bbbb.png", "alice", "msg"));
  db::AttachmentDTO a;
  a.url = "/uploads/msg_1700000000_bbbb.png";
  a.filename = "x.png";
  auto r = InsertMessageViaWorker(*t->db, post("p1"), {a});
  ASSERT_FALSE(r.err) << r.err->message;
  EXPECT_TRUE(r.is_new);
  EXPECT_GT(r.message.id, 0);
  EXPECT_EQ(r.attachments, std::vector<db::AttachmentDTO>{a});
  r.author_hold = {};  // one insert's hold at a time
  auto dup = InsertMessageViaWorker(*t->db, post("p1"), {});
  ASSERT_TRUE(dup.err);
  EXPECT_TRUE(isUniqueConstraintError(*dup.err));
  EXPECT_FALSE(dup.is_new);
  // The result is filled with the submitted message before the transaction runs, so a failed
  // insert shows the id that post() left unset.
  EXPECT_EQ(dup.message.id, 0);
}
