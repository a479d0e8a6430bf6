// App archive upload from outside: archives built at run time with Python's zipfile
// (odd names, links, patched sizes), sent as a streamed form to one real server.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/page_test_util.h"
#include "testutil/process.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

// manifest(prefix, id, name, version, entry) beside the shared archive helpers.
constexpr std::string_view kManifestHelper = R"PY(
def manifest(prefix='', id='my-app', name='My App', version='1.0', entry='index.html'):
    m = '{"id":"%s","name":"%s","version":"%s"' % (id, name, version)
    if entry: m += ',"entry":"%s"' % entry
    add(prefix + 'manifest.json', m + '}')
)PY";

// The tests share one server and its data folder, so each uses app ids of its own. The checks for
// leftover work folders cover whatever earlier tests did too.
class IOAppUpload : public ::testing::Test {
 protected:
  // owner1 is the default uploader. member1 stands for a user who may see apps but not upload
  // them.
  static void SetUpTestSuite() {
    s = new LiveServer();
    s->user("owner1", "owner");
    s->user("member1", "member");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  static fs::path base() { return s->server->data_dir() / "qiroIO"; }
  static fs::path apps() { return base() / "apps"; }

  // Builds a batch of archives in one call. Results are matched to bodies by index, so the order
  // matters to callers.
  static std::vector<std::string> zips(const std::vector<std::string>& bodies) {
    return make_zips(bodies, kManifestHelper);
  }
  static std::string zip(const std::string& body) { return zips({body})[0]; }
  // The form is assembled by hand so that a test can vary the field name. The CRLF before the
  // closing boundary belongs to the boundary, not to the file, so the server receives exactly
  // these bytes.
  static Reply upload(const std::string& bytes, const std::string& field = "file", const std::string& uid = "owner1") {
    const std::string b = "qirova-test-boundary-7f3c";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"" + field +
                       "\"; filename=\"app.zip\"\r\nContent-Type: application/zip\r\n\r\n" + bytes + "\r\n--" + b +
                       "--\r\n";
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = s->server->url("/api/io-apps/upload");
    req.headers = {{"Authorization", "Bearer " + LiveServer::token(uid)},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(60);
    return LiveServer::to_reply(testutil::http_do(req));
  }
  // Folders get a trailing slash, so an empty folder differs from a file of the same name. A
  // missing root gives an empty set instead of throwing.
  static std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
      out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
  }
  // Lists dot-named entries directly under the base folder, where an unfinished upload would show.
  // The base folder must already exist, or the iterator throws.
  static std::set<std::string> work_folders() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(base()))
      if (e.path().filename().string().starts_with(".")) out.insert(e.path().filename().string());
    return out;
  }
  static int64_t audits(const std::string& target) {
    return s->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'upload_io_app' AND target_id = ?", target);
  }
  static std::string last_audit(const std::string& target) {
    auto v = s->db->scalar_text(
        "SELECT details FROM audit_logs WHERE action = 'upload_io_app' AND target_id = ? ORDER BY rowid DESC LIMIT 1",
        target);
    return v && *v ? **v : "<none>";
  }
  static inline LiveServer* s = nullptr;
};

TEST_F(IOAppUpload, InstallsThePrefixedAppAndAnnouncesIt) {
  // Connected before the upload, since an event broadcast earlier than the connection would be
  // missed.
  auto ws = s->connect("member1");
  ASSERT_TRUE(ws);
  // The first archive keeps the app under my-app/, so README.txt falls outside the prefix and must
  // not be installed. The second has its manifest at the top level and so an empty prefix.
  auto z = zips({"manifest('my-app/')\nadd('my-app/index.html', '<p>hi</p>')\nadd('README.txt', 'x')",
                 "manifest(version='2.0')\nadd('index.html', 'v2')\nadd('js/new.js', '1')"});
  auto r = upload(z[0]);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("message"), "app uploaded");
  EXPECT_EQ(r.at("app_id"), "my-app");
  std::string hash(r.at("content_hash").as_string());
  EXPECT_EQ(hash.size(), 16u);
  EXPECT_EQ(tree(apps() / "my-app"), (std::set<std::string>{"manifest.json", "index.html"}));
  // The data directory is the owner's alone.
  EXPECT_EQ(fs::status(apps() / "my-app/index.html").permissions() & fs::perms::all, fs::perms(0600));
  // Read as a member, which shows that the new app is visible beyond the owner, with the same hash
  // the upload returned.
  auto list = s->call("GET", "/api/io-apps", "member1");
  bool listed = false;
  for (auto& a : list.body.as_array())
    if (a.at("id") == "my-app") listed = a.at("builtin") == false && a.at("content_hash") == hash.c_str();
  EXPECT_TRUE(listed) << list.raw;
  // The socket belongs to member1 while owner1 uploaded, so this proves the event reaches other
  // users.
  auto ev = LiveServer::until(*ws, "IO_APP_UPDATED");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->at("d"), (json::value{{"app_id", "my-app"}, {"content_hash", hash}, {"action", "upload"}}));
  EXPECT_EQ(last_audit("my-app"), "name: My App; version: 1.0");

  // Replaced as a whole: the old files are gone, not merged.
  r = upload(z[1]);
  ASSERT_EQ(r.status, 200) << r.raw;
  // A changed hash is how a client can tell that the app's content is new although its id is the
  // same.
  EXPECT_NE(r.at("content_hash").as_string(), hash);
  EXPECT_EQ(tree(apps() / "my-app"), (std::set<std::string>{"manifest.json", "index.html", "js/", "js/new.js"}));
  EXPECT_EQ(last_audit("my-app"), "name: My App; version: 2.0; replaced");
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(IOAppUpload, NamesStayInsideTheAppFolder) {
  // "../evil.js" climbs out and "./" names the folder itself, so both are skipped without failing
  // the upload. "/abs.js" loses its leading slash and lands inside the app.
  auto r = upload(zip("manifest(id='paths')\nadd('index.html', 'x')\nadd('../evil.js', 'e')\nadd('./', '')\n"
                      "add('/abs.js', 'a')\nlink('passwd', '/etc/passwd')"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(tree(apps() / "paths"), (std::set<std::string>{"manifest.json", "index.html", "abs.js", "passwd"}));
  // A link entry stores its target as its content, so it must come out as an ordinary file holding
  // that text and not as a link to follow.
  EXPECT_FALSE(fs::is_symlink(apps() / "paths/passwd"));
  EXPECT_EQ(testutil::read_file(apps() / "paths/passwd"), "/etc/passwd");
  // These are the places one and two levels above the app's own folder where a climbing name could
  // have landed.
  EXPECT_FALSE(fs::exists(apps() / "evil.js"));
  EXPECT_FALSE(fs::exists(base() / "evil.js"));
}

TEST_F(IOAppUpload, RefusalsLeaveNothingBehind) {
  // Limits are passed by one: a manifest plus 200 files makes 201 entries, and a manifest plus
  // 10000 makes 10001. The two MiB of zeros exceed the 1 MiB floor, so the ratio rule applies. The
  // tab is written as a JSON escape and exists only once the manifest is parsed. For repeats and
  // path conflicts the message names the later entry, the one at which unpacking stopped.
  struct Case {
    std::string name, body;  // body: Python, or "raw:" + bytes sent as they are
    std::string error;
  } cases[] = {
      {"case-insensitive duplicate", "manifest(id='r1')\nadd('index.html','x')\nadd('a.js','1')\nadd('A.JS','2')",
       R"(ZIP contains "A.JS" more than once: keep one copy and upload again)"},
      {"file then folder", "manifest(id='r2')\nadd('index.html','x')\nadd('img','1')\nadd('img/x.png','2')",
       R"(ZIP has a file and a folder with conflicting paths at "img/x.png": rename one and upload again)"},
      {"201 entries", "manifest(id='r3')\nfor i in range(200): add('f%d.js' % i, 'x')",
       "ZIP has more than 200 files and folders: remove files you do not need and upload again"},
      {"declared over 50 MiB", "manifest(id='r4')\nadd('big.bin', 'x')\ndeclare_size('big.bin', 50 * 1048576 + 1)",
       "ZIP expands to more than 50 MB: reduce the app size and upload again"},
      {"ratio", "manifest(id='r5')\nadd('zeros.bin', b'\\0' * (2 * 1048576))",
       R"(ZIP entry "zeros.bin" expands more than 200 times its compressed size: remove it and upload again)"},
      {"10,001 entries", "manifest(id='r6')\nfor i in range(10000): add('d/%d' % i, '', zipfile.ZIP_STORED)",
       "ZIP has more than 10000 entries: remove files you do not need and upload again"},
      {"bzip2", "manifest(id='r7')\nadd('index.html', 'x', zipfile.ZIP_BZIP2)",
       R"(cannot read "index.html" from the ZIP: unsupported compression method)"},
      {"not a zip", "raw:just some bytes, no archive", "invalid ZIP file"},
      {"reserved id", "manifest(id='con')\nadd('index.html','x')", "invalid app id"},
      {"no entry", "manifest(id='r8', entry='')\nadd('index.html','x')", "manifest must have id and entry fields"},
      {"two manifests", "manifest(id='r9')\nadd('MANIFEST.JSON', '{}')",
       R"(ZIP contains more than one manifest.json ("manifest.json" and "MANIFEST.JSON"): keep a single manifest.json at the top level)"},
      {"no manifest", "add('index.html','x')", "ZIP must contain manifest.json at the top level or one folder deep"},
      {"tab in name", "manifest(id='r10', name='a\\\\tb')\nadd('index.html','x')",
       "manifest name is invalid: use at most 100 characters with no control characters"},
  };
  std::vector<std::string> bodies;
  // A raw case still needs a body, and "pass" yields an unused archive that keeps archives[i] in
  // step with cases[i].
  for (auto& c : cases) bodies.push_back(c.body.starts_with("raw:") ? "pass" : c.body);
  auto archives = zips(bodies);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    auto r = upload(c.body.starts_with("raw:") ? c.body.substr(4) : archives[i]);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.raw;
    // A reply that is not an object compares as null, so the case fails with its name instead of
    // throwing and ending the loop.
    EXPECT_EQ(r.body.is_object() ? r.at("error") : json::value(), json::value(c.error.c_str())) << c.name;
  }
  // The raw case and the one without a manifest have no id to look for. No audit entry may exist
  // either, since nothing was installed.
  for (auto id : {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "con"}) {
    EXPECT_FALSE(fs::exists(apps() / id)) << id;
    EXPECT_EQ(audits(id), 0) << id;
  }
  // r1 and r2 are the cases refused while unpacking, so they exercise the removal of a staging
  // folder. The others are refused before one is made.
  EXPECT_TRUE(work_folders().empty());
}

TEST_F(IOAppUpload, RepeatedDeepAndLongNamesAreRefused) {
  const std::string deep_msg =
      "ZIP has an entry nested more than 32 folders deep: keep the app's folders shallower and upload again";
  const std::string long_msg =
      "ZIP has an entry name longer than 1024 bytes (or a part of it longer than 255): shorten it and upload again";
  // The 2,000-level name is also over 1024 bytes, yet expects the depth message because depth is
  // tested first. In n7, 253 + 3 = 256 bytes is one too many for a part; in n8, 252 + 3 = 255
  // fits. In n9 the parts are short, but 10 * 100 + 22 + 3 = 1025 breaks the total. n6 shows that
  // depth is counted below the prefix.
  struct Case {
    std::string name, body, error;  // error empty: installs
  } cases[] = {
      {"exact repeat", "manifest(id='n1')\nadd('index.html','x')\nadd('a.js','1')\nadd('a.js','2')",
       R"(ZIP contains "a.js" more than once: keep one copy and upload again)"},
      {"2,000 levels", "manifest(id='n2')\nadd('index.html','x')\nadd('d/' * 2000 + 'x.js', '1')", deep_msg},
      {"33 folders", "manifest(id='n3')\nadd('index.html','x')\nadd('d/' * 33 + 'x.js', '1')", deep_msg},
      {"33 folders, folder entry", "manifest(id='n4')\nadd('index.html','x')\nadd('d/' * 33, '')", deep_msg},
      {"32 folders", "manifest(id='n5')\nadd('index.html','x')\nadd('d/' * 32 + 'x.js', '1')", ""},
      {"32 folders below the prefix", "manifest('p/', id='n6')\nadd('p/index.html','x')\nadd('p/' + 'd/' * 32 + 'x.js', '1')", ""},
      {"256-byte part", "manifest(id='n7')\nadd('index.html','x')\nadd('a' * 253 + '.js', '1')", long_msg},
      {"255-byte part", "manifest(id='n8')\nadd('index.html','x')\nadd('a' * 252 + '.js', '1')", ""},
      {"1,025 bytes", "manifest(id='n9')\nadd('index.html','x')\nadd(('b' * 99 + '/') * 10 + 'c' * 22 + '.js', '1')",
       long_msg},
  };
  std::vector<std::string> bodies;
  for (auto& c : cases) bodies.push_back(c.body);
  auto archives = zips(bodies);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    auto r = upload(archives[i]);
    // These sit exactly on a limit and must install; without them a rule that is one too strict
    // would go unnoticed.
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.name << ": " << r.raw;
      continue;
    }
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body.is_object() ? r.at("error") : json::value(), json::value(c.error.c_str())) << c.name;
  }
  for (auto id : {"n1", "n2", "n3", "n4", "n7", "n9"}) EXPECT_FALSE(fs::exists(apps() / id)) << id;
  // Looks for the file itself, because a 200 alone does not show that the deepest folder was
  // written.
  EXPECT_TRUE(fs::exists(apps() / "n5" / std::string("d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/x.js")));
  EXPECT_TRUE(work_folders().empty());
  // The refused archive left nothing that later uploads pay for.
  auto r = upload(zip("manifest(id='after-deep')\nadd('index.html','x')"));
  EXPECT_EQ(r.status, 200) << r.raw;
}

TEST_F(IOAppUpload, LimitsAtTheirEdges) {
  // 200 selected entries pass (the read-me outside the prefix is not counted).
  auto z = zips({"manifest('x/', id='edge')\nadd('x/index.html','x')\n"
                 "for i in range(198): add('x/f%d.js' % i, 'x')\nadd('README.txt','r')",
                 "manifest(id='liar')\nadd('index.html','x')\nadd('liar.bin', b'\\0' * (60 * 1048576))\n"
                 "declare_size('liar.bin', 100)",
                 "manifest(id='nofile')", "manifest(id='member')\nadd('index.html','x')"});
  // The manifest, index.html and 198 scripts make exactly 200 selected entries.
  auto r = upload(z[0]);
  EXPECT_EQ(r.status, 200) << r.raw;
  // A header that declares 100 bytes for 60 MiB of zeros: stopped while writing.
  r = upload(z[1]);
  // The declared 100 bytes pass the size total and stay below the ratio floor, so the directory
  // checks accept this entry and unpacking has to catch it.
  EXPECT_EQ(r.status, 400) << r.raw;
  std::string e = r.body.is_object() ? std::string(r.at("error").as_string()) : "";
  // Either the 50 MiB budget or the mismatch with the declared size may be noticed first, so both
  // messages are accepted.
  EXPECT_TRUE(e == "ZIP expands to more than 50 MB: reduce the app size and upload again" ||
              e.starts_with("the ZIP is corrupt: "))
      << e;
  EXPECT_FALSE(fs::exists(apps() / "liar"));
  // The part itself: 10,485,761 bytes are refused before they are opened.
  r = upload(std::string(10485761, 'z'));
  // One byte over the file cap. With its part headers the body stays under 10551296 bytes, so the
  // declared-length check passes it and the cap on the file part refuses it.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.is_object() ? r.at("error") : json::value(), "file too large (max 10MB)");
  // The form is well formed but has no part named "file", so the upload ends before any archive is
  // opened.
  r = upload(z[2], "other");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.is_object() ? r.at("error") : json::value(), "no file uploaded");
  // The archive is valid, so the 403 can come only from the gate in front of the handler.
  r = upload(z[3], "file", "member1");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_TRUE(work_folders().empty());
  // Uploaded bytes must be gone after the accepted upload as well as after the refused ones.
  EXPECT_TRUE(fs::is_empty(s->server->data_dir() / "tmp"));
}

TEST_F(IOAppUpload, ConcurrentUploadsOfOneIdLeaveOneWholeApp) {
  // Apart from the manifest and index.html the two archives share no file name, so any mixing of
  // them shows in the listing.
  auto z = zips({"manifest(id='race')\nadd('index.html','a')\nfor i in range(50): add('a%d.js' % i, 'a' * 5000)",
                 "manifest(id='race')\nadd('index.html','b')\nfor i in range(50): add('b%d.js' % i, 'b' * 5000)"});
  const std::string &a = z[0], &b = z[1];
  // In the first round one upload installs and the other replaces it. In later rounds both replace
  // an existing app.
  for (int round = 0; round < 3; ++round) {
    Reply ra, rb;
    std::thread t1([&] { ra = upload(a); });
    std::thread t2([&] { rb = upload(b); });
    t1.join();
    t2.join();
    // Both must succeed: the row lock makes the second swap wait for the first rather than fail.
    EXPECT_EQ(ra.status, 200) << ra.raw;
    EXPECT_EQ(rb.status, 200) << rb.raw;
    auto files = tree(apps() / "race");
    bool all_a = files.contains("a0.js") && !files.contains("b0.js");
    bool all_b = files.contains("b0.js") && !files.contains("a0.js");
    EXPECT_TRUE(all_a || all_b);
    // The manifest, index.html and 50 scripts make 52. A merge of both archives would give 102.
    EXPECT_EQ(files.size(), 52u);
  }
  EXPECT_TRUE(work_folders().empty());
}

}  // namespace
