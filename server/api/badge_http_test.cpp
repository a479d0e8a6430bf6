// Badge administration, grants, display choices and their events, seen from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testutil/live_server_fixture.h"

namespace qirova::api {
namespace {
using namespace testfix;

// One server serves the whole suite, so badges, events and display choices left by one test are
// still there for the next. Tests therefore create their own badges and avoid asserting exact
// totals over the badge list.
class BadgeHttp : public ::testing::Test {
 protected:
  static inline LiveServer* srv = nullptr;
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("adm", "admin");
    srv->user("adm2", "admin");
    srv->user("mem");
    srv->user("mem2");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // EXPECT is used because ASSERT macros only work in functions returning void. On failure the
  // caller gets an empty id, and its later requests fail in turn.
  static std::string create(const std::string& name) {
    auto r = srv->call("POST", "/api/badges", "own", json::object{{"name", name}});
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(r.at("badge").at("id").as_string()) : std::string();
  }
  // Builds the multipart body by hand so that a test controls the filename and the exact file
  // size. The content is filler: the route picks the type from the filename's extension, so the
  // bytes need not form an image.
  static Reply icon(const std::string& badge, const std::string& filename, size_t bytes) {
    const std::string b = "XbadgeBoundary42";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                       "\"\r\nContent-Type: image/png\r\n\r\n" + std::string(bytes, 'p') + "\r\n--" + b + "--\r\n";
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = srv->server->url("/api/badges/" + badge + "/icon");
    req.headers = {{"Authorization", "Bearer " + LiveServer::token("own")},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = std::move(body);
    return LiveServer::to_reply(testutil::http_do(req));
  }
  // Takes both shapes the API uses: plain id strings, as in an event's badge_ids, and objects with
  // an id member, as in the badge list.
  static std::vector<std::string> ids(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& v : list.as_array()) out.emplace_back(v.is_string() ? v.as_string() : v.at("id").as_string());
    return out;
  }
  // The first 9 characters are "/uploads/", so "/uploads/badge_x.png" is looked up as badge_x.png
  // in the uploads directory.
  static bool onDisk(const std::string& url) {
    return std::filesystem::exists(srv->server->data_dir() / "uploads" / url.substr(9));
  }
};

TEST_F(BadgeHttp, ListCreateAndRefusals) {
  auto r = srv->call("GET", "/api/badges", "mem");
  ASSERT_EQ(r.status, 200);
  auto all = ids(r.at("badges"));
  // A lower bound, since other tests on the shared server may have added badges. The three system
  // badges must still come first, in this order.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3),
            (std::vector<std::string>{"system_owner", "system_admin", "system_bot"}));

  // Connected before the badge is created, otherwise the BADGE_CREATE event could be sent before
  // anyone listens.
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  r = srv->call("POST", "/api/badges", "own", json::object{{"name", "VIP"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& b = r.at("badge");
  // Only a name was sent, so these values are the defaults of a new badge.
  EXPECT_EQ(b.at("color").as_string(), "#5865f2");
  EXPECT_EQ(b.at("text_color").as_string(), "#ffffff");
  EXPECT_EQ(b.at("show_frame").as_int64(), 1);
  EXPECT_EQ(b.at("show_name").as_int64(), 1);
  EXPECT_EQ(b.at("type").as_string(), "custom");
  EXPECT_EQ(b.at("is_active").as_int64(), 1);
  auto ev = LiveServer::until(*ws, "BADGE_CREATE");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("badge").at("id"), b.at("id"));
  // Counted by target id, so badges made by other tests don't disturb the result.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'create_badge' AND target_id = ?",
                       std::string(b.at("id").as_string())),
            1);

  EXPECT_EQ(srv->call("POST", "/api/badges", "mem", json::object{{"name", "X"}}).status, 403);
  r = srv->call("POST", "/api/badges", "own", json::object{{"name", ""}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "name is required");
  // An icon path sent as plain JSON is refused even for the owner; the icon route is the way to
  // set one. The details name the offending member.
  r = srv->call("POST", "/api/badges", "own", json::object{{"name", "X"}, {"icon", "/uploads/a.png"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_code(r), "UPLOAD_NOT_OWNED");
  EXPECT_EQ(r.error().at("details").at("field").as_string(), "icon");
}

TEST_F(BadgeHttp, IconUploadReplacesAndRefuses) {
  const std::string id = create("Iconic");
  auto r = icon(id, "Logo.PNG", 300);
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string first(r.at("badge").at("icon").as_string());
  // The eight digits in the sample stand for the random part, so only the length is compared here.
  // Prefix, suffix and hex digits are checked separately below. The uppercase .PNG has become
  // .png.
  ASSERT_EQ(first.size(), std::string("/uploads/badge_12345678_Logo.png").size()) << first;
  EXPECT_TRUE(first.starts_with("/uploads/badge_"));
  EXPECT_TRUE(first.ends_with("_Logo.png"));
  // "/uploads/badge_" is 15 characters long, so the 8 hex digits made from 4 random bytes start at
  // index 15.
  EXPECT_EQ(first.substr(15, 8).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(onDisk(first));
  r = icon(id, "Second.png", 10);
  ASSERT_EQ(r.status, 200) << r.raw;
  const std::string second(r.at("badge").at("icon").as_string());
  EXPECT_TRUE(onDisk(second));
  // Replacing the icon also removes the file it pointed to before.
  EXPECT_FALSE(onDisk(first));

  r = icon(id, "a.bmp", 10);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "Only image files allowed (png, jpg, jpeg, gif, webp, svg)");
  // 3 << 20 is 3145728 bytes, above both the 2097152-byte file limit and the slightly larger limit
  // for the whole form. Both cases give the same message.
  r = icon(id, "big.png", 3 << 20);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "No file provided or file too large (max 2MB)");
  // Nothing half-written stays behind.
  size_t badge_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(srv->server->data_dir() / "uploads"))
    if (e.path().filename().string().starts_with("badge_")) ++badge_files;
  // The one file left is Second.png's. The first icon went when it was replaced, the .bmp was
  // refused before a file was opened, and the oversized upload removed its partial file.
  EXPECT_EQ(badge_files, 1u);
}

TEST_F(BadgeHttp, SystemBadgesKeepTheirRules) {
  auto r = srv->call("DELETE", "/api/badges/system_admin", "own");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "Cannot delete system badges");
  r = srv->call("POST", "/api/badges/system_bot/grant-group", "own", json::object{{"group_id", "system_admins"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "Cannot modify holders of system badges");
  // System badges refuse deletion and changes of holders, but their look can still be edited.
  r = srv->call("PATCH", "/api/badges/system_bot", "own", json::object{{"color", "#000000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.at("badge").at("color").as_string(), "#000000");

  // Holders of a role badge follow from the role: the two admins appear without any grant, and the
  // owner is not among them. With no grant behind them, they carry a year-one time and
  // is_displayed 0.
  r = srv->call("GET", "/api/badges/system_admin/users", "own");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> holders;
  for (const auto& u : r.at("users").as_array()) {
    holders.emplace_back(u.at("user_id").as_string());
    EXPECT_EQ(u.at("is_displayed").as_int64(), 0);
    EXPECT_EQ(u.at("granted_at").as_string(), "0001-01-01T00:00:00Z");
  }
  // Sorted first because the test does not depend on the order of the answer.
  std::sort(holders.begin(), holders.end());
  EXPECT_EQ(holders, (std::vector<std::string>{"adm", "adm2"}));
}

TEST_F(BadgeHttp, GrantRevokeAndRacingGrants) {
  const std::string id = create("Helper");
  auto ws = srv->connect("mem2");
  ASSERT_TRUE(ws);
  auto r = srv->call("POST", "/api/badges/" + id + "/grant", "own", json::object{{"user_id", "mem"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  Frames seen;
  std::optional<json::object> ev;
  // Updates about other users may arrive first, so up to ten are read until one concerns mem. A
  // missing frame ends the loop at once and fails the assertion below.
  for (int i = 0; i < 10; ++i) {
    ev = LiveServer::until(*ws, "BADGE_USER_UPDATE");
    if (!ev || ev->at("d").at("user_id").as_string() == "mem") break;
  }
  ASSERT_TRUE(ev);
  auto shown = ids(ev->at("d").at("badge_ids"));
  EXPECT_NE(std::find(shown.begin(), shown.end(), id), shown.end());
  // Granting again is no error: it answers 200 with the existing row, and no update event may
  // follow within 300 ms.
  r = srv->call("POST", "/api/badges/" + id + "/grant", "own", json::object{{"user_id", "mem"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*ws, 300ms), {"BADGE_USER_UPDATE"}).empty());
  EXPECT_EQ(srv->call("DELETE", "/api/badges/" + id + "/revoke/mem", "own").status, 204);
  // Unlike a repeated grant, a repeated revoke is refused, because the row is already gone.
  r = srv->call("DELETE", "/api/badges/" + id + "/revoke/mem", "own");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(err_message(r), "User badge not found");

  const std::string racing = create("Racing");
  std::atomic<int> created{0}, existing{0}, other{0};
  std::vector<std::thread> th;
  // Ten equal grants run at once. Exactly one may create the row and answer 201; the other nine
  // must find it and answer 200. Any other status, such as a 500 from a failed insert, lands in
  // `other` and fails the test.
  for (int i = 0; i < 10; ++i)
    th.emplace_back([&] {
      auto x = srv->call("POST", "/api/badges/" + racing + "/grant", "own", json::object{{"user_id", "mem2"}});
      (x.status == 201 ? created : x.status == 200 ? existing : other)++;
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(existing.load(), 9);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM user_badges WHERE badge_id = ?", racing), 1);
}

TEST_F(BadgeHttp, DisplayChoicesOfTheRoleBadge) {
  auto r = srv->call("GET", "/api/me/badges", "own");
  ASSERT_EQ(r.status, 200);
  bool found = false;
  for (const auto& b : r.at("badges").as_array())
    if (b.at("id").as_string() == "system_owner") {
      found = true;
      EXPECT_EQ(b.at("source").as_string(), "system");
    }
  EXPECT_TRUE(found);
  // mem does not have the owner role, so the badge isn't theirs to show or hide.
  r = srv->call("PATCH", "/api/me/badges/system_owner", "mem", json::object{{"is_displayed", 0}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(err_message(r), "You don't have this badge");
  // The route's own parsing accepts any integer, so this 400 shows that the badge operation limits
  // the value itself.
  r = srv->call("PATCH", "/api/me/badges/system_owner", "own", json::object{{"is_displayed", 2}});
  EXPECT_EQ(r.status, 400);

  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  // The role badge has no grant of its own, yet hiding it must answer with a user_badge whose
  // granter is "system".
  r = srv->call("PATCH", "/api/me/badges/system_owner", "own", json::object{{"is_displayed", 0}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("user_badge").at("granted_by").as_string(), "system");
  EXPECT_EQ(r.at("user_badge").at("is_displayed").as_int64(), 0);
  std::optional<json::object> ev;
  // Skips updates about other users, as in the grant test, until the owner's own arrives.
  for (int i = 0; i < 10; ++i) {
    ev = LiveServer::until(*ws, "BADGE_USER_UPDATE");
    if (!ev || ev->at("d").at("user_id").as_string() == "own") break;
  }
  ASSERT_TRUE(ev);
  auto shown = ids(ev->at("d").at("badge_ids"));
  // badge_ids lists what is displayed, so a hidden badge must be missing from it although the
  // owner still holds it.
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "system_owner"), shown.end());
  // Shown again; the row now counts as the owner's own.
  r = srv->call("PATCH", "/api/me/badges/system_owner", "own", json::object{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.at("user_badge").at("is_displayed").as_int64(), 0);  // a missing member means hide
  EXPECT_EQ(srv->call("PUT", "/api/me/badges/reorder", "own", json::object{{"badge_ids", json::array{"system_owner"}}}).status,
            200);
  // An absent badge_ids is refused, not read as an empty order.
  EXPECT_EQ(srv->call("PUT", "/api/me/badges/reorder", "own", json::object{}).status, 400);
}

}  // namespace
}  // namespace qirova::api
