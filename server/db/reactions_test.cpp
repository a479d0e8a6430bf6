/*
 * Checks the grouping order, the JSON form, the batch read and the outcome of a failed read. The
 * database tests insert rows with explicit creation times through add, so the expected order
 * follows from those times and not from the order of insertion. The JSON test builds its groups by
 * hand and needs no database.
 */
#include "db/reactions.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "db/seed_test_fixture.h"

using namespace qirova;
using db::ReactionGroup;

namespace {
struct Reaction {
  int64_t message;
  const char* user;
  const char* emoji;
  const char* at;
};

// ASSERT_TRUE returns from this helper only, so after a failed insert the calling test still runs
// on.
void add(db::Db& d, const Reaction& r) {
  ASSERT_TRUE(d.exec("INSERT INTO message_reactions (message_id, user_id, emoji, created_at) VALUES (?, ?, ?, ?)",
                     r.message, r.user, r.emoji, r.at));
}
}  // namespace

// In "fraction order" the times compare as text: after the same second, '+' sorts before '.', and
// ".123" before ".5". The rows inserted as B, A, C are therefore read as C, A, B, which puts y
// ahead of x.
TEST(Reactions, GroupsByFirstReaction) {
  struct Case {
    const char* name;
    std::vector<Reaction> rows;
    std::vector<ReactionGroup> want;
  } cases[] = {
      {"none", {}, {}},
      {"two emojis",
       {{1, "A", "👍", "2026-01-01 10:00:01+00:00"}, {1, "B", "❤", "2026-01-01 10:00:02+00:00"},
        {1, "C", "👍", "2026-01-01 10:00:03+00:00"}},
       {{"👍", 2, {"A", "C"}}, {"❤", 1, {"B"}}}},
      {"earliest removed",
       {{1, "B", "❤", "2026-01-01 10:00:02+00:00"}, {1, "C", "👍", "2026-01-01 10:00:03+00:00"}},
       {{"❤", 1, {"B"}}, {"👍", 1, {"C"}}}},
      {"fraction order",
       {{1, "B", "x", "2026-01-01 10:00:00.5+00:00"}, {1, "A", "y", "2026-01-01 10:00:00.123+00:00"},
        {1, "C", "y", "2026-01-01 10:00:00+00:00"}},
       {{"y", 2, {"C", "A"}}, {"x", 1, {"B"}}}},
      {"other message ignored", {{2, "A", "👍", "2026-01-01 10:00:01+00:00"}}, {}},
  };
  for (const auto& c : cases) {
    auto d = db::testing::open_fixture("reactions");
    ASSERT_TRUE(d);
    for (const auto& r : c.rows) add(*d, r);
    EXPECT_EQ(db::get_reactions_for_message(*d, 1), c.want) << c.name;
  }
}

TEST(Reactions, EmptyListSerialisesAsArray) {
  std::vector<ReactionGroup> none;
  EXPECT_EQ(boost::json::serialize(db::to_json(none)), "[]");
  std::vector<ReactionGroup> one{{"👍", 2, {"A", "C"}}};
  EXPECT_EQ(boost::json::serialize(db::to_json(one)), R"([{"emoji":"👍","count":2,"user_ids":["A","C"]}])");
}

TEST(Reactions, ManyMessagesSplitByMessage) {
  auto d = db::testing::open_fixture("reactions");
  ASSERT_TRUE(d);
  add(*d, {1, "A", "👍", "2026-01-01 10:00:01+00:00"});
  add(*d, {2, "B", "❤", "2026-01-01 10:00:02+00:00"});
  add(*d, {1, "C", "❤", "2026-01-01 10:00:03+00:00"});
  add(*d, {1, "B", "👍", "2026-01-01 10:00:04+00:00"});
  add(*d, {700, "A", "z", "2026-01-01 10:00:05+00:00"});

  EXPECT_TRUE(db::get_reactions_for_messages(*d, {}).empty());
  int64_t none[] = {3, 4};
  EXPECT_TRUE(db::get_reactions_for_messages(*d, none).empty());

  // More ids than one IN list takes, with a repeat; message 700 lands in the second run.
  std::vector<int64_t> ids;
  // 801 entries but 800 distinct ids, read as 1 to 500 and 501 to 800. Were the trailing 1 kept,
  // it would fall into the second run and double the 👍 count of message 1 from 2 to 4.
  for (int64_t i = 1; i <= 800; ++i) ids.push_back(i);
  ids.push_back(1);
  auto got = db::get_reactions_for_messages(*d, ids);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (std::vector<ReactionGroup>{{"👍", 2, {"A", "B"}}, {"❤", 1, {"C"}}}));
  EXPECT_EQ(got[2], (std::vector<ReactionGroup>{{"❤", 1, {"B"}}}));
  EXPECT_EQ(got[700], (std::vector<ReactionGroup>{{"z", 1, {"A"}}}));
  // Uses contains because operator[] would insert an empty entry for 3; the size is checked before
  // the lookups above for the same reason.
  EXPECT_FALSE(got.contains(3));
}

TEST(Reactions, FailedReadIsNoReactions) {
  auto d = db::testing::open_fixture("reactions");
  ASSERT_TRUE(d);
  // With a row present first, an empty result after the drop comes from the failed query and not
  // from a lack of reactions.
  add(*d, {1, "A", "👍", "2026-01-01 10:00:01+00:00"});
  ASSERT_TRUE(d->exec_script("DROP TABLE message_reactions"));
  EXPECT_TRUE(db::get_reactions_for_message(*d, 1).empty());
  int64_t ids[] = {1};
  EXPECT_TRUE(db::get_reactions_for_messages(*d, ids).empty());
}
