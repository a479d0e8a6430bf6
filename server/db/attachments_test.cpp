/*
 * Tests attachments at two levels. The first three tests need no database: they run tables of
 * input through validation, clamping, normalisation and JSON. The rest use a StoreFixture database
 * to store messages inside transactions, then read rows, claims and the mirror column back with
 * separate queries, so they check what was committed and not just what the calls returned.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "common/encoding.h"
#include "db/attachments.h"
#include "db/attachments_test_fixture.h"
#include "db/uploads.h"

using namespace qirova;
using namespace qirova::db;
using qirova::db::testing::StoreFixture;

namespace {
AttachmentDTO att(std::string url) { return AttachmentDTO{.url = std::move(url)}; }
// The index makes each URL distinct. Index 10 only lengthens the name by a digit, which is still
// valid, so a list of 11 can fail on its length alone.
std::vector<AttachmentDTO> n_atts(size_t n) {
  std::vector<AttachmentDTO> v;
  for (size_t i = 0; i < n; ++i) v.push_back(att("/uploads/msg_0000000" + std::to_string(i) + ".png"));
  return v;
}
}  // namespace

TEST(Attachments, ValidationErrors) {
  struct Case {
    std::vector<AttachmentDTO> list;
    std::string error;  // "" = accepted
  };
  // Puts one entry among otherwise valid ones, so the index in the error message proves which
  // entry was refused. at must be below count.
  auto with = [](AttachmentDTO a, int at, size_t count = 2) {
    std::vector<AttachmentDTO> v(count, att("/uploads/ok.png"));
    v[at] = std::move(a);
    return v;
  };
  // The main URL is valid in these records, so only the derived URL can cause the error.
  AttachmentDTO bad_thumb = att("/uploads/ok.png");
  bad_thumb.thumbnail_url = "/uploads/sub/ok_thumb.jpg";
  AttachmentDTO bad_preview = att("/uploads/ok.png");
  bad_preview.preview_url = "https://x/uploads/ok_preview.jpg";
  // Thumbnail and preview stay empty, which must count as absent and not as an invalid URL.
  AttachmentDTO empty_derived = att("/uploads/ok.png");
  // Lists of 10 and 11 sit on either side of the limit. Most of the others break one URL rule
  // each, and the accepted names show that an inner space and non-ASCII letters are allowed while
  // a trailing space is not.
  std::vector<Case> cases = {
      {n_atts(10), ""},
      {n_atts(11), "at most 10 attachments per message, got 11"},
      {with(att("/uploads/"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a.png?x=1"), 1), "attachment 1 has an invalid url"},
      {with(att("/uploads/a.png#f"), 1), "attachment 1 has an invalid url"},
      {with(att("/uploads/a%20b.png"), 1), "attachment 1 has an invalid url"},
      {with(att("/uploads/sub/a.png"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a\\b.png"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a:b.png"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/.a.png"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a.png."), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a.png "), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a\x7f.png"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a\tb.png"), 0), "attachment 0 has an invalid url"},
      {with(att("https://host/uploads/a.png"), 0), "attachment 0 has an invalid url"},
      {with(att("//host/uploads/a.png"), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/.."), 0), "attachment 0 has an invalid url"},
      {with(att("/uploads/a b.png"), 0), ""},
      {with(att("/uploads/фото_кот.png"), 0), ""},
      {with(bad_thumb, 1, 3), "attachment 1 has an invalid thumbnail url"},
      {with(bad_preview, 2, 3), "attachment 2 has an invalid preview url"},
      {with(empty_derived, 0), ""},
  };
  // The index is streamed into each check because the cases have no names.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = validate_attachments(cases[i].list);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().message);
    } else {
      // Must stop the test here, since reading error() from a successful result is not valid.
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().message, cases[i].error) << i;
    }
  }
}

TEST(Attachments, Clamping) {
  struct Case {
    int64_t w, h, size;
    int64_t want_w, want_h, want_size;
  };
  // One side out of range or zero clears both: 70000 x 500 and 0 x 100 each become 0 x 0. Sizes
  // clamp instead, -5 to 0 and 2^41 to 2^40. The fourth row holds the largest accepted values and
  // comes back unchanged.
  for (const auto& c : std::vector<Case>{{70000, 500, 10, 0, 0, 10},
                                         {0, 100, -5, 0, 0, 0},
                                         {-1, 100, int64_t(1) << 41, 0, 0, int64_t(1) << 40},
                                         {65535, 1, int64_t(1) << 40, 65535, 1, int64_t(1) << 40},
                                         {640, 480, 0, 640, 480, 0}}) {
    AttachmentDTO a = att("/uploads/x.png");
    a.width = c.w;
    a.height = c.h;
    a.size_bytes = c.size;
    // Set on purpose, to show that validation drops an eviction time that arrives with the list.
    a.evicted_at = time::now();
    auto r = validate_attachments({a});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].width, c.want_w);
    EXPECT_EQ((*r)[0].height, c.want_h);
    EXPECT_EQ((*r)[0].size_bytes, c.want_size);
    EXPECT_FALSE((*r)[0].evicted_at);
  }
  AttachmentDTO a = att("/uploads/x.png");
  std::string name;
  // The limit counts characters: 300 of them are cut to 255, which is 510 bytes. A limit in bytes
  // would stop at 255 and split the last character.
  for (int i = 0; i < 300; ++i) name += "é";  // 2 bytes each
  a.filename = name;
  a.mime_type = std::string(200, 'm');
  auto r = validate_attachments({a});
  ASSERT_TRUE(r);
  EXPECT_EQ(str::utf8_length((*r)[0].filename), 255u);
  EXPECT_EQ((*r)[0].filename.size(), 510u);
  EXPECT_EQ((*r)[0].mime_type, std::string(128, 'm'));
}

TEST(Attachments, NormalizeAndJson) {
  auto none = normalize_attachments({}, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->list.empty());
  EXPECT_EQ(none->mirror_url, "");
  auto legacy = normalize_attachments({}, "/uploads/old.png");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->list, std::vector<AttachmentDTO>{att("/uploads/old.png")});
  EXPECT_EQ(legacy->mirror_url, "/uploads/old.png");
  // With both forms present the list wins and the legacy URL does not appear in the result.
  auto list = normalize_attachments({att("/uploads/a.png"), att("/uploads/b.png")}, "/uploads/old.png");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->list.size(), 2u);
  EXPECT_EQ(list->mirror_url, "/uploads/a.png");
  // The legacy URL passes the same checks as a list entry; this one fails on the slash after the
  // prefix.
  auto bad = normalize_attachments({}, "/uploads/../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "attachment 0 has an invalid url");

  AttachmentDTO full = att("/uploads/a.png");
  full.width = 3;
  full.height = 4;
  full.evicted_at = time::from_unix_seconds(1700000000);
  // Compares the exact text, so it also fixes the member order and shows that unset members are
  // left out.
  EXPECT_EQ(boost::json::serialize(to_json(att("/uploads/a.png"))), R"({"url":"/uploads/a.png"})");
  EXPECT_EQ(boost::json::serialize(to_json(full)),
            R"({"url":"/uploads/a.png","width":3,"height":4,"evicted_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(boost::json::serialize(attachments_json({})), "[]");
  // A client's evicted_at is ignored and does not make the payload invalid.
  auto parsed = attachment_from_json(boost::json::value{{"url", "/uploads/a.png"}, {"evicted_at", "2020-01-01T00:00:00Z"}, {"width", 5}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->width, 5);
  EXPECT_FALSE(parsed->evicted_at);
  EXPECT_FALSE(attachment_from_json(boost::json::value{{"url", 5}}));
}

TEST(Attachments, MessageInsertedWithAttachmentsAndClaimsInOneTransaction) {
  StoreFixture f("att-insert");
  f.upload("msg_00000001_a.png", "alice", "msg");
  f.upload("dm_00000002.jpg", "alice", "dm");
  f.upload("msg_00000003.png", "bob", "msg");
  AttachmentDTO a = att("/uploads/msg_00000001_a.png");
  // The claim count of 2 below comes from the two main URLs; the thumbnail adds none.
  a.thumbnail_url = "/uploads/msg_00000001_a_thumb.jpg";
  a.width = 10;
  a.height = 20;
  Message m{.target_type = "channel", .target_id = "c1", .author_id = "alice", .client_msg_id = "k1", .content = "x"};
  // Must be overwritten by the first attachment's URL, both in the object and in the stored row.
  m.attachment_url = "/uploads/ignored.png";
  auto st = f.db->transaction([&](Tx& tx) {
    return insert_message_with_attachments(tx, m, {a, att("/uploads/dm_00000002.jpg")});
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_GT(m.id, 0);
  EXPECT_EQ(m.attachment_url, "/uploads/msg_00000001_a.png");
  EXPECT_EQ(*f.db->scalar_text("SELECT attachment_url FROM messages WHERE id = ?", m.id), "/uploads/msg_00000001_a.png");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads WHERE claimed_by = " + std::to_string(m.id)), 2);
  auto got = get_attachments_for_message(*f.db, m.id);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Compares the whole record, so each field has to survive storage, including the thumbnail and
  // the unset evicted_at.
  EXPECT_EQ((*got)[0], a);
  EXPECT_EQ((*got)[1].url, "/uploads/dm_00000002.jpg");

  // Bob's upload cannot be attached by alice: message, claims and rows all roll back.
  Message m2{.target_type = "channel", .target_id = "c1", .author_id = "alice", .client_msg_id = "k2", .content = "y"};
  // The message row is inserted before the claim fails, so the unchanged counts below depend on
  // the transaction rolling back when the lambda returns an error.
  st = f.db->transaction([&](Tx& tx) {
    return insert_message_with_attachments(tx, m2, {att("/uploads/msg_00000003.png")});
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is_attachment_not_claimable(st.error()));
  EXPECT_EQ(st.error().message, "attachment was not uploaded by you, or has already been sent");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads WHERE claimed_by IS NOT NULL"), 2);

  // A message without attachments keeps an empty mirror.
  Message m3{.target_type = "dm", .target_id = "d1", .author_id = "alice", .client_msg_id = "k3", .content = "z"};
  // No attachments means no claims and no rows, but the message itself must still be stored.
  ASSERT_TRUE(f.db->transaction([&](Tx& tx) { return insert_message_with_attachments(tx, m3, {}); }));
  EXPECT_EQ(*get_attachments_for_message(*f.db, m3.id), std::vector<AttachmentDTO>{});
  // Still 2, both from the first message: the refused one and the empty one add nothing.
  EXPECT_EQ(*count_uploaded_attachments(*f.db), 2);
}

TEST(Attachments, EditReplacesRowsAndClaimsOnlyNewUploads) {
  StoreFixture f("att-edit");
  f.upload("msg_00000001.png", "alice", "msg");
  f.upload("msg_00000002.png", "alice", "msg");
  Message m{.target_type = "channel", .target_id = "c1", .author_id = "alice", .client_msg_id = "k", .content = "x"};
  ASSERT_TRUE(f.db->transaction(
      [&](Tx& tx) { return insert_message_with_attachments(tx, m, {att("/uploads/msg_00000001.png")}); }));
  // Same attachment again: nothing new to claim.
  ASSERT_TRUE(f.db->transaction(
      [&](Tx& tx) { return replace_attachments_for_message(tx, m.id, "alice", {att("/uploads/msg_00000001.png")}); }));
  // Add a new own upload.
  ASSERT_TRUE(f.db->transaction([&](Tx& tx) {
    // The new upload goes first, so the rows must take new positions and the mirror must change,
    // while the claim already held by this message is accepted again.
    return replace_attachments_for_message(tx, m.id, "alice",
                                           {att("/uploads/msg_00000002.png"), att("/uploads/msg_00000001.png")});
  }));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads WHERE claimed_by = " + std::to_string(m.id)), 2);
  auto got = get_attachments_for_message(*f.db, m.id);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].url, "/uploads/msg_00000002.png");
  EXPECT_EQ(*f.db->scalar_text("SELECT attachment_url FROM messages WHERE id = ?", m.id), "/uploads/msg_00000002.png");
  // Edit to nothing: mirror empty, claims stay.
  ASSERT_TRUE(f.db->transaction([&](Tx& tx) { return replace_attachments_for_message(tx, m.id, "alice", {}); }));
  // An empty list has to overwrite the old mirror; otherwise the message would still point at a
  // removed attachment.
  EXPECT_EQ(*f.db->scalar_text("SELECT attachment_url FROM messages WHERE id = ?", m.id), "");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM message_attachments"), 0);
  // An edit releases nothing, so both uploads remain claimed by the message that no longer shows
  // them.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM uploads WHERE claimed_by = " + std::to_string(m.id)), 2);
}

TEST(Attachments, BatchReadInRunsOf500) {
  StoreFixture f("att-batch");
  std::vector<int64_t> ids;
  // 1001 is the smallest count that needs three runs of 500, the last holding a single id.
  for (int i = 0; i < 1001; ++i) ids.push_back(f.message("channel", "c", "u"));
  // Position 1 is stored before position 0, so reading in insertion order would return b.png first
  // and fail below.
  f.attachment(ids[0], 1, "/uploads/b.png");
  f.attachment(ids[0], 0, "/uploads/a.png");
  // This id is alone in the third run, so finding it shows that the short last run is queried too.
  f.attachment(ids[1000], 0, "/uploads/z.png");
  auto chunks = chunk_ids(ids);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 500u);
  EXPECT_EQ(chunks[2].size(), 1u);
  auto m = get_attachments_for_messages(*f.db, ids);
  ASSERT_TRUE(m);
  // Only the two messages with attachments have entries. This is checked before the lookups below,
  // because operator[] on the map would add missing ones.
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[ids[0]][0].url, "/uploads/a.png");
  EXPECT_EQ((*m)[ids[0]][1].url, "/uploads/b.png");
  EXPECT_EQ((*m)[ids[1000]][0].url, "/uploads/z.png");
  EXPECT_TRUE(get_attachments_for_messages(*f.db, {})->empty());
}
