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
      {"a message row while an account's writes are held", {{true, R::AccountWrites}, {true, R::RowMessage}}, false},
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

// Builds that check the order (without NDEBUG, or the sanitizer build) check the ranked
// mutexes themselves.
#if !defined(NDEBUG) || defined(QIROVA_CHECK_LOCK_ORDER)
TEST(LockOrderDeathTest, ALockTakenOutOfOrderAborts) {
  EXPECT_DEATH(
      {
        std::lock_guard row(RowLock(RowKind::User, "u"));
        static RankedMutex theme(LockRank::ThemeBackgrounds);
        std::lock_guard t(theme);
      },
      "lock order: taking \"theme backgrounds\" while holding \"row user\"");
}
#endif
