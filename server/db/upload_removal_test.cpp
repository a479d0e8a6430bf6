// Upload removals held by a backup: files stay while a hold is on and go when the last
// hold ends, unless a row names them by then; a journal left by a stop is carried out
// by the next finish, a release cut short included; other folders are never held.
#include <gtest/gtest.h>

#include <fstream>

#include "db/attachments_test_fixture.h"
#include "db/upload_removal.h"

using namespace qirova;
using qirova::db::testing::StoreFixture;
namespace fs = std::filesystem;

namespace {

struct HoldFixture : StoreFixture {
  fs::path journal;
  explicit HoldFixture(const std::string& tag) : StoreFixture(tag), journal(dir / "backup" / "held") {
    fs::create_directories(dir / "backup");
    db::set_upload_removal_journal(uploads.string(), journal.string());
  }
  ~HoldFixture() { db::set_upload_removal_journal("", ""); }
  db::Removal remove(const std::string& name) { return db::remove_upload_file(uploads.string(), name); }
};

TEST(UploadRemoval, WithoutAHoldFilesGoAtOnce) {
  HoldFixture f("removal-now");
  f.file("msg_a.png");
  EXPECT_EQ(f.remove("msg_a.png"), db::Removal::Removed);
  EXPECT_FALSE(f.has_file("msg_a.png"));
  EXPECT_EQ(f.remove("msg_a.png"), db::Removal::Removed);  // already gone
  EXPECT_FALSE(fs::exists(f.journal));
}

TEST(UploadRemoval, HeldUntilTheLastHoldEndsAndKeptWhileARowNamesThem) {
  HoldFixture f("removal-held");
  for (const char* n : {"msg_gone.png", "msg_gone_thumb.jpg", "msg_back.png", "msg_other.png"}) f.file(n);
  {
    db::UploadRemovalHold outer(*f.db);
    {
      db::UploadRemovalHold inner(*f.db);
      for (const char* n : {"msg_gone.png", "msg_gone_thumb.jpg", "msg_back.png"})
        EXPECT_EQ(f.remove(n), db::Removal::Held) << n;
      // The same folder by another path is held too.
      EXPECT_EQ(db::remove_upload_file((f.dir / "." / "uploads").string(), "msg_other.png"), db::Removal::Held);
    }
    for (const char* n : {"msg_gone.png", "msg_gone_thumb.jpg", "msg_back.png", "msg_other.png"})
      EXPECT_TRUE(f.has_file(n)) << n;  // one hold still on
    // A row names one of them again before the hold ends: that file stays.
    f.attachment(f.message("channel", "c1", "alice"), 0, "/uploads/msg_back.png");
  }
  EXPECT_FALSE(f.has_file("msg_gone.png"));
  EXPECT_FALSE(f.has_file("msg_gone_thumb.jpg"));
  EXPECT_FALSE(f.has_file("msg_other.png"));
  EXPECT_TRUE(f.has_file("msg_back.png"));
  EXPECT_FALSE(fs::exists(f.journal));
}

TEST(UploadRemoval, AnotherFolderIsNeverHeldAndAPathIsNoName) {
  HoldFixture f("removal-elsewhere");
  fs::create_directories(f.dir / "elsewhere");
  std::ofstream(f.dir / "elsewhere" / "msg_x.png") << "x";
  db::UploadRemovalHold hold(*f.db);
  EXPECT_EQ(db::remove_upload_file((f.dir / "elsewhere").string(), "msg_x.png"), db::Removal::Removed);
  EXPECT_FALSE(fs::exists(f.dir / "elsewhere" / "msg_x.png"));
  std::ofstream(f.dir / "parent") << "x";
  for (const char* n : {"../parent", "", "..", "a/b"}) EXPECT_EQ(f.remove(n), db::Removal::Failed) << n;
  EXPECT_TRUE(fs::exists(f.dir / "parent"));
  EXPECT_FALSE(fs::exists(f.journal));
}

// What a stop during a backup leaves: the journal, and a release cut short. The next
// finish (start-up's) removes what no row names, and never anything outside the folder.
TEST(UploadRemoval, AJournalLeftByAStopIsCarriedOutAtTheNextFinish) {
  HoldFixture f("removal-stop");
  for (const char* n : {"msg_j.png", "msg_r.png", "msg_kept.png"}) f.file(n);
  std::ofstream(f.dir / "outside") << "x";
  std::ofstream(f.journal) << "msg_j.png\n../outside\nmsg_kept.png\nmsg_j.png\nmsg_missing.png\n";
  std::ofstream(f.journal.string() + ".releasing") << "msg_r.png";  // no final newline
  f.attachment(f.message("dm", "d1", "bob"), 0, "/uploads/msg_kept.png");
  db::finish_held_removals(*f.db);
  EXPECT_FALSE(f.has_file("msg_j.png"));
  EXPECT_FALSE(f.has_file("msg_r.png"));
  EXPECT_TRUE(f.has_file("msg_kept.png"));
  EXPECT_TRUE(fs::exists(f.dir / "outside"));
  EXPECT_FALSE(fs::exists(f.journal));
  EXPECT_FALSE(fs::exists(f.journal.string() + ".releasing"));
}

}  // namespace
