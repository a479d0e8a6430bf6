/*
 * Runs the shared pack helpers, the sticker access check and the usage records against known rows
 * and compares what they return or leave behind. Tests that need storage open a PackDb under a
 * name of their own, insert packs, items and grants, call one helper and then count rows with
 * plain SQL. De-duplication and list ordering are checked on vectors alone. Several cases store
 * rows that a helper must ignore, so a pass shows the rule at work and not merely an absence of
 * data.
 */
#include "packs/shared.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>

#include "db/schema_accounts.h"
#include "packs/sticker_checks.h"
#include "packs/test_fixture.h"
#include "packs/usage.h"

namespace qirova::packs {
namespace {
using testing::PackDb;

TEST(PackShared, UniqueStringsDropsEmptiesAndRepeats) {
  EXPECT_EQ(uniqueStrings({"b", "", "a", "b", "c", "a", ""}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(uniqueStrings({"", ""}).empty());
}

// A stored value counts only when its whole text is a positive number: "0" and "-3" are numbers
// but give the default 9, and "12abc" is not cut down to 12.
TEST(PackShared, IntSettingFallsBackToTheDefault) {
  PackDb t("intset");
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"0", 9}, {"-3", 9}, {"12abc", 9}, {"", 9}, {"7", 7}};
  for (const auto& c : cases) {
    // Each round writes the same key again, so this also needs the put to replace the earlier
    // value.
    ASSERT_TRUE(db::put_server_setting(*t, "k", c.value));
    EXPECT_EQ(db::get_int_setting(*t, "k", 9), c.want) << c.value;
  }
  EXPECT_EQ(db::get_int_setting(*t, "missing", 4), 4);
}

// The nine-byte secret.txt lies one level above the uploads directory. If "/uploads/../secret.txt"
// were followed, the size would come back as 9 instead of 0.
TEST(PackShared, FileSizeOnlyForPlainNamesInsideTheUploads) {
  PackDb t("fsize");
  auto up = t.dir / "uploads";
  std::filesystem::create_directories(up);
  std::ofstream(up / "a.png") << "12345";
  std::ofstream(t.dir / "secret.txt") << "123456789";
  const std::string dir = up.string();
  EXPECT_EQ(fileSizeBytes(dir, "/uploads/a.png"), 5);
  for (const char* url : {"", "https://x/uploads/a.png", "/files/a.png", "/uploads/../secret.txt", "/uploads/..",
                          "/uploads/missing.png", "/uploads/", "/uploads/sub/a.png"})
    EXPECT_EQ(fileSizeBytes(dir, url), 0) << url;
}

TEST(PackShared, AdminViewShowsGrantsOnlyForPrivatePacks) {
  PackDb t("view");
  t.pack("sticker", "pub", "public");
  t.pack("sticker", "priv", "private");
  // The public pack gets grant rows on purpose: its view must omit both keys because of its
  // visibility, not because the tables are empty. The private pack has two user grants and no
  // group grant, so only its group key is left out.
  t.exec("INSERT INTO sticker_pack_users (pack_id, user_id) VALUES ('pub', 'u1'), ('priv', 'u1'), ('priv', 'u2');"
         "INSERT INTO sticker_pack_user_groups (pack_id, user_group_id) VALUES ('pub', 'g1');");
  t.item("sticker", "s1", "pub");
  t.item("sticker", "s2", "pub", 0);
  t.exec("UPDATE stickers SET size_bytes = 10 WHERE id = 's1'; UPDATE stickers SET size_bytes = 5 WHERE id = 's2'");
  auto pub = db::find<db::StickerPack>(*t, "pub");
  auto o = loadPackWithItems<Stickers>(*t, **pub);
  EXPECT_FALSE(o.contains("user_ids"));
  EXPECT_FALSE(o.contains("user_group_ids"));
  EXPECT_EQ(o.at("sticker_count").as_int64(), 2);  // inactive ones too
  // 10 for s1 plus 5 for the inactive s2; a sum over active items alone would give 10.
  EXPECT_EQ(o.at("total_size_bytes").as_int64(), 15);
  auto priv = db::find<db::StickerPack>(*t, "priv");
  auto p = loadPackWithItems<Stickers>(*t, **priv);
  EXPECT_EQ(boost::json::serialize(p.at("user_ids")), R"(["u1","u2"])");
  EXPECT_FALSE(p.contains("user_group_ids"));
  // A private pack without items still carries its "stickers" key, with an empty array; at() would
  // throw if the key were missing.
  EXPECT_EQ(p.at("stickers").as_array().size(), 0u);
}

TEST(PackShared, CreatingAPrivatePackWithARepeatedGrantFailsAsAWhole) {
  PackDb t("create");
  db::StickerPack pack{.id = "p1", .name = "Cats", .visibility = "private", .is_active = 1};
  // The creation does not de-duplicate the lists itself, so the second u1 makes it fail. Both
  // counts below must then be 0: neither the pack row nor the first grant may outlive the failed
  // transaction.
  EXPECT_FALSE(createServerPack<Stickers>(*t, pack, {}, {"u1", "u1"}));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sticker_packs"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sticker_pack_users"), 0);
  db::StickerPack pub{.id = "p2", .name = "Dogs", .visibility = "public", .is_active = 1};
  // The same repeated list does no harm here, because grants are written only for a private pack.
  ASSERT_TRUE(createServerPack<Stickers>(*t, pub, {"g"}, {"u1", "u1"}));  // lists ignored
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sticker_pack_users"), 0);
}

TEST(PackShared, DeletionsTakeTheirTracesButPersonalPackPinsStay) {
  PackDb t("delete");
  t.pack("sound", "srv", "public");
  t.item("sound", "a", "srv");
  t.pack("sound", "u1", "personal");
  t.item("sound", "b", "u1");
  // User x pins both packs and both sounds and has played both, so each kind of trace exists once
  // for the server pack and once for the personal one.
  t.exec(
      "INSERT INTO user_sound_favorites (user_id, pack_id) VALUES ('x', 'srv'), ('x', 'u1');"
      "INSERT INTO user_favorite_sounds (user_id, sound_id) VALUES ('x', 'a'), ('x', 'b');"
      "INSERT INTO user_sound_usages (user_id, sound_id, usage_count, last_used_at) VALUES ('x', 'a', 1, '2026-01-01'),"
      " ('x', 'b', 1, '2026-01-01');"
      "INSERT INTO sound_pack_users (pack_id, user_id) VALUES ('srv', 'x')");
  ASSERT_TRUE(deleteServerPack(*t, SoundKind(), "srv", {"a"}));
  // The personal pack's id is its owner's id, here u1. That is why a pin kept under this id fits a
  // pack the owner creates later.
  ASSERT_TRUE(deletePersonalPack(*t, SoundKind(), "u1", {"b"}, false));
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sounds"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sound_packs"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sound_pack_users"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_favorite_sounds"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_sound_usages"), 0);
  // The personal pack's pin stays and applies to a re-created pack.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_sound_favorites WHERE pack_id = 'u1'"), 1);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_sound_favorites WHERE pack_id = 'srv'"), 0);
}

// Rows a and c tie on percent, and b and c tie on used bytes, so the user id has to decide:
// "percent" puts b (7) first and then a before c, while the fallback puts a (9) first and then b
// before c.
TEST(PackShared, PersonalRowsSortByTheAskedOrderAndStably) {
  std::vector<PersonalPackRow> rows{
      {.user_id = "c", .username = "bob", .used_bytes = 5, .quota_percent = 1, .updated_at = "2026-01-02"},
      {.user_id = "a", .username = "Amy", .used_bytes = 9, .quota_percent = 1, .updated_at = "2026-01-03"},
      {.user_id = "b", .username = "carl", .used_bytes = 5, .quota_percent = 7, .updated_at = "2026-01-01"},
  };
  // The rows are captured by reference, so each sort starts from the order the previous one left.
  // The expected texts hold only if the result does not depend on the starting order.
  auto ids = [&](std::string_view sort) {
    sortPersonalRows(rows, sort);
    std::string s;
    for (auto& r : rows) s += r.user_id;
    return s;
  };
  EXPECT_EQ(ids("percent"), "bac");
  EXPECT_EQ(ids("updated"), "acb");
  EXPECT_EQ(ids("username"), "acb");
  EXPECT_EQ(ids("whatever"), "abc");
  EXPECT_EQ(ids(""), "abc");
}

// A sticker is refused only when its pack exists and is closed to the user. Unlike the sound
// check, switched-off items and packs stay usable, and an unknown sticker or one whose pack is
// gone is let through.
TEST(StickerChecks, AccessFollowsVisibilityAndStoredGroups) {
  PackDb t("access");
  t.pack("sticker", "pub", "public");
  t.pack("sticker", "pub_off", "public", 0);
  t.pack("sticker", "priv", "private");
  t.pack("sticker", "priv_user", "private");
  t.pack("sticker", "priv_group", "private");
  t.pack("sticker", "priv_off", "private", 0);
  t.pack("sticker", "me", "personal");
  t.pack("sticker", "other", "personal");
  t.pack("sticker", "other_off", "personal", 0);
  // A visibility outside the three known words must refuse, not fall through to allowed.
  t.pack("sticker", "odd", "secret");
  for (const char* p : {"pub", "pub_off", "priv", "priv_user", "priv_group", "priv_off", "me", "other", "other_off", "odd"})
    t.item("sticker", std::string("s_") + p, p);
  t.item("sticker", "s_pub_inactive", "pub", 0);
  t.item("sticker", "s_orphan", "gone");
  // The user has a stored membership in g1 only. The grant of "priv" to system_owners therefore
  // opens nothing for them.
  t.exec(
      "INSERT INTO sticker_pack_users (pack_id, user_id) VALUES ('priv_user', 'me');"
      "INSERT INTO user_group_members (group_id, user_id) VALUES ('g1', 'me');"
      "INSERT INTO sticker_pack_user_groups (pack_id, user_group_id) VALUES ('priv_group', 'g1'), ('priv', 'system_owners')");
  struct Case {
    const char* id;
    bool allowed;
  } cases[] = {{"s_pub", true},        {"s_pub_off", true},   {"s_pub_inactive", true}, {"s_priv", false},
               {"s_priv_user", true},  {"s_priv_group", true}, {"s_priv_off", false},   {"s_me", true},
               {"s_other", false},     {"s_other_off", false}, {"s_odd", false},        {"s_orphan", true},
               {"nosuchsticker", true}};
  for (const auto& c : cases) {
    auto a = CanUserAccessStickers(*t, "me", {c.id});
    EXPECT_EQ(a.allowed, c.allowed) << c.id;
    if (!c.allowed) { EXPECT_EQ(a.refused_id, c.id); }
  }
  // One refused sticker refuses the whole list and is the one reported, even after allowed and
  // repeated ids.
  auto first = CanUserAccessStickers(*t, "me", {"s_pub", "s_me", "s_pub", "s_other"});
  EXPECT_FALSE(first.allowed);
  EXPECT_EQ(first.refused_id, "s_other");
  EXPECT_TRUE(CanUserAccessStickers(*t, "me", {}).allowed);
}

TEST(StickerChecks, UsageCountsEveryTokenAndKeepsTheSixtyNewestWithTies) {
  PackDb t("usage");
  t.pack("sticker", "pub", "public");
  for (int i = 0; i < 70; ++i) t.item("sticker", "st" + std::to_string(100 + i), "pub");
  // Three mentions of st100 in one call add 3 to its count, and the unknown id leaves no row.
  RecordStickerUsage(*t, "u", {"st100", "st100", "nosuch", "st100", "st101"});
  EXPECT_EQ(t.count("SELECT usage_count FROM user_sticker_usages WHERE sticker_id = 'st100'"), 3);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_sticker_usages WHERE sticker_id = 'nosuch'"), 0);
  RecordStickerUsage(*t, "u", {"st100"});
  EXPECT_EQ(t.count("SELECT usage_count FROM user_sticker_usages WHERE sticker_id = 'st100'"), 4);
  // 70 distinct rows at distinct times; the oldest ten go.
  t.exec("DELETE FROM user_sticker_usages WHERE 1");
  // The seconds run from 10 to 59 for the first fifty rows, then restart at 10 with ".5" added, so
  // the 70 times are all distinct and still sort correctly as text.
  for (int i = 0; i < 70; ++i)
    t.exec("INSERT INTO user_sticker_usages (user_id, sticker_id, usage_count, last_used_at) VALUES ('u', 'st" +
           std::to_string(100 + i) + "', 1, '2026-01-01 00:00:" + std::to_string(10 + i % 50) + (i < 50 ? "" : ".5") + "+00:00')");
  // The new play moves st169 to the front, leaving 59 places for the other 69 rows.
  RecordStickerUsage(*t, "u", {"st169"});
  auto recent = RecentItemIDs(*t, StickerKind(), "u");
  EXPECT_EQ(recent.size(), 60u);
  EXPECT_EQ(recent.front(), "st169");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_sticker_usages"), 60);
  // Ties with the 60th newest stay.
  t.exec("DELETE FROM user_sticker_usages WHERE 1");
  // 55 rows share the newer day and ten the older one, so the 60th newest falls among those ten.
  // Cutting at exactly 60 would have to pick between equal times; all ten stay, which makes 65.
  for (int i = 0; i < 65; ++i)
    t.exec("INSERT INTO user_sticker_usages (user_id, sticker_id, usage_count, last_used_at) VALUES ('u', 'st" +
           std::to_string(100 + i) + "', 1, '" + (i < 55 ? "2026-01-02" : "2026-01-01") + "')");
  RecordStickerUsage(*t, "u", {});
  RecordUsage(*t, StickerKind(), "u", {"st100"});
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM user_sticker_usages"), 65);
}

}  // namespace
}  // namespace qirova::packs
