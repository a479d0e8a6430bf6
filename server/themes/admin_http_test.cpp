// Theme administration and moderation of personal themes, seen from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testutil/live_server_fixture.h"
#include "themes/admin.h"

namespace qirova::themes {
namespace {

using testfix::LiveServer;
using testfix::Reply;
using testfix::err_code;
using testfix::err_message;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Strings come back without quotes, everything else as compact JSON. Objects can thus be compared
// with literal text, which makes the order of their members part of the expectation.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// One server and one database serve all tests of the suite, so rows left by one test are seen by
// the next. The lifecycle test expects no server themes at its start, while the survey test leaves
// an adopted one behind, so the lifecycle test has to run first.
class ThemeAdmin : public ::testing::Test {
 protected:
  // Only boss is created as owner and passes the permission gate; the others are ordinary users,
  // which the 403 check with m1 relies on.
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("boss", "owner");
    for (const char* u : {"m1", "m2", "m3", "pa", "pb", "pc"}) srv->user(u);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // Writes the row straight into the database, past the API's checks. That is how the tests get
  // states such as eleven themes for one user or a font script that validation refuses.
  static void personal(const std::string& id, const std::string& author, const std::string& name,
                       const std::string& background = "", const std::string& fonts = "") {
    testfix::must(srv->db->exec(
        "INSERT INTO themes (id, name, type, author_id, colors, fonts, background, created_at, updated_at) "
        "VALUES (?, ?, 'user', ?, '{}', ?, ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        id, name, author, fonts, background));
  }
  // A failed query or a null gives -1, which cannot be mistaken for a real count of 0 or 1.
  static int64_t audits(const std::string& action, const std::string& details) {
    auto n = srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND details = ?", action, details);
    return n && *n ? **n : -1;
  }
  static LiveServer* srv;
};
LiveServer* ThemeAdmin::srv = nullptr;

// The twenty-digit values lie outside int64_t and clamp to its ends, while text without a number
// gives 0. Lower-casing must reach beyond ASCII, as Ä and Σ show.
TEST(ThemeAdminParts, ClampedIntegersAndLowerCase) {
  EXPECT_EQ(parseClampedInt("12"), 12);
  EXPECT_EQ(parseClampedInt("-3"), -3);
  EXPECT_EQ(parseClampedInt("x"), 0);
  EXPECT_EQ(parseClampedInt(""), 0);
  EXPECT_EQ(parseClampedInt("99999999999999999999"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parseClampedInt("-99999999999999999999"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(lowerUnicode("ÄBC Σ"), "äbc σ");
}

TEST_F(ThemeAdmin, ServerThemesLifecycle) {
  auto empty = srv->call("GET", "/api/admin/themes", "boss");
  ASSERT_EQ(empty.status, 200);
  // The built-in theme_dark exists, as the 403 further down shows, yet the list stays empty
  // because it selects type 'server' only.
  EXPECT_EQ(json::serialize(empty.body), R"({"themes":[]})");
  auto refused = srv->call("GET", "/api/admin/themes", "m1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(err_code(refused), "FORBIDDEN");
  EXPECT_EQ(err_message(refused), "Missing permission: manage_expressions");

  // Connected before the theme is created, so the event cannot be missed. An ordinary member is
  // used, which shows that the event goes beyond administrators.
  auto watcher = srv->connect("m1");
  ASSERT_TRUE(watcher);
  auto created = srv->call("POST", "/api/admin/themes", "boss", std::optional<std::string>(R"({"name":"Team","colors":{}})"));
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(S(created.at("theme").at("type")), "server");
  EXPECT_EQ(S(created.at("theme").at("author_id")), "boss");
  const std::string id = S(created.at("theme").at("id"));
  auto ev = LiveServer::until(*watcher, "THEME_UPDATED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(S(ev->at("d").at("theme_id")), id);
  EXPECT_EQ(audits("create_theme", "name: Team"), 1);
  auto listed = srv->call("GET", "/api/admin/themes", "boss");
  ASSERT_EQ(listed.at("themes").as_array().size(), 1u);
  EXPECT_EQ(S(listed.at("themes").at(0).at("usage")), R"({"is_global":false,"channel_count":0,"user_count":0})");
  EXPECT_EQ(S(listed.at("themes").at(0).at("name")), "Team");

  // Chosen by three users and two channels.
  for (const char* u : {"m1", "m2", "m3"})
    ASSERT_EQ(srv->call("PUT", "/api/users/me/theme", u,
                        json::value(json::object{{"mode", "custom"}, {"theme_id", id}}))
                  .status,
              200);
  // Both rows are needed for each channel: the usage query joins theme_mode = 'custom' with
  // theme_id, and either row alone would count as 0.
  for (int i = 0; i < 2; ++i) {
    const std::string ch = srv->channel("boss", {{"name", "themed-" + std::to_string(i)}, {"type", "text"}});
    ASSERT_FALSE(ch.empty());
    testfix::must(srv->db->exec("INSERT INTO channel_settings (channel_id, key, value) VALUES (?, 'theme_mode', "
                                "'custom'), (?, 'theme_id', ?)",
                                ch, ch, id));
  }
  listed = srv->call("GET", "/api/admin/themes", "boss");
  EXPECT_EQ(S(listed.at("themes").at(0).at("usage")), R"({"is_global":false,"channel_count":2,"user_count":3})");

  // Only the name is sent, so an update may leave the other fields out.
  auto renamed = srv->call("PUT", "/api/admin/themes/" + id, "boss", json::value(json::object{{"name", "Crew"}}));
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(audits("update_theme", "name: Crew"), 1);

  // Built-in and personal themes are not administered here.
  personal("p-admin", "pa", "Mine");
  // The update handler binds the payload before it looks the theme up, so the body has to be valid
  // for the request to reach the 403 and the 404. The delete handler ignores it.
  for (const char* method : {"PUT", "DELETE"}) {
    auto b = srv->call(method, "/api/admin/themes/theme_dark", "boss", json::value(json::object{{"name", "x"}}));
    EXPECT_EQ(b.status, 403);
    EXPECT_EQ(err_message(b), "Built-in themes cannot be changed");
    auto p = srv->call(method, "/api/admin/themes/p-admin", "boss", json::value(json::object{{"name", "x"}}));
    EXPECT_EQ(p.status, 404);
    EXPECT_EQ(err_message(p), "Theme not found");
  }

  // The global theme cannot go.
  testfix::must(srv->db->exec("UPDATE server_settings SET value = ? WHERE key = 'global_theme_id'", id));
  // Called after each direct write to server_settings and before the next request, since the SQL
  // goes round the server's own way of writing settings.
  testutil::settings_written();
  auto in_use = srv->call("DELETE", "/api/admin/themes/" + id, "boss");
  EXPECT_EQ(in_use.status, 409);
  EXPECT_EQ(err_code(in_use), "THEME_IN_USE");
  EXPECT_EQ(S(in_use.error().at("details")), R"({"used_by":"server_global"})");
  // The refusal must come before any removal, so the row is still there.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM themes WHERE id = ?", id), 1);
  testfix::must(srv->db->exec("UPDATE server_settings SET value = 'theme_dark' WHERE key = 'global_theme_id'"));
  testutil::settings_written();

  auto deleted = srv->call("DELETE", "/api/admin/themes/" + id, "boss");
  ASSERT_EQ(deleted.status, 200) << deleted.raw;
  // The reset counts match the usage listed earlier: three users and two channels.
  EXPECT_EQ(json::serialize(deleted.body), R"({"success":true,"reset_users":3,"reset_channels":2})");
  EXPECT_TRUE(LiveServer::until(*watcher, "THEME_DELETED"));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE theme_id = ?", id), 0);
  // Looks for channels that still pair the custom mode with the deleted id; resetting either of
  // the two rows would satisfy it.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_settings WHERE key = 'theme_mode' AND value = 'custom' "
                       "AND channel_id IN (SELECT channel_id FROM channel_settings WHERE key = 'theme_id' AND value = ?)",
                       id),
            0);
  EXPECT_EQ(audits("delete_theme", "name: Crew, reset_users: 3, reset_channels: 2"), 1);
  // The survey test counts every personal theme in the shared database. With this row left in
  // place it would find 3 users and 14 themes instead of 2 and 13.
  testfix::must(srv->db->exec("DELETE FROM themes WHERE id = 'p-admin'"));
}

TEST_F(ThemeAdmin, SurveyAdoptAndDelete) {
  fs::create_directories(srv->server->data_dir() / "uploads");
  const std::string img = "theme_0000bbb1.png";
  // Exactly 1000 bytes, so the sums below show how often the file was counted.
  std::ofstream(srv->server->data_dir() / "uploads" / img) << std::string(1000, 'x');
  // The upload belongs to pb, which decides whose background bytes it adds to.
  testfix::must(srv->db->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, 'pb', "
                              "'theme', '2026-01-01T00:00:00Z')",
                              img));
  const std::string bg = R"({"image_url":"/uploads/)" + img + R"("})";
  // Eleven themes are one more than the limit of 10, and all of them share one image.
  for (int i = 0; i < 11; ++i) personal("pb-" + std::to_string(i), "pb", "Bee " + std::to_string(i), bg);
  personal("pc-1", "pc", "Sunset", bg);  // pc did not upload it: counts for nobody else
  personal("pc-2", "pc", "Bad fonts", "", R"({"scripts":{"xx":"A"}})");
  // A theme left by an account removed without its themes (older versions did that).
  testfix::must(srv->db->exec("INSERT INTO users (id, username, password_hash) VALUES ('nobody-here', 'gone', 'h')"));
  // The author's row exists while the theme is inserted and is removed right after, which leaves a
  // theme without an owner.
  personal("ghost-1", "nobody-here", "Orphan");
  testfix::must(srv->db->exec("DELETE FROM users WHERE id = 'nobody-here'"));

  auto all = srv->call("GET", "/api/admin/personal-themes", "boss");
  ASSERT_EQ(all.status, 200) << all.raw;
  // Two users and 11 + 2 = 13 themes: the orphan is left out of both totals, and so is pa, who has
  // no theme.
  EXPECT_EQ(all.at("total_users").as_int64(), 2);
  EXPECT_EQ(all.at("total_themes").as_int64(), 13);
  // The shared file counts once, not eleven times, and pc's use of it adds nothing.
  EXPECT_EQ(all.at("total_background_bytes").as_int64(), 1000);
  EXPECT_EQ(all.at("max_personal_themes").as_int64(), 10);
  const auto& first = all.at("items").at(0);
  EXPECT_EQ(S(first.at("user_id")), "pb");
  EXPECT_EQ(first.at("theme_count").as_int64(), 11);
  EXPECT_EQ(first.at("background_bytes").as_int64(), 1000);
  EXPECT_TRUE(first.at("over_limit").as_bool());
  EXPECT_EQ(all.at("items").at(1).at("background_bytes").as_int64(), 0);

  auto paged = srv->call("GET", "/api/admin/personal-themes?limit=0&offset=999", "boss");
  // A limit of 0 falls back to 50, and the offset of 999 is pulled back to the number of users, 2,
  // which gives an empty page and not an error.
  EXPECT_EQ(paged.at("limit").as_int64(), 50);
  EXPECT_EQ(paged.at("offset").as_int64(), paged.at("total_users").as_int64());
  EXPECT_TRUE(paged.at("items").as_array().empty());
  auto searched = srv->call("GET", "/api/admin/personal-themes?q=%20SUNSET%20", "boss");
  // The query is trimmed and compared without regard to case, and it matches theme names: " SUNSET
  // " finds pc through the theme "Sunset". The totals still cover all 13 themes, not just the
  // matches.
  ASSERT_EQ(searched.at("items").as_array().size(), 1u);
  EXPECT_EQ(S(searched.at("items").at(0).at("user_id")), "pc");
  EXPECT_EQ(searched.at("total_themes").as_int64(), 13);

  auto one = srv->call("GET", "/api/admin/personal-themes/pc", "boss");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.at("themes").as_array().size(), 2u);
  auto unknown = srv->call("GET", "/api/admin/personal-themes/no-such-user", "boss");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(err_message(unknown), "User not found");

  // Adoption copies; the owner is told.
  auto owner = srv->connect("pc");
  ASSERT_TRUE(owner);
  auto adopted = srv->call("POST", "/api/admin/personal-themes/pc/pc-1/adopt", "boss");
  ASSERT_EQ(adopted.status, 201) << adopted.raw;
  EXPECT_EQ(S(adopted.at("theme").at("type")), "server");
  EXPECT_EQ(S(adopted.at("theme").at("name")), "Sunset");
  EXPECT_EQ(S(adopted.at("theme").at("author_id")), "boss");
  // The source row keeps its id and its personal type after adoption.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM themes WHERE id = ? AND type = 'user'", "pc-1"), 1);
  auto note = LiveServer::until(*owner, "NOTIFICATION_NEW");
  ASSERT_TRUE(note);
  EXPECT_EQ(S(note->at("d").at("type")), "theme_admin_adopt");
  EXPECT_EQ(S(note->at("d").at("title")), "你的個人主題被採用為伺服器主題");
  EXPECT_TRUE(LiveServer::until(*owner, "NOTIFICATION_COUNT"));
  EXPECT_EQ(audits("adopt_personal_theme",
                   "from: pc-1 (owner: pc), name: Sunset"),
            1);

  auto bad = srv->call("POST", "/api/admin/personal-themes/pc/pc-2/adopt", "boss");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(err_code(bad), "INVALID_THEME");
  // The reply carries the validator's own reason after a fixed prefix, so the administrator learns
  // which part of the theme was refused.
  EXPECT_EQ(err_message(bad), "This theme cannot be adopted: Invalid font script: xx");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM themes WHERE type = 'server' AND name = ?", "Bad fonts"), 0);
  // The one notification is from the earlier adoption: a refused one neither creates a theme nor
  // tells the owner.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM notifications WHERE user_id = ?", "pc"), 1);

  // Deleting all of a user's themes.
  auto gone = srv->call("DELETE", "/api/admin/personal-themes/pc", "boss");
  ASSERT_EQ(gone.status, 200) << gone.raw;
  // Two, because adopting pc-1 left the original with its owner.
  EXPECT_EQ(json::serialize(gone.body), R"({"success":true,"deleted":2})");
  auto deleted_note = LiveServer::until(*owner, "NOTIFICATION_NEW");
  ASSERT_TRUE(deleted_note);
  EXPECT_EQ(S(deleted_note->at("d").at("type")), "theme_admin_delete");
  EXPECT_EQ(S(deleted_note->at("d").at("body")), "2 個個人主題已被管理員刪除");
  EXPECT_EQ(audits("delete_personal_themes", "theme_count: 2"), 1);
  auto again = srv->call("DELETE", "/api/admin/personal-themes/pc", "boss");
  // The user still exists but has no themes left, so the message differs from the "User not found"
  // of an unknown id.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(err_message(again), "Theme not found");
  // pb's image stays: it is still shown by his own themes.
  EXPECT_TRUE(fs::exists(srv->server->data_dir() / "uploads" / img));

  auto single = srv->call("DELETE", "/api/admin/personal-themes/pb/pb-0", "boss");
  EXPECT_EQ(single.status, 200);
  // Deleting one theme has its own action name, in the singular, and records the owner and the
  // theme's name, not a count.
  EXPECT_EQ(audits("delete_personal_theme", "owner: pb, name: Bee 0"), 1);
}

}  // namespace
}  // namespace qirova::themes
