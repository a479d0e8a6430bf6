// Canonical io channel configs, page channel configs and the page exposure key, on a
// real SQLite file with the real schema.
#include <gtest/gtest.h>

#include "common/canonical_values.h"
#include "channels/page_channels.h"
#include "channels/page_exposure.h"
#include "perm/test_fixture.h"

using namespace qirova;

namespace {

// Accepted configs come out with sorted keys and without spacing, and blank input stays an empty
// config instead of being refused. A key that matches io_settings or storageQuotaMB only after
// case folding is dropped, not renamed, so {"IO_SETTINGS":{"a":1}} ends as {}. For an exact
// duplicate the last value wins.
TEST(CanonicalIOChannelConfig, Table) {
  const std::string refused = "IO channel config must be a JSON object";
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"  \n\t", ""},
      {R"({"b":1,"a":{"y":1,"x":2}})", R"({"a":{"y":1,"x":2},"b":1})"},
      {R"({"IO_SETTINGS":{"a":1},"io_settings":{"StorageQuotaMB":5,"storageQuotaMB":10,"z":1,"b":[1, 2]}})",
       R"({"io_settings":{"b":[1,2],"storageQuotaMB":10,"z":1}})"},
      {R"({"IO_SETTINGS":{"a":1}})", "{}"},
      // The long s folds onto s: a variant of io_settings.
      {"{\"io_\xC5\xBF" "ettings\":1,\"io_settings\":2}", R"({"io_settings":2})"},
      {R"({"io_settings":7, "z":true})", R"({"io_settings":7,"z":true})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      // Numbers keep their text; the canonical escapes apply to names and nested strings.
      {R"({"n":1.0,"e":1E2,"io_settings":{"q":[1.50, -0]},"s":"<a&b>\u0041"})",
       R"({"e":1E2,"io_settings":{"q":[1.50,-0]},"n":1.0,"s":"\u003ca\u0026b\u003e\u0041"})"},
      {"{\"<k>\":\"\xE2\x80\xA8\"}", "{\"\\u003ck\\u003e\":\"\\u2028\"}"},
      {"[1]", nullptr},
      {"5", nullptr},
      {"null", nullptr},
      {R"("text")", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    auto r = cjson::CanonicalIOChannelConfig(c.in);
    if (!c.want) {
      ASSERT_FALSE(r) << c.in;
      // Malformed JSON and valid JSON of another kind share this one message, so callers get no
      // parser detail.
      EXPECT_EQ(r.error().message, refused);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(CanonicalIOChannelConfig, FoldingCoversTheKelvinSign) {
  // The exact "kind" stays, while the Kelvin sign spelling and "KIND" fold onto it and go. "kin"
  // is a different word, so two of the four entries remain.
  std::map<std::string, boost::json::value> m{{"kind", 1}, {"\xE2\x84\xAAind", 2}, {"KIND", 3}, {"kin", 4}};
  cjson::dropFoldedKeys(m, "kind");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.contains("kind"));
  EXPECT_TRUE(m.contains("kin"));
  // null is valid JSON, so this checks that a successful parse alone does not count as an object.
  auto null_obj = cjson::decodeJSONObject("null");
  ASSERT_FALSE(null_obj);
  EXPECT_EQ(null_obj.error().message, "not an object");
}

// Seeds an admin `adm`, a plain member `mem` and one page `p1`. The tests also rely on what is
// absent: no page "nope" or "p9" and no user "ghost".
struct PageConfigTest : ::testing::Test {
  perm::testing::Bound d{"pagecfg"};
  void SetUp() override {
    ASSERT_TRUE(d.d);
    auto st = d->exec_script(R"sql(
INSERT INTO users (id, username, password_hash, role) VALUES ('adm','adm','','admin'), ('mem','mem','','member');
INSERT INTO pages (id, slug, title, created_by) VALUES ('p1','hello','Hello','adm');
)sql");
    ASSERT_TRUE(st) << st.error().message;
  }
};

// Unlike the io config, a case variant is accepted and rewritten: PAGE_ID becomes page_id, and
// other keys are discarded. A missing, empty or non-string id gets the same message, while "nope"
// has the right shape and fails only at the page lookup.
TEST_F(PageConfigTest, CanonicalForm) {
  const std::string needs = "page channel requires config with non-empty page_id";
  struct Case {
    const char* in;
    std::string config, code, message;
  } cases[] = {
      {R"({"PAGE_ID":"p1","extra":{"x":1}})", R"({"page_id":"p1"})", "", ""},
      {R"({"page_id":"p1"})", R"({"page_id":"p1"})", "", ""},
      {"null", "", "BAD_REQUEST", needs},
      {"{}", "", "BAD_REQUEST", needs},
      {R"("p1")", "", "BAD_REQUEST", needs},
      {R"({"page_id":""})", "", "BAD_REQUEST", needs},
      {R"({"page_id":5})", "", "BAD_REQUEST", needs},
      {"", "", "BAD_REQUEST", needs},
      {R"({"page_id":"nope"})", "", "BAD_REQUEST", "referenced page not found"},
  };
  for (const auto& c : cases) {
    auto r = channels::CanonicalPageChannelConfig(*d, c.in);
    EXPECT_EQ(r.config, c.config) << c.in;
    EXPECT_EQ(r.code, c.code) << c.in;
    EXPECT_EQ(r.message, c.message) << c.in;
  }
  // Extracting the id does not look the page up: p9 is not seeded and is still returned. Input
  // without a usable id gives an empty string, not an error.
  EXPECT_EQ(channels::PageConfigPageID(R"({"Page_Id":"p9"})"), "p9");
  EXPECT_EQ(channels::PageConfigPageID(""), "");
  EXPECT_EQ(channels::PageConfigPageID("[1]"), "");
}

TEST_F(PageConfigTest, PermissionComesFirst) {
  // The config names an existing page, so only the missing permission can cause this refusal.
  auto mem = channels::ValidatePageChannelConfig(*d, "mem", R"({"page_id":"p1"})");
  EXPECT_EQ(mem.code, "FORBIDDEN");
  EXPECT_EQ(mem.message,
            "Missing permission: manage_content \xE2\x80\x94 page channels can only be configured by content managers");
  EXPECT_EQ(channels::PageChannelConfigStatus(mem.code), 403);
  auto adm = channels::ValidatePageChannelConfig(*d, "adm", R"({"page_id":"p1","x":1})");
  EXPECT_EQ(adm.code, "");
  EXPECT_EQ(adm.config, R"({"page_id":"p1"})");
  EXPECT_EQ(channels::PageChannelConfigStatus("INTERNAL_ERROR"), 500);
  EXPECT_EQ(channels::PageChannelConfigStatus("BAD_REQUEST"), 400);
  // A code the mapping does not know falls back to 400.
  EXPECT_EQ(channels::PageChannelConfigStatus("ANYTHING"), 400);
}

TEST_F(PageConfigTest, PageExposureKeyOnTheTransaction) {
  // The lambda returns Status, so it uses EXPECT with `if` guards: the fatal ASSERT macros need a
  // function returning void.
  auto st = d->transaction([](db::Tx& tx) -> Status {
    auto adm = channels::requirePageExposureKey(tx, "adm");
    EXPECT_TRUE(adm);
    auto mem = channels::requirePageExposureKey(tx, "mem");
    EXPECT_FALSE(mem);
    if (!mem) {
      // A user without the permission yields a refusal, whereas a failed lookup, as for ghost
      // below, must not count as one. UpdateChannel relies on this difference to choose between
      // its 403 and a store failure.
      EXPECT_TRUE(channels::isPageExposureRefusal(mem.error()));
      EXPECT_EQ(mem.error().message, "page channel exposure requires manage_content");
    }
    auto ghost = channels::requirePageExposureKey(tx, "ghost");
    EXPECT_FALSE(ghost);
    if (!ghost) {
      EXPECT_FALSE(channels::isPageExposureRefusal(ghost.error()));
      // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
      // underlying cause free to vary.
      EXPECT_EQ(ghost.error().message.rfind("resolve manage_content for ghost: ", 0), 0u) << ghost.error().message;
    }
    return {};
  });
  EXPECT_TRUE(st);
}

}  // namespace
