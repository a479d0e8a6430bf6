// The directory link seen from outside: the administrators' routes and GET /api/hub on
// the real server, probed by the test peer that plays the directory.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "hub/hub_test_peer.h"
#include "media/image_codec.h"

#include <filesystem>
#include <fstream>

using namespace qirova;
using namespace std::chrono_literals;
using testfix::LiveServer;
using testfix::Reply;
namespace json = boost::json;
using hub::probe_peer::Peer;

namespace {

// What the tests compare from one answer. A missing header reads as an empty string, and a status
// of 0 means the request itself failed.
struct Probe {
  int status = 0;
  std::string body, mac, cache_control, content_type;
};

// One server serves the whole suite, and each test builds on the state the earlier ones left: B
// makes the key, C enables the link and sets the description, F and G rotate. The tests must run
// in the order they are declared; picked out alone, C to G stop at their check of peer.
class HubRoutes : public ::testing::Test {
 protected:
  static inline std::unique_ptr<LiveServer> s;
  // One counter for the suite, so a nonce repeats only where a test sends the same headers again
  // on purpose.
  static inline std::atomic<uint64_t> nonces{1};

  static void SetUpTestSuite() {
    s = std::make_unique<LiveServer>();
    s->user("own", "owner");
    s->user("mem");
  }
  static void TearDownTestSuite() { s.reset(); }

  static std::string next_nonce() { return hub::probe_peer::nonce(nonces++); }
  static int64_t now() { return time::unix_seconds(time::now()); }
  static Probe probe(std::vector<std::pair<std::string, std::string>> headers, const std::string& from = "") {
    // A forwarded address gives the probe its own failure budget, apart from the one the other
    // tests use.
    if (!from.empty()) headers.emplace_back("X-Forwarded-For", from);
    auto r = testutil::http_do({.method = "GET", .url = s->server->url("/api/hub"), .headers = headers});
    EXPECT_TRUE(r);
    if (!r) return {};
    auto h = [&](std::string_view n) { return std::string(r->header(n).value_or("")); };
    return {r->status, r->body, h("X-QiroHub-Mac"), h("Cache-Control"), h("Content-Type")};
  }
  static std::string state_of(const Probe& p) {
    json::error_code ec;
    auto v = json::parse(p.body, ec);
    // Returns "?" for a body that is not a JSON object with a state, so a broken answer fails the
    // comparison instead of throwing.
    return !ec && v.is_object() && v.as_object().contains("state") ? std::string(v.at("state").as_string()) : "?";
  }
  // Asks for a new key as the owner. The expected id must be the current one, or empty while there
  // is no key.
  static Reply key(const std::string& expected) {
    return s->call("POST", "/api/admin/hub/key", "own", json::value(json::object{{"expected_key_id", expected}}));
  }
  static int64_t audits(const std::string& details) {
    // Matches the whole details text, so a changed wording counts as zero.
    return s->count("SELECT COUNT(*) FROM audit_logs WHERE details = ?", details);
  }
  // The key made in KeyIsShownOnceAndRotationIsGuarded, used by the later tests.
  static inline std::optional<Peer> peer;
};

TEST_F(HubRoutes, A_BeforeAKeyTheLinkIsDisabled) {
  auto p = probe({});
  EXPECT_EQ(p.status, 200);
  // Compared byte for byte, since the answer before any key is a fixed body.
  EXPECT_EQ(p.body, R"({"qirohub":1,"state":"disabled"})");
  EXPECT_EQ(p.cache_control, "no-store");
  EXPECT_EQ(p.content_type, "application/json; charset=utf-8");
  auto r = s->call("PUT", "/api/admin/hub", "own", json::value(json::object{{"enabled", true}}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(testfix::err_code(r), "HUB_KEY_REQUIRED");
  EXPECT_EQ(testfix::err_message(r), "Generate a key first");
  // This request is wrong twice, with no key and a line break in the description; the 400 shows
  // that the fields are checked before the missing key is.
  r = s->call("PUT", "/api/admin/hub", "own", json::value(json::object{{"enabled", true}, {"description", "a\nb"}}));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(testfix::err_message(r),
            "Description must be at most 200 characters with no control characters or line breaks");
  // An ordinary member is refused on all three routes, whatever the body holds.
  for (auto [m, path] : {std::pair{"GET", "/api/admin/hub"}, {"PUT", "/api/admin/hub"}, {"POST", "/api/admin/hub/key"}})
    EXPECT_EQ(s->call(m, path, "mem", std::string("{}")).status, 403) << m << " " << path;
}

TEST_F(HubRoutes, B_KeyIsShownOnceAndRotationIsGuarded) {
  // A missing field is an error of its own and is not read as the empty id, which would ask for a
  // first key.
  EXPECT_EQ(testfix::err_message(s->call("POST", "/api/admin/hub/key", "own", std::string("{}"))),
            "expected_key_id is required");
  EXPECT_EQ(s->call("POST", "/api/admin/hub/key", "own", std::string("")).status, 400);
  // Two first keys at once: one wins.
  Reply a, b;
  // Both requests expect no key. Either may win, so the test looks at the lower and higher status
  // instead of at a or b; the join comes first because the thread writes a.
  std::thread t([&] { a = key(""); });
  b = key("");
  t.join();
  ASSERT_EQ(std::min(a.status, b.status), 200);
  ASSERT_EQ(std::max(a.status, b.status), 409);
  const Reply& won = a.status == 200 ? a : b;
  EXPECT_EQ(testfix::err_code(a.status == 409 ? a : b), "HUB_KEY_CHANGED");
  std::string text(won.at("key").as_string());
  // The peer decodes the key text on its own and derives the id from it, so the next check
  // compares two separate derivations.
  peer = Peer::from_key(text);
  ASSERT_TRUE(peer) << text;
  EXPECT_EQ(won.at("key_id").as_string(), peer->key_id);
  // The display form is three characters longer than the 16 of the id itself.
  EXPECT_EQ(won.at("key_id_display").as_string().size(), 19u);
  EXPECT_TRUE(won.at("status").at("configured").as_bool());
  // Exactly one entry: the request that lost the race leaves no second record of a first key.
  EXPECT_EQ(audits("first key_id: " + peer->key_id), 1);
  auto st = s->call("GET", "/api/admin/hub", "own");
  EXPECT_EQ(st.status, 200);
  // The key text appears in the rotation reply only; neither the status nor, below, the audit log
  // may contain it.
  EXPECT_EQ(st.raw.find(text), std::string::npos);
  EXPECT_FALSE(st.at("enabled").as_bool());
  EXPECT_TRUE(st.at("show_members").as_bool());
  auto audit_rows = s->count("SELECT COUNT(*) FROM audit_logs WHERE details LIKE ?", "%" + text + "%");
  EXPECT_EQ(audit_rows, 0);
}

TEST_F(HubRoutes, C_UpdatesAreAuditedOnlyWhenSomethingChanges) {
  ASSERT_TRUE(peer);
  auto r = s->call("PUT", "/api/admin/hub", "own", json::value(json::object{{"enabled", true}, {"description", "hi"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.at("enabled").as_bool());
  EXPECT_EQ(r.at("description").as_string(), "hi");
  // The audit names the description as changed without its text, while the flag is logged with its
  // value.
  EXPECT_EQ(audits("fields: enabled=true description"), 1);
  int64_t before = s->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "update_hub");
  // An empty object is a valid update that changes nothing, so it succeeds and the audit count
  // stays where it was.
  EXPECT_EQ(s->call("PUT", "/api/admin/hub", "own", std::string("{}")).status, 200);
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "update_hub"), before);
  // Wrong types, an empty body and an array all end in the same 400, unlike the empty object
  // above.
  for (const char* bad : {R"({"enabled":"yes"})", R"({"description":5})", "", "[1]"}) {
    auto e = s->call("PUT", "/api/admin/hub", "own", std::string(bad));
    EXPECT_EQ(e.status, 400) << bad;
    EXPECT_EQ(testfix::err_message(e), "Invalid request body") << bad;
  }
}

TEST_F(HubRoutes, D_SignedProbeGetsTheSignedCard) {
  ASSERT_TRUE(peer);
  std::string n = next_nonce();
  auto p = probe(peer->probe(now(), n, "listed"));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.cache_control, "no-store");
  // Checked on the raw body before parsing, because the MAC covers the bytes as sent.
  EXPECT_TRUE(peer->answer_ok(n, p.body, p.mac)) << p.body;
  auto v = json::parse(p.body).as_object();
  std::vector<std::string> keys;
  for (auto& kv : v) keys.emplace_back(kv.key());
  // A vector comparison, so the order of the fields is tested along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"qirohub", "state", "key_id", "server_time", "hub_versions", "seen_host", "server"}));
  // The card answer repeats the Host header of the probe, here the loopback address with the test
  // server's port.
  EXPECT_EQ(v.at("seen_host").as_string(), "127.0.0.1:" + std::to_string(s->server->port()));
  auto version = json::parse(s->server->get("/api/version")->body).as_object();
  auto& card = v.at("server").as_object();
  EXPECT_EQ(card.at("description").as_string(), "hi");
  EXPECT_TRUE(card.at("icon_path").is_null());
  EXPECT_EQ(card.at("registration_mode").as_string(), "open");
  // The suite's two users show only as a range, never as an exact number.
  EXPECT_EQ(card.at("members").as_string(), "1-4");
  // Null because show_online is still off; the second half of this test turns it on.
  EXPECT_TRUE(card.at("online").is_null());
  EXPECT_EQ(card.at("app_version"), version.at("version"));
  auto st = s->call("GET", "/api/admin/hub", "own");
  // The state sent in the signed probe was stored on the credential row, where the administrators'
  // status reads it.
  EXPECT_EQ(st.at("last_state").as_string(), "listed");
  EXPECT_TRUE(st.at("last_read_at").is_string());

  // Online bucket: switched on, with one session open (the update drops the cached card).
  ASSERT_EQ(s->call("PUT", "/api/admin/hub", "own", json::value(json::object{{"show_online", true}})).status, 200);
  // The connection has to stay open until the probe below is answered, or nobody would be online
  // to count.
  auto ws = s->connect("mem");
  ASSERT_TRUE(ws);
  auto q = probe(peer->probe(now(), next_nonce()));
  EXPECT_EQ(json::parse(q.body).at("server").at("online").as_string(), "1-4") << q.body;
}

TEST_F(HubRoutes, E_ProbeChecks) {
  ASSERT_TRUE(peer);
  std::string n = next_nonce();
  auto h = peer->probe(now(), n);
  ASSERT_EQ(state_of(probe(h)), "ok");
  // The same headers again: the MAC still fits, but the nonce is known. The answer is the one a
  // bad MAC gets, so it does not tell the two apart.
  auto replay = probe(h);
  EXPECT_EQ(replay.body, R"({"qirohub":1,"state":"auth_required"})");
  EXPECT_EQ(replay.body.size(), 37u);
  EXPECT_EQ(replay.mac, "");
  // The edge of the window. If a second passes before the server looks, the gap shrinks to 899 and
  // still passes.
  EXPECT_EQ(state_of(probe(peer->probe(now() + 900, next_nonce()))), "ok");
  std::string sn = next_nonce();
  // One second past the edge on the other side; any delay only widens the gap, so the result does
  // not depend on timing.
  auto skew = probe(peer->probe(now() - 901, sn));
  EXPECT_EQ(state_of(skew), "clock_skew");
  // A clock-skew answer is signed over the probe's nonce, so the peer can rely on the server_time
  // in it.
  EXPECT_TRUE(peer->answer_ok(sn, skew.body, skew.mac));
  EXPECT_TRUE(json::parse(skew.body).as_object().contains("server_time"));
  // The wrong id has the right length, so it is the content that differs. The answer names the
  // current id and carries no MAC.
  auto other = probe(peer->probe(now(), next_nonce(), "listed", "https://dir.example", std::string("0000000000000000")));
  EXPECT_EQ(state_of(other), "key_mismatch");
  EXPECT_EQ(other.mac, "");
  EXPECT_EQ(json::parse(other.body).at("key_id").as_string(), peer->key_id);
  auto twice = peer->probe(now(), next_nonce());
  // Entry 3 is the nonce header. Sent twice it is refused, although both values are equal and the
  // MAC fits.
  twice.push_back(twice[3]);
  EXPECT_EQ(state_of(probe(twice)), "auth_required");
  auto v01 = peer->probe(now(), next_nonce());
  // The version header is not part of the signed text, so the MAC still fits and the refusal comes
  // from reading the headers.
  v01[0].second = "01";
  EXPECT_EQ(state_of(probe(v01)), "auth_required");
}

TEST_F(HubRoutes, F_LimitsAndRotation) {
  ASSERT_TRUE(peer);
  // 30 failures from one forwarded address, then 429; a good probe from it still passes.
  auto bad = peer->probe(now(), next_nonce());
  // Entry 6 is the MAC. 43 characters is the length of 32 bytes in unpadded base64url, so the
  // value has the right shape and fails as a signature.
  bad[6].second = std::string(42, 'A') + "A";
  // One nonce serves all 30 probes, since a nonce is stored only after the MAC has been accepted.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(state_of(probe(bad, "198.51.100.7")), "auth_required") << i;
  auto limited = probe(bad, "198.51.100.7");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"qirohub":1,"state":"rate_limited"})");
  EXPECT_EQ(state_of(probe(peer->probe(now(), next_nonce()), "198.51.100.7")), "ok");

  // Rotation: the old key is told the new id; the record and the flags.
  std::string old_id = peer->key_id;
  auto r = key(old_id);
  ASSERT_EQ(r.status, 200) << r.raw;
  auto fresh = Peer::from_key(std::string(r.at("key").as_string()));
  ASSERT_TRUE(fresh);
  // Signed with the old key, this stops at the id comparison and so takes nothing from the new
  // key's budget, which is counted to the last probe below.
  auto old = probe(peer->probe(now(), next_nonce()));
  EXPECT_EQ(state_of(old), "key_mismatch");
  EXPECT_EQ(json::parse(old.body).at("key_id").as_string(), fresh->key_id);
  auto st = s->call("GET", "/api/admin/hub", "own");
  // Rotation clears what was recorded under the old key, while the enabled flag and the
  // description carry over.
  EXPECT_TRUE(st.at("last_read_at").is_null());
  EXPECT_EQ(st.at("last_state").as_string(), "");
  EXPECT_TRUE(st.at("enabled").as_bool());
  EXPECT_EQ(st.at("description").as_string(), "hi");
  EXPECT_EQ(audits("regenerate key_id: " + fresh->key_id + " previous: " + old_id), 1);
  // The old id is no longer the current one, so repeating the same rotation is refused.
  EXPECT_EQ(key(old_id).status, 409);

  // The new key's budget: 60 good probes, then 429.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(state_of(probe(fresh->probe(now(), next_nonce()))), "ok") << i;
  // The 61st probe under this key. The count holds only while the whole run fits in one 60-second
  // window.
  auto over = probe(fresh->probe(now(), next_nonce()));
  EXPECT_EQ(over.status, 429);
  // Hands the current key to the next test, which needs its id to rotate again.
  peer = fresh;
}

TEST_F(HubRoutes, G_IconFromTheServerIcon) {
  ASSERT_TRUE(peer);
  // A fresh key (F spent the last one's probe budget).
  auto rotated = key(peer->key_id);
  ASSERT_EQ(rotated.status, 200) << rotated.raw;
  peer = Peer::from_key(std::string(rotated.at("key").as_string()));
  ASSERT_TRUE(peer);
  media::Image img;
  img.width = 300;
  img.height = 100;
  img.rgba.resize(300 * 100 * 4);
  for (int i = 0; i < 300 * 100; ++i) {
    const int x = i % 300;
    uint8_t* p = &img.rgba[size_t(i) * 4];
    // Paints red, green and blue thirds, each 100 pixels wide. Pixel 450 has x = 150 and comes out
    // green.
    p[0] = x < 100 ? 255 : 0, p[1] = x >= 100 && x < 200 ? 255 : 0, p[2] = x >= 200 ? 255 : 0, p[3] = 255;
  }
  auto png = media::encodePNG(img, 0);
  ASSERT_TRUE(png);
  std::filesystem::create_directories(s->server->data_dir() / "uploads");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // server reads it.
  std::ofstream(s->server->data_dir() / "uploads" / "thirds.png", std::ios::binary) << *png;
  testfix::must(s->db->exec("INSERT INTO server_settings (\"key\", value, updated_at) VALUES ('server_icon', "
                            "'/uploads/thirds.png', '2026-01-01T00:00:00Z') "
                            "ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value"));
  testutil::settings_written();
  // The link is already enabled, so this changes no flag; the checks after it expect an icon made
  // from the new setting.
  ASSERT_EQ(s->call("PUT", "/api/admin/hub", "own", json::value(json::object{{"enabled", true}})).status, 200);
  auto st = s->call("GET", "/api/admin/hub", "own");
  const std::string path(st.at("icon_path").as_string());
  EXPECT_EQ(st.at("icon_unavailable_reason").as_string(), "");
  ASSERT_TRUE(path.starts_with("/uploads/hub/")) << st.raw;
  auto served = testutil::http_do({.method = "GET", .url = s->server->url(path)});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->header("Content-Type").value_or(""), "image/png");
  // Dropping the 9 characters of "/uploads/" leaves "hub/" and the file name, which is the place
  // on disk under uploads.
  EXPECT_EQ(served->body, testutil::read_file((s->server->data_dir() / "uploads" / path.substr(9)).string()));
  // The signed card must carry the same path as the administrators' status.
  auto card = probe(peer->probe(now(), next_nonce()));
  EXPECT_NE(card.body.find(path), std::string::npos) << card.body;

  // A text file as the icon: the reason shows and the files go.
  std::ofstream(s->server->data_dir() / "uploads" / "notes.txt") << "text";
  testfix::must(s->db->exec("UPDATE server_settings SET value = '/uploads/notes.txt' WHERE \"key\" = 'server_icon'"));
  testutil::settings_written();
  ASSERT_EQ(s->call("PUT", "/api/admin/hub", "own", json::value(json::object{{"enabled", true}})).status, 200);
  st = s->call("GET", "/api/admin/hub", "own");
  EXPECT_EQ(st.at("icon_path").as_string(), "");
  EXPECT_EQ(st.at("icon_unavailable_reason").as_string(), "unsupported_format");
  // The directory itself stays, but the icon made from the earlier picture is gone from it.
  EXPECT_TRUE(std::filesystem::is_empty(s->server->data_dir() / "uploads" / "hub"));
}

TEST(HubSwitchedOff, RouteIsGoneAndKeysRefused) {
  // Needs a server of its own, as the switch is settled at start-up. The spaces and the capital
  // letter show that the value is not compared literally.
  LiveServer off(std::map<std::string, std::string>{{"QIRO_HUB", " Off "}});
  off.user("own", "owner");
  auto p = testutil::http_do({.method = "GET", .url = off.server->url("/api/hub")});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 404);
  EXPECT_EQ(p->body, R"({"error":{"code":"NOT_FOUND","message":"Not found","details":{}}})");
  EXPECT_EQ(p->header("Cache-Control").value_or(""), "no-store");
  auto k = off.call("POST", "/api/admin/hub/key", "own", json::value(json::object{{"expected_key_id", ""}}));
  // The same status as a lost rotation but another code, so a client can tell the two cases apart.
  EXPECT_EQ(k.status, 409);
  EXPECT_EQ(testfix::err_code(k), "HUB_DISABLED_BY_ENV");
  EXPECT_EQ(testfix::err_message(k), "qiroHub is turned off on this host (QIRO_HUB=off)");
  auto st = off.call("GET", "/api/admin/hub", "own");
  // The status route still answers when the link is off, so administrators can see the reason.
  EXPECT_EQ(st.status, 200);
  EXPECT_TRUE(st.at("env_disabled").as_bool());
}

}  // namespace
