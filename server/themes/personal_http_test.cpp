// Personal themes, the theme list and each user's theme choice, seen from outside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"

namespace qirova::themes {
namespace {

using testfix::LiveServer;
using testfix::Reply;
using testfix::err_code;
using testfix::err_message;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives a string its bare characters and other values their serialized form, so both kinds of
// field compare with a plain literal.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// All tests share one live server and its database, so rows and settings left by one test are
// visible to the next. A test that adds server themes or changes a setting has to undo it before
// it ends.
class PersonalThemes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("owner", "owner");
    for (const char* u : {"alice", "bob", "carol", "dave", "erin", "frank"}) srv->user(u);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static void setting(const std::string& key, const std::string& value) {
    srv->setting(key, value);
  }
  // Starts from a body that passes validation with one colour, then lays `extra` over it. A member
  // of the same name replaces the default, so a test states only what differs, such as a
  // background.
  static Reply create(const std::string& uid, const std::string& name, json::object extra = {}) {
    json::object body{{"name", name}, {"colors", json::object{{"primary", "#112233"}}}};
    for (auto& kv : extra) body[kv.key()] = kv.value();
    return srv->call("POST", "/api/themes", uid, json::value(body));
  }
  // An upload of `uid` for themes, with its file on disk.
  static std::string theme_upload(const std::string& uid, const std::string& name) {
    // The row records who uploaded the file, and the ownership check depends on it: the same URL
    // is accepted from its uploader and refused from another user.
    testfix::must(srv->db->exec(
        "INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, ?, 'theme', "
        "'2026-01-01T00:00:00Z')",
        name, uid));
    fs::create_directories(srv->server->data_dir() / "uploads");
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before a request refers to it.
    std::ofstream(srv->server->data_dir() / "uploads" / name) << "png";
    return "/uploads/" + name;
  }
  // True only when both the file and its row exist. A false result does not tell which one is
  // gone, so the test for a replaced image asserts the two removals separately.
  static bool upload_exists(const std::string& name) {
    return fs::exists(srv->server->data_dir() / "uploads" / name) &&
           srv->count("SELECT COUNT(*) FROM uploads WHERE filename = ?", name) == 1;
  }
  static LiveServer* srv;
};
// Null except between suite set-up and tear-down; the static helpers dereference it without a
// check.
LiveServer* PersonalThemes::srv = nullptr;

// Writes each theme as "type:name" in response order, so comparing the whole vector checks
// membership and sorting at once.
std::vector<std::string> names_of(const json::value& body) {
  std::vector<std::string> out;
  for (const auto& t : body.at("themes").as_array())
    out.push_back(std::string(t.at("type").as_string()) + ":" + std::string(t.at("name").as_string()));
  return out;
}

TEST_F(PersonalThemes, ListShowsSharedThemesThenOnlyTheCallersOwn) {
  // The ids and insertion order run against the names: 'srv1' is Zeta and 'srv2' is Alpha. Getting
  // Alpha first therefore shows that server themes are sorted by name.
  testfix::must(srv->db->exec(
      "INSERT INTO themes (id, name, type, author_id, colors, created_at, updated_at) VALUES "
      "('srv1', 'Zeta', 'server', 'owner', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'), "
      "('srv2', 'Alpha', 'server', 'owner', '{}', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"));
  ASSERT_EQ(create("carol", "Carol's").status, 201);
  auto dave = create("dave", "Dave's");
  ASSERT_EQ(dave.status, 201);
  const std::string dave_id(dave.at("theme").at("id").as_string());

  auto anon = testutil::http_get(srv->server->url("/api/themes"));
  ASSERT_TRUE(anon);
  ASSERT_EQ(anon->status, 200);
  // The same URL answers differently for each caller, so a cache must not keep one user's list and
  // hand it to another.
  EXPECT_EQ(anon->header("Cache-Control").value_or(""), "no-store");
  EXPECT_EQ(anon->header("Vary").value_or(""), "Authorization");
  auto names = names_of(json::parse(anon->body));
  // Built-in themes come first, then server themes. Comparing the full vector also proves that the
  // personal themes just created by Carol and Dave do not reach an anonymous caller.
  const std::vector<std::string> shared = {"builtin:Dark", "builtin:Light", "builtin:Midnight Blue",
                                           "builtin:OLED Black", "server:Alpha", "server:Zeta"};
  EXPECT_EQ(names, shared);

  // Carol gets the shared part unchanged with her own theme after it. Dave's theme would make the
  // vectors differ.
  auto mine = srv->call("GET", "/api/themes", "carol");
  auto expected = shared;
  expected.push_back("user:Carol's");
  EXPECT_EQ(names_of(mine.body), expected);

  // Even the user with the owner role gets 404 for someone else's personal theme. A 403 would
  // reveal that the id exists.
  EXPECT_EQ(srv->call("GET", "/api/themes/" + dave_id, "carol").status, 404);
  EXPECT_EQ(srv->call("GET", "/api/themes/" + dave_id, "owner").status, 404);
  auto own = srv->call("GET", "/api/themes/" + dave_id, "dave");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(S(own.at("theme").at("name")), "Dave's");
  EXPECT_EQ(testutil::http_get(srv->server->url("/api/themes/theme_dark"))->status, 200);
  // Later tests use the same database, so the server themes inserted by hand are taken out again.
  testfix::must(srv->db->exec("DELETE FROM themes WHERE id IN ('srv1', 'srv2')"));
}

TEST_F(PersonalThemes, CreateStoresCanonicalJSONAndTellsOnlyTheAuthor) {
  auto a = srv->connect("alice");
  auto b = srv->connect("bob");
  ASSERT_TRUE(a && b);
  // Raw text is sent so that each member can exercise one normalisation. The name loses its outer
  // spaces, "Primary" is dropped as a case variant of the known key "primary", the remaining
  // colours are sorted by key, 1.0 becomes 1 and 0.50 becomes 0.5, and the font member "Body" is
  // read as "body".
  auto r = srv->call("POST", "/api/themes", "alice",
                     std::optional<std::string>(
                         R"({"name":"  Mine ","colors":{"muted":"#AABBCC","accent":"#000000","Primary":"#111111"},)"
                         R"("color_alphas":{"accent":1.0,"muted":0.50},"fonts":{"Body":"A&B"}})"));
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& t = r.at("theme");
  EXPECT_EQ(S(t.at("name")), "Mine");
  EXPECT_EQ(S(t.at("type")), "user");
  EXPECT_EQ(S(t.at("author_id")), "alice");
  EXPECT_EQ(S(t.at("colors")), R"({"accent":"#000000","muted":"#AABBCC"})");
  EXPECT_EQ(S(t.at("color_alphas")), R"({"accent":1,"muted":0.5})");
  EXPECT_EQ(S(t.at("fonts")), R"({"body":"A\u0026B"})");
  EXPECT_EQ(S(t.at("background")), "");
  const std::string id(t.at("id").as_string());
  // The text form of a UUID has 32 hex digits and 4 hyphens, 36 characters together.
  EXPECT_EQ(id.size(), 36u);
  // Looks at the column itself: the canonical text must be what is stored, not only what the
  // response shows.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM themes WHERE id = ? AND colors = "
                       "'{\"accent\":\"#000000\",\"muted\":\"#AABBCC\"}'",
                       id),
            1);

  auto ev = LiveServer::until(*a, "THEME_UPDATED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(S(ev->at("d").at("theme_id")), id);
  EXPECT_EQ(S(ev->at("d").at("theme").at("name")), "Mine");
  // Bob listens for 400 ms and must see no theme event, because events of a personal theme go to
  // its author alone. An event arriving after that window would not be noticed.
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*b, 400ms), {"THEME_UPDATED"}).empty());
  EXPECT_EQ(srv->call("DELETE", "/api/themes/" + id, "alice").status, 200);
  EXPECT_TRUE(LiveServer::until(*a, "THEME_DELETED"));
}

TEST_F(PersonalThemes, RefusalsStoreNothing) {
  struct Case {
    std::string body, message;
  };
  // Each body has a single fault, so the message shows which check fired. An empty "colors" object
  // counts as given, which lets the later cases reach the alpha, font and background checks.
  // "Cover" fails because sizes are compared with case, and "Arial, sans" because of the comma.
  const std::vector<Case> cases = {
      {R"({"name":"A"})", "Colors are required"},
      {R"({"name":")" + std::string(33, 'x') + R"(","colors":{}})", "Name must be 1-32 characters"},
      {R"({"name":"A","colors":{"primary":"#abc"}})", "Invalid color value for primary"},
      {R"({"name":"A","colors":{},"color_alphas":{"primary":1.5}})", "Alpha for primary must be between 0 and 1"},
      {R"({"name":"A","colors":{},"fonts":{"body":"Arial, sans"}})", "Invalid font family"},
      {R"({"name":"A","colors":{},"fonts":{"scripts":{"xx":"A"}}})", "Invalid font script: xx"},
      {R"({"name":"A","colors":{},"background":{"blur":100.5}})", "Background blur must be between 0 and 100"},
      {R"({"name":"A","colors":{},"background":{"size":"Cover"}})", "Invalid background size"},
      {R"(not json)", "Invalid request body"},
  };
  for (const auto& c : cases) {
    auto r = srv->call("POST", "/api/themes", "erin", std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(err_code(r), "BAD_REQUEST");
    EXPECT_EQ(err_message(r), c.message) << c.body;
  }
  // The body is well-formed JSON and "pad" is a member the parser ignores, so its size is the only
  // reason for refusal. Expecting the theme code's own message also proves that the oversized
  // request reached the handler.
  std::string big = R"({"name":"A","colors":{},"pad":")" + std::string(65537, 'x') + R"("})";
  auto r = srv->call("POST", "/api/themes", "erin", std::optional<std::string>(big));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(err_code(r), "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(err_message(r), "Theme is too large");
  // No other test creates themes as erin, so a count of zero covers every refusal above, the
  // oversized one included.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM themes WHERE author_id = ?", "erin"), 0);
}

TEST_F(PersonalThemes, LimitAndSwitch) {
  // With a maximum of 3, the two themes made in the loop leave exactly one free slot for the race
  // below.
  setting("max_personal_themes", "3");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(create("frank", "F" + std::to_string(i)).status, 201);
  // Two creates race for the last slot: exactly one wins.
  Reply r1, r2;
  std::thread t1([&] { r1 = create("frank", "race1"); });
  std::thread t2([&] { r2 = create("frank", "race2"); });
  t1.join();
  t2.join();
  // Either thread may win, so the statuses are compared as a sorted pair: the smaller must be 201
  // and the larger 409.
  EXPECT_EQ(std::min(r1.status, r2.status), 201);
  EXPECT_EQ(std::max(r1.status, r2.status), 409);
  auto over = create("frank", "F4");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(err_code(over), "PERSONAL_THEME_LIMIT");
  EXPECT_EQ(err_message(over), "You have reached the maximum of 3 personal themes");
  EXPECT_EQ(json::serialize(over.error().at("details")), R"({"limit":3,"count":3})");
  // A clone takes a slot like a created theme does, so it meets the same limit.
  auto clone = srv->call("POST", "/api/themes/theme_dark/clone", "frank", std::optional<std::string>());
  EXPECT_EQ(clone.status, 409);
  // Two themes from the loop and one from the race. The refused creates and the refused clone left
  // no row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM themes WHERE author_id = ?", "frank"), 3);

  setting("personal_themes_enabled", "false");
  auto off = create("frank", "off");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(err_code(off), "PERSONAL_THEMES_DISABLED");
  // Turning personal themes off blocks creating them, but the owner can still list and delete
  // those already there.
  auto list = srv->call("GET", "/api/themes", "frank");
  std::string some_id;
  for (const auto& t : list.at("themes").as_array())
    if (t.at("type") == "user") some_id = std::string(t.at("id").as_string());
  EXPECT_EQ(srv->call("DELETE", "/api/themes/" + some_id, "frank").status, 200);
  // Both settings are put back for the tests that follow. The higher maximum also gives the clone
  // below its room, as frank still has two themes.
  setting("personal_themes_enabled", "true");
  setting("max_personal_themes", "10");

  // Clone with no body takes the source's name cut to 32 characters.
  auto c = srv->call("POST", "/api/themes/theme_midnight/clone", "frank", std::optional<std::string>());
  ASSERT_EQ(c.status, 201) << c.raw;
  EXPECT_EQ(c.at("theme").at("name"), "Midnight Blue");
  EXPECT_EQ(c.at("theme").at("type"), "user");
}

TEST_F(PersonalThemes, BackgroundOwnershipAndDroppedFiles) {
  const std::string a1 = theme_upload("alice", "theme_0000aaa1.png");
  const std::string a2 = theme_upload("alice", "theme_0000aaa2.png");
  auto t = create("alice", "Bg", {{"background", json::object{{"image_url", a1}, {"opacity", 0.5}}}});
  ASSERT_EQ(t.status, 201) << t.raw;
  const std::string id(t.at("theme").at("id").as_string());
  EXPECT_EQ(S(t.at("theme").at("background")), R"({"image_url":")" + a1 + R"(","opacity":0.5})");

  // The file belongs to alice, so bob is refused even though it exists and no theme uses it yet.
  // The details name the member at fault.
  auto stolen = create("bob", "Steal", {{"background", json::object{{"image_url", a2}}}});
  EXPECT_EQ(stolen.status, 400);
  EXPECT_EQ(err_code(stolen), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(S(stolen.error().at("details").at("field")), "background.image_url");

  // Colours only: the background file stays.
  auto colours = srv->call("PUT", "/api/themes/" + id, "alice",
                           json::value(json::object{{"colors", json::object{{"accent", "#000000"}}}}));
  ASSERT_EQ(colours.status, 200) << colours.raw;
  EXPECT_TRUE(upload_exists("theme_0000aaa1.png"));
  // A new image: the old file and its row go.
  auto replaced = srv->call("PUT", "/api/themes/" + id, "alice",
                            json::value(json::object{{"background", json::object{{"image_url", a2}}}}));
  ASSERT_EQ(replaced.status, 200) << replaced.raw;
  EXPECT_FALSE(fs::exists(srv->server->data_dir() / "uploads" / "theme_0000aaa1.png"));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM uploads WHERE filename = ?", "theme_0000aaa1.png"), 0);
  EXPECT_TRUE(upload_exists("theme_0000aaa2.png"));
  // Another user's theme is not found for changes.
  EXPECT_EQ(srv->call("PUT", "/api/themes/" + id, "bob", json::value(json::object{{"name", "x"}})).status, 404);
  // Clearing the background removes the file too.
  auto cleared = srv->call("PUT", "/api/themes/" + id, "alice", std::optional<std::string>(R"({"background":null})"));
  ASSERT_EQ(cleared.status, 200) << cleared.raw;
  // An explicit null empties the stored background, whereas the colours-only update above, which
  // left the member out, kept it.
  EXPECT_EQ(S(cleared.at("theme").at("background")), "");
  EXPECT_FALSE(fs::exists(srv->server->data_dir() / "uploads" / "theme_0000aaa2.png"));
}

TEST_F(PersonalThemes, UserThemeChoice) {
  // Carol has not chosen a theme yet, so this is the default a user starts with.
  auto fresh = srv->call("GET", "/api/users/me/theme", "carol");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(json::serialize(fresh.body), R"({"mode":"follow_server","theme_id":""})");

  auto dark = srv->call("PUT", "/api/users/me/theme", "carol",
                        json::value(json::object{{"mode", "custom"}, {"theme_id", "theme_dark"}}));
  EXPECT_EQ(dark.status, 200);
  EXPECT_EQ(json::serialize(dark.body), R"({"mode":"custom","theme_id":"theme_dark"})");
  // The choice is kept in the user's own row, so it is checked there as well as in the response.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM users WHERE id = ? AND theme_mode = 'custom' AND "
                       "theme_id = 'theme_dark'",
                       "carol"),
            1);

  auto bobs = create("bob", "Bob's");
  ASSERT_EQ(bobs.status, 201);
  const std::string bob_id(bobs.at("theme").at("id").as_string());
  // A theme can be chosen only by someone who can see it; for Carol, Bob's personal theme counts
  // as not found.
  auto other = srv->call("PUT", "/api/users/me/theme", "carol",
                         json::value(json::object{{"mode", "custom"}, {"theme_id", bob_id}}));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(err_message(other), "Theme not found: " + bob_id);
  // The mode is compared with case, so "Custom" is not taken for "custom".
  auto caps = srv->call("PUT", "/api/users/me/theme", "carol", json::value(json::object{{"mode", "Custom"}}));
  EXPECT_EQ(caps.status, 400);
  EXPECT_EQ(err_message(caps), "Mode must be 'follow_server' or 'custom'");
  // follow_server with an invisible theme stores an empty id.
  auto follow = srv->call("PUT", "/api/users/me/theme", "carol",
                          json::value(json::object{{"mode", "follow_server"}, {"theme_id", bob_id}}));
  // The id that was refused with "custom" is no error here; it is dropped and the request
  // succeeds.
  EXPECT_EQ(json::serialize(follow.body), R"({"mode":"follow_server","theme_id":""})");

  // Deleting a chosen personal theme sends its users back to the server theme.
  auto b = srv->connect("bob");
  ASSERT_TRUE(b);
  ASSERT_EQ(srv->call("PUT", "/api/users/me/theme", "bob",
                      json::value(json::object{{"mode", "custom"}, {"theme_id", bob_id}}))
                .status,
            200);
  ASSERT_EQ(srv->call("DELETE", "/api/themes/" + bob_id, "bob").status, 200);
  auto ev = LiveServer::until(*b, "THEME_DELETED");
  ASSERT_TRUE(ev);
  // The event carries the id and nothing else, unlike THEME_UPDATED, which holds the whole theme.
  EXPECT_EQ(json::serialize(ev->at("d")), R"({"theme_id":")" + bob_id + R"("})");
  EXPECT_EQ(json::serialize(srv->call("GET", "/api/users/me/theme", "bob").body),
            R"({"mode":"follow_server","theme_id":""})");
}

}  // namespace
}  // namespace qirova::themes
