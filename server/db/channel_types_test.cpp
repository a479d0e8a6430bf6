/*
 * Checks the channel type rules and two figures read from the server_settings table. The first
 * four tests pass literal values and need no database. The last two each open a fixture that must
 * start without the rows they write, then change it step by step, so their statements depend on
 * the order they stand in.
 */
#include "db/channel_types.h"

#include <gtest/gtest.h>

#include "db/seed_test_fixture.h"

using namespace qirova;

TEST(ChannelTypes, ListsAreFreshCopiesInOrder) {
  auto types = db::all_channel_type_strings();
  EXPECT_EQ(types, (std::vector<std::string>{"text", "voice", "multi", "forum", "page"}));
  types[0] = "changed";
  EXPECT_EQ(db::all_channel_type_strings()[0], "text");
  EXPECT_EQ(db::all_multi_subtype_strings(), (std::vector<std::string>{"note", "monument", "io"}));
}

TEST(ChannelTypes, ValidTypesAndSubtypesMatchExactly) {
  struct Case {
    // No row expects true for both: the two sets of names share no member. "Text" and "text " show
    // that matching neither folds case nor trims.
    std::string_view text;
    bool type, subtype;
  } cases[] = {
      {"text", true, false},  {"Text", false, false}, {"text ", false, false}, {"voice", true, false},
      {"multi", true, false}, {"forum", true, false}, {"page", true, false},   {"", false, false},
      {"note", false, true},  {"Note", false, false}, {"monument", false, true}, {"io", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db::is_valid_channel_type(c.text), c.type) << c.text;
    EXPECT_EQ(db::is_valid_multi_subtype(c.text), c.subtype) << c.text;
  }
}

TEST(ChannelTypes, DefaultChannelRule) {
  struct Case {
    // The subtype decides only for "multi", where note and monument pass. "text" stays true with
    // "io", and "voice" stays false with "note".
    std::string_view type, subtype;
    bool want;
  } cases[] = {
      {"text", "", true},        {"text", "io", true},       {"voice", "", false},   {"voice", "note", false},
      {"forum", "", true},       {"page", "", true},         {"multi", "note", true}, {"multi", "monument", true},
      {"multi", "io", false},    {"multi", "", false},       {"multi", "other", false}, {"unknown", "", false},
      {"Text", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::can_channel_be_default(c.type, c.subtype), c.want) << c.type << "/" << c.subtype;
}

TEST(ChannelTypes, RetentionValues) {
  for (int64_t d : {30, 90, 180, 365}) EXPECT_TRUE(db::valid_ai_log_retention_days(d));
  // The accepted values are a set, not a range: 60 lies between 30 and 90 and is still refused.
  for (int64_t d : {0, -30, 60, 91, 366, 3650}) EXPECT_FALSE(db::valid_ai_log_retention_days(d));
}

TEST(ChannelTypes, RetentionSettingFallsBackTo90) {
  auto d = db::testing::open_fixture("chtypes");
  ASSERT_TRUE(d);
  EXPECT_EQ(db::ai_log_retention_days(*d), 90);  // missing
  struct Case {
    // "60" is a number but not an accepted one, and "180 " is not trimmed to 180, so both give 90.
    const char* value;
    int want;
  } cases[] = {{"60", 90}, {"abc", 90}, {"", 90}, {"365", 365}, {"30", 30}, {"180 ", 90}};
  for (const auto& c : cases) {
    // The first pass inserts the row and later ones replace it, so each case reads its own value.
    ASSERT_TRUE(d->exec("INSERT OR REPLACE INTO server_settings (`key`, value) VALUES ('ai_log_retention_days', ?)",
                        c.value));
    EXPECT_EQ(db::ai_log_retention_days(*d), c.want) << c.value;
  }
}

TEST(ChannelTypes, TotalToolCallsAddsPrunedCount) {
  auto d = db::testing::open_fixture("chtypes");
  ASSERT_TRUE(d);
  EXPECT_EQ(db::total_ai_tool_calls(*d), 0);
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(d->exec("INSERT INTO ai_tool_logs (user_id, tool_name) VALUES ('u', 't')"));
  EXPECT_EQ(db::total_ai_tool_calls(*d), 12);
  // 12 rows still in the table plus 30 pruned make 42.
  ASSERT_TRUE(d->exec("INSERT INTO server_settings (`key`, value) VALUES ('total_ai_tool_calls_pruned', '30')"));
  EXPECT_EQ(db::total_ai_tool_calls(*d), 42);
  // A pruned count that is not a number adds 0, leaving the 12 rows.
  ASSERT_TRUE(d->exec("UPDATE server_settings SET value = 'x' WHERE `key` = 'total_ai_tool_calls_pruned'"));
  EXPECT_EQ(db::total_ai_tool_calls(*d), 12);
  ASSERT_TRUE(d->exec_script("DROP TABLE ai_tool_logs"));
  // A readable number is needed again here: with 'x' left in place, the total could not show that
  // the pruned part survives the failed count.
  ASSERT_TRUE(d->exec("UPDATE server_settings SET value = '5' WHERE `key` = 'total_ai_tool_calls_pruned'"));
  EXPECT_EQ(db::total_ai_tool_calls(*d), 5);  // a failed count counts as 0
}
