// Sticker and sound pack administration and the members' sound routes, seen from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "db/uploads.h"

namespace qirova::packs {
namespace {
using namespace testfix;

// Writes the low byte first, as RIFF fields are stored: 8036 (0x1F64) becomes 64 1F 00 00. Each
// char() cast keeps the low eight bits of the shifted value.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
// A PCM WAV: 44-byte header plus the data.
std::string wav(uint32_t rate, uint16_t bits, uint16_t channels, double seconds) {
  // Evaluated left to right in whole numbers: 48000 * 16 / 8 * 2 gives 192000 bytes a second, 8000
  // * 8 / 8 * 1 gives 8000.
  uint32_t byte_rate = rate * bits / 8 * channels;
  // A fraction of a byte is cut off. Seven seconds at 8000 bytes a second give 56000 data bytes,
  // which a reader of the header turns back into 7000 ms.
  uint32_t data = uint32_t(byte_rate * seconds);
  // The RIFF size leaves out the first eight bytes of the file, so it is the 44-byte header less
  // 8, plus the data.
  return "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) + le32(rate) + le32(byte_rate) +
         le16(uint16_t(bits / 8 * channels)) + le16(bits) + "data" + le32(data) + std::string(data, '\0');
}

class PackAdminHttp : public ::testing::Test {
 protected:
  // One server serves the whole suite, so packs, settings and rows left by one test are seen by
  // the next. Tests therefore put changed settings back and avoid exact counts of things other
  // tests may create.
  static inline LiveServer* srv = nullptr;
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    // The tests that need a personal pack use separate members (pers, snd, snd2), because a
    // personal pack takes its owner's id and a second creation is refused.
    for (const char* u : {"u1", "u2", "mem", "pers", "snd", "snd2"}) srv->user(u);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static std::filesystem::path uploads() { return srv->server->data_dir() / "uploads"; }
  // Stands in for a finished upload: the bytes on disk plus the row that records who uploaded them
  // and for what purpose. Returns the URL a client would then send as file_url.
  static std::string upload(const std::string& user, const std::string& purpose, const std::string& bytes,
                            const std::string& ext = ".png") {
    // Shared by all tests of the suite and atomic, so no two uploads get the same name. The first
    // sticker upload is sticker_00002000_f.png.
    static std::atomic<int> n{0};
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", 0x2000 + n++);
    std::string name = purpose + "_" + hex + "_f" + ext;
    std::filesystem::create_directories(uploads());
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before a request can measure the file.
    std::ofstream(uploads() / name, std::ios::binary) << bytes;
    must(db::record_upload(*srv->db, name, user, purpose));
    return "/uploads/" + name;
  }
  // The nine characters cut off are "/uploads/", which leaves the bare file name.
  static bool exists(const std::string& url) { return std::filesystem::exists(uploads() / url.substr(9)); }
  static void setting(const std::string& key, const std::string& value) {
    srv->setting(key, value);
  }
  static Reply post(const std::string& path, json::object body, const std::string& who = "own") {
    return srv->call("POST", path, who, json::value(std::move(body)));
  }
};

TEST_F(PackAdminHttp, ServerStickerPacksFromCreateToDelete) {
  // This member is in neither grant list of the private pack below and still receives its events,
  // since pack changes are broadcast. The socket is opened first so that no event is missed.
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  // The padded name and the repeated and empty user ids are deliberate: the pack must come back as
  // "Cats" with u1 and u2 once each.
  auto r = post("/api/admin/sticker-packs",
                {{"name", " Cats "}, {"visibility", "private"}, {"user_ids", json::array{"u1", "", "u2", "u1"}}});
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& p = r.at("pack");
  EXPECT_EQ(p.at("name").as_string(), "Cats");
  EXPECT_EQ(json::serialize(p.at("user_ids")), R"(["u1","u2"])");
  EXPECT_EQ(p.at("sticker_count").as_int64(), 0);
  EXPECT_EQ(p.at("total_size_bytes").as_int64(), 0);
  // Copied out because p refers into r, and r is overwritten by the next request.
  const std::string pid(p.at("id").as_string());
  EXPECT_TRUE(LiveServer::until(*ws, "STICKER_PACK_UPDATE"));

  r = post("/api/admin/sticker-packs", {{"name", "X"}, {"visibility", "public"}}, "mem");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_message(r), "Missing permission: manage_expressions");
  EXPECT_EQ(r.error().at("details").at("permission").as_string(), "manage_expressions");
  // A missing visibility is answered with the same message as a missing name, since the handler
  // checks both in one condition.
  EXPECT_EQ(err_message(post("/api/admin/sticker-packs", {{"name", "X"}})), "name is required");
  // Personal packs come only from the members' own routes; this one accepts public and private.
  EXPECT_EQ(err_message(post("/api/admin/sticker-packs", {{"name", "X"}, {"visibility", "personal"}})),
            "visibility must be 'public' or 'private'");

  // The odd size shows that size_bytes is taken from the stored file, as the request carries no
  // size.
  const std::string file = upload("own", "sticker", std::string(777, 's'));
  r = post("/api/admin/sticker-packs/" + pid + "/stickers", {{"name", "a"}, {"file_url", file}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("sticker").at("size_bytes").as_int64(), 777);
  EXPECT_TRUE(LiveServer::until(*ws, "STICKER_UPDATE"));
  // The administrator may not use a file that another member uploaded, and the answer names the
  // offending field.
  r = post("/api/admin/sticker-packs/" + pid + "/stickers", {{"name", "b"}, {"file_url", upload("mem", "sticker", "x")}});
  EXPECT_EQ(err_code(r), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(r.error().at("details").at("field").as_string(), "file_url");
  // Both files belong to the caller here, yet the thumbnail is refused: ownership alone is not
  // enough, it also has to fit the sticker's own file.
  r = post("/api/admin/sticker-packs/" + pid + "/stickers",
           {{"name", "b"}, {"file_url", upload("own", "sticker", "x")}, {"thumbnail_url", upload("own", "sticker", "y")}});
  EXPECT_EQ(err_code(r), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(r.error().at("details").at("field").as_string(), "thumbnail_url");

  // The pack already holds one sticker, so a limit of 2 leaves a single place for five
  // simultaneous requests. Exactly one 201 shows that counting and inserting cannot interleave.
  setting("max_stickers_per_pack", "2");
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i) files.push_back(upload("own", "sticker", "z"));
  std::atomic<int> created{0};
  std::vector<std::thread> th;
  for (const auto& f : files)
    th.emplace_back([&, f] {
      if (post("/api/admin/sticker-packs/" + pid + "/stickers", {{"name", "c"}, {"file_url", f}}).status == 201) ++created;
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(created.load(), 1);
  // Put back for the tests that follow on the same server.
  setting("max_stickers_per_pack", "500");

  // Turning the pack public must drop its grants from the view and from the table, although the
  // request sends no grant list.
  r = srv->call("PATCH", "/api/admin/sticker-packs/" + pid, "own", json::value(json::object{{"visibility", "public"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.at("pack").as_object().contains("user_ids"));
  EXPECT_FALSE(r.at("pack").as_object().contains("user_group_ids"));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM sticker_pack_users WHERE pack_id = ?", pid), 0);

  EXPECT_EQ(srv->call("DELETE", "/api/admin/sticker-packs/" + pid, "own").status, 204);
  auto del = LiveServer::until(*ws, "STICKER_PACK_DELETE");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->at("d").at("pack_id").as_string(), pid);
  // The file of the first sticker must leave the disk together with its row.
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM stickers WHERE pack_id = ?", pid), 0);
}

TEST_F(PackAdminHttp, PersonalPacksUnderAdministration) {
  ASSERT_EQ(post("/api/stickers/personal", {}, "pers").status, 201);
  // A personal pack's id is its owner's user id, so "pers" names a real pack here and the refusal
  // comes from its visibility, not from a failed lookup.
  auto r = srv->call("DELETE", "/api/admin/sticker-packs/pers", "own");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_message(r), "Use /api/admin/personal-packs for personal pack management");
  // A limit below 1 falls back to 50 and one above 200 is cut to 200; the answer reports the value
  // in use.
  auto list = srv->call("GET", "/api/admin/personal-packs?limit=0", "own");
  ASSERT_EQ(list.status, 200) << list.raw;
  EXPECT_EQ(list.at("limit").as_int64(), 50);
  EXPECT_EQ(srv->call("GET", "/api/admin/personal-packs?limit=500&sort=percent", "own").at("limit").as_int64(), 200);
  bool listed = false;
  // Searched for rather than compared with a full list, because other tests may have left personal
  // packs on the shared server.
  for (const auto& row : list.at("items").as_array()) listed |= row.at("user_id").as_string() == "pers";
  EXPECT_TRUE(listed);
  auto storage = srv->call("GET", "/api/admin/stickers/storage", "own");
  ASSERT_EQ(storage.status, 200);
  EXPECT_GE(storage.at("personal_pack_count").as_int64(), 1);

  auto ws = srv->connect("pers");
  ASSERT_TRUE(ws);
  EXPECT_EQ(srv->call("DELETE", "/api/admin/personal-packs/pers", "own").status, 204);
  auto ev = LiveServer::until(*ws, "STICKER_PERSONAL_ADMIN_DELETE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("user_id").as_string(), "pers");
  EXPECT_EQ(ev->at("d").at("pack_id").as_string(), "pers");
  // Besides the live event the owner must find exactly one stored notification, which also reaches
  // a member who was offline.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND type = 'sticker_admin_delete' AND "
                       "title = '你的個人貼圖類別已被管理員移除'",
                       "pers"),
            1);
}

TEST_F(PackAdminHttp, ServerSoundsAreMeasured) {
  auto r = post("/api/admin/sound-packs", {{"name", "Fx"}, {"visibility", "public"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  const std::string pid(r.at("pack").at("id").as_string());
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  // 8 kHz, 8-bit mono is 8000 bytes a second, so these 56000 data bytes last 7000 ms. The request
  // claims 3000 ms, and the measured length has to win.
  const std::string seven = upload("own", "sfx", wav(8000, 8, 1, 7), ".wav");
  r = post("/api/admin/sound-packs/" + pid + "/sounds", {{"name", "long"}, {"file_url", seven}, {"duration_ms", 3000}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_code(r), "DURATION_TOO_LONG");
  EXPECT_EQ(err_message(r), "Sound exceeds max duration (5000ms)");
  EXPECT_EQ(r.error().at("details").at("duration_ms").as_int64(), 7000);
  EXPECT_EQ(r.error().at("details").at("max_ms").as_int64(), 5000);
  // A sound refused for its length takes its upload with it.
  EXPECT_FALSE(exists(seven));
  // The file lasts 1000 ms and the request says 1050: a claim this close to the measured length is
  // stored as sent.
  r = post("/api/admin/sound-packs/" + pid + "/sounds",
           {{"name", "one"}, {"file_url", upload("own", "sfx", wav(8000, 8, 1, 1), ".wav")}, {"duration_ms", 1050}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("sound").at("duration_ms").as_int64(), 1050);
  EXPECT_TRUE(LiveServer::until(*ws, "SOUND_UPDATE"));
  // A duration of 0 counts as not given, so the measured 1000 ms is stored.
  r = post("/api/admin/sound-packs/" + pid + "/sounds",
           {{"name", "zero"}, {"file_url", upload("own", "sfx", wav(8000, 8, 1, 1), ".wav")}, {"duration_ms", 0}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("sound").at("duration_ms").as_int64(), 1000);
  // Two sounds are already in the pack. Unlike the overlong file, a file refused because the pack
  // is full stays on disk.
  setting("max_sounds_per_pack", "2");
  const std::string kept = upload("own", "sfx", wav(8000, 8, 1, 1), ".wav");
  r = post("/api/admin/sound-packs/" + pid + "/sounds", {{"name", "full"}, {"file_url", kept}});
  EXPECT_EQ(err_message(r), "Pack has reached max 2 sounds");
  EXPECT_TRUE(exists(kept));
  setting("max_sounds_per_pack", "200");

  ASSERT_EQ(post("/api/sounds/personal", {}, "snd2").status, 201);
  r = srv->call("DELETE", "/api/admin/sound-packs/snd2", "own");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_message(r), "Use /api/admin/personal-sound-packs");
}

TEST_F(PackAdminHttp, MembersSoundPacks) {
  // Must run before the pack is created below. The URL names no upload, so the 404 with this
  // message shows that the pack is looked up before the file.
  auto r = post("/api/sounds/personal/sounds", {{"name", "x"}, {"file_url", "/uploads/none.wav"}}, "snd");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(err_message(r), "Create personal pack first");
  auto ws = srv->connect("snd");
  ASSERT_TRUE(ws);
  r = post("/api/sounds/personal", {}, "snd");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("pack").at("id").as_string(), "snd");
  EXPECT_EQ(r.at("pack").at("name").as_string(), "My Sounds");
  EXPECT_EQ(r.at("pack").at("visibility").as_string(), "personal");
  EXPECT_TRUE(r.at("sounds").as_array().empty());
  EXPECT_TRUE(LiveServer::until(*ws, "SOUND_PERSONAL_UPDATE"));
  EXPECT_EQ(err_code(post("/api/sounds/personal", {}, "snd")), "ALREADY_EXISTS");

  setting("personal_sound_quota_mb", "1");
  // 192000 bytes a second for three seconds plus the 44-byte header make 576044 bytes. One such
  // file fits into 1 MB, two do not.
  const std::string body = wav(48000, 16, 2, 3);
  ASSERT_EQ(body.size(), 576044u);
  r = post("/api/sounds/personal/sounds", {{"name", "a"}, {"file_url", upload("snd", "personal_sfx", body, ".wav")}}, "snd");
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.at("sound").at("duration_ms").as_int64(), 3000);
  // With 576044 of 1048576 bytes used, 472532 remain, which is less than this file needs. The
  // refusal must report these figures and remove the file.
  const std::string second = upload("snd", "personal_sfx", body, ".wav");
  r = post("/api/sounds/personal/sounds", {{"name", "b"}, {"file_url", second}}, "snd");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(err_code(r), "QUOTA_EXCEEDED");
  const auto& d = r.error().at("details");
  EXPECT_EQ(d.at("used_bytes").as_int64(), 576044);
  EXPECT_EQ(d.at("quota_bytes").as_int64(), 1048576);
  EXPECT_EQ(d.at("remain").as_int64(), 472532);
  EXPECT_FALSE(exists(second));
  setting("personal_sound_quota_mb", "30");

  // Visible packs: public first, a private pack granted twice listed once, then the own pack.
  must(srv->db->exec_script(
      "INSERT INTO sound_packs (id, name, visibility, position, is_active, created_at, updated_at) VALUES"
      " ('sp-pub', 'pub', 'public', 0, 1, '2026-01-01', '2026-01-01'),"
      " ('sp-off', 'off', 'public', 0, 0, '2026-01-01', '2026-01-01'),"
      " ('sp-priv', 'priv', 'private', 0, 1, '2026-01-01', '2026-01-01');"
      "INSERT INTO user_groups (id, name, type, created_by) VALUES ('sg', 'G', 'custom', '');"
      "INSERT INTO user_group_members (group_id, user_id) VALUES ('sg', 'snd');"
      "INSERT INTO sound_pack_users (pack_id, user_id) VALUES ('sp-priv', 'snd');"
      "INSERT INTO sound_pack_user_groups (pack_id, user_group_id) VALUES ('sp-priv', 'sg');"));
  // sp-priv is granted both directly and through the group, so a plain join would list it twice;
  // sp-off is inactive and must be missing.
  r = srv->call("GET", "/api/sounds/packs", "snd");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> ids;
  for (const auto& p : r.at("packs").as_array()) ids.emplace_back(p.at("id").as_string());
  // Guards the access to the last but one entry below. It is a lower bound because public packs of
  // other tests may be listed too.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(ids.back(), "snd");
  EXPECT_EQ(ids[ids.size() - 2], "sp-priv");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "sp-priv"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "sp-off"), 0);

  // Marking the same favourite twice succeeds both times and leaves a single row.
  EXPECT_EQ(srv->call("PUT", "/api/sounds/favorites/packs/sp-pub", "snd").status, 204);
  EXPECT_EQ(srv->call("PUT", "/api/sounds/favorites/packs/sp-pub", "snd").status, 204);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_sound_favorites WHERE user_id = ?", "snd"), 1);
  must(srv->db->exec_script(
      "INSERT INTO sounds (id, pack_id, name, file_url) VALUES ('old', 'sp-pub', 'o', '/uploads/o.wav'),"
      " ('new', 'sp-pub', 'n', '/uploads/n.wav');"
      "INSERT INTO user_sound_usages (user_id, sound_id, usage_count, last_used_at) VALUES"
      " ('snd', 'old', 1, '2026-01-01'), ('snd', 'new', 1, '2026-02-01')"));
  // Both sounds were used once, so the time of last use decides the order, newest first.
  r = srv->call("GET", "/api/sounds/recent", "snd");
  EXPECT_EQ(json::serialize(r.at("sound_ids")), R"(["new","old"])");
}

}  // namespace
}  // namespace qirova::packs
