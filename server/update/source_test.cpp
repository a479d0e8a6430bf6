// The release rules without a network: manifest validation, version order, the
// choice of release, download-address classes, redirects and checksum look-ups.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/serialize.hpp>

#include "update/endpoints.h"
#include "update/signature.h"
#include "update/source.h"
#include "update/versions.h"

using namespace qirova;
using namespace qirova::update;
namespace json = boost::json;

namespace {

// Holds what the cases share: this platform's manifest key, file-name prefix and empty suffix,
// plus the single release origin that downloads may use.
struct Rules : ::testing::Test {
  PlatformAsset pa{"server-linux-amd64", "server-qirova-linux-amd64-", ""};
  std::vector<std::string> origins{"https://rel.example"};

  // Replaces the endpoints before each test, so the expected hosts do not depend on the values
  // built into the binary.
  void SetUp() override {
    Endpoints e;
    e.release_origin = "https://rel.example";
    e.repo_web = "https://code.example/o/r";
    e.api_origin = "https://api.code.example";
    e.repo = "o/r";
    e.web_host = "code.example";
    e.api_host = "api.code.example";
    e.download_domain = "objects.example";
    set_endpoints_for_test(e, {});
  }

  // Builds a channel entry that passes every check, so a case can spoil one field and know that
  // field caused the error.
  json::object entry(const std::string& tag, bool pre) {
    std::string name = "server-qirova-linux-amd64-" + tag;
    json::object asset{{"name", name},
                       {"url", "https://rel.example/v/" + tag + "/0123456789ab/" + name},
                       {"githubUrl", "https://code.example/o/r/releases/download/" + tag + "/" + name},
                       {"size", 10},
                       {"sha256", std::string(64, 'a')}};
    // The version of a pre-release is its tag without the four characters of "-pre": "B2.6.71-pre"
    // gives "B2.6.71". A tag passed with `pre` set must therefore end in that suffix.
    std::string version = pre ? tag.substr(0, tag.size() - 4) : tag;
    return {{"tag", tag}, {"prerelease", pre}, {"version", version}, {"build", "0123456789ab"},
            {"releaseNotes", ""}, {"assets", json::object{{"server-linux-amd64", asset}}}};
  }
  // An omitted `pre` is written as JSON null, which the parser must accept as a channel without a
  // release.
  std::string manifest(const json::value& stable, const json::value& pre = nullptr) {
    return json::serialize(json::object{{"schema", 1}, {"channels", {{"stable", stable}, {"pre", pre}}}});
  }
  // Turns success into an empty string, so one table can hold both faulty and valid documents.
  std::string parse_error(const std::string& body) {
    auto m = parse_update_manifest(body, origins, pa);
    return m ? "" : m.error().message;
  }
};

}  // namespace

TEST_F(Rules, ManifestFaultsRejectTheWholeDocument) {
  auto bad_build = entry("B2.6.70", false);
  // The length stays at twelve, so the letter case alone makes this build invalid.
  bad_build["build"] = "0123456789AB";
  auto bad_url = entry("B2.6.70", false);
  // The capitals are in the host alone. The address must start with the allowed origin exactly as
  // written, even though host names ignore case in DNS.
  bad_url["assets"].as_object()["server-linux-amd64"].as_object()["url"] =
      "https://REL.example/v/B2.6.70/0123456789ab/server-qirova-linux-amd64-B2.6.70";
  auto bad_name = entry("B2.6.70", false);
  bad_name["assets"].as_object()["server-linux-amd64"].as_object()["name"] = "../evil";
  auto no_platform = entry("B2.6.70", false);
  // This entry lists another platform only, with a number where an object belongs, and its build
  // is malformed too. It must still parse, because those details are not judged when this platform
  // has no file.
  no_platform["assets"] = json::object{{"server-windows-amd64", 1}};
  no_platform["build"] = "bad";
  struct Case {
    std::string body, error;
  } cases[] = {
      {"{", "manifest is not valid JSON: "},
      {R"({"schema":1,"channels":[]})", "manifest is not valid JSON: "},
      {R"({"schema":2,"channels":{}})", "manifest schema is not 1"},
      {R"({"schema":1})", "manifest has no channels object"},
      {manifest(entry("B2.6.70", false), json::object{{"tag", "x"}}), "channels.pre: tag is not a release tag"},
      {manifest(entry("B2.6.70-pre", true)), "channels.stable: B2.6.70-pre does not belong to the stable channel"},
      {manifest(bad_build), "channels.stable: build is not 12 lowercase hex"},
      {manifest(bad_url), "channels.stable: assets.server-linux-amd64.url is not <r2>/v/B2.6.70/0123456789ab/"},
      {manifest(bad_name), "channels.stable: assets.server-linux-amd64.name \"../evil\" is not this platform's"},
      {manifest(no_platform), ""},
      {manifest(entry("B2.6.70", false), entry("B2.6.71-pre", true)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string e = parse_error(c.body);
    // Expected errors are compared as prefixes, because some messages go on with details such as
    // the JSON parser's own text.
    if (c.error.empty()) EXPECT_EQ(e, "");
    else EXPECT_TRUE(e.starts_with(c.error)) << e;
  }
  auto m = parse_update_manifest(manifest(no_platform), origins, pa);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stable->tag, "B2.6.70");
  // The tag is kept while the release stays empty, so a caller can tell "newest version has no
  // file for us" from "channel is empty".
  EXPECT_FALSE(m->stable->release);
}

TEST_F(Rules, VersionOrderAndChoice) {
  // `want` is the sign of comparing a with b. The leading letter outranks the numbers (V1.0.0
  // beats B9.9.9), parts compare as numbers (10 beats 9), a missing part counts as zero (V2.0
  // equals V2.0.0), and a plain release beats its own "-pre".
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"V1.0.0", "B9.9.9", 1},      {"B2.6.10", "B2.6.9", 1},     {"B2.6.62", "B2.6.62-pre", 1},
               {"B1.0.0-pre", "B1.0.0-pre", 0}, {"V2.0", "V2.0.0", 0},   {"B2.6.62-rc", "B2.6.62-pre", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(compare_release_versions(version_key(c.a), version_key(c.b)), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign; an order that fails this could choose differently
    // depending on the sequence of the list.
    EXPECT_EQ(compare_release_versions(version_key(c.b), version_key(c.a)), -c.want) << c.b << " vs " << c.a;
  }
  // A newer pre-release without a file for this platform hides the older stable one.
  auto m = parse_update_manifest(manifest(entry("B2.6.60", false), json::object{{"tag", "B2.6.61-pre"},
                                                                                 {"prerelease", true},
                                                                                 {"version", "B2.6.61"},
                                                                                 {"assets", json::object{}}}),
                                 origins, pa);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_FALSE(pick_manifest_release(*m, true));
  ASSERT_TRUE(pick_manifest_release(*m, false));
  EXPECT_EQ(pick_manifest_release(*m, false)->tag, "B2.6.60");

  // Each entry tests one reason to pass over a release. B2.7.0 is the highest but a draft,
  // B2.6.10-pre counts only when pre-releases are wanted, and B2.6.8 has no file with this
  // platform's prefix, which leaves B2.6.9 for the stable choice.
  auto list = parse_github_releases(R"([
    {"tag_name":"B2.7.0","draft":true,"assets":[{"name":"server-qirova-linux-amd64-B2.7.0"}]},
    {"tag_name":"B2.6.9","assets":[{"name":"server-qirova-linux-amd64-B2.6.9","size":5}]},
    {"tag_name":"B2.6.10-pre","prerelease":true,"assets":[{"name":"server-qirova-linux-amd64-B2.6.10-pre"}]},
    {"tag_name":"B2.6.8","assets":[{"name":"server-qirova-windows-amd64-B2.6.8.exe"}]}])");
  ASSERT_TRUE(list);
  auto best = select_best_release(*list, false, pa.prefix, pa.suffix);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->release.tag_name, "B2.6.9");
  EXPECT_EQ(select_best_release(*list, true, pa.prefix, pa.suffix)->release.tag_name, "B2.6.10-pre");
  // A single release object is an error, since the list must be a JSON array.
  EXPECT_FALSE(parse_github_releases(R"({"tag_name":"x"})"));
}

TEST_F(Rules, AddressesRedirectsAndTargets) {
  const std::string name = "server-qirova-linux-amd64-B2.6.70";
  EXPECT_EQ(classify_download_url("https://code.example/o/r/releases/download/B2.6.70/" + name, "B2.6.70", name, origins),
            "github");
  EXPECT_EQ(classify_download_url("https://rel.example/v/B2.6.70/0123456789ab/" + name, "B2.6.70", name, origins), "r2");
  // The build part must be exactly twelve lowercase hex digits: these have eleven, thirteen and
  // capitals. The last address has a valid build but a capital in the host.
  for (std::string bad : {"https://rel.example/v/B2.6.70/0123456789a/", "https://rel.example/v/B2.6.70/0123456789abc/",
                          "https://rel.example/v/B2.6.70/0123456789AB/", "https://Rel.example/v/B2.6.70/0123456789ab/"})
    EXPECT_FALSE(classify_download_url(bad + name, "B2.6.70", name, origins)) << bad;

  // The tag "abc" passes although the file is named for B2.6.70, so this check covers the form of
  // each value and not their agreement. classify_download_url is what ties the two together.
  EXPECT_TRUE(validate_download_target("abc", name, pa));
  for (std::string tag : {".x", "-x", "a/b"}) EXPECT_FALSE(validate_download_target(tag, name, pa)) << tag;
  EXPECT_FALSE(validate_download_target("B1.0.0", "../x", pa));

  // Redirects need https and a known host. A subdomain of the download domain passes, but the same
  // words in front of another ending do not. User information is refused, and so is an explicit
  // :443, although that is the https default.
  struct Case {
    std::string target;
    bool ok;
  } cases[] = {{"https://rel.example/x", true},       {"https://code.example/a", true},
               {"https://api.code.example/a", true},  {"https://a.objects.example/f", true},
               {"https://code.example:443/a", false}, {"http://rel.example/x", false},
               {"https://u@rel.example/x", false},     {"https://objects.example.evil/f", false}};
  for (const auto& c : cases) EXPECT_EQ(redirect_allowed(c.target, origins), c.ok) << c.target;
  // The target is an allowed one, so the hop count alone causes this refusal.
  EXPECT_EQ(check_redirect("https://rel.example/x", 10, origins).error().message, "stopped after 10 redirects");
  // The message stops after the port and leaves out the path "/x".
  EXPECT_EQ(check_redirect("http://127.0.0.1:9/x", 1, origins).error().message,
            "refusing update redirect to http://127.0.0.1:9");
}

TEST_F(Rules, ManifestSourceFromTheEnvironment) {
  // A custom manifest address adds its origin, in lowercase and with its port, after the built-in
  // one, and is not added twice when they are equal. Switching the manifest off by choice gives no
  // warning, while an unusable address disables it and says why.
  struct Case {
    const char* value;
    bool enabled;
    std::vector<std::string> origins;
    std::string reason;
  } cases[] = {
      {"", true, {"https://rel.example"}, ""},
      {"  OFF ", false, {}, ""},
      {"http://rel.example/m.json", false, {}, "scheme is not https"},
      {"https://user@rel.example/m.json", false, {}, "contains credentials"},
      {"https://rel.example/m.json#x", false, {}, "contains a fragment"},
      {"https://rel.example/m.json", true, {"https://rel.example"}, ""},
      {"https://Other.example:8443/m.json", true, {"https://rel.example", "https://other.example:8443"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("QIRO_UPDATE_MANIFEST_URL", c.value, 1);
    // The source is resolved anew on each call, so the value set just above takes effect without a
    // restart.
    auto s = resolve_update_manifest_source();
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.release_origins, c.origins);
    if (c.reason.empty()) EXPECT_EQ(s.warning, "");
    else EXPECT_NE(s.warning.find("(" + c.reason + ")"), std::string::npos) << s.warning;
  }
  ::unsetenv("QIRO_UPDATE_MANIFEST_URL");
}

TEST_F(Rules, ChecksumLinesAndSignatureFiles) {
  // The lines cover a blank line, a folder before the name, the "*" that marks binary mode, and a
  // name listed twice, where the last line wins.
  std::string sums = "  \nABCDEF  dist/server-x\n111 *server-y\n222 server-y\n";
  EXPECT_EQ(sha256_sums_lookup(sums, "server-x"), "ABCDEF");
  EXPECT_EQ(sha256_sums_lookup(sums, "server-y"), "222");
  EXPECT_EQ(sha256_sums_lookup(sums, "server-z"), "");
  // This is well-formed base64 for 3750 bytes, so its length and not its alphabet gets it refused.
  EXPECT_FALSE(decode_signature_file(std::string(5000, 'A')));
  EXPECT_FALSE(decode_signature_file("not base64!"));
  EXPECT_FALSE(decode_signature_file("AAAA"));  // three bytes, not 64
  // Signer and verifier must build identical bytes, so the field order and the final newline are
  // part of the format.
  EXPECT_EQ(signed_release_text("B1.0.0", "a", 3, "ff"), "qirova-release-v1\nB1.0.0\na\n3\nff\n");
  // An empty key list must mean refusal, not success for lack of a key that disagrees.
  EXPECT_FALSE(verify_ed25519_any("m", std::string(64, '\0'), {}));
}
