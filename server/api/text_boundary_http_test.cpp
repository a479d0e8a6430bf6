// Text that comes in from outside, tried with hostile bytes against one real server:
// invalid UTF-8 in bodies, rows that already hold it, control characters in one-line
// names, control characters in served paths, and the sign-up address.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "testutil/live_server_fixture.h"
#include "testutil/page_test_util.h"
#include "common/encoding.h"
#include "testutil/process.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

// The UTF-8 form of U+FFFD, the character that takes the place of bytes that cannot be decoded.
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// All tests share one server and its database, so rows left by one test are visible to the later
// ones. The loopback addresses are set as trusted proxies so that the sign-up test can name a
// client address of its own in X-Forwarded-For.
class TextBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer(std::map<std::string, std::string>{{"TRUSTED_PROXIES", "127.0.0.1,::1"}});
    s->user("owner1", "owner");
    s->user("member1", "member");
    s->user("member2", "member");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  // A multipart form of one file part and text fields.
  static Reply form(const std::string& path, const std::string& file_field, const std::string& file_name,
                    const std::string& file_bytes, const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& uid = "owner1") {
    // The body is put together by hand so that raw bytes in names and values go out exactly as
    // given. The boundary must not occur in any part, or the form would be cut there.
    const std::string b = "qirova-text-boundary-9a1e";
    std::string body;
    for (auto& [k, v] : fields) body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + file_field + "\"; filename=\"" + file_name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file_bytes + "\r\n--" + b + "--\r\n";
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = s->server->url(path);
    req.headers = {{"Authorization", "Bearer " + LiveServer::token(uid)},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = std::move(body);
    return LiveServer::to_reply(testutil::http_do(req));
  }
  // An empty uid sends no Authorization header. A failed transfer is reported and gives 0, which
  // matches none of the expected statuses.
  static int get_status(const std::string& path, const std::string& uid = "") {
    testutil::HttpRequest req;
    req.url = s->server->url(path);
    if (!uid.empty()) req.headers = {{"Authorization", "Bearer " + LiveServer::token(uid)}};
    auto r = testutil::http_do(req);
    EXPECT_TRUE(r) << path;
    return r ? r->status : 0;
  }
  static inline LiveServer* s = nullptr;
};

TEST_F(TextBoundary, BodiesThatAreNotUtf8AreRefused) {
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"POST", "/api/admin/themes", "{\"name\":\"Srv\xff\",\"colors\":{}}"},
      {"POST", "/api/themes", "{\"name\":\"Mine\xff\",\"colors\":{}}"},
      {"POST", "/api/themes", "{\"name\":\"Mine \\ud800\",\"colors\":{}}"},
      {"POST", "/api/themes", "{\"name\":\"Mine\",\"colors\":{\"primary\":\"#fff\xc0\xaf\"}}"},
      {"PUT", "/api/users/me/theme", "{\"mode\":\"custom\",\"theme_id\":\"x\xed\xa0\x80\"}"},
      {"PATCH", "/api/users/me", "{\"bio\":\"b\xfe\"}"},
      {"POST", "/api/channels", "{\"name\":\"c\xff\",\"type\":\"text\"}"},
  };
  for (auto& c : cases) {
    auto r = s->call(c.method, c.path, "owner1", c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.raw;
    // The refusal itself must be valid text too, which would break if it quoted the bad input
    // unchanged.
    EXPECT_TRUE(str::valid_utf8(r.raw)) << c.path;
  }
  // The file is not a real font, so the message is compared as well: it shows that the name was
  // the reason and not the content.
  auto font = form("/api/fonts", "files", "f.woff2", "wOF2-not-really", {{"name", "F\xff"}, {"family", "Fam"}});
  EXPECT_EQ(font.status, 400) << font.raw;
  EXPECT_EQ(err_message(font), "Name must be valid text without control characters");
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM themes WHERE name LIKE ?", "%\xff%"), 0);
  // This relies on the order of the tests: the next one inserts a font whose name starts with F,
  // and the count would no longer be 0 after it.
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM custom_fonts WHERE name LIKE ?", "F%"), 0);
}

TEST_F(TextBoundary, StoredInvalidBytesGoOutAsReplacementCharacters) {
  // Rows written before the rule: a server theme, a font, a user's nickname.
  must(s->db->exec("INSERT INTO themes (id, name, type, colors, created_at, updated_at) VALUES "
                   "('bad-theme', ?, 'server', '{}', '2026-01-01', '2026-01-01')",
                   std::string("Srv\xff")));
  must(s->db->exec("INSERT INTO custom_fonts (id, name, family, type, category, file_paths, created_at) VALUES "
                   "('bad-font', ?, 'Fam', 'server', 'serif', '[]', '2026-01-01')",
                   std::string("F\xfe\xff")));
  // C3 opens a two-byte sequence that never gets its second byte, so exactly one replacement
  // character is expected after "nick" in the event below.
  must(s->db->exec("UPDATE users SET nickname = ? WHERE id = 'member2'", std::string("nick\xc3")));
  auto watcher = s->connect("member1");
  ASSERT_TRUE(watcher);
  for (std::string path : {"/api/themes", "/api/fonts"}) {
    auto r = s->call("GET", path, "member1");
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_TRUE(str::valid_utf8(r.raw)) << path;
    ASSERT_TRUE(r.body.is_object()) << path << ": " << r.raw;
    // Valid output alone would also result from dropping the bad bytes; finding the replacement
    // character proves that they were substituted.
    EXPECT_NE(r.raw.find(kReplacement), std::string::npos) << path;
  }
  // An event naming the stored nickname reaches the other session as valid text.
  auto me = s->call("PATCH", "/api/users/me", "member2", json::value{{"bio", "hello"}});
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_TRUE(str::valid_utf8(me.raw));
  std::optional<std::string> update;
  auto end = std::chrono::steady_clock::now() + testutil::kPatience;
  // The loop ends on the event, on the time limit or after 100000 rounds. Each read waits for up
  // to half a second, and other events are passed over.
  for (int i = 0; i < 100000 && !update && std::chrono::steady_clock::now() < end; ++i) {
    auto frames = watcher->read_frames(500ms);
    if (!frames) continue;  // nothing within the slice
    for (auto& f : *frames)
      if (f.find("\"USER_UPDATE\"") != std::string::npos && f.find("member2") != std::string::npos) update = f;
  }
  ASSERT_TRUE(update);
  EXPECT_TRUE(str::valid_utf8(*update));
  EXPECT_NE(update->find("nick" + std::string(kReplacement)), std::string::npos) << *update;
  // WebSocket text frames must hold valid UTF-8, and a receiver may drop the connection over a bad
  // one, so the socket has to be still open after the event.
  EXPECT_TRUE(watcher->open());
}

TEST_F(TextBoundary, OneLineNamesRefuseControlCharacters) {
  // The control characters all sit inside the names. At the ends, blanks such as a tab or a line
  // break are trimmed instead, as the later theme case shows.
  struct Case {
    std::string method, path;
    json::value body;
    std::string message;  // empty: only the status is checked
  } cases[] = {
      {"PATCH", "/api/users/me", {{"nickname", "two\nlines"}}, "Nickname must not contain control characters"},
      {"PATCH", "/api/users/me", {{"nickname", "nul\x01"}}, "Nickname must not contain control characters"},
      {"POST", "/api/channels", {{"name", "a\rb"}, {"type", "text"}}, "Channel name must not contain control characters"},
      {"POST", "/api/channel-groups", {{"name", "g\x07h"}}, "Group name must not contain control characters"},
      {"POST", "/api/user-groups", {{"name", "u\nv"}}, ""},
      {"POST", "/api/admin/themes", {{"name", "T\nU"}, {"colors", json::object{}}}, "Name must not contain control characters"},
      {"POST", "/api/themes", {{"name", "T\tU"}, {"colors", json::object{}}}, "Name must not contain control characters"},
      {"POST", "/api/admin/sticker-packs", {{"name", "p\nq"}, {"visibility", "public"}},
       "name must not contain control characters"},
      {"POST", "/api/stickers/personal", {{"name", "p\x1bq"}}, "name must not contain control characters"},
  };
  for (auto& c : cases) {
    auto r = s->call(c.method, c.path, "owner1", c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(err_message(r), c.message) << c.path;
    }
  }
  // The channel-group case carries a real NUL inside the JSON string.
  auto nul = s->call("POST", "/api/channel-groups", "owner1", std::string("{\"name\":\"g\\u0000h\"}"));
  EXPECT_EQ(nul.status, 400) << nul.raw;
  // Blanks around a name are trimmed as before; a line break inside is refused.
  auto trimmed = s->call("POST", "/api/themes", "owner1", json::value{{"name", "\tTrim\n"}, {"colors", json::object{}}});
  EXPECT_EQ(trimmed.status, 201) << trimmed.raw;
  // Cloning takes a name of its own and must apply the same rule as creating. It needs the id of
  // the theme just created, so the 201 above is a precondition.
  auto clone = s->call("POST", "/api/themes/" + std::string(trimmed.at("theme").at("id").as_string()) + "/clone",
                       "owner1", json::value{{"name", "Cl\rone"}});
  EXPECT_EQ(clone.status, 400) << clone.raw;
  auto font = form("/api/fonts", "files", "f.woff2", "wOF2-not-really", {{"name", "F\nG"}, {"family", "Fam"}});
  EXPECT_EQ(font.status, 400) << font.raw;
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM users WHERE nickname LIKE ?", "two%"), 0);
  // The pattern matches "a\rb" and also "ab", so a name stored with its control character stripped
  // out would be found as well.
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM channels WHERE name LIKE ?", "a%b"), 0);
}

TEST_F(TextBoundary, ControlCharactersInServedPathsAre404) {
  // A member's upload, an open page with a script, the built-in app's files, a backup.
  auto up = form("/api/upload", "file", std::string("a\xff\0b.js", 7), "var a = 1;\n", {}, "member1");
  ASSERT_EQ(up.status, 200) << up.raw;
  std::string url(up.at("url").as_string());
  // The name comes back as text: U+FFFD for the bad byte, no NUL.
  EXPECT_EQ(up.at("filename"), json::value("a" + std::string(kReplacement) + "b.js"));
  auto site = make_zips({"add('index.html','<p>x</p>')\nadd('a.js','var b;')"})[0];
  auto page = send_form(*s, "POST", "/api/admin/pages", "owner1",
                        {{"zip", site, true}, {"title", "Ctl"}, {"slug", "ctl-page"}});
  ASSERT_EQ(page.status, 201) << page.raw;
  std::string page_id(page.at("page").at("id").as_string());
  // The cases below ask for the page without a token, so it is opened to outside visitors first.
  ASSERT_EQ(s->call("PUT", "/api/admin/pages/" + page_id + "/external", "owner1", json::value{{"enabled", true}}).status,
            200);
  fs::create_directories(s->server->data_dir() / "backup");
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the first request. Two bytes are enough, since only the status is checked.
  std::ofstream(s->server->data_dir() / "backup" / "b.zip") << "PK";
  // Each group starts with a plain path that answers 200, so the 404s after it come from the added
  // character and not from a missing file. A NUL matters most: C file functions stop at it, so
  // "b.zip", NUL, ".txt" would open b.zip while the name seems to end in .txt.
  struct Case {
    std::string path, uid;
    int status;
  } cases[] = {
      {url, "", 200},
      {url + "%00.html", "", 404},
      {url + "%0a", "", 404},
      {url + "%7f", "", 404},
      {"/p/ctl-page/a.js", "", 200},
      {"/p/ctl-page/a.js%00.html", "", 404},
      {"/p/ctl-page/index.html%0d", "", 404},
      {"/io-app-assets/whiteboard/index.html", "", 200},
      {"/io-app-assets/whiteboard/index.html%00.svg", "", 404},
      {"/io-app-assets/whiteboard/manifest.json%01", "", 404},
      {"/api/admin/backup/download?file=b.zip", "owner1", 200},
      {"/api/admin/backup/download?file=b.zip%00.txt", "owner1", 404},
      {"/api/admin/backup/download?file=b.zip%0a", "owner1", 404},
  };
  for (auto& c : cases) EXPECT_EQ(get_status(c.path, c.uid), c.status) << c.path;
  // The delete route shares the name rule: a NUL never reaches the real file.
  EXPECT_EQ(s->call("DELETE", "/api/admin/backup?file=b.zip%00x", "owner1").status, 404);
  // The status alone would not show whether the file was removed before the answer, so the disk is
  // checked.
  EXPECT_TRUE(fs::exists(s->server->data_dir() / "backup" / "b.zip"));
}

TEST_F(TextBoundary, EmailModeSignUpNeedsOneMailbox) {
  must(s->db->exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('registration_mode', 'email', "
                   "'2026-01-01') ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  // The mode was written beside the server, whose settings reads are cached, so this has to come
  // before the first sign-up.
  testutil::settings_written();
  // Each entry is something other than one plain mailbox: several addresses joined by a comma, a
  // line break or a NUL, an added header line, group syntax, or two bracketed addresses. The
  // length 17 is 8 + 1 + 8, which keeps the part after the NUL.
  const std::string bad[] = {"a@example.test\r\nBcc: b@evil.test", "a@x.test, b@y.test", "Group: a@x.test;",
                             std::string("a@x.test\0b@y.test", 17), "a@x.test\nb@y.test", "<a@x.test> <b@y.test>"};
  int i = 0;
  for (const auto& addr : bad) {
    // A fresh name per attempt lets the count below prove that this very sign-up created no
    // account.
    std::string name = "mailer" + std::to_string(i++);
    // Each sign-up from its own address, so the sign-up rate limit stays out of the way.
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = s->server->url("/api/auth/register");
    req.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", "10.9.0." + std::to_string(i)}};
    req.body = json::serialize(json::value{{"username", name}, {"password", "abc123"}, {"email", addr}});
    auto r = LiveServer::to_reply(testutil::http_do(req));
    EXPECT_EQ(r.status, 400) << addr << ": " << r.raw;
    EXPECT_EQ(err_message(r), "A valid email address is required") << addr;
    EXPECT_EQ(s->count("SELECT COUNT(*) FROM users WHERE username = ?", name), 0);
  }
  // Takes the mode out again, since the server and its database are shared with the other tests.
  must(s->db->exec("DELETE FROM server_settings WHERE key = 'registration_mode'"));
}

}  // namespace
