// App ids, locale tags, containment and the manifest reader, on real folders.
#include "io/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace qirova::io;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder: mkdtemp fills in the X's of the array in place, which is why the
// template is a local array and not a literal. The destructor removes the tree even when a failed
// ASSERT returns from the test early.
struct TempDir {
  fs::path p;
  TempDir() {
    char tmpl[] = "/tmp/io-manifest-XXXXXX";
    p = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(p); }
};

// Parent folders come first because an ofstream does not create them. The stream is a temporary,
// so it is closed, and the bytes are on disk, before the next statement reads them.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

TEST(AppIDs, PatternAndReservedNames) {
  // Reserved names count only as a whole: con, com1 and lpt9 are refused below, while com0, lpt10
  // and console merely resemble them.
  for (const char* ok : {"a", "0", "snake", "my-app_2", "com0", "lpt10", "console"}) EXPECT_TRUE(ValidAppID(ok)) << ok;
  // The length bound is inclusive: 64 characters pass here and 65 fail at the end of the test.
  EXPECT_TRUE(ValidAppID(std::string(64, 'a')));
  for (const char* bad : {"", "-a", "_a", "A", "App", "my.app", "a b", "con", "nul", "com1", "lpt9", "../x"})
    EXPECT_FALSE(ValidAppID(bad)) << bad;
  EXPECT_FALSE(ValidAppID(std::string(65, 'a')));
}

TEST(Locales, Tags) {
  for (const char* ok : {"en", "zh-TW", "zh-Hant-TW", "abc-de-fg-hi"}) EXPECT_TRUE(ValidLocale(ok)) << ok;
  // These fail for different reasons, among them a first part of one or four letters, an
  // underscore as separator, an empty or one-letter later part, and four later parts where three
  // still pass.
  for (const char* bad : {"e", "engl", "zh_TW", "zh-", "ab-cd-ef-gh-ij", "", "en/../x", "en-a"})
    EXPECT_FALSE(ValidLocale(bad)) << bad;
}

TEST(Paths, LexicalContainmentAndJoin) {
  EXPECT_FALSE(PathWithin("/b", "/b"));
  EXPECT_TRUE(PathWithin("/b", "/b/x"));
  // Elements are resolved before comparing, so this target is really /x. The next case, ..x, is an
  // ordinary name that happens to begin with two dots.
  EXPECT_FALSE(PathWithin("/b", "/b/../x"));
  EXPECT_TRUE(PathWithin("/b", "/b/..x"));
  // A shared string prefix is not enough: /bc is a sibling of /b.
  EXPECT_FALSE(PathWithin("/b", "/bc/x"));
  EXPECT_EQ(JoinClean("/b", "/etc/passwd"), "/b/etc/passwd");  // an absolute right side never replaces the base
  // The first .. removes b and the second stays at the root, so a join can leave its base. Callers
  // must test the joined path with PathWithin, as the next line does.
  EXPECT_EQ(JoinClean("/b", "/../../x"), "/x");
  EXPECT_FALSE(PathWithin("/b", JoinClean("/b", "/../../x")));
  EXPECT_EQ(JoinClean("/b/app", "/"), "/b/app");
}

TEST(Paths, ResolvedContainment) {
  TempDir d;
  write(d.p / "app/in.txt", "x");
  write(d.p / "secret", "s");
  // One link leads out of app to a sibling file and the other stays inside, so what decides is
  // where a link ends, not that it is a link.
  fs::create_symlink(d.p / "secret", d.p / "app/out");
  fs::create_symlink(d.p / "app/in.txt", d.p / "app/inner");
  EXPECT_TRUE(ResolvedWithin((d.p / "app").string(), (d.p / "app/in.txt").string()));
  EXPECT_TRUE(ResolvedWithin((d.p / "app").string(), (d.p / "app/inner").string()));
  EXPECT_FALSE(ResolvedWithin((d.p / "app").string(), (d.p / "app/out").string()));
  EXPECT_FALSE(ResolvedWithin((d.p / "app").string(), (d.p / "app/missing").string()));
}

TEST(ContentHash, KnownValueAndSensitivity) {
  TempDir d;
  write(d.p / "one/a.txt", "abc");
  // The same value is expected for folders one and two, so the name of the top folder does not
  // enter the hash. Moving the file into sub changes it although its bytes stay the same.
  EXPECT_EQ(ComputeContentHash((d.p / "one").string()), "1bf53d5253559816");
  write(d.p / "two/a.txt", "abc");
  EXPECT_EQ(ComputeContentHash((d.p / "two").string()), "1bf53d5253559816");
  fs::create_directories(d.p / "two/sub");
  fs::rename(d.p / "two/a.txt", d.p / "two/sub/a.txt");
  EXPECT_NE(ComputeContentHash((d.p / "two").string()), "1bf53d5253559816");
}

TEST(Manifest, ReadErrorsAndFields) {
  TempDir d;
  struct Case {
    std::string folder, body, want;
  } cases[] = {
      {"foo", R"({"id":"bar"})", R"(manifest id "bar" does not match its directory "foo")"},
      {"bad1", R"({"id":"Bad"})", R"(manifest id "Bad" is not allowed (use lowercase letters, digits, - and _, up to 64 chars))"},
      {"bad2", R"({"id":"bad2",)", "manifest.json is not valid JSON: "},
      {"bad3", R"({"id":"bad3","maxPlayers":"ten"})", "manifest.json is not valid JSON: "},
      {"bad4", R"([1])", "manifest.json is not valid JSON: "},
  };
  // The wanted text is compared as a prefix, which leaves the parser's own detail after the colon
  // unpinned. A member of the wrong type (bad3) and a top-level array (bad4) are reported like
  // broken syntax.
  for (auto& c : cases) {
    write(d.p / c.folder / "manifest.json", c.body);
    auto m = ReadAppManifest((d.p / c.folder).string(), c.folder);
    ASSERT_FALSE(m) << c.folder;
    EXPECT_TRUE(m.error().author_fault);
    EXPECT_TRUE(m.error().reason.starts_with(c.want)) << m.error().reason;
  }
  write(d.p / "caps/Manifest.json", R"({"id":"caps"})");
  auto missing = ReadAppManifest((d.p / "caps").string(), "caps");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().reason, "manifest.json is missing at the top level of the app (file names are case-sensitive)");
  fs::create_directories(d.p / "dir/manifest.json");
  auto dir = ReadAppManifest((d.p / "dir").string(), "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().reason, "manifest.json must be a file, not a folder");

  // ID comes first and would fail the folder check if it won over the exact id. NAME and
  // maxplayers have no exact rival, so they are accepted despite their case.
  write(d.p / "ok/manifest.json",
        R"({"ID":"wrong","id":"ok","NAME":"Ok","builtin":true,"content_hash":"ffff","maxplayers":4,"settings":{"b":{"type":"number","default":2},"a":{"label":"l"}}})");
  auto ok = ReadAppManifest((d.p / "ok").string(), "ok");
  ASSERT_TRUE(ok) << ok.error().reason;
  EXPECT_EQ(ok->name, "Ok");
  EXPECT_EQ(ok->max_players, 4);
  // The file claims builtin and a content_hash, yet neither reaches the record.
  EXPECT_FALSE(ok->builtin);
  EXPECT_EQ(ok->content_hash, "");
  auto j = ManifestJSON(*ok);
  std::vector<std::string> keys;
  for (auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "version", "description", "author", "entry", "thumbnail", "mode",
                                            "maxPlayers", "minPlayers", "permissions", "settings", "enabled", "builtin",
                                            "content_hash"}));
  EXPECT_TRUE(j.at("permissions").is_null());
  EXPECT_EQ(j.at("settings").as_object().begin()->key(), "b");  // declared order kept
}

// The expected text is a raw string, so its backslashes are real output: the newline becomes two
// characters and byte 1 becomes four.
TEST(Quote, Escapes) { EXPECT_EQ(Quote("a\"b\\c\n\x01"), R"("a\"b\\c\n\x01")"); }

}  // namespace
