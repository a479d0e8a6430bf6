/*
 * Checks the URL readings with tables of inputs and exact expected results, and with a list of
 * path-escaping URLs that are judged by rules instead. The tables cover both readings and the
 * helpers under them. The escaping URLs also go through is_trackable_upload_url, upload_filename
 * and is_plain_upload_name, with paths compared as text. The last test checks how UploadNameSet
 * merges names.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "db/attachments.h"
#include "db/upload_urls.h"

using namespace qirova::db;
using V = std::vector<std::string>;

TEST(UploadUrls, BroadAndStrictReadings) {
  const std::string n = "msg_0a1b2c3d_photo.png";
  struct Case {
    std::string url;
    V broad;
    std::optional<std::string> strict;
  };
  // Broad names are compared in order: the raw text, the decoded name, then its Windows entry.
  // With "%3A%3A$DATA" these are three different names; "a%2Fb.png" keeps only the raw one, since
  // its decoded form holds a slash, and ":stream" has an empty Windows entry that is dropped.
  std::vector<Case> cases = {
      {"/uploads/" + n, {n}, n},
      {"/uploads/MSG_0A1B2C3D.PNG", {"MSG_0A1B2C3D.PNG"}, "MSG_0A1B2C3D.PNG"},
      {"/UPLOADS/" + n, {}, std::nullopt},
      {"https://chat.example.org:8443/uploads/" + n, {n}, std::nullopt},
      {"ftp://x/uploads/" + n, {n}, std::nullopt},
      {"  /uploads/" + n + "\n", {n}, std::nullopt},
      {"\\uploads\\" + n, {n}, std::nullopt},
      {"/uploads/%2e%2e/uploads/" + n, {"%2e%2e/uploads/" + n, n}, std::nullopt},
      {"/uploads/" + n + "%3A%3A$DATA", {n + "%3A%3A$DATA", n + "::$DATA", n}, n + "%3A%3A$DATA"},
      {"/uploads/" + n + ".", {n + ".", n}, n + "."},
      {"/uploads/a%2Fb.png", {"a%2Fb.png"}, "a%2Fb.png"},
      {"/uploads/", {}, std::nullopt},
      {"/uploads/../etc/passwd", {"../etc/passwd"}, std::nullopt},
      {"/uploads/:stream", {":stream"}, ":stream"},
      {"/uploads/sub/x.png", {"sub/x.png"}, std::nullopt},
      {"//evil.example/uploads/" + n, {n}, std::nullopt},
      {"/uploads/x.png?v=1", {"x.png?v=1", "x.png"}, "x.png?v=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(referenced_names_for_url(c.url), c.broad) << c.url;
    EXPECT_EQ(strict_upload_name(c.url), c.strict) << c.url;
  }
  EXPECT_EQ(windows_entry_name(":x"), "");
  EXPECT_EQ(windows_entry_name("a.png. . "), "a.png");
  EXPECT_EQ(windows_entry_name("a.png::$DATA"), "a.png");
}

TEST(UploadUrls, BrowserPathAndCleaning) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Dot segments are resolved before escapes are decoded: three escaped ".." climb no higher than
  // the root and end at "/x", while "%2F" becomes a slash only after the split into segments.
  for (const auto& c : std::vector<Case>{
           {"/uploads/a/../b", "/uploads/b"},
           {"/uploads/.%2E/.%2e/%2e%2E/x", "/x"},
           {"/a/b/%2e/c?q#f", "/a/b/c"},
           {"http://h/uploads/x", "/uploads/x"},
           {"1http://h/x", std::nullopt},  // not a scheme: relative text
           {"//host", std::nullopt},
           {"relative/x", std::nullopt},
           {"/uploads/%zz", std::nullopt},
           {"/uploads/a%2Fb", "/uploads/a/b"},
           {"/uploads/a+b", "/uploads/a+b"},
       })
    EXPECT_EQ(browser_resolved_path(c.in), c.out) << c.in;
  EXPECT_EQ(clean_slash_path("//uploads///./x/"), "/uploads/x");
  EXPECT_EQ(clean_slash_path("/../../x"), "/x");
  // A relative path keeps its leading ".." because there is no root to stop at.
  EXPECT_EQ(clean_slash_path("../a"), "../a");
  EXPECT_EQ(clean_slash_path(""), ".");
  EXPECT_EQ(parsed_url_path("/uploads/a%20b"), "/uploads/a b");
  EXPECT_EQ(parsed_url_path("/uploads/a\nb"), std::nullopt);
  // An empty path still means that the text parsed; nullopt, as for ":x", means that it did not.
  EXPECT_EQ(parsed_url_path("a:b/c"), "");  // opaque
  EXPECT_EQ(parsed_url_path(":x"), std::nullopt);
  EXPECT_TRUE(is_url_scheme("svn+ssh"));
  EXPECT_FALSE(is_url_scheme("9p"));
}

// Whatever a stored or client-sent URL holds, the names used to touch files are
// single plain entries of the uploads directory, and no such URL is accepted.
TEST(UploadUrls, HostileUrlsNeverLeaveTheUploadsDirectory) {
  const std::filesystem::path dir = "/srv/qirova/data/uploads";
  // The entry with a NUL passes its length, 10 + 1 + 14 = 25, because a plain literal would end at
  // the NUL.
  const std::vector<std::string> hostile = {
      "/uploads/..",
      "/uploads/.",
      "/uploads/../qiro.db",
      "/uploads/../../etc/passwd",
      "/uploads/%2e%2e/qiro.db",
      "/uploads/%2E%2E%2Fqiro.db",
      "/uploads/..%2f..%2fetc%2fpasswd",
      "/uploads/%252e%252e/qiro.db",
      "/uploads/..\\qiro.db",
      "/uploads/..\\..\\windows\\win.ini",
      "\\uploads\\..\\qiro.db",
      "/uploads/C:\\Windows\\win.ini",
      "/uploads/C:/Windows/win.ini",
      "/uploads/C:qiro.db",
      "C:\\data\\qiro.db",
      "file:///etc/passwd",
      "file:///C:/data/qiro.db",
      "/uploads//etc/passwd",
      "/uploads/a/../../qiro.db",
      "/uploads/.%2e/qiro.db",
      "/uploads/%00../qiro.db",
      std::string("/uploads/x\0/../../qiro.db", 25),
      "/uploads/x.png\r\n/../qiro.db",
      "/uploads/ ../qiro.db",
      "/uploads/..%5cqiro.db",
      "/uploads/...",
      "/uploads/.hidden",
      "/uploads/x.png::$DATA",
      "//evil.example/uploads/../qiro.db",
      "http://evil.example/uploads/..%2fqiro.db",
      "/uploads/\xc0\xae\xc0\xae/qiro.db",
      "/uploads/x.png?../../qiro.db",
      "/uploads/x.png#/../../qiro.db",
  };
  for (const auto& url : hostile) {
    EXPECT_FALSE(is_trackable_upload_url(url)) << url;
    if (auto name = upload_filename(url)) {
      // Ends the test at once, as the path checks below mean nothing for a name that is not plain.
      ASSERT_TRUE(is_plain_upload_name(*name)) << url;
      // Normalising folds "..", so a name like "../x" would end up with the parent
      // "/srv/qirova/data" and fail.
      auto p = (dir / *name).lexically_normal();
      EXPECT_EQ(p.parent_path(), dir) << url;
      EXPECT_EQ(p.filename().string(), *name) << url;
    }
    // Broad names only protect files; past the raw rest, none holds a slash.
    auto broad = referenced_names_for_url(url);
    for (size_t i = 0; i < broad.size(); ++i) {
      // The prefix has 9 characters and is tested first, so substr(9) can't throw on a shorter
      // URL. For "/uploads/a/../../qiro.db" the raw name is "a/../../qiro.db", slashes and all.
      bool raw = i == 0 && url.starts_with("/uploads/") && broad[0] == url.substr(9);
      if (!raw) { EXPECT_EQ(broad[i].find('/'), std::string::npos) << url << " -> " << broad[i]; }
    }
  }
}

TEST(UploadUrls, NameSetKeepsFirstSeenOrder) {
  auto s = UploadNameSet::strict();
  s.add_row("/uploads/a.png", "/uploads/a.png", "");
  s.add_row("/uploads/b.png", "/uploads/b_thumb.jpg", "/uploads/b_preview.jpg");
  // The strict reading accepts no host, so this adds nothing to the list.
  s.add_url("https://x/uploads/c.png");
  s.add_url("/uploads/a.png");
  EXPECT_EQ(s.list(), (V{"a.png", "b.png", "b_thumb.jpg", "b_preview.jpg"}));
  // In the broad reading both spellings give the same name, which is listed once.
  auto b = UploadNameSet::referenced();
  b.add_url("https://x/uploads/c.png");
  b.add_url("/uploads/c.png");
  EXPECT_EQ(b.list(), (V{"c.png"}));
}
