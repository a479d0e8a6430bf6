// The upload route and /uploads/ serving from outside: the real binary over HTTP,
// its data directory and database file checked beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::Account;
using testutil::HttpResponse;
using testutil::TestServer;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBoundary = "qirovaTestBoundary7MA4YWxk";
// Only the PNG signature is real. The forty bytes after it are filler, so the type can be
// recognised but there is no picture to decode.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01');

// Builds a complete body with a text part ahead of the file part, so the server has to get past
// another field first. A different field name gives a well-formed form without the expected file.
// Name and data go in unescaped, so neither may contain the boundary, nor the name a quote.
std::string form(const std::string& filename, const std::string& data, const std::string& field = "file") {
  std::string b(kBoundary);
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n" + "--" + b +
         "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
}

// A raw connection for what curl will not send (an unnormalised path, a body cut short).
struct Raw {
  int fd = -1;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      // Back to -1 so that the destructor does not close the same descriptor twice and a test can
      // check for the failure.
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  bool send(std::string_view s) {
    while (!s.empty()) {
      // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
      // connection closed by the server into a false return instead of a SIGPIPE that would end
      // the test process.
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or `limit` passes.
  std::string read_until_close(std::chrono::milliseconds limit) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means the peer closed and a negative value is an error; either way the bytes
      // collected so far are returned.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Bundles the running server with two signed-up accounts. When the start fails srv stays null, and
// the helpers dereference it unchecked, so SetUp asserts it before a test body runs.
struct Server {
  std::unique_ptr<TestServer> srv;
  Account owner, member;

  static Server start() {
    Server s;
    auto t = TestServer::start();
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    if (!t) return s;
    s.srv = std::move(*t);
    s.owner = testutil::sign_up(*s.srv, "owner1", "10.9.0.1");
    s.member = testutil::sign_up(*s.srv, "member1", "10.9.0.2");
    return s;
  }

  // Opens a second connection to the database file the running server is using. The busy timeout
  // makes a statement wait up to five seconds for the server's lock rather than fail at once.
  // Returns null when the file cannot be opened.
  std::unique_ptr<db::Db> open_db() const {
    auto d = db::Db::open((srv->data_dir() / "qiro.db").string());
    if (!d) return nullptr;
    (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
    return std::move(*d);
  }
  // An empty value deletes the row instead of storing an empty string, which is how SetUp returns
  // a setting to its unset state. A failed ASSERT leaves only this function, so the calling test
  // still carries on.
  void setting(const std::string& key, const std::string& value) const {
    auto d = open_db();
    ASSERT_TRUE(d);
    if (value.empty()) ASSERT_TRUE(d->exec("DELETE FROM server_settings WHERE key = ?", key));
    else ASSERT_TRUE(db::put_server_setting(*d, key, value));
    testutil::settings_written();
  }

  // An account with an empty token is sent without an Authorization header, which gives the
  // anonymous case. A transport failure is recorded with EXPECT, since ASSERT cannot be used in a
  // function that returns a value, and the caller then gets a default response.
  HttpResponse upload(const Account& who, const std::string& query, const std::string& body,
                      std::string boundary = std::string(kBoundary)) const {
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = srv->url("/api/upload" + query);
    req.headers = {{"X-Forwarded-For", who.ip}, {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    if (!who.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + who.token);
    req.body = body;
    req.timeout = 120s;
    auto r = testutil::http_do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : HttpResponse{};
  }
  fs::path uploads() const { return srv->data_dir() / "uploads"; }
  fs::path tmp() const { return srv->data_dir() / "tmp"; }
  // Counts direct entries of whatever kind, links and folders included. A directory that cannot be
  // opened counts as 0, so a zero does not prove that the directory exists.
  size_t count(const fs::path& dir) const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // Returns -1 when the database cannot be opened or the query fails, a value that no real count
  // can take.
  int64_t rows() const {
    auto d = open_db();
    auto n = d ? d->scalar_int("SELECT COUNT(*) FROM uploads") : Result<std::optional<int64_t>>(std::nullopt);
    return n && *n ? **n : -1;
  }
};

// A body that is not an object, a missing key and a value of another type all give an empty
// string, so a surprising answer fails an expectation instead of throwing.
std::string str_of(const json::value& v, std::string_view key) {
  if (!v.is_object() || !v.as_object().contains(key) || !v.at(key).is_string()) return "";
  return std::string(v.at(key).as_string());
}

bool is_hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One server is shared by the whole suite, so files and rows pile up from test to test. Tests that
// expect nothing to be stored therefore compare with counts taken at their own start. Only the two
// server settings are reset before each test.
struct UploadRoutes : ::testing::Test {
  static inline Server s;
  static void SetUpTestSuite() { s = Server::start(); }
  // Drops the server when the suite ends instead of leaving it to static destruction at exit.
  static void TearDownTestSuite() { s.srv.reset(); }
  void SetUp() override {
    ASSERT_TRUE(s.srv);
    s.setting("file_blacklist", "");
    s.setting("max_upload_size_mb", "");
  }
};

}  // namespace

TEST_F(UploadRoutes, StoresUnderAnUnguessableNameWithItsRow) {
  std::string data = "plain bytes, not an image";
  auto r = s.upload(s.member, "?context=dm", form("My Photo (1).JPG", data));
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = testutil::json_body(r);
  std::string url = str_of(b, "url");
  // The name is reduced to dashes between its words and the extension is lowercased: "My Photo
  // (1).JPG" ends up as "My-Photo-1.jpg", while the filename field below keeps the original.
  ASSERT_TRUE(url.starts_with("/uploads/dm_") && url.ends_with("_My-Photo-1.jpg")) << url;
  // "/uploads/" is 9 characters and "dm_" 3 more, so the random part starts at 12.
  EXPECT_TRUE(is_hex32(url.substr(12, 32))) << url;
  EXPECT_EQ(str_of(b, "filename"), "My Photo (1).JPG");
  EXPECT_EQ(b.as_object().size(), 2u) << r.body;  // not an image: no thumbnail_url

  // Cutting the 9 characters of "/uploads/" leaves the name used both on disk and in the filename
  // column.
  fs::path file = s.uploads() / url.substr(9);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the data directory is the owner's alone
  EXPECT_EQ(testutil::read_file(file.string()), data);
  auto d = s.open_db();
  ASSERT_TRUE(d);
  std::string who, prefix;
  // Starts as true so that a query matching no row fails the check below instead of passing by
  // default.
  bool claimed = true;
  ASSERT_TRUE(d->query("SELECT uploader_id, prefix, claimed_by IS NOT NULL FROM uploads WHERE filename = ?",
                       [&](const db::Row& row) {
                         who = row.text(0);
                         prefix = row.text(1);
                         claimed = row.i64(2) != 0;
                       },
                       url.substr(9)));
  EXPECT_EQ(who, s.member.id);
  EXPECT_EQ(prefix, "dm");
  EXPECT_FALSE(claimed);
  EXPECT_EQ(s.count(s.tmp()), 0u);

  Account anon{.id = "", .token = "", .ip = "10.9.0.9"};
  auto no_token = s.upload(anon, "?context=dm", form("a.txt", "x"));
  EXPECT_EQ(no_token.status, 401) << no_token.body;
}

TEST_F(UploadRoutes, ExtensionsBlacklistAndSniffing) {
  // The entries are untidy on purpose: a leading space, upper case, a leading dot and empty items.
  // They must still match .exe and .bat, and the empty items must not block the names without an
  // extension.
  s.setting("file_blacklist", " EXE, .bat,,");
  struct Case {
    std::string filename, data;
    int status;
    std::string want;  // the error text, or the stored name's ending
  } cases[] = {
      {"Setup.exe", "MZ", 400, "file type .exe is not allowed"},
      {"x.BAT", "@echo", 400, "file type .bat is not allowed"},
      {"photo", kPng, 200, "_photo.png"},
      {"blob", "\x01\x02\x03unknown", 200, "_blob.bin"},
      {"../../x.txt", "escape", 200, "_x.txt"},
      {"report.final.PDF", "%PDF", 200, "_report-final.pdf"},
      {"x.tar.gz", "gz", 200, "_x-tar.gz"},
  };
  // The accepted cases show how a stored name is formed. Without an extension the content decides,
  // so PNG bytes give .png and unknown bytes .bin. Directory parts are dropped, and only the last
  // dot starts the extension: "x.tar.gz" becomes "x-tar.gz".
  for (const auto& c : cases) {
    auto r = s.upload(s.member, "", form(c.filename, c.data));
    ASSERT_EQ(r.status, c.status) << c.filename << ": " << r.body;
    auto b = testutil::json_body(r);
    if (c.status != 200) {
      // Comparing the whole body also shows that this refusal has no code or details.
      EXPECT_EQ(r.body, json::serialize(json::object{{"error", c.want}})) << c.filename;
      continue;
    }
    std::string url = str_of(b, "url");
    // Without a context in the query the stored name gets the msg prefix.
    EXPECT_TRUE(url.starts_with("/uploads/msg_") && url.ends_with(c.want)) << c.filename << " -> " << url;
    EXPECT_TRUE(fs::is_regular_file(s.uploads() / url.substr(9))) << url;
  }
  // An image without derivatives yet points its thumbnail at itself and has no size.
  auto png = s.upload(s.member, "?context=avatar", form("me.png", kPng));
  auto b = testutil::json_body(png);
  EXPECT_EQ(str_of(b, "thumbnail_url"), str_of(b, "url"));
  EXPECT_FALSE(b.as_object().contains("width"));
  // The list also applies to an extension derived from the content: "blob" has none in its name,
  // yet it is refused as .bin.
  s.setting("file_blacklist", "bin");
  auto bin = s.upload(s.member, "", form("blob", "\x01\x02"));
  EXPECT_EQ(bin.body, R"j({"error":"file type .bin is not allowed"})j");
}

TEST_F(UploadRoutes, SizeCapCountsTheFormAndRefusesEarly) {
  s.setting("max_upload_size_mb", "1");
  size_t files = s.count(s.uploads());
  int64_t rows = s.rows();
  // The file alone is exactly 1 MiB, the whole cap, so the boundaries, part headers and note field
  // push the body over it.
  auto exact = s.upload(s.member, "", form("big.bin", std::string(1048576, 'a')));
  EXPECT_EQ(exact.status, 400);
  EXPECT_EQ(exact.body, R"j({"error":"no file provided or file too large (max 1MB)"})j");
  EXPECT_EQ(s.count(s.uploads()), files);
  EXPECT_EQ(s.rows(), rows);
  EXPECT_EQ(s.count(s.tmp()), 0u);

  // The form is whole and small, but its file sits in a field called "other", so it counts as
  // having no file.
  auto no_file = s.upload(s.member, "", form("a.txt", "x", "other"));
  EXPECT_EQ(no_file.status, 400) << no_file.body;

  // A declared 100 MiB is answered from the header alone: no body byte is sent.
  for (auto [path, want] : {std::pair{std::string("/api/upload"), std::string("no file provided or file too large (max 1MB)")},
                            std::pair{std::string("/api/auth/login"), std::string("Request body too large")}}) {
    Raw c(s.srv->port());
    ASSERT_GE(c.fd, 0);
    // Each length is past its route's own limit: 100 MiB against the 1 MiB set above, and 2 MiB
    // against the 1048576 bytes that the login answer reports.
    std::string len = path == "/api/upload" ? "104857600" : "2097152";
    ASSERT_TRUE(c.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.member.token +
                       "\r\nX-Forwarded-For: 10.9.0.2\r\nContent-Type: multipart/form-data; boundary=" +
                       std::string(kBoundary) + "\r\nContent-Length: " + len + "\r\n\r\n"));
    std::string out = c.read_until_close(testutil::kPatience);
    EXPECT_NE(out.find(want), std::string::npos) << path << ": " << out;
    if (path == "/api/auth/login") {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 413")) << out;
      EXPECT_NE(out.find("\"code\":\"PAYLOAD_TOO_LARGE\""), std::string::npos) << out;
      EXPECT_NE(out.find("\"max_bytes\":1048576"), std::string::npos) << out;
    } else {
      // The server-wide cap answers 400 on this route; 413 is what a channel's own limit gives, as
      // ChannelFilePolicy checks.
      EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
    }
  }
}

TEST_F(UploadRoutes, ChannelFilePolicy) {
  auto r = testutil::call_as(*s.srv, "POST", "/api/channels", s.owner,
                             json::serialize(json::object{{"name", "files"}, {"type", "text"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id = std::string(testutil::json_body(r).at("channel").at("id").as_string());
  auto d = s.open_db();
  ASSERT_TRUE(d);
  // The row goes straight into the database while the server runs, so the very next upload has to
  // take it into account.
  ASSERT_TRUE(d->exec("INSERT INTO channel_settings (channel_id, key, value) VALUES (?, 'upload_enabled', 'false')", id));
  auto off = s.upload(s.member, "?channel_id=" + id, form("a.txt", "x"));
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.body, R"j({"error":"uploading files is disabled in this channel","code":"UPLOADS_DISABLED","details":{}})j");
  // Uploads must be allowed again, or the size cases below would be refused with 403 first.
  ASSERT_TRUE(d->exec("DELETE FROM channel_settings WHERE channel_id = ?", id));
  // Fractions of a megabyte count: 0.5 * 1048576 gives the 524288 bytes reported in max_bytes. The
  // 1 MiB file is over that and the 1000-byte file well under it.
  ASSERT_TRUE(d->exec("INSERT INTO channel_settings (channel_id, key, value) VALUES (?, 'max_file_size_mb', '0.5')", id));
  auto big = s.upload(s.member, "?channel_id=" + id, form("a.bin", std::string(1048576, 'b')));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body,
            R"j({"error":"file exceeds this channel's per-file limit","code":"FILE_TOO_LARGE","details":{"max_bytes":524288}})j");
  auto small = s.upload(s.member, "?channel_id=" + id, form("a.bin", std::string(1000, 'b')));
  EXPECT_EQ(small.status, 200) << small.body;
  auto missing = s.upload(s.member, "?channel_id=nope", form("a.bin", "x"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"j({"error":"channel not found"})j");
}

TEST_F(UploadRoutes, ServesWithHeadersRangesAndConditions) {
  // The text before the filler is 27 bytes long, so the file has 227 bytes, the total that the
  // range answers must report.
  std::string pdf = "%PDF-1.4 quarterly numbers " + std::string(200, 'n');
  auto up = s.upload(s.member, "", form("Quarterly report.pdf", pdf));
  std::string url = str_of(testutil::json_body(up), "url");
  ASSERT_FALSE(url.empty()) << up.body;
  auto g = s.srv->get(url);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, pdf);
  // The download name leaves out the prefix and the random part of the stored name.
  EXPECT_EQ(g->header("Content-Disposition"),
            "attachment; filename=\"Quarterly-report.pdf\"; filename*=UTF-8''Quarterly-report.pdf");
  EXPECT_EQ(g->header("X-Content-Type-Options"), "nosniff");
  // A sandbox without allowances keeps scripts from running if a browser opens an uploaded file as
  // a page.
  EXPECT_EQ(g->header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(g->header("Cache-Control"), "public, max-age=31536000, s-maxage=600");
  EXPECT_EQ(g->header("Content-Type"), "application/pdf");
  auto lm = g->header("Last-Modified");
  ASSERT_TRUE(lm);

  // Both ends of a range are inclusive, so 0-9 is ten bytes and the header reads "bytes 0-9/227".
  auto part = s.srv->get(url, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, pdf.substr(0, 10));
  EXPECT_EQ(part->header("Content-Range"), "bytes 0-9/" + std::to_string(pdf.size()));

  auto multi = s.srv->get(url, {{"Range", "bytes=0-1, 5-6"}});
  EXPECT_EQ(multi->status, 206);
  EXPECT_TRUE(multi->header("Content-Type").value_or("").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi->body.find("Content-Range: bytes 5-6/"), std::string::npos) << multi->body;
  // Bytes 5 and 6 are "1.". The blank line before them and the delimiter after them pin the part
  // to exactly those two bytes.
  EXPECT_NE(multi->body.find("\r\n\r\n" + pdf.substr(5, 2) + "\r\n--"), std::string::npos) << multi->body;

  std::string many = "bytes=";
  // Builds "0-0,1-1" and so on up to "16-16". All seventeen ranges are valid, yet the server sends
  // the whole file with 200 rather than that many parts.
  for (int i = 0; i < 17; ++i) many += std::to_string(i) + "-" + std::to_string(i) + (i < 16 ? "," : "");
  auto whole = s.srv->get(url, {{"Range", many}});
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, pdf);
  // Cut at the end of the file, each range covers all 227 bytes, so together they ask for more
  // than the file holds and the plain 200 answer is expected.
  auto past = s.srv->get(url, {{"Range", "bytes=0-5000,0-5000"}});
  EXPECT_EQ(past->status, 200);
  // The range starts beyond the last byte, so nothing can be served, and the header gives only the
  // total size.
  auto bad = s.srv->get(url, {{"Range", "bytes=9999-"}});
  EXPECT_EQ(bad->status, 416);
  EXPECT_EQ(bad->header("Content-Range"), "bytes */" + std::to_string(pdf.size()));

  testutil::HttpRequest head;
  head.method = "HEAD";
  head.url = s.srv->url(url);
  auto h = testutil::http_do(head);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  // HEAD must describe the same response as the earlier GET, including the length of a body it
  // does not send.
  EXPECT_EQ(h->header("Content-Disposition"), g->header("Content-Disposition"));
  EXPECT_EQ(h->header("Content-Length"), std::to_string(pdf.size()));

  // Sending back the server's own date means the file has not changed since then.
  auto same = s.srv->get(url, {{"If-Modified-Since", *lm}});
  EXPECT_EQ(same->status, 304);
  EXPECT_EQ(same->body, "");
  // The date lies long before the upload, so the file counts as modified and the precondition
  // fails.
  auto older = s.srv->get(url, {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older->status, 412);
  // The date does not match the file, so the Range header is ignored and the whole file comes back
  // with 200.
  auto stale_range = s.srv->get(url, {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale_range->status, 200);

  // An image is shown inline, whereas the PDF above is offered as an attachment.
  auto png = s.upload(s.member, "?context=avatar", form("me.PNG", kPng));
  auto p = s.srv->get(str_of(testutil::json_body(png), "url"));
  EXPECT_EQ(p->header("Content-Disposition"), "inline");
  EXPECT_EQ(p->header("Content-Type"), "image/png");
}

// Uploads each file and compares the served type as a whole, charset included. The system table is
// part of what is tested, so the machine running this needs one that knows docx and csv.
TEST_F(UploadRoutes, ServedTypesComeFromTheBuiltInThenTheSystemTable) {
  struct Case {
    std::string filename, data, type;
  } cases[] = {
      // Debian's /etc/mime.types names these; sniffing alone would say zip and plain text.
      {"Plan.docx", std::string("PK\x03\x04", 4) + std::string(40, 'z'),
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"data.csv", "a,b\n1,2\n", "text/csv; charset=utf-8"},
      {"feed.xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},  // the built-in table first
      {"notes.qzx", "plain words", "text/plain; charset=utf-8"},                  // in neither: sniffed
  };
  for (const auto& c : cases) {
    auto up = s.upload(s.member, "", form(c.filename, c.data));
    ASSERT_EQ(up.status, 200) << c.filename << ": " << up.body;
    auto g = s.srv->get(str_of(testutil::json_body(up), "url"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200) << c.filename;
    EXPECT_EQ(g->header("Content-Type"), c.type) << c.filename;
  }
}

namespace {

// In a server's data directory: a file outside the uploads folder, links to it and to the data
// directory from inside, and a file in a sub-folder.
void lay_out_escapes(const TestServer& srv) {
  const fs::path uploads = srv.data_dir() / "uploads";
  fs::create_directories(uploads / "sub");
  std::ofstream(srv.data_dir() / "secret.txt") << "outside";
  std::ofstream(uploads / "sub" / "in.png") << "inside";
  fs::create_symlink(srv.data_dir() / "secret.txt", uploads / "link.txt");
  // A relative target is resolved from the folder holding the link, so this one leads to the same
  // outside file as the absolute link above.
  fs::create_symlink("../secret.txt", uploads / "rel-link.txt");
  // Linking the whole data directory puts the outside file and the database within reach of a path
  // that has no dot-dot in it.
  fs::create_symlink(srv.data_dir(), uploads / "data");
}

// Asked whole and as several ranges (over HTTP/2 when the server speaks TLS): no name leads
// out of the folder, and the file inside answers with its own bytes.
void expect_only_inside(const TestServer& srv) {
  const long version = srv.tls() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
  for (bool ranges : {false, true}) {
    std::vector<std::pair<std::string, std::string>> h;
    // Of the six bytes of "inside", 0-1 is "in" and 4-5 is "de", the two parts expected further
    // down.
    if (ranges) h.emplace_back("Range", "bytes=0-1,4-5");
    // The first two names are folders: they must answer 404 like the links, without a listing.
    for (std::string path : {"/uploads/", "/uploads/sub", "/uploads/link.txt", "/uploads/rel-link.txt",
                             "/uploads/data/secret.txt", "/uploads/data/qiro.db", "/uploads/missing.png"}) {
      auto r = srv.get(path, h);
      ASSERT_TRUE(r) << r.error().message;
      // Without this check the TLS run could fall back to HTTP/1.1 unnoticed and leave the HTTP/2
      // path untested.
      EXPECT_EQ(r->http_version, version) << path;
      EXPECT_EQ(r->status, 404) << path << " ranges=" << ranges;
      EXPECT_EQ(r->body, "") << path << " ranges=" << ranges;
    }
    // An absolute name is taken inside the folder; a file inside a sub-folder is served.
    for (std::string path : {"/uploads/sub/in.png", "/uploads//sub/in.png"}) {
      auto r = srv.get(path, h);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->http_version, version) << path;
      if (!ranges) {
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(r->body, "inside") << path;
        continue;
      }
      EXPECT_EQ(r->status, 206) << path;
      EXPECT_TRUE(r->header("Content-Type").value_or("").starts_with("multipart/byteranges")) << path;
      EXPECT_NE(r->body.find("\r\n\r\nin\r\n"), std::string::npos) << r->body;
      EXPECT_NE(r->body.find("\r\n\r\nde\r\n"), std::string::npos) << r->body;
    }
  }
}

}  // namespace

TEST_F(UploadRoutes, NothingOutsideTheUploadsDirectory) {
  // The links and the sub-folder stay in the shared server's uploads folder for the rest of the
  // suite.
  lay_out_escapes(*s.srv);
  expect_only_inside(*s.srv);
  Raw abs(s.srv->port());
  // The path is valid as a URL and merely names nothing inside the folder, so the answer is 404
  // and not the 400 of the dot-dot paths below.
  ASSERT_TRUE(abs.send("GET /uploads/" + (s.srv->data_dir() / "secret.txt").string() +
                       " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(abs.read_until_close(testutil::kPatience).starts_with("HTTP/1.1 404"));
  // The same climb is spelled with plain dots, encoded dots (%2e), encoded slashes (%2f) and
  // encoded backslashes (%5C), so the check has to hold for the decoded path too.
  for (std::string raw : {"/uploads/../qiro.db", "/uploads/%2e%2e/qiro.db", "/uploads/..%2fqiro.db",
                          "/uploads/sub%2F..%2F..%2Fqiro.db", "/uploads/sub/..%5C..%5Cqiro.db"}) {
    Raw c(s.srv->port());
    // Asking the server to close lets read_until_close return after the answer instead of waiting
    // out its limit.
    ASSERT_TRUE(c.send("GET " + raw + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string out = c.read_until_close(testutil::kPatience);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << raw << ": " << out;
    EXPECT_NE(out.find("invalid URL path"), std::string::npos) << out;
  }
  // A second server repeats the same layout and checks over TLS, where the requests use HTTP/2.
  auto tls = TestServer::start({.tls = true});
  ASSERT_TRUE(tls) << tls.error().message;
  lay_out_escapes(**tls);
  expect_only_inside(**tls);
}

TEST_F(UploadRoutes, ConcurrentUploadsGetDistinctNames) {
  // Four accounts from four addresses, five uploads each: within one account's share of
  // uploads at once, so every upload is stored.
  std::vector<Account> uploaders;
  for (int a = 0; a < 4; ++a)
    uploaders.push_back(testutil::sign_up(*s.srv, "namer" + std::to_string(a), "10.9.1." + std::to_string(a + 1)));
  // Sized before the threads start, so each one writes only its own element and no lock is needed.
  std::vector<std::string> urls(20);
  std::vector<std::thread> ts;
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] {
      // The index is captured by value because i changes while the threads run. Taking it modulo 4
      // gives each account five of the twenty uploads.
      urls[i] = str_of(testutil::json_body(s.upload(uploaders[size_t(i % 4)], "", form("same.txt", "x"))), "url");
    });
  // The strings may be read only after all threads are done with them.
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(urls.begin(), urls.end());
  EXPECT_EQ(distinct.size(), 20u);
  auto d = s.open_db();
  for (const auto& u : urls) {
    ASSERT_FALSE(u.empty());
    EXPECT_TRUE(fs::is_regular_file(s.uploads() / u.substr(9))) << u;
    auto n = d->scalar_int("SELECT COUNT(*) FROM uploads WHERE filename = ?", u.substr(9));
    EXPECT_EQ(n && *n ? **n : 0, 1) << u;
  }
}

TEST_F(UploadRoutes, ClientGoneHalfWayLeavesNothing) {
  // The cap has to exceed the 50 MiB declared below, or the upload would be refused before its
  // body is read.
  s.setting("max_upload_size_mb", "100");
  size_t files = s.count(s.uploads());
  int64_t rows = s.rows();
  {
    Raw c(s.srv->port());
    std::string b(kBoundary);
    std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    ASSERT_TRUE(c.send("POST /api/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.member.token +
                       "\r\nX-Forwarded-For: 10.9.0.2\r\nContent-Type: multipart/form-data; boundary=" + b +
                       "\r\nContent-Length: " + std::to_string(50 << 20) + "\r\n\r\n" + head));
    std::string chunk(1 << 20, 'z');
    // Sends 25 of the 50 MiB declared, so the server is still waiting for the rest when the
    // connection goes away.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(c.send(chunk));
    // Wait until the server has put part of it into its temporary file.
    EXPECT_TRUE(testutil::eventually([&] { return s.count(s.tmp()) == 1u; }));
  }
  // Leaving the block above closed the socket. The server notices that in its own time, so the
  // clean-up is polled for.
  EXPECT_TRUE(testutil::eventually([&] { return s.count(s.tmp()) == 0u; }));
  EXPECT_EQ(s.count(s.uploads()), files);
  EXPECT_EQ(s.rows(), rows);
  auto alive = s.srv->get("/api/ping");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
}

// A multi-MiB upload downloaded back over HTTP/1.1 (several sendfile calls): whole and by
// one range each (first, middle, last, suffix, running past the end), every body equal to
// the uploaded bytes at its offset.
TEST_F(UploadRoutes, LargeUploadDownloadsWholeAndInRanges) {
  s.setting("max_upload_size_mb", "64");
  // The extra 333 bytes make the size 5243213, so the file does not end on a whole MiB.
  std::string data((5 << 20) + 333, '\0');
  // A fixed non-zero seed gives the same bytes on each run; from zero this generator would produce
  // only zeros. Varied bytes matter because a body taken from the wrong offset would match if the
  // data were uniform.
  uint32_t x = 2463534242u;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = char(x);
  }
  auto up = s.upload(s.member, "", form("big.bin", data));
  ASSERT_EQ(up.status, 200) << up.body;
  std::string url = str_of(testutil::json_body(up), "url");
  const size_t size = data.size();

  auto whole = s.srv->get(url);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(size));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(whole->body == data);

  struct Case {
    std::string range;
    size_t start, length;
  };
  // Lengths follow from inclusive ends: 3145727 - 1048576 + 1 = 2097152. The fourth range counts
  // back from the end, and the last asks for far more than exists but is cut to the final 7 bytes.
  const Case cases[] = {
      {"bytes=0-0", 0, 1},
      {"bytes=1048576-3145727", 1048576, 2097152},
      {"bytes=" + std::to_string(size - 4096) + "-", size - 4096, 4096},
      {"bytes=-70000", size - 70000, 70000},
      {"bytes=" + std::to_string(size - 7) + "-" + std::to_string(size * 2), size - 7, 7},
  };
  for (const auto& c : cases) {
    auto r = s.srv->get(url, {{"Range", c.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206) << c.range;
    // The header must name the range actually served, not the one requested: the last case reports
    // "bytes 5243206-5243212/5243213".
    EXPECT_EQ(r->header("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                              std::to_string(c.start + c.length - 1) + "/" + std::to_string(size));
    EXPECT_TRUE(r->body == data.substr(c.start, c.length)) << c.range << ": " << r->body.size() << " bytes";
  }
}
