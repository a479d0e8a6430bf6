#include "common/lock_order.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/row_lock.h"

using namespace qirova::common;

namespace {

// Each step takes (true) or gives up (false) one rank; `ok` is whether the last take is
// in order.
struct Step {
  bool take;
  LockRank rank;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
  bool ok;
};

// Gives up whatever a case left held, so the next case starts with none.
void release_all() {
  while (lock_order::highest_held() != LockRank::None) lock_order::released(lock_order::highest_held());
}

}  // namespace

TEST(LockOrder, ALockIsTakenOnlyAboveEveryLockHeld) {
  using R = LockRank;
  const Case cases[] = {
      {"removal: theme, account row, grants, account writes",
       {{true, R::ThemeBackgrounds}, {true, R::RowUser}, {true, R::GrantSubjects}, {true, R::AccountWrites}},
       true},
      {"a channel's theme: theme, channel row", {{true, R::ThemeBackgrounds}, {true, R::RowChannel}}, true},
      {"account row before the theme", {{true, R::RowUser}, {true, R::ThemeBackgrounds}}, false},
      {"channel row before the theme", {{true, R::RowChannel}, {true, R::ThemeBackgrounds}}, false},
      {"two rows of one kind", {{true, R::RowMessage}, {true, R::RowMessage}}, false},
      {"two accounts", {{true, R::AccountWrites}, {true, R::AccountWrites}}, false},
      {"ban: account row, ban lock, account writes", {{true, R::RowUser}, {true, R::Bans}, {true, R::AccountWrites}}, true},
      {"the ban lock before the account's row", {{true, R::Bans}, {true, R::RowUser}}, false},
      {"the ban lock under an account's writes", {{true, R::AccountWrites}, {true, R::Bans}}, false},
      {"an edit: account writes, then the message", {{true, R::AccountWrites}, {true, R::RowMessage}}, true},
      {"a forum delete: post, account writes, a thread message",
       {{true, R::RowForumPost}, {true, R::AccountWrites}, {true, R::RowMessage}}, true},
      {"account writes taken under a message", {{true, R::RowMessage}, {true, R::AccountWrites}}, false},
      {"the theme given up first: what follows the row is still in order",
       {{true, R::ThemeBackgrounds}, {true, R::RowUser}, {false, R::ThemeBackgrounds}, {true, R::AccountWrites}},
       true},
      {"the theme given up first: taking it again is not",
       {{true, R::ThemeBackgrounds}, {true, R::RowUser}, {false, R::ThemeBackgrounds}, {true, R::ThemeBackgrounds}},
       false},
      {"one after another, each given up", {{true, R::RowMessage}, {false, R::RowMessage}, {true, R::RowMessage}}, true},
      {"unranked locks are not checked", {{true, R::AccountWrites}, {true, R::None}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool last = true;
    for (const auto& s : c.steps) {
      if (s.take) last = lock_order::acquiring(s.rank);
      else lock_order::released(s.rank);
    }
    EXPECT_EQ(last, c.ok);
    release_all();
  }
}

// The ranked mutexes themselves, with the check switched to abort (as the test suite runs).
TEST(LockOrderDeathTest, ALockTakenOutOfOrderAborts) {
  EXPECT_DEATH(
      {
        lock_order::set_mode(lock_order::Mode::Abort);
        std::lock_guard row(RowLock(RowKind::User, "u"));
        static RankedMutex theme(LockRank::ThemeBackgrounds);
        std::lock_guard t(theme);
      },
      "lock order: taking \"theme backgrounds\" while holding \"row user\"");
}

// Switched to log (a release server's choice), a lock out of order is taken, named once per
// pair of ranks, and its release leaves the thread's ranks as they were.
TEST(LockOrder, LoggedOutOfOrderLocksAreTakenAndNamedOnce) {
  const auto before = lock_order::mode();
  lock_order::set_mode(lock_order::Mode::Log);
  testing::internal::CaptureStderr();
  static RankedMutex theme(LockRank::ThemeBackgrounds);
  for (int i = 0; i < 3; ++i) {
    std::lock_guard row(RowLock(RowKind::Message, 7));
    std::lock_guard t(theme);
    EXPECT_EQ(lock_order::highest_held(), LockRank::ThemeBackgrounds);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lock_order::highest_held(), LockRank::None);
  lock_order::set_mode(before);
  size_t named = 0;
  for (size_t at = err.find("a lock taken out of order"); at != std::string::npos;
       at = err.find("a lock taken out of order", at + 1))
    ++named;
  EXPECT_EQ(named, 1u) << err;
  EXPECT_NE(err.find("row message"), std::string::npos) << err;
}

// Switched off, the mutexes keep no ranks.
TEST(LockOrder, OffKeepsNoRanks) {
  const auto before = lock_order::mode();
  lock_order::set_mode(lock_order::Mode::Off);
  {
    std::lock_guard row(RowLock(RowKind::User, "u"));
    EXPECT_EQ(lock_order::highest_held(), LockRank::None);
  }
  lock_order::set_mode(before);
}
