// The app catalogue from outside: one real server, its qiroIO folder, REST, the gateway
// event and the audit rows.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

// The tests share one server and one data folder, so what one leaves on disk the next one sees.
// FreshDataDirListsBothBuiltins relies on running first, and the last test needs both built-in
// apps, which the deleting test therefore puts back.
class IOAppsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer();
    // owner1 makes the gated changes; member1 reads and is the one refused.
    s->user("owner1", "owner");
    s->user("member1", "member");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  // The folder the server itself reads. Tests write into it directly, as someone copying files by
  // hand would.
  static fs::path apps() { return s->server->data_dir() / "qiroIO" / "apps"; }
  static Reply get(const std::string& path) { return s->call("GET", path, "member1"); }
  // Sends no token, unlike get(), so it also shows that a route is public. When the request itself
  // fails, the expectation is recorded and an empty response returned, so callers need no null
  // check.
  static testutil::HttpResponse raw(const std::string& method, const std::string& path) {
    testutil::HttpRequest req;
    req.method = method;
    req.url = s->server->url(path);
    auto r = testutil::http_do(req);
    EXPECT_TRUE(r);
    return r ? *r : testutil::HttpResponse{};
  }
  // Keyed by app id, so tests do not depend on the order of the list. A body that is not an array
  // gives an empty map.
  static std::map<std::string, json::object> listed() {
    std::map<std::string, json::object> out;
    auto r = get("/api/io-apps");
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.body.is_array())
      for (auto& a : r.body.as_array()) out[std::string(a.at("id").as_string())] = a.as_object();
    return out;
  }
  static std::string audit_details(const std::string& action, const std::string& target) {
    auto v = s->db->scalar_text("SELECT details FROM audit_logs WHERE action = ? AND target_id = ? ORDER BY rowid DESC LIMIT 1",
                                action, target);
    return v && *v ? **v : "<none>";
  }
  static void write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request.
    std::ofstream(p, std::ios::binary) << body;
  }
  static inline LiveServer* s = nullptr;
};

TEST_F(IOAppsHttp, FreshDataDirListsBothBuiltins) {
  for (auto d : {"apps", "storage", "logs", "apps/snake", "apps/whiteboard"})
    EXPECT_TRUE(fs::is_directory(s->server->data_dir() / "qiroIO" / d)) << d;
  auto r = raw("GET", "/api/io-apps");  // no token
  ASSERT_EQ(r.status, 200);
  auto all = listed();
  ASSERT_TRUE(all.contains("snake") && all.contains("whiteboard"));
  // Compared as a vector, so the order of the keys counts as well as their presence.
  // active_players comes last because list_apps adds it to the finished manifest.
  std::vector<std::string> keys;
  for (auto& kv : all["snake"]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "description", "author", "entry", "thumbnail",
                                            "mode", "maxPlayers", "minPlayers", "permissions", "settings", "enabled",
                                            "builtin", "content_hash", "active_players"}));
  auto& snake = all["snake"];
  EXPECT_EQ(snake.at("mode"), "host-authoritative");
  EXPECT_EQ(snake.at("maxPlayers"), 10);
  EXPECT_EQ(snake.at("active_players"), 0);
  EXPECT_EQ(snake.at("builtin"), true);
  EXPECT_EQ(snake.at("enabled"), true);
  std::string hash(snake.at("content_hash").as_string());
  // Only the form is checked, 16 lower-case hex digits, so editing a bundled app does not break
  // the test.
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(all["whiteboard"].at("maxPlayers"), 0);
  EXPECT_EQ(all["whiteboard"].at("entry"), "index.html");
}

TEST_F(IOAppsHttp, AssetRouteAnswersWithTheSandboxHeaders) {
  // The upper-case extension must still find the ".png" row, and LICENSE below, having none, must
  // fall back to application/octet-stream.
  write(apps() / "snake/logo.PNG", "png");
  write(apps() / "snake/LICENSE", "text");
  write(s->server->data_dir() / "outside.txt", "secret");
  // The link's own path lies within the app folder, so it passes the lexical check and is stopped
  // only once links are resolved.
  fs::create_symlink(s->server->data_dir() / "outside.txt", apps() / "snake/leak.txt");
  // An empty type is not checked. An empty body is checked only for 403 and 404, where it means
  // that nothing may be sent; for 200 it leaves the content open.
  struct Case {
    std::string method, path;
    int status;
    std::string type, body;
  } cases[] = {
      {"GET", "/io-app-assets/snake/index.html", 200, "text/html; charset=utf-8", ""},
      {"HEAD", "/io-app-assets/snake/index.html", 200, "text/html; charset=utf-8", ""},
      {"GET", "/io-app-assets/snake/", 403, "", ""},
      {"GET", "/io-app-assets/snake/i18n", 404, "", ""},
      {"GET", "/io-app-assets/snake/missing.js", 404, "", ""},
      {"GET", "/io-app-assets/snake/leak.txt", 403, "", ""},
      {"GET", "/io-app-assets/snake/logo.PNG", 200, "image/png", "png"},
      {"GET", "/io-app-assets/snake/LICENSE", 200, "application/octet-stream", "text"},
      {"GET", "/io-app-assets/Bad/x", 400, "", R"({"error":"invalid app id"})"},
      {"GET", "/io-app-assets/nope/x", 404, "", R"({"error":"app not found"})"},
      {"GET", "/io-app-assets/", 404, "", ""},
  };
  for (auto& c : cases) {
    auto r = raw(c.method, c.path);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(r.status, c.status);
    // Expected for each case, errors and the bare prefix without an app id included.
    EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), "sandbox allow-scripts");
    EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
    EXPECT_FALSE(r.header("Set-Cookie").has_value());
    EXPECT_FALSE(r.header("Cache-Control").has_value());
    if (!c.type.empty()) { EXPECT_EQ(r.header("Content-Type").value_or(""), c.type); }
    if (c.status == 403 || (c.status == 404 && c.body.empty())) { EXPECT_EQ(r.body, ""); }
    if (!c.body.empty()) { EXPECT_EQ(r.body, c.body); }
  }
  auto page = raw("GET", "/io-app-assets/snake/index.html");
  EXPECT_NE(page.body.find("not bundled"), std::string::npos);
}

TEST_F(IOAppsHttp, ManifestAndTranslations) {
  auto zh = get("/api/io-apps/whiteboard/i18n/zh-TW");
  auto en = get("/api/io-apps/whiteboard/i18n/en");
  ASSERT_EQ(zh.status, 200);
  ASSERT_TRUE(zh.body.is_object() && en.body.is_object());
  EXPECT_TRUE(zh.body.as_object().contains("settings.backgroundColor"));
  // Shows that the tag selects the file. Without it, a server that answered English to everyone
  // would pass the loop below.
  EXPECT_NE(zh.body, en.body);
  // A tag that is refused and one that merely has no file must look the same to the client: the
  // English text. The last one carries an encoded NUL byte.
  for (auto loc : {"fr", "x_y", "en..", "zh-TW%00"}) EXPECT_EQ(get(std::string("/api/io-apps/whiteboard/i18n/") + loc).body, en.body) << loc;
  auto m = get("/api/io-apps/snake/manifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.body.at("name"), "Snake.io");
  // The player count belongs to the list alone; the manifest route sends the manifest as it is.
  EXPECT_FALSE(m.body.as_object().contains("active_players"));
  EXPECT_EQ(get("/api/io-apps/nope/manifest").raw, R"({"error":"app not found"})");
  // Upper case makes the id malformed, hence 400, whereas "nope" is well formed but unknown, hence
  // 404.
  EXPECT_EQ(get("/api/io-apps/BAD/manifest").status, 400);
  EXPECT_EQ(get("/api/io-apps/nope/i18n/en").status, 404);
}

TEST_F(IOAppsHttp, ChangesNeedManageContentAndAreAnnounced) {
  auto r = s->call("POST", "/api/io-apps/reload", "member1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(err_code(r), "FORBIDDEN");
  EXPECT_EQ(err_message(r), "Missing permission: manage_content");

  // Kept from before the deletion, to show further down that the reset brings back the same
  // content.
  std::string original(listed()["snake"].at("content_hash").as_string());
  // Connected before the first change, so no event can be missed. A plain member is enough, as the
  // event is not limited to those who may manage content.
  auto watcher = s->connect("member1");
  ASSERT_TRUE(watcher);
  auto del = s->call("DELETE", "/api/io-apps/snake", "owner1");
  EXPECT_EQ(del.raw, R"({"message":"app deleted"})");
  EXPECT_FALSE(fs::exists(apps() / "snake"));
  auto ev = LiveServer::until(*watcher, "IO_APP_UPDATED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d"), (json::value{{"app_id", "snake"}, {"content_hash", ""}, {"action", "delete"}}));
  // Name and version are still known here because the handler reads the manifest before it deletes
  // the app.
  EXPECT_EQ(audit_details("delete_io_app", "snake"), "name: Snake.io; version: 1.1.0");
  EXPECT_FALSE(listed().contains("snake"));
  EXPECT_EQ(s->call("DELETE", "/api/io-apps/snake", "owner1").raw, R"({"error":"app not found"})");

  auto reset = s->call("POST", "/api/io-apps/snake/reset", "owner1");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, (json::value{{"message", "app reset"}, {"content_hash", original}}));
  ev = LiveServer::until(*watcher, "IO_APP_UPDATED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d").at("action"), "reset");
  EXPECT_EQ(audit_details("reset_io_app", "snake"), "name: Snake.io; version: 1.1.0");

  // A valid app that did not come with the server: its reset must be refused as not built in,
  // while the malformed id "Bad" gets a 400.
  write(apps() / "mine/manifest.json", R"({"id":"mine","name":"Mine","entry":"index.html"})");
  ASSERT_EQ(s->call("POST", "/api/io-apps/reload", "owner1").status, 200);
  EXPECT_EQ(s->call("POST", "/api/io-apps/mine/reset", "owner1").raw, R"({"error":"not a built-in app"})");
  EXPECT_EQ(s->call("POST", "/api/io-apps/Bad/reset", "owner1").status, 400);

  // Removed behind the server's back and without a reload, so the reset has to restore the files
  // from its own copy.
  fs::remove_all(apps() / "whiteboard");
  auto all = s->call("POST", "/api/io-apps/reset-builtin", "owner1");
  EXPECT_EQ(all.raw, R"({"message":"all built-in apps reset"})");
  // The whole batch leaves a single row, not one for each app.
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "reset_io_apps"), 1);
  EXPECT_TRUE(listed().contains("whiteboard"));
  for (auto& e : fs::directory_iterator(s->server->data_dir() / "qiroIO"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no staging or backup left
}

TEST_F(IOAppsHttp, ReloadPicksUpHandCopiedFolders) {
  // The manifest claims to be built in and brings its own hash. Both claims must be overruled by
  // what the server finds out itself.
  write(apps() / "good/manifest.json", R"({"id":"good","name":"Good","builtin":true,"content_hash":"ffffffffffffffff"})");
  write(apps() / "good/index.html", "hi");
  write(apps() / "nomanifest/index.html", "x");
  // The folder name and the id inside differ, so the folder is skipped and cannot take the place
  // of the real "good".
  write(apps() / "other/manifest.json", R"({"id":"good"})");
  // A plain file among the app folders must not make the reload fail.
  write(apps() / "plainfile", "x");
  auto r = s->call("POST", "/api/io-apps/reload", "owner1");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.is_array());
  EXPECT_FALSE(r.body.as_array().at(0).as_object().contains("active_players"));
  auto all = listed();
  ASSERT_TRUE(all.contains("good"));
  EXPECT_EQ(all["good"].at("builtin"), false);
  EXPECT_NE(all["good"].at("content_hash"), "ffffffffffffffff");
  EXPECT_FALSE(all.contains("nomanifest") || all.contains("other"));
  EXPECT_EQ(raw("GET", "/io-app-assets/good/index.html").body, "hi");
}

TEST_F(IOAppsHttp, ReadersKeepAnsweringDuringReloads) {
  // The threads only count failures; the one assertion on the total comes after all of them have
  // joined.
  std::atomic<int> failures{0};
  std::thread reloader([&] {
    for (int i = 0; i < 10; ++i)
      if (s->call("POST", "/api/io-apps/reload", "owner1").status != 200) ++failures;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Splits the load evenly: for any i, two of the four readers ask for the list and two for
        // a page, 100 requests of each kind in all.
        if ((i + t) % 2) {
          auto r = get("/api/io-apps");
          // Both apps must be in every list. A reload that emptied the catalogue before filling it
          // again would show up here as a missing id.
          bool both = r.status == 200 && r.raw.find("\"id\":\"snake\"") != std::string::npos &&
                      r.raw.find("\"id\":\"whiteboard\"") != std::string::npos;
          if (!both) ++failures;
        } else if (raw("GET", "/io-app-assets/whiteboard/index.html").status != 200) {
          ++failures;
        }
      }
    });
  // All threads use locals of this test by reference, so they must end before it returns.
  for (auto& t : readers) t.join();
  reloader.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
