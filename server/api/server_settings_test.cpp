// The settings routes seen from outside: the real binary, its database file and
// gateway sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/canonical_json.h"
#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::api {
namespace {
using namespace testfix;

// One server process and one database serve the whole suite, so rows, audit entries and settings
// saved by one test are still there for the next. Checks that count audit rows therefore count by
// a key or value that no other test saves successfully.
class ServerSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("mem");
    // The rows go straight into the table, so they need no route that would accept them. The
    // upsert matters because a row with the same key may already exist on the started server, and
    // a plain insert would then fail on the conflict.
    must(srv->db->exec("INSERT INTO server_settings (\"key\", value, updated_at) VALUES "
                       "('instance_id', 'inst-1', '2026-01-01T00:00:00Z'), "
                       "('rate_limit_messages', '5', '2026-01-01T00:00:00Z'), "
                       "('first_boot_at', 'x', '2026-01-01T00:00:00Z'), "
                       "('welcome_message', 'hello', '2026-01-01T00:00:00Z') "
                       "ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value"));
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // The value is a JSON value rather than a string so that a test can also send a wrong type, such
  // as the number 5.
  static Reply put(const std::string& uid, const std::string& key, const json::value& value) {
    return srv->call("PUT", "/api/settings", uid, json::value(json::object{{"key", key}, {"value", value}}));
  }
  // Builds the request by hand to send it without an Authorization header. If no response arrives,
  // the Reply goes back as constructed, so the caller's check for status 200 is what reports it.
  static Reply anon() {
    testutil::HttpRequest req;
    req.method = "GET";
    req.url = srv->server->url("/api/settings");
    auto r = testutil::http_do(req);
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.body = json::parse(r->body);
    return out;
  }
  std::string stored(const std::string& key) {
    auto v = srv->db->scalar_text("SELECT value FROM server_settings WHERE \"key\" = ?", key);
    return v && *v ? **v : "<none>";
  }
  int64_t audits(const std::string& key) {
    return srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_setting' AND target_id = ?", key);
  }
  static LiveServer* srv;
};
LiveServer* ServerSettingsTest::srv = nullptr;

TEST_F(ServerSettingsTest, ReadsShowEachCallerOnlyWhatItMaySee) {
  auto a = anon();
  ASSERT_EQ(a.status, 200) << a.raw;
  // This checks an upper bound only: a public key may be absent, but a key outside these five
  // names fails the test.
  for (const auto& kv : a.body.at("settings").as_object())
    EXPECT_TRUE(kv.key() == "server_name" || kv.key() == "server_icon" || kv.key() == "login_message" ||
                kv.key() == "login_banner" || kv.key() == "global_theme_id")
        << kv.key();

  auto m = srv->call("GET", "/api/settings", "mem");
  ASSERT_EQ(m.status, 200);
  const auto& ms = m.body.at("settings").as_object();
  EXPECT_EQ(ms.at("welcome_message"), "hello");
  // Both rows were seeded for the suite, so their absence here comes from filtering by caller and
  // not from an empty table.
  EXPECT_FALSE(ms.contains("instance_id"));
  EXPECT_FALSE(ms.contains("rate_limit_messages"));

  auto o = srv->call("GET", "/api/settings", "own");
  const auto& os = o.body.at("settings").as_object();
  EXPECT_EQ(os.at("instance_id"), "inst-1");
  EXPECT_EQ(os.at("rate_limit_messages"), "5");
  // The row exists in the table, yet even the owner does not get it: being stored is not enough
  // for a key to be listed.
  EXPECT_FALSE(os.contains("first_boot_at"));
}

TEST_F(ServerSettingsTest, ServerNameIsStoredAnnouncedAndAuditedWithinItsByteLimit) {
  // The socket is opened before the write, so the announcement cannot go out before anyone is
  // listening.
  auto ws_mem = srv->connect("mem");
  ASSERT_TRUE(ws_mem);
  // 32 bytes is the longest name accepted; the refusals below start at 33.
  const std::string name(32, 'n');
  auto r = put("own", "server_name", json::value(name));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("setting").at("key"), "server_name");
  EXPECT_EQ(r.body.at("setting").at("value").as_string(), name);
  EXPECT_TRUE(r.body.at("setting").as_object().contains("updated_at"));
  auto f = LiveServer::until(*ws_mem, "SERVER_SETTING_UPDATE");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("d"), (json::object{{"key", "server_name"}, {"value", name}}));
  EXPECT_EQ(stored("server_name"), name);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_setting' AND details = ?",
                       "value: " + name),
            1);

  // Eleven characters of three bytes each make 33 bytes. Counted as characters the name would fit
  // easily, so its refusal proves that the limit counts bytes.
  std::string three_byte;
  for (int i = 0; i < 11; ++i) three_byte += "\xe6\x97\xa5";
  for (const std::string& v : {std::string(33, 'n'), three_byte}) {
    auto bad = put("own", "server_name", json::value(v));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(err_message(bad), "Value is too long");
  }
  // A refused write must leave the earlier name in place, not a shortened form of the new one.
  EXPECT_EQ(stored("server_name"), name);
}

TEST_F(ServerSettingsTest, NonPublicKeyReachesOnlyThoseWhoMayReadIt) {
  auto ws_own = srv->connect("own");
  auto ws_mem = srv->connect("mem");
  ASSERT_TRUE(ws_own && ws_mem);
  ASSERT_EQ(put("own", "rate_limit_messages", json::value("7")).status, 200);
  // Waiting for the owner's event first proves that the non-public change was really announced
  // before the public one is written.
  auto f = LiveServer::until(*ws_own, "SERVER_SETTING_UPDATE");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("d").at("key"), "rate_limit_messages");
  // A public write after it: the member sees that one and never the first.
  ASSERT_EQ(put("own", "announcement", json::value("hey")).status, 200);
  Frames seen;
  auto pub = LiveServer::until(*ws_mem, "SERVER_SETTING_UPDATE", testutil::kPatience, &seen);
  ASSERT_TRUE(pub);
  // The helper stops at the first settings event on the member's socket. If the rate limit change
  // had reached the member, it would have come first and its key would show up here.
  EXPECT_EQ(pub->at("d").at("key"), "announcement");
  EXPECT_TRUE(LiveServer::only(seen, {"ANNOUNCEMENT"}).empty());
}

TEST_F(ServerSettingsTest, RefusalsCarryTheirCodesAndTexts) {
  struct Case {
    std::string uid, key;
    json::value value;
    int status;
    std::string code, message;
  };
  // Some rows work in pairs. The unknown key email_pass gives 403 to the member but 400 to the
  // owner, so a caller without the permission does not learn whether a key exists. Bitrates 9 and
  // 201 lie just outside the accepted 10 to 200, while "1e2" would be 100 as a number and is still
  // refused for its notation. An empty value is judged per key: refused here for ai_bash_mode,
  // accepted for the bitrate further down.
  const std::vector<Case> cases = {
      {"own", "server_name", json::value(5), 400, "BAD_REQUEST", "Key and value are required"},
      {"own", "", json::value("x"), 400, "BAD_REQUEST", "Key and value are required"},
      {"own", "email_pass", json::value("x"), 400, "BAD_REQUEST", "Unknown setting key"},
      {"mem", "email_pass", json::value("x"), 403, "FORBIDDEN", "Missing permission: manage_server"},
      {"mem", "registration_mode", json::value("open"), 403, "FORBIDDEN", "Missing permission: manage_security"},
      {"own", "screen_share_max_fps", json::value("25"), 400, "BAD_REQUEST", "Invalid screen-share cap value"},
      {"own", "screen_share_max_bitrate", json::value("9"), 400, "BAD_REQUEST", "Invalid screen-share cap value"},
      {"own", "screen_share_max_bitrate", json::value("201"), 400, "BAD_REQUEST", "Invalid screen-share cap value"},
      {"own", "screen_share_max_bitrate", json::value("1e2"), 400, "BAD_REQUEST", "Invalid screen-share cap value"},
      {"own", "ai_bash_mode", json::value(""), 400, "BAD_REQUEST", "Invalid bash mode (use whitelist or blacklist)"},
      {"own", "ai_openrouter_reasoning", json::value(""), 400, "BAD_REQUEST", "Invalid OpenRouter option value"},
      {"own", "ai_log_retention_days", json::value("60"), 400, "BAD_REQUEST", "Invalid AI log retention"},
      {"own", "global_theme_id", json::value(""), 400, "BAD_REQUEST", "global_theme_id must be a built-in or server theme"},
      {"own", "registration_mode", json::value("Invite"), 400, "BAD_REQUEST", "Invalid registration mode"},
      {"own", "default_channel_id", json::value("no-such"), 400, "BAD_REQUEST", "Channel not found"},
      {"own", "server_icon", json::value("/uploads/icon_abc.png"), 400, "UPLOAD_NOT_OWNED",
       "The file was not uploaded by you for this purpose"},
      {"own", "banned_words", json::value("{}"), 400, "BAD_REQUEST",
       "banned_words must be a JSON array of {word, match} objects"},
  };
  for (const auto& c : cases) {
    auto r = put(c.uid, c.key, c.value);
    EXPECT_EQ(r.status, c.status) << c.key << " " << r.raw;
    EXPECT_EQ(err_code(r), c.code) << c.key;
    EXPECT_EQ(err_message(r), c.message) << c.key;
  }
  // The table compares only code and message, so three refusals are sent again to check their
  // details: the missing permission, the key alone, and the key together with the rejected value.
  auto perm = put("mem", "registration_mode", json::value("open"));
  EXPECT_EQ(perm.body.at("error").at("details"), (json::object{{"permission", "manage_security"}}));
  auto shape = put("own", "banned_words", json::value("{}"));
  EXPECT_EQ(shape.body.at("error").at("details"), (json::object{{"key", "banned_words"}}));
  auto reg = put("own", "registration_mode", json::value("Invite"));
  EXPECT_EQ(reg.body.at("error").at("details"), (json::object{{"key", "registration_mode"}, {"value", "Invite"}}));

  // Both ends of the range are allowed, and so is an empty string, which is stored as such instead
  // of deleting the row.
  for (const char* ok : {"", "10", "200"}) {
    auto r = put("own", "screen_share_max_bitrate", json::value(ok));
    EXPECT_EQ(r.status, 200) << ok << r.raw;
    EXPECT_EQ(stored("screen_share_max_bitrate"), ok);
  }
}

TEST_F(ServerSettingsTest, VoiceChannelCannotBeTheDefault) {
  std::string voice = srv->channel("own", {{"name", "v1"}, {"type", "voice"}});
  ASSERT_FALSE(voice.empty());
  auto r = put("own", "default_channel_id", json::value(voice));
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(err_code(r), "INVALID_DEFAULT_CHANNEL");
  EXPECT_EQ(r.body.at("error").at("details").at("type"), "voice");
  // The text channel is the counter-check: the same owner and the same key succeed, so the refusal
  // above is due to the channel type.
  std::string text = srv->channel("own", {{"name", "t1"}, {"type", "text"}});
  EXPECT_EQ(put("own", "default_channel_id", json::value(text)).status, 200);
}

TEST_F(ServerSettingsTest, ProviderKeyIsSealedMaskedAndItsEchoChangesNothing) {
  auto ws_own = srv->connect("own");
  ASSERT_TRUE(ws_own);
  const std::string secret = "sk-live-very-secret-value-123";
  auto r = put("own", "ai_api_key", json::value(secret));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("setting").at("value"), "********");
  // The row is kept for comparison after the echo below. It must carry the seal's prefix and must
  // not contain the plain key anywhere.
  std::string row = stored("ai_api_key");
  EXPECT_TRUE(row.starts_with("sealed:v1:")) << row;
  EXPECT_EQ(row.find(secret), std::string::npos);
  // This searches the details of all audit rows, not just those of this key, for the plain value
  // at any position.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE details LIKE '%' || ? || '%'", secret), 0);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE target_id = ? AND details = 'value: [REDACTED]'",
                       "ai_api_key"),
            1);
  auto f = LiveServer::until(*ws_own, "SERVER_SETTING_UPDATE");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at("d"), (json::object{{"key", "ai_api_key"}, {"value", "********"}}));
  EXPECT_EQ(srv->call("GET", "/api/settings", "own").body.at("settings").at("ai_api_key"), "********");

  // A client that loads the settings and saves them unchanged sends the mask back. If that were
  // stored, the real key would be lost, so the mask counts as "no change".
  auto echo = put("own", "ai_api_key", json::value("********"));
  ASSERT_EQ(echo.status, 200);
  // The year 1 timestamp stands where a save time would be, since nothing was written.
  EXPECT_EQ(echo.body.at("setting"),
            (json::object{{"key", "ai_api_key"}, {"value", "********"}, {"updated_at", "0001-01-01T00:00:00Z"}}));
  EXPECT_EQ(stored("ai_api_key"), row);
  // Still one entry: the echo adds no audit row either.
  EXPECT_EQ(audits("ai_api_key"), 1);
}

TEST_F(ServerSettingsTest, BannedWordsAreStoredCanonical) {
  // The three entries show three rules. "Word" is accepted as word, and "EXACT" is not recognised
  // as exact, so it turns into contains. The entry with an empty word is dropped, and the last one
  // passes unchanged.
  auto r = put("own", "banned_words",
               json::value(R"([{"Word":"x","match":"EXACT"},{"word":"","match":"exact"},{"word":"y","match":"exact"}])"));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(stored("banned_words"), R"([{"word":"x","match":"contains"},{"word":"y","match":"exact"}])");
  // Blank input is not a JSON array, yet it is accepted and stored as an empty string, which
  // clears the list.
  ASSERT_EQ(put("own", "banned_words", json::value("   ")).status, 200);
  EXPECT_EQ(stored("banned_words"), "");
}

// Reads are cached; a row another process writes into the file still shows promptly.
TEST_F(ServerSettingsTest, RowWrittenBesideTheServerShowsWithinASecond) {
  // Reading once before the outside write gives the cache a chance to hold the old settings, which
  // is the situation under test.
  ASSERT_EQ(srv->call("GET", "/api/settings", "own").status, 200);
  must(srv->db->exec("INSERT INTO server_settings (\"key\", value, updated_at) VALUES ('login_message', 'outside', "
                     "'2026-01-01T00:00:00Z') ON CONFLICT(\"key\") DO UPDATE SET value = excluded.value"));
  // Awaited: how soon it shows is the server's cache's business, not this machine's speed.
  const auto start = std::chrono::steady_clock::now();
  std::string seen;
  while (std::chrono::steady_clock::now() - start < testutil::kPatience) {
    auto r = anon();
    ASSERT_EQ(r.status, 200) << r.raw;
    // The key may be missing until the new row shows, so it is looked up without requiring it.
    if (const auto* v = r.at("settings").as_object().if_contains("login_message")) seen = std::string(v->as_string());
    if (seen == "outside") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(seen, "outside");
}

TEST(CanonicalBannedWords, Shapes) {
  // JSON null counts as an empty list, not as a malformed one.
  EXPECT_EQ(*CanonicalBannedWords("null"), "[]");
  EXPECT_EQ(*CanonicalBannedWords("[]"), "[]");
  // An entry without a word is dropped, but a word of one blank is kept: only the empty word is
  // removed, and nothing is trimmed. The unknown match "x" becomes contains.
  EXPECT_EQ(*CanonicalBannedWords(R"([{"match":"exact"},{"word":" ","match":"x"}])"), R"([{"word":" ","match":"contains"}])");
  // Names are read exactly first, then folded (the Kelvin sign folds to k).
  EXPECT_EQ(*CanonicalBannedWords("[{\"word\":\"a\",\"\u212A\":1,\"MATCH\":\"exact\"}]"), R"([{"word":"a","match":"exact"}])");
  EXPECT_EQ(*CanonicalBannedWords(R"([{"WORD":"a","Match":"exact"}])"), R"([{"word":"a","match":"exact"}])");
  EXPECT_EQ(*CanonicalBannedWords("[{\"word\":\"<b>&\xE2\x80\xA9\"}]"), R"([{"word":"\u003cb\u003e\u0026\u2029","match":"contains"}])");
  // Wrong types are refused rather than repaired: an unknown match text falls back to contains,
  // but a match that is a boolean fails the whole list.
  for (const char* bad : {"{}", "[1]", R"([{"word":1}])", "\"x\"", "[", R"([{"word":"a","match":true}])"})
    EXPECT_FALSE(CanonicalBannedWords(bad)) << bad;
}

// Guards the order between saving and announcing. If name-3 were stored last but name-7 announced
// last, clients would keep showing a name the database no longer holds.
TEST_F(ServerSettingsTest, ConcurrentWritesEndOnTheStoredValueEverywhere) {
  auto ws = srv->connect("mem");
  ASSERT_TRUE(ws);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    ts.emplace_back([&, i] {
      // The threads only count successes in an atomic; the assertion is made on the test's own
      // thread after the joins.
      if (put("own", "server_name", json::value("name-" + std::to_string(i))).status == 200) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 20);
  // Every save announces once; the last of the 20 announcements is what the row holds.
  std::string last;
  for (int seen = 0; seen < 20;) {
    auto f = LiveServer::until(*ws, "SERVER_SETTING_UPDATE", testutil::kPatience);
    ASSERT_TRUE(f) << "after " << seen;
    // Events for other keys are skipped without being counted, so the loop ends after exactly 20
    // announcements of the name.
    if (f->at("d").at("key") != "server_name") continue;
    last = std::string(f->at("d").at("value").as_string());
    ++seen;
  }
  EXPECT_EQ(last, stored("server_name"));
}

}  // namespace
}  // namespace qirova::api
