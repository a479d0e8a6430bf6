/*
 * Checks the table of keys against its classifiers, then runs both readers on a scratch SQLite
 * database that holds only the channel_settings table. The second test depends on its order: it
 * seeds rows, reads them outside and inside a transaction, and last drops the table to make the
 * reads fail.
 */
#include "db/channel_settings.h"
#include "db/migrate.h"
#include "db/schema_channels.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace qirova;

namespace {
std::unique_ptr<db::Db> open_settings_db() {
  // The process id keeps test processes running side by side out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("qirova-chset-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "t.db").string();
  // A file left by an earlier run with the same process id would bring its rows along, so it goes
  // before the open.
  std::filesystem::remove(path);
  auto d = db::Db::open(path);
  EXPECT_TRUE(d);
  const db::Table* tables[] = {&db::ChannelSetting::table()};
  EXPECT_TRUE(db::migrate_tables(**d, tables));
  return std::move(*d);
}
}  // namespace

TEST(ChannelSettings, TableOfKeysAndClasses) {
  auto defs = db::channelSettingDefaults();
  ASSERT_EQ(defs.size(), 39u);
  EXPECT_EQ(defs.front().key, "edit_enabled");
  EXPECT_EQ(defs[14].key, "theme_id");
  EXPECT_EQ(defs.back().key, "monument_show_sounds");
  size_t bools = 0;
  for (const auto& d : defs) {
    EXPECT_TRUE(db::isChannelSettingKey(d.key));
    // A key in no other class is taken as boolean, so a new text or number key left out of its
    // classifier fails here unless its default happens to be "true" or "false".
    if (!db::isChannelSettingFreeText(d.key) && !db::isChannelSettingNumeric(d.key) && !db::isChannelSettingEnum(d.key)) {
      ++bools;
      EXPECT_TRUE(db::isChannelSettingBoolValue(d.value)) << d.key;
    }
  }
  EXPECT_EQ(bools, 30u);  // 39 minus four free-text, four numeric and one enumerated key
  EXPECT_FALSE(db::isChannelSettingKey("history_trimmed_count"));
  EXPECT_TRUE(db::isChannelSettingSecret("whip_token"));
  EXPECT_FALSE(db::isChannelSettingSecret("whip_display_name"));
  auto policies = db::channelSettingEnumValues("file_quota_policy");
  ASSERT_EQ(policies.size(), 2u);
  EXPECT_EQ(policies[0], "reject");
  EXPECT_EQ(policies[1], "evict_oldest");
  EXPECT_FALSE(db::isChannelSettingBoolValue("TRUE"));
}

TEST(ChannelSettings, ReadersApplyDefaultsOnlyOutsideTransactions) {
  auto d = open_settings_db();
  // The three rows cover an empty value where the default is not empty, a value that differs from
  // its default, and a key outside the table.
  ASSERT_TRUE(d->exec("INSERT INTO channel_settings (channel_id, `key`, value) VALUES ('c', 'theme_mode', '')"));
  ASSERT_TRUE(d->exec("INSERT INTO channel_settings (channel_id, `key`, value) VALUES ('c', 'pin_enabled', 'true')"));
  ASSERT_TRUE(d->exec("INSERT INTO channel_settings (channel_id, `key`, value) VALUES ('c', 'x_custom', 'v')"));
  struct Case {
    const char* channel;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      {"none", "send_enabled", "true"},     {"none", "pin_enabled", "false"},
      {"none", "file_quota_policy", "reject"}, {"none", "voice_bitrate", "128"},
      {"none", "theme_mode", "follow_server"}, {"none", "whip_token", ""},
      {"none", "unknown_key", ""},          {"c", "theme_mode", ""},  // stored empty stays empty
      {"c", "pin_enabled", "true"},         {"c", "x_custom", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::GetChannelSettingOrDefault(*d, c.channel, c.key), c.want) << c.key;

  // The checks in the lambda are EXPECT, since ASSERT returns without a value and the lambda must
  // return a Status.
  auto st = d->transaction([](db::Tx& tx) -> Status {
    auto absent = db::txChannelSetting(tx, "none", "whip_token");
    EXPECT_TRUE(absent);
    EXPECT_EQ(*absent, "");
    auto no_default = db::txChannelSetting(tx, "none", "send_enabled");
    EXPECT_EQ(*no_default, "");  // no default inside a transaction
    auto stored = db::txChannelSetting(tx, "c", "pin_enabled");
    EXPECT_EQ(*stored, "true");
    return {};
  });
  ASSERT_TRUE(st);

  // A failed read falls back to the default and reports nothing.
  ASSERT_TRUE(d->exec_script("DROP TABLE channel_settings"));
  // The row held "true" before the drop, so "false" can only come from the built-in default.
  EXPECT_EQ(db::GetChannelSettingOrDefault(*d, "c", "pin_enabled"), "false");
  auto st2 = d->transaction([](db::Tx& tx) -> Status {
    EXPECT_FALSE(db::txChannelSetting(tx, "c", "pin_enabled"));
    // The failed read is seen but not passed on, so the transaction itself still succeeds.
    return {};
  });
  ASSERT_TRUE(st2);
}
