// Hosted-page administration from outside: archives uploaded as forms, the page
// folders in the data directory, the rows and audit lines read with SQLite.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "testutil/page_test_util.h"

using namespace qirova;
using namespace qirova::testfix;
namespace fs = std::filesystem;

namespace {

// Statements for make_zips that build one archive whose index.html lies in "site/", so that folder
// is the site root. Three files below it are kept (11, 10 and 1 bytes), notes.docx and Makefile
// are skipped, and readme.txt lies outside the root, so it counts as neither.
constexpr std::string_view kSite =
    "add('site/index.html', '<h1>hi</h1>')\nadd('site/app.js', 'var a = 1;')\n"
    "add('site/.well-known/security.txt', 'c')\nadd('site/notes.docx', 'd')\nadd('site/Makefile', 'm')\n"
    "add('readme.txt', 'r')";

// One server is shared by all tests of the suite, and some tests compare the page folders with an
// exact set. A test that creates a page therefore deletes it at its end; a page left behind would
// make those comparisons fail.
class PageAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s = new LiveServer();
    s->user("owner1", "owner");
    s->user("member1", "member");
  }
  static void TearDownTestSuite() {
    delete s;
    s = nullptr;
  }
  static fs::path pages() { return s->server->data_dir() / "qiroPages"; }
  // The names directly in the pages directory, one per page id. The iterator throws when the
  // directory is absent, so the server must have made it before this is called.
  static std::set<std::string> folders() {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(pages())) out.insert(e.path().filename().string());
    return out;
  }
  // Posts a create form as owner1. The slug goes out exactly as given, so tests can send capitals
  // and spaces and watch how the server normalises them; extra parts follow the three standard
  // ones.
  static Reply create(const std::string& slug, const std::string& zip, const std::string& title = "My Page",
                      std::vector<FormPart> extra = {}) {
    std::vector<FormPart> parts = {{"zip", zip, true}, {"title", title}, {"slug", slug}};
    for (auto& p : extra) parts.push_back(p);
    return send_form(*s, "POST", "/api/admin/pages", "owner1", parts);
  }
  static std::string audit(const std::string& action, const std::string& target) {
    auto v = s->db->scalar_text(
        "SELECT details FROM audit_logs WHERE action = ? AND target_id = ? ORDER BY id DESC LIMIT 1", action, target);
    return v && *v ? **v : "<none>";
  }
  static inline LiveServer* s = nullptr;
};

TEST_F(PageAdmin, CreateWritesTheAllowedFilesOfTheSiteRoot) {
  // The slug carries spaces and capitals on purpose: it must come back trimmed and in lower case
  // as "my-page".
  auto r = create(" My-Page ", make_zips({std::string(kSite)})[0]);
  ASSERT_EQ(r.status, 201) << r.raw;
  auto& page = r.at("page").as_object();
  std::string id(page.at("id").as_string());
  EXPECT_EQ(page.at("slug"), "my-page");
  EXPECT_EQ(page.at("title"), "My Page");
  EXPECT_EQ(page.at("file_count"), 3);
  EXPECT_EQ(page.at("external_access"), 0);
  EXPECT_EQ(page.at("created_by"), "owner1");
  EXPECT_EQ(r.at("skipped_count"), 2);
  // Skipped names are given relative to the site root, without "site/", and in archive order.
  EXPECT_EQ(r.at("skipped_samples"), (json::array{"notes.docx", "Makefile"}));
  // Folders are listed with a trailing slash, so ".well-known/" stands for the directory and the
  // next entry for the file in it.
  EXPECT_EQ(file_tree(pages() / id),
            (std::set<std::string>{"index.html", "app.js", ".well-known/", ".well-known/security.txt"}));
  // The exact set also shows that no working folder stays beside the finished page.
  EXPECT_EQ(folders(), (std::set<std::string>{id}));
  int64_t size = page.at("size_bytes").as_int64();
  // Only the kept files add to the size: 11 for index.html, 10 for app.js and 1 for security.txt
  // make the 22 that the audit line repeats.
  EXPECT_EQ(size, 11 + 10 + 1);
  EXPECT_EQ(audit("create_page", id), "slug=my-page, title=My Page, size=22, files=3");
  // The data directory is the owner's alone.
  EXPECT_EQ(fs::status(pages() / id / "app.js").permissions() & fs::perms::all, fs::perms(0600));
  // A directory needs the execute bit to be entered, hence 0700 here against 0600 for the file.
  EXPECT_EQ(fs::status(pages() / id / ".well-known").permissions() & fs::perms::all, fs::perms(0700));

  // The conflict is found on the normalised slug: "MY-PAGE" collides with the stored "my-page",
  // and the details name the normalised form.
  auto again = create("MY-PAGE", make_zips({std::string(kSite)})[0]);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(err_message(again), "slug already in use");
  EXPECT_EQ(again.at("error").at("details"), (json::value{{"slug", "my-page"}}));
  EXPECT_EQ(s->call("DELETE", "/api/admin/pages/" + id, "owner1").status, 200);
}

TEST_F(PageAdmin, RefusalsLeaveNoFolder) {
  // Each row breaks one rule and names the exact message. Some numbers behind them: index.html
  // plus 200 scripts makes 201 files; 60 entries declared at 900,000 bytes make 54,000,000, above
  // 50 MiB (52,428,800); 2 MiB of zeros deflate to a few kilobytes, far beyond 200 to 1.
  struct Case {
    std::string name, slug, body, title, message;
    std::vector<FormPart> extra{};
  } cases[] = {
      {"reserved", "admin", "add('index.html','x')", "T", "slug is reserved"},
      {"short", "ab", "add('index.html','x')", "T", "slug length must be 3-40"},
      {"double hyphen", "a--b", "add('index.html','x')", "T",
       "slug must contain only a-z, 0-9, hyphens (no leading/trailing/consecutive hyphens)"},
      {"hidden", "r-hidden", "add('site/index.html','x')\nadd('site/.env','s')", "T", "zip contains hidden file: site/.env"},
      {"link outside the root", "r-link", "add('site/index.html','x')\nlink('other/l', '/etc/passwd')", "T",
       "zip contains symlink: other/l"},
      {"dots", "r-dots", "add('site/index.html','x')\nadd('site/a..b.html','x')", "T",
       "zip contains unsafe path: site/a..b.html"},
      {"ticket name", "r-ticket", "add('site/index.html','x')\nadd('site/_t/x.html','x')", "T",
       "zip uses the reserved top-level name _t: site/_t/x.html"},
      {"too deep", "r-deep", "add('a/b/index.html','x')", "T", "zip must contain index.html at root (or one level deep)"},
      {"201 files", "r-many", "add('index.html','x')\nfor i in range(200): add('f%d.js' % i, 'x')", "T",
       "zip exceeds 200 file limit"},
      {"declared over 50 MiB", "r-declared",
       "add('index.html','x')\nfor i in range(60): add('f%d.js' % i, 'x')\nfor i in range(60): declare_size('f%d.js' % i, 900000)",
       "T", "zip exceeds 50 MB limit"},
      {"ratio", "r-ratio", "add('index.html','x')\nadd('zeros.js', b'\\0' * (2 * 1048576))", "T",
       "zip entry \"zeros.js\" expands more than 200 times its compressed size"},
      {"bzip2", "r-bzip", "add('index.html','x', zipfile.ZIP_BZIP2)", "T",
       "open zip entry \"index.html\": zip: unsupported compression algorithm"},
      {"not a zip", "r-raw", "raw", "T", "invalid zip file"},
      {"title 81", "r-title", "add('index.html','x')", std::string(81, 't'), "title required, max 80 chars"},
      {"title spaces", "r-title2", "add('index.html','x')", "   ", "title required, max 80 chars"},
      {"thumbnail", "r-thumb", "add('index.html','x')", "T", "thumbnail_url must be a /uploads/ path returned by /api/upload",
       {{"thumbnail_url", "http://x"}}},
  };
  std::vector<std::string> bodies;
  // The "raw" row sends plain bytes instead of an archive. Its "pass" does nothing but hold the
  // place, so that zips[i] still belongs to cases[i].
  for (auto& c : cases) bodies.push_back(c.body == "raw" ? "pass" : c.body);
  auto zips = make_zips(bodies);
  // Taken as a baseline instead of expecting an empty directory, so the check at the end does not
  // depend on what other tests left.
  auto before = folders();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    auto r = create(c.slug, c.body == "raw" ? "just some bytes" : zips[i], c.title, c.extra);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.raw;
    EXPECT_EQ(err_code(r), "BAD_REQUEST") << c.name;
    EXPECT_EQ(err_message(r), c.message) << c.name;
  }
  // No archive part at all.
  auto r = send_form(*s, "POST", "/api/admin/pages", "owner1", {{"title", "T"}, {"slug", "no-zip"}});
  EXPECT_EQ(err_message(r), "zip file required (field name: zip)");
  // A header that declares 100 bytes for 60 MiB: stopped while writing.
  auto liar = make_zips({"add('index.html','x')\nadd('liar.js', b'\\0' * (60 * 1048576))\ndeclare_size('liar.js', 100)"});
  r = create("r-liar", liar[0]);
  EXPECT_EQ(r.status, 400) << r.raw;
  std::string e = err_message(r);
  // Two endings are accepted: the count of written bytes passes the limit, or the zip reader
  // reports that the entry does not match its header.
  EXPECT_TRUE(e == "zip exceeds 50 MB limit" || e.starts_with("read zip entry \"liar.js\"")) << e;
  EXPECT_EQ(folders(), before);
  // Covers the archive stopped halfway as well: its partly written files must be gone from the
  // working directory.
  EXPECT_TRUE(fs::is_empty(s->server->data_dir() / "tmp"));
}

// The archives are used by index: 0 repeats a path, 1 to 3 are refused for an entry name, 4 and 5
// are accepted.
TEST_F(PageAdmin, RepeatedPathsAreWrittenInTurnAndDeepNamesRefused) {
  // Every entry is written and counted in archive order; the later one of a path stays.
  auto z = make_zips({"add('index.html','a')\nadd('app.js','1')\nadd('app.js','22')\nadd('app.js','333')",
                      "add('index.html','x')\nadd('d/' * 2000 + 'x.js', '1')",
                      "add('site/index.html','x')\nadd('site/' + 'd/' * 33 + 'x.js', '1')",
                      "add('index.html','x')\nadd('a' * 253 + '.js', '1')",
                      "add('site/index.html','x')\nadd('site/' + 'd/' * 32 + 'x.js', '1')",
                      "add('site/index.html','x')\nadd('d/' * 2000 + 'x.js', '1')"});
  auto r = create("r-repeat", z[0]);
  ASSERT_EQ(r.status, 201) << r.raw;
  std::string id(r.at("page").at("id").as_string());
  // The count and the size describe the archive's entries, not the files on disk: four entries
  // with 1 + 1 + 2 + 3 = 7 bytes, though only two files remain.
  EXPECT_EQ(r.at("page").at("file_count"), 4);
  EXPECT_EQ(r.at("page").at("size_bytes"), 1 + 1 + 2 + 3);
  EXPECT_EQ(testutil::read_file(pages() / id / "app.js"), "333");
  EXPECT_EQ(file_tree(pages() / id), (std::set<std::string>{"index.html", "app.js"}));
  EXPECT_EQ(s->call("DELETE", "/api/admin/pages/" + id, "owner1").status, 200);

  auto before = folders();
  // The messages quote the long entry name, so only their beginning is compared; zip is an index
  // into z. The 2,000-level name has 4,004 bytes and also breaks the 1024-byte limit, yet the
  // depth message is expected. The last name is 253 + 3 = 256 bytes, one over the limit for a
  // part.
  struct Case {
    std::string name, prefix;
    size_t zip;
  } cases[] = {{"2,000 levels", "zip entry nested more than 32 folders deep: d/d/d/", 1},
               {"33 folders", "zip entry nested more than 32 folders deep: site/d/d/", 2},
               {"256-byte part", "zip entry name too long (max 1024 bytes, 255 per part): aaaa", 3}};
  for (auto& c : cases) {
    auto bad = create("r-names", z[c.zip]);
    EXPECT_EQ(bad.status, 400) << c.name << ": " << bad.raw;
    EXPECT_TRUE(err_message(bad).starts_with(c.prefix)) << c.name << ": " << err_message(bad);
  }
  EXPECT_EQ(folders(), before);
  // 32 folders pass; an entry outside the site root is never looked at.
  for (size_t i : {4, 5}) {
    auto ok = create("r-shallow", z[i]);
    ASSERT_EQ(ok.status, 201) << ok.raw;
    // Deleting inside the loop frees the slug, which the second round uses again.
    EXPECT_EQ(s->call("DELETE", "/api/admin/pages/" + std::string(ok.at("page").at("id").as_string()), "owner1").status,
              200);
  }
}

TEST_F(PageAdmin, ReplaceSwapsWholeSites) {
  auto z = make_zips({"add('index.html','one')\nadd('old.js','o')",
                      "add('w/index.html','two')\nadd('w/new.js','n')",
                      "add('index.html','bad')\nadd('.git/config','x')",
                      "add('index.html','a')\nfor i in range(40): add('a%d.js' % i, 'a' * 20000)",
                      "add('index.html','b')\nfor i in range(40): add('b%d.js' % i, 'b' * 20000)"});
  auto c = create("swap-me", z[0]);
  ASSERT_EQ(c.status, 201) << c.raw;
  std::string id(c.at("page").at("id").as_string());
  // Also called from two threads at once below; it only reads the shared server pointer and the
  // id.
  auto replace = [&](const std::string& zip) {
    return send_form(*s, "PUT", "/api/admin/pages/" + id + "/zip", "owner1", {{"zip", zip, true}});
  };
  auto r = replace(z[1]);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("page").at("file_count"), 2);
  // old.js is gone, so the new archive takes the place of the old site and is not merged into it.
  // The "w/" prefix is dropped as on creation.
  EXPECT_EQ(file_tree(pages() / id), (std::set<std::string>{"index.html", "new.js"}));
  // The size is 3 bytes of "two" plus 1 byte of "n".
  EXPECT_EQ(audit("replace_page_zip", id), "size=4, files=2, skipped=0");
  r = replace(z[2]);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "zip contains hidden file: .git/config");
  // A refused archive must leave the site from the previous replacement untouched.
  EXPECT_EQ(file_tree(pages() / id), (std::set<std::string>{"index.html", "new.js"}));
  // Two replacements race for the same page. Either may end last, but the folder must then hold
  // one whole site and nothing of the other. Each thread writes its own reply, read only after
  // both joins.
  for (int round = 0; round < 3; ++round) {
    Reply ra, rb;
    std::thread t1([&] { ra = replace(z[3]); });
    std::thread t2([&] { rb = replace(z[4]); });
    t1.join();
    t2.join();
    EXPECT_EQ(ra.status, 200) << ra.raw;
    EXPECT_EQ(rb.status, 200) << rb.raw;
    auto files = file_tree(pages() / id);
    bool all_a = files.contains("a0.js") && !files.contains("b0.js");
    bool all_b = files.contains("b0.js") && !files.contains("a0.js");
    EXPECT_TRUE(all_a || all_b);
    // One index.html and 40 scripts; a mixture or a half-written site would give another number.
    EXPECT_EQ(files.size(), 41u);
  }
  // After all the swaps no old or half-built folder may remain beside the page.
  EXPECT_EQ(folders(), (std::set<std::string>{id}));
  EXPECT_EQ(s->call("DELETE", "/api/admin/pages/" + id, "owner1").status, 200);
}

TEST_F(PageAdmin, MetadataExternalViewsReferencesAndDelete) {
  auto z = make_zips({"add('index.html','x')", "add('index.html','y')"});
  auto c = create("meta-page", z[0]);
  ASSERT_EQ(c.status, 201) << c.raw;
  std::string id(c.at("page").at("id").as_string());
  // This second page exists to hold a slug that the first one then tries to take.
  auto other = create("taken-slug", z[1]);
  ASSERT_EQ(other.status, 201) << other.raw;
  std::string other_id(other.at("page").at("id").as_string());

  auto r = s->call("PUT", "/api/admin/pages/" + id, "owner1", json::value{{"title", "New Title"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("page").at("title"), "New Title");
  EXPECT_EQ(audit("update_page", id), "fields=[updated_by title]");
  r = s->call("PUT", "/api/admin/pages/" + id, "owner1", json::value{{"slug", "TAKEN-slug"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.at("error").at("details"), (json::value{{"slug", "taken-slug"}}));
  // Its own slug in capitals is neither a conflict nor a change: after lower-casing it equals the
  // stored one, so the audit line names updated_by alone.
  r = s->call("PUT", "/api/admin/pages/" + id, "owner1", json::value{{"slug", "META-PAGE"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(audit("update_page", id), "fields=[updated_by]");
  r = s->call("PUT", "/api/admin/pages/" + id + "/external", "owner1", json::value{{"enabled", true}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.at("page").at("external_access"), 1);
  EXPECT_EQ(audit("set_page_external", id), "enabled=true");

  // Views: today's row and one of ten days ago.
  auto day = [](int back) {
    std::time_t t = std::time(nullptr) - back * 86400;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  // The rows go straight into the database, since no request in this test views the page.
  must(s->db->exec("INSERT INTO page_view_dailies (page_id, date, pv_internal, pv_external) VALUES (?, ?, 2, 3)", id,
                   day(0)));
  must(s->db->exec("INSERT INTO page_view_dailies (page_id, date, pv_internal, pv_external) VALUES (?, ?, 10, 20)", id,
                   day(10)));
  auto list = s->call("GET", "/api/admin/pages", "owner1");
  ASSERT_EQ(list.status, 200);
  // The list also holds the second page, so the loop looks for the id; without this flag a list
  // lacking the page would pass unnoticed.
  bool seen = false;
  for (auto& p : list.at("pages").as_array())
    if (p.at("id") == id.c_str()) {
      seen = true;
      // Today's 2 + 3; the 30 views of ten days ago lie outside the seven days.
      EXPECT_EQ(p.at("pv_7d"), 5);
      EXPECT_EQ(p.at("ref_channel_count"), 0);
    }
  EXPECT_TRUE(seen);
  // Without a range only today's row is counted, and the range comes back as an empty string.
  auto st = s->call("GET", "/api/admin/pages/" + id + "/stats", "owner1");
  EXPECT_EQ(st.at("total_internal"), 2);
  EXPECT_EQ(st.at("total_external"), 3);
  EXPECT_EQ(st.at("range"), "");
  EXPECT_EQ(st.at("daily").as_array().size(), 1u);
  // Thirty days take in both rows: 2 + 10 internal and 3 + 20 external. The older date comes first
  // in the daily list.
  st = s->call("GET", "/api/admin/pages/" + id + "/stats?range=30d", "owner1");
  EXPECT_EQ(st.at("total_internal"), 12);
  EXPECT_EQ(st.at("total_external"), 23);
  EXPECT_EQ(st.at("range"), "30d");
  EXPECT_EQ(st.at("daily").at(0).at("date"), day(10).c_str());

  // A page channel shows it: the deletion is refused and changes nothing.
  std::string ch = s->channel("owner1", {{"name", "shown"}, {"type", "page"}, {"config", "{\"page_id\":\"" + id + "\"}"}});
  ASSERT_FALSE(ch.empty());
  r = s->call("DELETE", "/api/admin/pages/" + id, "owner1");
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(err_message(r), "page is referenced by channels — detach them first");
  EXPECT_EQ(r.at("channels"), (json::array{json::object{{"id", ch}, {"name", "shown"}, {"group_id", ""}}}));
  EXPECT_TRUE(fs::exists(pages() / id / "index.html"));
  // Both view rows are still there, so the refusal comes before anything is removed.
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM page_view_dailies WHERE page_id = ?", id), 2);
  EXPECT_EQ(s->call("GET", "/api/admin/pages/" + id + "/refs", "owner1").at("channels").as_array().size(), 1u);
  // A path id of "%" is no wildcard.
  EXPECT_EQ(s->call("GET", "/api/admin/pages/%25/refs", "owner1").at("channels"), json::array{});
  // An underscore stands for any single character in an SQL LIKE pattern, so it must be taken
  // literally as well.
  EXPECT_EQ(s->call("GET", "/api/admin/pages/_/refs", "owner1").at("channels"), json::array{});

  // The channel must really be gone, or the deletion below would be refused again.
  ASSERT_LT(s->call("DELETE", "/api/channels/" + ch, "owner1").status, 300);
  r = s->call("DELETE", "/api/admin/pages/" + id, "owner1");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, (json::value{{"deleted", true}}));
  EXPECT_FALSE(fs::exists(pages() / id));
  // The view rows go with the page, while the audit line keeps its slug after the page row is
  // gone.
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM page_view_dailies WHERE page_id = ?", id), 0);
  EXPECT_EQ(audit("delete_page", id), "slug=meta-page");
  EXPECT_EQ(s->call("GET", "/api/admin/pages/" + id, "owner1").status, 404);
  EXPECT_EQ(s->call("DELETE", "/api/admin/pages/" + other_id, "owner1").status, 200);
}

// No page "x" exists, so a 403 instead of a 404 shows that the permission is checked before the
// page is looked up.
TEST_F(PageAdmin, MembersWithoutTheKeyAreRefused) {
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/admin/pages"}, {"GET", "/api/admin/pages/x"}, {"PUT", "/api/admin/pages/x/external"},
           {"DELETE", "/api/admin/pages/x"}, {"GET", "/api/admin/pages/x/stats"}}) {
    auto r = s->call(method, path, "member1", std::string("{}"));
    EXPECT_EQ(r.status, 403) << method << path;
    EXPECT_EQ(err_code(r), "FORBIDDEN");
    EXPECT_EQ(err_message(r), "Missing permission: manage_content");
  }
  // The form has no archive, yet the answer is 403 and not 400: the permission also comes before
  // the checks on the form.
  auto r = send_form(*s, "POST", "/api/admin/pages", "member1", {{"title", "T"}, {"slug", "nope"}});
  EXPECT_EQ(r.status, 403);
}

}  // namespace
