// Custom web fonts seen from outside: upload, list, style sheet, delete.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "themes/fonts.h"

namespace qirova::themes {
namespace {

using testfix::LiveServer;
using testfix::Reply;
using testfix::err_code;
using testfix::err_message;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These tests drive a running server over HTTP and check each font operation from several sides:
// the reply, the database rows, the files under the data directory and the events a connected
// member receives. The name and path helpers are checked first, without the server. The fixture's
// tests share one server, so settings, rows and folders left by one are visible to the next; for
// that reason font folders and rows are compared with counts taken at the start of a test. Request
// bodies come from form() and are posted by upload(), whose default content type names the same
// boundary.
std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

constexpr std::string_view kBoundary = "fontformboundary7MA4YWxk";

struct FilePart {
  std::string filename, content;
};

// Fields come first, in key order because they sit in a std::map, and then the files in the order
// given, all under the field name "files". Nothing is escaped, so a name or content must not
// contain quotes, line breaks or the boundary where these would break the format. With no fields
// and no files only the closing delimiter remains.
std::string form(const std::map<std::string, std::string>& fields, const std::vector<FilePart>& files) {
  std::string out;
  for (const auto& [k, v] : fields)
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  for (const auto& f : files)
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" +
           f.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content + "\r\n";
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

TEST(FontNames, WeightAndStyleFromFileNames) {
  struct Case {
    const char* name;
    int weight;
    const char* style;
  };
  // The compound names matter most here: ExtraLight must give 200 and not the 300 of Light, and
  // ExtraBold 800 and not the 700 of Bold. Something-Regular.ttf is expected to give 100 because
  // "Something" contains the letters "thin", while a name without a heavier or lighter word gives
  // 400.
  for (const Case& c : {Case{"Inter-SemiBoldItalic.woff2", 600, "italic"}, Case{"Roboto-ExtraLight.ttf", 200, "normal"},
                        Case{"Font-Light.otf", 300, "normal"}, Case{"Lato-Hairline.woff", 100, "normal"},
                        Case{"Lato-Black.ttf", 900, "normal"}, Case{"Regular.woff2", 400, "normal"},
                        Case{"Sans-Oblique.otf", 400, "italic"}, Case{"Something-Regular.ttf", 100, "normal"},
                        Case{"X-ExtraBold.ttf", 800, "normal"}, Case{"X-Bold.ttf", 700, "normal"},
                        Case{"X-Medium.ttf", 500, "normal"}}) {
    EXPECT_EQ(detectWeightFromFilename(c.name), c.weight) << c.name;
    EXPECT_EQ(detectStyleFromFilename(c.name), c.style) << c.name;
  }
  const std::string id = "0b7d5d2e-9b1c-4f55-8f61-7c1f0d7f0a11";
  EXPECT_TRUE(servableFontFile(id, {400, "normal", "/uploads/fonts/" + id + "/0.ttf", "truetype"}));
  // Each refusal changes one thing in the accepted entry above: an empty file name, a quote and
  // parenthesis that would end the url('...') of a style sheet, another font's folder, a style in
  // the wrong case, and a format given as the extension instead of "truetype".
  EXPECT_FALSE(servableFontFile(id, {400, "normal", "/uploads/fonts/" + id + "/", "truetype"}));
  EXPECT_FALSE(servableFontFile(id, {400, "normal", "/uploads/fonts/" + id + "/a')x", "truetype"}));
  EXPECT_FALSE(servableFontFile(id, {400, "normal", "/uploads/fonts/other/0.ttf", "truetype"}));
  EXPECT_FALSE(servableFontFile(id, {400, "Italic", "/uploads/fonts/" + id + "/0.ttf", "truetype"}));
  EXPECT_FALSE(servableFontFile(id, {400, "normal", "/uploads/fonts/" + id + "/0.ttf", "ttf"}));
}

class Fonts : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the first test of the suite, so the accounts exist for every
  // test and are not created again. The "admin" account is the uploader by default; "member"
  // serves as the watcher and as the user who is refused.
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("admin", "owner");
    srv->user("member");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // The content type can be replaced separately from the body, which lets a test send JSON to an
  // endpoint that expects a form.
  static Reply upload(const std::string& body, const std::string& uid = "admin",
                      std::string content_type = "multipart/form-data; boundary=" + std::string(kBoundary)) {
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = srv->server->url("/api/fonts");
    req.headers = {{"Authorization", "Bearer " + LiveServer::token(uid)}, {"Content-Type", content_type}};
    req.body = body;
    return LiveServer::to_reply(testutil::http_do(req));
  }
  // The error_code overload makes a folder that does not exist yet count as 0 instead of throwing,
  // so the count can be taken before the first upload.
  static size_t font_folders() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(srv->server->data_dir() / "uploads" / "fonts", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
  static size_t tmp_entries() {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(srv->server->data_dir() / "tmp", ec); !ec && it != fs::directory_iterator();
         ++it)
      ++n;
    return n;
  }
  static LiveServer* srv;
};
LiveServer* Fonts::srv = nullptr;

TEST_F(Fonts, UploadServeStyleSheetAndDelete) {
  auto listed = testutil::http_get(srv->server->url("/api/fonts"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  auto fonts = json::parse(listed->body).at("fonts").as_array();
  // A lower bound is used because fonts left by other tests may be listed too. The two built-in
  // ones must still come first and in this order.
  ASSERT_GE(fonts.size(), 2u);
  EXPECT_EQ(S(fonts[0].at("id")), "font_jetbrains");
  EXPECT_EQ(S(fonts[1].at("id")), "font_system");

  // The watcher has to be connected before the upload, or FONT_CREATED could be sent before anyone
  // is listening.
  auto watcher = srv->connect("member");
  ASSERT_TRUE(watcher);
  // The spaces around the name and the capital in "Serif" are deliberate inputs: the reply must
  // hold the trimmed name "Inter", and the category must come back as "sans-serif".
  auto r = upload(form({{"name", " Inter "}, {"family", "Inter"}, {"category", "Serif"}},
                       {{"Inter-SemiBoldItalic.woff2", "wOF2 font bytes"}}));
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& font = r.at("font");
  const std::string id = S(font.at("id"));
  EXPECT_EQ(S(font.at("name")), "Inter");
  EXPECT_EQ(S(font.at("category")), "sans-serif");
  EXPECT_EQ(S(font.at("type")), "server");
  // The stored name is the file's index plus its extension, so Inter-SemiBoldItalic.woff2 becomes
  // 0.woff2. The original name survives only as weight 600 and style italic. The comparison is on
  // serialized text, so the order of the keys counts as well.
  EXPECT_EQ(S(font.at("file_paths")),
            R"([{"weight":600,"style":"italic","path":"/uploads/fonts/)" + id + R"(/0.woff2","format":"woff2"}])");
  EXPECT_TRUE(fs::is_regular_file(srv->server->data_dir() / "uploads" / "fonts" / id / "0.woff2"));
  auto ev = LiveServer::until(*watcher, "FONT_CREATED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(S(ev->at("d").at("font").at("id")), id);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'upload_font' AND target_id = ?", id), 1);

  auto file = testutil::http_get(srv->server->url("/uploads/fonts/" + id + "/0.woff2"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->header("Content-Type").value_or(""), "font/woff2");
  EXPECT_EQ(file->header("Content-Disposition").value_or(""), "inline");
  EXPECT_EQ(file->header("X-Content-Type-Options").value_or(""), "nosniff");

  auto css = testutil::http_get(srv->server->url("/api/fonts/" + id + "/css"));
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->header("Content-Type").value_or(""), "text/css; charset=utf-8");
  EXPECT_EQ(css->header("Cache-Control").value_or(""), "public, max-age=86400");
  EXPECT_EQ(css->body, "@font-face {\n  font-family: 'Inter';\n  src: url('/uploads/fonts/" + id +
                           "/0.woff2') format('woff2');\n  font-weight: 600;\n  font-style: italic;\n  font-display: "
                           "swap;\n}\n\n");
  // A built-in font is known but has no files to declare, hence 200 with an empty sheet rather
  // than 404.
  auto builtin = testutil::http_get(srv->server->url("/api/fonts/font_system/css"));
  EXPECT_EQ(builtin->status, 200);
  EXPECT_EQ(builtin->body, "");
  EXPECT_EQ(builtin->header("Cache-Control").value_or(""), "public, max-age=86400");
  auto unknown = testutil::http_get(srv->server->url("/api/fonts/no-such-font/css"));
  EXPECT_EQ(unknown->status, 404);
  EXPECT_NE(unknown->header("Content-Type").value_or("").find("application/json"), std::string::npos);
  // The 404 must not carry the one-day caching of a real sheet, or a client could go on reusing
  // the failure after the answer has changed.
  EXPECT_FALSE(unknown->header("Cache-Control").has_value() &&
               unknown->header("Cache-Control").value() == "public, max-age=86400");

  auto system = srv->call("DELETE", "/api/fonts/font_system", "admin");
  EXPECT_EQ(system.status, 403);
  EXPECT_EQ(err_message(system), "Cannot delete built-in fonts");
  auto del = srv->call("DELETE", "/api/fonts/" + id, "admin");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(json::serialize(del.body), R"({"success":true})");
  EXPECT_FALSE(fs::exists(srv->server->data_dir() / "uploads" / "fonts" / id));
  auto gone = LiveServer::until(*watcher, "FONT_DELETED");
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::serialize(gone->at("d")), R"({"font_id":")" + id + R"("})");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'delete_font' AND target_id = ?", id), 1);
}

TEST_F(Fonts, RefusalsLeaveNothingBehind) {
  const size_t folders = font_folders();
  const int64_t rows = srv->count("SELECT COUNT(*) FROM custom_fonts WHERE type = ?", "server");
  // Nine files are one more than the eight allowed.
  std::vector<FilePart> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({"F" + std::to_string(i) + ".woff2", "x"});
  const std::map<std::string, std::string> ok_fields = {{"name", "N"}, {"family", "Fam"}};
  struct Case {
    std::string body, content_type, message;
    int status = 400;
  };
  const std::string mp = "multipart/form-data; boundary=" + std::string(kBoundary);
  // The byte 0xFE never occurs in valid UTF-8, so it tests the text checks on family and name
  // separately. In the .txt case a valid file comes before the refused one, so the checks after
  // the loop also cover a file received before the refusal. For "noext" the extension is empty,
  // which leaves two spaces in the expected message.
  const std::vector<Case> cases = {
      {form(ok_fields, nine), mp, "Maximum 8 font files allowed"},
      {form({{"name", "N"}, {"family", "Inter, Arial"}}, {{"a.woff2", "x"}}), mp,
       "Name is required, and family must be a plain font family name"},
      {form({{"name", "N"}, {"family", "Fa\xfem"}}, {{"a.woff2", "x"}}), mp,
       "Name is required, and family must be a plain font family name"},
      {form({{"name", "N\xfe"}, {"family", "Fam"}}, {{"a.woff2", "x"}}), mp,
       "Name must be valid text without control characters"},
      {form(ok_fields, {{"a.woff2", "x"}, {"notes.txt", "y"}, {"b.ttf", "z"}}), mp,
       "Invalid font file type: .txt (allowed: .woff2, .woff, .ttf, .otf)"},
      {form(ok_fields, {{"noext", "x"}}), mp, "Invalid font file type:  (allowed: .woff2, .woff, .ttf, .otf)"},
      {form(ok_fields, {}), mp, "At least one font file is required"},
      {R"({"name":"N"})", "application/json", "Invalid multipart form"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.body, "admin", c.content_type);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(err_message(r), c.message);
  }
  EXPECT_EQ(upload(form(ok_fields, {{"a.woff2", "x"}}), "member").status, 403);
  EXPECT_EQ(font_folders(), folders);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM custom_fonts WHERE type = ?", "server"), rows);
  // Unlike the folder and row counts, this is compared with zero: no temporary file may outlast a
  // refused upload.
  EXPECT_EQ(tmp_entries(), 0u);

  // A family beyond ASCII is taken and kept byte for byte.
  auto ok = upload(form({{"name", "N"}, {"family", "Fa\xc3\xa9m"}}, {{"a.woff2", "x"}}));
  ASSERT_EQ(ok.status, 201) << ok.raw;
  EXPECT_EQ(S(ok.at("font").at("family")), "Fa\xc3\xa9m");
  // Deleting the font takes this test's only accepted upload away again.
  EXPECT_EQ(srv->call("DELETE", "/api/fonts/" + S(ok.at("font").at("id")), "admin").status, 200);
}

TEST_F(Fonts, UploadLimitAnsweredBeforeTheBody) {
  testfix::must(srv->db->exec("INSERT INTO server_settings (key, value, updated_at) VALUES ('max_upload_size_mb', '1', "
                              "'2026-01-01T00:00:00Z') ON CONFLICT(key) DO UPDATE SET value = '1'"));
  // The setting was written straight to the database, so the server has to be told before the next
  // request relies on it.
  testutil::settings_written();
  // 2 << 20 is 2,097,152 bytes, twice the limit of 1 MB set above.
  auto r = upload(form({{"name", "Big"}, {"family", "Big"}}, {{"big.ttf", std::string(2 << 20, 'b')}}));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(err_code(r), "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(err_message(r), "Font upload exceeds the upload limit (max 1MB)");

  // Only the header is sent: the answer comes without a body byte.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(srv->server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // If the server waited for the body, recv would give up after five seconds and the check on n
  // would fail, instead of the test hanging.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Content-Length announces 2,097,152 bytes but none of them follow, so the size can only be
  // judged from the header.
  const std::string head = "POST /api/fonts HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           LiveServer::token("admin") + "\r\nContent-Type: multipart/form-data; boundary=" +
                           std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, size_t(n)).starts_with("HTTP/1.1 413"));
  // The limit lives in the shared server's database, so it is raised again for the tests that
  // upload afterwards.
  testfix::must(srv->db->exec("UPDATE server_settings SET value = '100' WHERE key = 'max_upload_size_mb'"));
  testutil::settings_written();
}

TEST_F(Fonts, ConcurrentUploadsKeepTheirOwnFiles) {
  // Both replies are written by the threads through references and must not be read until both
  // joins are done.
  Reply a, b;
  std::thread ta([&] { a = upload(form({{"name", "A"}, {"family", "Aa"}}, {{"A.woff2", "aaa"}, {"A-Bold.woff2", "ab"}})); });
  std::thread tb([&] { b = upload(form({{"name", "B"}, {"family", "Bb"}}, {{"B.ttf", "bbb"}})); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 201) << a.raw;
  ASSERT_EQ(b.status, 201) << b.raw;
  auto files_of = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(srv->server->data_dir() / "uploads" / "fonts" / S(r.at("font").at("id"))))
      out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Indexes start at 0 for each font, so both uploads own a file numbered 0. The exact lists show
  // that neither folder received a file of the other.
  EXPECT_EQ(files_of(a), (std::vector<std::string>{"0.woff2", "1.woff2"}));
  EXPECT_EQ(files_of(b), (std::vector<std::string>{"0.ttf"}));
}

}  // namespace
}  // namespace qirova::themes
