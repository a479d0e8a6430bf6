/*
 * Exercises the upload rules and the search for upload names still in use against a database set
 * up afresh by a StoreFixture in each test that needs one. The Uploads tests record files for
 * different users and purposes, then run tables of urls through the claim, ownership and removal
 * functions and compare the exact answers. The UploadRefs tests plant urls in many kinds of record
 * and check which names are reported as used. Rows are shared by all cases of a test, so a case
 * that changed one would affect those after it.
 */
#include <gtest/gtest.h>

#include "db/attachments_test_fixture.h"
#include "db/record.h"
#include "db/schema.h"
#include "db/upload_refs.h"
#include "db/uploads.h"

using namespace qirova;
using namespace qirova::db;
using qirova::db::testing::StoreFixture;
using V = std::vector<std::string>;

namespace {
// Only the url is required; an empty thumbnail or preview is skipped by the claim checks.
AttachmentDTO att(std::string url, std::string thumb = "", std::string preview = "") {
  return AttachmentDTO{.url = std::move(url), .thumbnail_url = std::move(thumb), .preview_url = std::move(preview)};
}
// Written out instead of taken from kAttachmentNotClaimableText, so a change to the wording shows
// up as a failing test.
const std::string kNot = "attachment was not uploaded by you, or has already been sent";
}  // namespace

// Runs each list through the read-only check and then the claim, which must agree on the refusal
// and its message. Afterwards one upload is claimed for real to test a second send and an edit.
TEST(Uploads, ClaimRules) {
  StoreFixture f("uploads-claim");
  int64_t other = f.message("channel", "c1", "bob");
  f.upload("msg_00000001.png", "alice", "msg");
  f.upload("dm_00000002.png", "alice", "dm");
  f.upload("avatar_00000003.png", "alice", "avatar");
  f.upload("msg_00000004.png", "bob", "msg");
  // The last argument makes the other message its holder, so alice owns the upload but can't send
  // it again.
  f.upload("msg_00000005.png", "alice", "msg", other);
  struct Case {
    std::vector<AttachmentDTO> list;
    std::string error;  // "" = claimable
    // Own upload held by another message: the check before a new send passes
    // (claims are not looked at), an edit's check and the claim refuse it.
    bool claimed_elsewhere = false;
  };
  // Texts with a reason in parentheses come from claimable_upload_names, before any query; the
  // bare text comes from the rows. The index is zero-based, so a bad thumbnail on the second
  // attachment is reported as attachment 1.
  std::vector<Case> cases = {
      {{att("/uploads/msg_00000001.png")}, ""},
      {{att("/uploads/dm_00000002.png")}, ""},
      {{att("/uploads/msg_00000001.png", "/uploads/msg_00000001_thumb.jpg", "/uploads/msg_00000001_preview.jpg")}, ""},
      {{att("/uploads/msg_00000001.png", "/uploads/msg_00000001.png", "/uploads/msg_00000001.png")}, ""},
      {{att("/uploads/avatar_00000003.png")}, kNot},
      {{att("/uploads/msg_00000004.png")}, kNot},
      {{att("/uploads/msg_00000005.png")}, kNot, true},
      {{att("/uploads/msg_00000009.png")}, kNot},  // file never recorded
      {{att("/uploads/msg_00000001.png"), att("/uploads/msg_00000001.png", "/uploads/msg_00000004_thumb.jpg")},
       kNot + " (attachment 1 has a thumbnail that belongs to another file)"},
      {{att("/uploads/msg_00000001.png", "", "/uploads/x_preview.jpg")},
       kNot + " (attachment 0 has a preview that belongs to another file)"},
      {{att("/uploads/sub/msg_00000001.png")}, kNot + " (attachment 0 has an unusable url)"},
      {{att("/uploads/msg_00000001.png", "/uploads/../t.jpg")}, kNot + " (attachment 0 has an unusable thumbnail url)"},
      {{att("/uploads/msg_00000001.png", "", "https://x/p.jpg")}, kNot + " (attachment 0 has an unusable preview url)"},
  };
  // All checks run as alice. Message id 0 stands for a new send, and 999 for a message that holds
  // none of these uploads.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto st = verify_attachments_claimable(*f.db, cases[i].list, "alice", 0);
    if (cases[i].error.empty() || cases[i].claimed_elsewhere) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << i << ": " << st.error().message;
      // Claimable lists stop here without being claimed; several cases reuse msg_00000001.png and
      // need it to stay free.
      if (cases[i].error.empty()) continue;
      // With a message id the check does look at claims, so the upload held by the other message
      // is now refused.
      st = verify_attachments_claimable(*f.db, cases[i].list, "alice", 999);
    }
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error().message, cases[i].error) << i;
    EXPECT_TRUE(is_attachment_not_claimable(st.error())) << i;
    // The claim inside a transaction repeats the decision and changes nothing.
    auto claim = f.db->transaction([&](Tx& tx) { return claim_uploads_for_message(tx, cases[i].list, "alice", 999); });
    ASSERT_FALSE(claim) << i;
    EXPECT_EQ(claim.error().message, cases[i].error) << i;
  }
  // Covers the refused claims above: none may leave a row stamped with 999.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads WHERE claimed_by = 999"), 0);

  // Two sends of the same upload: the second one loses.
  ASSERT_TRUE(f.db->transaction([&](Tx& tx) {
    return claim_uploads_for_message(tx, {att("/uploads/msg_00000001.png")}, "alice", 1000);
  }));
  auto again = f.db->transaction([&](Tx& tx) {
    return claim_uploads_for_message(tx, {att("/uploads/msg_00000001.png")}, "alice", 1001);
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kNot);
  // The id matters: 1001 is refused because the row says 1000, whereas id 0 would pass, as claims
  // are ignored for a new send.
  EXPECT_FALSE(verify_attachments_claimable(*f.db, {att("/uploads/msg_00000001.png")}, "alice", 1001));
  // ...but the message that holds it may keep it on an edit.
  EXPECT_TRUE(verify_attachments_claimable(*f.db, {att("/uploads/msg_00000001.png")}, "alice", 1000));
}

// Puts the same url to both ownership functions. They differ only for a derivative:
// "avatar_0a0b0c0d_me_thumb.jpg" has no row, so the strict one says no, while the other strips the
// suffix, finds the .png and checks its uploader and purpose.
TEST(Uploads, OwnershipAndDerivatives) {
  StoreFixture f("uploads-own");
  f.upload("avatar_0a0b0c0d_me.png", "alice", "avatar");
  f.upload("banner_00000001_x.png", "alice", "banner");
  // The twins share a stem, so both derive "avatar_00000002_twin_thumb.jpg" and that url can't be
  // traced to a single upload.
  f.upload("avatar_00000002_twin.png", "alice", "avatar");
  f.upload("avatar_00000002_twin.gif", "alice", "avatar");
  // Claimed by message 5, which rules it out although uploader and purpose fit.
  f.upload("msg_00000003.png", "alice", "msg", 5);
  V avatar{"avatar"};
  struct Case {
    std::string url, user;
    V purposes;
    bool owned, owned_or_derivative;
  };
  // The capitalised AVATAR url fails because the stem lookup for ownership is case-sensitive. An
  // empty user and an empty purpose list are refused before any lookup.
  for (const auto& c : std::vector<Case>{
           {"/uploads/avatar_0a0b0c0d_me.png", "alice", avatar, true, true},
           {"/uploads/avatar_0a0b0c0d_me.png", "bob", avatar, false, false},
           {"/uploads/avatar_0a0b0c0d_me.png", "", avatar, false, false},
           {"/uploads/avatar_0a0b0c0d_me.png", "alice", {}, false, false},
           {"/uploads/avatar_0a0b0c0d_me.png", "alice", {"banner"}, false, false},
           {"/uploads/avatar_0a0b0c0d_me_thumb.jpg", "alice", avatar, false, true},
           {"/uploads/avatar_0a0b0c0d_me_preview.jpg", "alice", avatar, false, true},
           {"/uploads/AVATAR_0a0b0c0d_me_thumb.jpg", "alice", avatar, false, false},
           {"/uploads/avatar_00000002_twin_thumb.jpg", "alice", avatar, false, false},  // ambiguous
           {"/uploads/msg_00000003.png", "alice", {"msg"}, false, false},              // claimed
           {"https://x/uploads/avatar_0a0b0c0d_me.png", "alice", avatar, false, false},
           {"/uploads/avatar_0a0b0c0d_me.png?x", "alice", avatar, false, false},
       }) {
    EXPECT_EQ(*upload_owned_by(*f.db, c.url, c.user, c.purposes), c.owned) << c.url << " " << c.user;
    EXPECT_EQ(*upload_or_derivative_owned_by(*f.db, c.url, c.user, c.purposes), c.owned_or_derivative)
        << c.url << " " << c.user;
  }
}

// Checks the path returned for deletion, with an empty string when the file stays. The first rows
// have to satisfy uploader, purpose and claim; the later urls have no exact row and test the
// stricter path for server-owned files.
TEST(Uploads, Removability) {
  StoreFixture f("uploads-rm");
  f.upload("avatar_0a0b0c0d_me.png", "alice", "avatar");
  f.upload("icon_00000001_a.png", "alice", "icon");
  // Both icons would have "icon_00000001_a_thumb.jpg" as thumbnail, so deleting either with its
  // derived files could take the other's.
  f.upload("icon_00000001_a.gif", "bob", "icon");  // shares the stem
  f.upload("icon_00000002_b.png", "alice", "icon");
  // Found by the case-insensitive stem range; its thumbnail name folds to the same text as that of
  // icon_00000002_b.png.
  f.upload("ICON_00000002_B.JPG", "bob", "icon");  // same stem in other case
  f.upload("msg_00000003.png", "alice", "msg", 7);
  // No exact match for "icon_00000009.png", so only the folded lookup stops that url from passing
  // as an unrecorded file.
  f.upload("Icon_00000009.png", "x", "icon");
  V avatar{"avatar"}, icon{"icon"};
  struct Case {
    std::string url, user;
    V purposes;
    std::string want;
  };
  // The thumbnail url yields the path of the original .png, and an empty user skips the uploader
  // comparison. Among the names without a row, "icon_DEADBEEF_old.png" fails on its upper-case hex
  // and "icon_deadbeef" because nothing follows the eight digits.
  for (const auto& c : std::vector<Case>{
           {"/uploads/avatar_0a0b0c0d_me.png", "alice", avatar, "/uploads/avatar_0a0b0c0d_me.png"},
           {"/uploads/avatar_0a0b0c0d_me_thumb.jpg", "alice", avatar, "/uploads/avatar_0a0b0c0d_me.png"},
           {"/uploads/avatar_0a0b0c0d_me.png", "", avatar, "/uploads/avatar_0a0b0c0d_me.png"},
           {"/uploads/avatar_0a0b0c0d_me.png", "bob", avatar, ""},
           {"/uploads/avatar_0a0b0c0d_me.png", "alice", {}, ""},
           {"/uploads/avatar_0a0b0c0d_me.png", "alice", {"banner"}, ""},
           {"/uploads/msg_00000003.png", "alice", {"msg"}, ""},
           {"/uploads/icon_00000001_a.png", "alice", icon, ""},  // contested stem
           {"/uploads/icon_00000002_b.png", "alice", icon, ""},  // contested in other case
           // No row: only server-owned resources with generated names may go.
           {"/uploads/icon_deadbeef_old.png", "", icon, "/uploads/icon_deadbeef_old.png"},
           {"/uploads/icon_deadbeef.png", "", icon, "/uploads/icon_deadbeef.png"},
           {"/uploads/icon_deadbeef_old.png", "alice", icon, ""},
           {"/uploads/icon_DEADBEEF_old.png", "", icon, ""},
           {"/uploads/icon_deadbeef", "", icon, ""},
           {"/uploads/icon_deadbeef_a b.png", "", icon, ""},
           {"/uploads/icon_00000009.png", "", icon, ""},  // differs from a row only in case
           {"/uploads/sound_deadbeef.mp3", "", icon, ""},
           {"/uploads/../icon_deadbeef.png", "", icon, ""},
       }) {
    auto r = upload_removable(*f.db, c.url, c.user, c.purposes);
    // A refusal is a successful empty result, so an error here would mean a failed query.
    ASSERT_TRUE(r) << c.url;
    EXPECT_EQ(*r, c.want) << c.url << " user=" << c.user;
  }
  // The first purpose does not fit, which must not end the search before "icon" is tried.
  EXPECT_TRUE(has_generated_upload_name("icon_deadbeef.png", {"avatar", "icon"}));
  EXPECT_FALSE(has_generated_upload_name("icon_deadbeef", {"icon"}));
  EXPECT_FALSE(has_generated_upload_name("icon_deadbeef_a b.png", {"icon"}));
  // Only the last extension is cut, so "a.b" remains as the stem.
  EXPECT_EQ(conventional_thumb_name("a.b.png"), "a.b_thumb.jpg");
  EXPECT_EQ(conventional_preview_name("noext"), "noext_preview.jpg");
}

// A name can be recorded once, whoever uploads it. The two ways of deleting rows are then used
// together to empty the table.
TEST(Uploads, RecordAndRelease) {
  StoreFixture f("uploads-rec");
  ASSERT_TRUE(record_upload(*f.db, "msg_00000001.png", "alice", "msg"));
  auto dup = record_upload(*f.db, "msg_00000001.png", "bob", "msg");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(is_unique_violation(dup.error()));
  f.upload("a.png", "u", "msg", 1);
  f.upload("b.png", "u", "msg", 2);
  std::vector<int64_t> ids;
  // With runs of 500 this makes three statements of 500, 500 and 200 ids. Ids that hold no upload
  // are not an error.
  for (int i = 1; i <= 1200; ++i) ids.push_back(i);
  ASSERT_TRUE(release_uploads_for_messages(*f.db, ids));
  // This row was never claimed, and a NULL claimed_by matches no id list, so it has to be released
  // by name.
  ASSERT_TRUE(release_upload_by_filename(*f.db, "msg_00000001.png"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads"), 0);
}

// Plants one url in each kind of record, some of them deliberately not countable, and asks for all
// the names at once. The expected set shows which sources keep a file alive.
TEST(UploadRefs, NamesInUseAcrossEverySource) {
  StoreFixture f("refs");
  auto& q = *f.db;
  User u;
  u.id = "u1";
  u.username = "alice";
  // Stored in mixed case but asked for and reported as "avatar_1.png", so the match ignores case.
  u.avatar_url = "/uploads/Avatar_1.PNG";
  u.banner_url = "/uploads/banner_1.png";
  ASSERT_TRUE(insert(q, u));
  Badge b;
  b.id = "b1";
  b.name = "b";
  b.icon = "/uploads/badge_1.png";
  ASSERT_TRUE(insert(q, b));
  StickerPack sp;
  sp.id = "sp";
  sp.name = "p";
  sp.visibility = "public";
  sp.icon_url = "/uploads/spack_1.png";
  ASSERT_TRUE(insert(q, sp));
  Sticker st;
  st.id = "s1";
  st.pack_id = "sp";
  st.name = "s";
  st.file_url = "/uploads/sticker_1.png";
  st.thumbnail_url = "/uploads/sticker_1_thumb.jpg";
  ASSERT_TRUE(insert(q, st));
  SoundPack dp;
  dp.id = "dp";
  dp.name = "d";
  dp.visibility = "public";
  dp.icon_url = "/uploads/dpack_1.png";
  ASSERT_TRUE(insert(q, dp));
  Sound so;
  so.id = "so";
  so.pack_id = "dp";
  so.name = "n";
  so.file_url = "/uploads/sound_1.mp3";
  ASSERT_TRUE(insert(q, so));
  Page pg;
  pg.id = "pg";
  pg.slug = "pg";
  pg.title = "t";
  pg.thumbnail_url = "/uploads/page_1.png";
  ASSERT_TRUE(insert(q, pg));
  ASSERT_TRUE(insert(q, ServerSetting{.key = "server_icon", .value = "/uploads/setting_1.png"}));
  // The query string keeps this from counting: setting_2.png is asked for below but is not in the
  // expected set.
  ASSERT_TRUE(insert(q, ServerSetting{.key = "login_banner", .value = "/uploads/setting_2.png?v=2"}));
  Theme t1;
  t1.id = "t1";
  t1.name = "t1";
  // The upper-case key still counts, so theme_1.png is expected.
  t1.background = R"({"IMAGE_URL":"/uploads/theme_1.png","opacity":1})";
  ASSERT_TRUE(insert(q, t1));
  Theme t2 = t1;
  t2.id = "t2";
  t2.background = "{}";
  ASSERT_TRUE(insert(q, t2));
  Theme t3 = t1;
  t3.id = "t3";
  // Text that is not JSON contributes no name, and must not make the whole lookup fail either.
  t3.background = "not json /uploads/theme_2.png";
  ASSERT_TRUE(insert(q, t3));
  int64_t m = f.message("channel", "c", "alice", "/uploads/msg_1.png");
  f.attachment(m, 0, "/uploads/msg_1.png", "/uploads/msg_1_thumb.jpg");
  int64_t evicted = f.message("channel", "c", "alice", "/uploads/msg_2.png");
  // The final true marks the attachment as evicted. Neither its file nor its thumbnail counts as
  // used, even though the message itself still has the url.
  f.attachment(evicted, 0, "/uploads/msg_2.png", "/uploads/msg_2_thumb.jpg", "", true);
  f.message("channel", "c", "alice", "/uploads/legacy_1.png");  // an attachment URL without its row
  ASSERT_TRUE(q.exec("UPDATE hub_credentials SET icon_path = 'x'"));  // no row: nothing
  // Both the current and the previous icon are expected, under names that include the "hub/" part.
  ASSERT_TRUE(q.exec("INSERT INTO hub_credentials (id, key_id, enabled, show_members, show_online, icon_path, "
                     "prev_icon_path) VALUES (1, '', 0, 0, 0, '/uploads/hub/icon_1.png', '/uploads/hub/icon_0.png')"));

  V names{"avatar_1.png", "banner_1.png", "badge_1.png",  "spack_1.png", "sticker_1.png", "sticker_1_thumb.jpg",
          "dpack_1.png",  "sound_1.mp3",  "page_1.png",   "setting_1.png", "setting_2.png", "theme_1.png",
          "theme_2.png",  "msg_1.png",    "msg_1_thumb.jpg", "msg_2.png",   "msg_2_thumb.jpg", "legacy_1.png",
          "hub/icon_1.png", "hub/icon_0.png", "unused.png"};
  auto used = upload_names_in_use(q, names);
  ASSERT_TRUE(used);
  std::unordered_set<std::string> want{"avatar_1.png", "banner_1.png", "badge_1.png",  "spack_1.png",
                                       "sticker_1.png", "sticker_1_thumb.jpg", "dpack_1.png", "sound_1.mp3",
                                       "page_1.png", "setting_1.png", "theme_1.png", "msg_1.png",
                                       "msg_1_thumb.jpg", "legacy_1.png", "hub/icon_1.png", "hub/icon_0.png"};
  // Compares whole sets, so a surplus name fails the test as much as a missing one.
  EXPECT_EQ(*used, want);

  // What may go: nothing a kept row names, and no derivative of a name that stays.
  auto freed = drop_names_in_use(q, {"msg_1.png", "msg_1_thumb.jpg", "msg_1_preview.jpg", "msg_2.png",
                                     "msg_2_thumb.jpg", "unused.png", "unused_thumb.jpg"});
  ASSERT_TRUE(freed);
  // msg_1_preview.jpg is held back though no record names it, because msg_1.png stays.
  // unused_thumb.jpg may go along with its original, and the order of the input is kept.
  EXPECT_EQ(*freed, (V{"msg_2.png", "msg_2_thumb.jpg", "unused.png", "unused_thumb.jpg"}));
  EXPECT_TRUE(upload_names_in_use(q, {})->empty());

  // 301 names go out in two runs and still find the avatar in the second one.
  V many;
  for (int i = 0; i < 300; ++i) many.push_back("n" + std::to_string(i));
  many.push_back("AVATAR_1.png");
  auto used2 = upload_names_in_use(q, many);
  ASSERT_TRUE(used2);
  // The name was asked for as "AVATAR_1.png" but is reported in lower case.
  EXPECT_EQ(*used2, (std::unordered_set<std::string>{"avatar_1.png"}));
}

// Separates a background without an image, which gives an empty string, from an unusable one,
// which gives an error: an array, truncated JSON or a url that is not a string.
TEST(UploadRefs, ThemeBackgroundImage) {
  EXPECT_EQ(*theme_background_image(""), "");
  EXPECT_EQ(*theme_background_image("null"), "");
  EXPECT_EQ(*theme_background_image("{}"), "");
  EXPECT_EQ(*theme_background_image(R"({"image_url":null})"), "");
  EXPECT_EQ(*theme_background_image(R"({"Image_Url":"/uploads/a.png"})"), "/uploads/a.png");
  EXPECT_FALSE(theme_background_image("[1]"));
  EXPECT_FALSE(theme_background_image("{"));
  EXPECT_FALSE(theme_background_image(R"({"image_url":5})"));
}

// Collects names without being given candidates, from attachment rows as well as from message
// text.
TEST(UploadRefs, AllReferencedUploadNames) {
  StoreFixture f("refs-all");
  int64_t m1 = f.message("channel", "c", "u", "/uploads/a.png");
  f.attachment(m1, 0, "/uploads/a.png", "/uploads/a_thumb.jpg");
  int64_t m2 = f.message("channel", "c", "u", "/uploads/gone.png");
  // Evicted, so gone.png must be absent although the message text still contains its url.
  f.attachment(m2, 0, "/uploads/gone.png", "/uploads/gone_thumb.jpg", "", true);
  // An absolute url on another host still counts by its "/uploads/" part.
  f.message("channel", "c", "u", "https://cdn.example/uploads/legacy.png");
  int64_t m4 = f.message("channel", "c", "u");
  // The path contains "/uploads/" twice, and the text after each occurrence is expected as a name:
  // "%2e%2e/uploads/b.png" and "b.png".
  f.attachment(m4, 0, "/uploads/%2e%2e/uploads/b.png");
  auto names = all_referenced_upload_names(*f.db);
  ASSERT_TRUE(names);
  // A vector comparison, so order and repeats count: a.png appears once although both the text and
  // the attachment name it, and legacy.png, known only from text, comes last.
  EXPECT_EQ(*names, (V{"a.png", "a_thumb.jpg", "%2e%2e/uploads/b.png", "b.png", "legacy.png"}));
}
