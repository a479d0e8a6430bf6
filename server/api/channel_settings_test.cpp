// Channel settings and private-channel members over REST, with the events their
// viewers receive, from outside: the real binary and WebSocket sessions.
#include <future>
#include <thread>

#include "testutil/live_server_fixture.h"

namespace qirova::testfix {
namespace {

// The server and its three channels are shared, and what one test writes stays for the next. The
// order in the file therefore matters: the first test expects default values, and the second
// expects no stored settings for pub, so both must run before the tests that write to it.
struct Settings : ::testing::Test {
  static inline LiveServer* srv = nullptr;
  static inline std::string pub, priv, forum;

  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto u : {"mem", "mgr", "a", "b", "c"}) srv->user(u);
    // The grant is written straight into the database and gives "mgr" manage_channels for the
    // whole server, which makes a manager who is neither an owner nor a member of the private
    // channels.
    must(srv->db->exec("INSERT INTO permission_grants (id, permission, subject_type, subject_id, scope_type, "
                       "scope_id, created_by) VALUES ('g-mgr', 'manage_channels', 'user', 'mgr', 'server', '', 'own')"));
    // One theme of each type, so that theme_id can be tried with one that is accepted and one that
    // is refused.
    must(srv->db->exec("INSERT INTO themes (id, name, type, author_id, colors) VALUES ('th-srv', 'S', 'server', '', '{}'), "
                       "('th-user', 'U', 'user', 'own', '{}')"));
    pub = srv->channel("own", {{"name", "pub"}, {"type", "text"}});
    priv = srv->channel("own", {{"name", "priv"}, {"type", "text"}, {"is_private", true}});
    forum = srv->channel("own", {{"name", "forum"}, {"type", "forum"}});
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // A fatal failure here skips the test body, so no test runs against an empty channel id.
  void SetUp() override { ASSERT_TRUE(srv && !pub.empty() && !priv.empty() && !forum.empty()); }

  static Reply put(const std::string& channel, const std::string& key, const std::string& value,
                   const std::string& who = "own") {
    // Boost.JSON turns a braced list of pairs that start with strings into an object, so the body
    // has a key and a value member.
    return srv->call("PUT", "/api/channels/" + channel + "/settings", who,
                     json::value{{"key", key}, {"value", value}});
  }
  static std::string stored(const std::string& channel, const std::string& key) {
    auto v = srv->db->scalar_text("SELECT value FROM channel_settings WHERE channel_id = ? AND key = ?", channel, key);
    // "(none)" marks a missing row or a NULL, which keeps it apart from a stored empty string; the
    // cleared WHIP token below depends on that difference.
    return v && *v ? **v : "(none)";
  }
  static int64_t audits(const std::string& details) {
    // The details text must match in full, so an entry that also held a secret value would not be
    // counted as the plain one.
    return srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_channel_setting' AND details = ?",
                      details);
  }
};

TEST_F(Settings, ReadShowsEveryKeyAndHidesTheTokenFromMembers) {
  auto r = srv->call("GET", "/api/channels/" + pub + "/settings", "mem");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.at("channel_id"), json::value(pub));
  const auto& s = r.body.at("settings").as_object();
  // The sum is 39 - 1 + 1 = 39. A new setting key changes this count and the manager's count
  // below.
  EXPECT_EQ(s.size(), 39u);  // 39 keys less whip_token, plus effective_max_file_bytes
  EXPECT_FALSE(s.contains("whip_token"));
  EXPECT_EQ(s.at("send_enabled"), "true");
  EXPECT_EQ(s.at("voice_bitrate"), "128");
  EXPECT_EQ(s.at("effective_max_file_bytes"), "20971520");

  // "mgr" is no member of priv, yet the permission alone opens its settings.
  auto m = srv->call("GET", "/api/channels/" + priv + "/settings", "mgr");
  ASSERT_EQ(m.status, 200) << m.raw;
  EXPECT_EQ(m.body.at("settings").at("whip_token"), "");
  // One more than a member sees: whip_token is present for a manager, even while it is empty.
  EXPECT_EQ(m.body.at("settings").as_object().size(), 40u);

  auto hidden = srv->call("GET", "/api/channels/" + priv + "/settings", "mem");
  EXPECT_EQ(hidden.status, 403);
  // Comparing the whole body also shows that the error has no details member.
  EXPECT_EQ(hidden.body, json::parse(R"({"error":{"code":"FORBIDDEN","message":"Access denied"}})"));
  auto none = srv->call("GET", "/api/channels/nope/settings", "own");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(err_message(none), "Channel not found");
}

TEST_F(Settings, BadValuesAreRefusedAndNothingIsStored) {
  // The key and value are valid, so only the missing permission can cause this refusal.
  EXPECT_EQ(err_message(put(pub, "send_enabled", "false", "mem")), "Missing permission: manage_channels");
  struct Case {
    std::string channel, key, value, message;
  };
  const std::string fc = forum;
  // The numeric cases sit just outside their ranges, such as 7 and 321 for a bitrate of 8 to 320.
  // "1e999" is too large for a double and is reported as no number. 0.0000001 MB is about a tenth
  // of a byte; it gets its own message because 0 means no limit.
  const std::vector<Case> cases{
      {pub, "", "x", "Key is required"},
      {pub, "colour", "red", "Unknown channel setting key"},
      {pub, "edit_enabled", "TRUE", "Value must be true or false"},
      {pub, "size_limit_mb", "", "Value is required"},
      {pub, "size_limit_mb", "ten", "Value must be a number"},
      {pub, "size_limit_mb", "1e999", "Value must be a number"},
      {pub, "size_limit_mb", "-1", "size_limit_mb must be between 0 and 10000000"},
      {pub, "size_limit_mb", "10000001", "size_limit_mb must be between 0 and 10000000"},
      {pub, "size_limit_mb", "0.0000001", "size_limit_mb is smaller than one byte; use 0 for no limit"},
      {pub, "retention_days", "30.5", "retention_days must be a whole number between 0 and 36500"},
      {pub, "retention_days", "36501", "retention_days must be a whole number between 0 and 36500"},
      {pub, "voice_bitrate", "7", "Bitrate must be between 8 and 320 kbps"},
      {pub, "voice_bitrate", "321", "Bitrate must be between 8 and 320 kbps"},
      {pub, "file_quota_policy", "drop", "Unknown value for file_quota_policy"},
      {pub, "theme_mode", "dark", "theme_mode must be follow_server or custom"},
      {pub, "theme_id", "th-user", "theme_id must be a built-in or server theme"},
      {pub, "whip_display_name", std::string(33, 'x'), "WHIP display name must be 32 characters or fewer"},
      {fc, "upload_enabled", "true", "upload_enabled applies only to text and voice channels"},
  };
  for (const auto& c : cases) {
    auto r = put(c.channel, c.key, c.value);
    EXPECT_EQ(r.status, 400) << c.key << "=" << c.value;
    EXPECT_EQ(err_code(r), "BAD_REQUEST") << c.key << "=" << c.value;
    EXPECT_EQ(err_message(r), c.message) << c.key << "=" << c.value;
    EXPECT_FALSE(r.body.at("error").as_object().contains("details"));
  }
  // This holds only because no earlier test wrote to pub; it shows that none of the refusals above
  // left a row.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_settings WHERE channel_id = ?", pub), 0);
  // 32 four-byte code points fit.
  std::string name;
  // The name is 32 * 4 = 128 bytes long, so the limit of 32 counts code points and not bytes.
  for (int i = 0; i < 32; ++i) name += "\xF0\x9F\x98\x80";
  EXPECT_EQ(put(pub, "whip_display_name", name).status, 200);
  // The same forum channel that refused upload_enabled takes this key, so the refusal depends on
  // the key and not on the channel type alone.
  EXPECT_EQ(put(fc, "send_enabled", "false").status, 200);
  EXPECT_EQ(put(pub, "theme_id", "th-srv").status, 200);
}

TEST_F(Settings, NumbersAreStoredNormalised) {
  struct Case {
    std::string key, value, want;
  };
  // "30.0" passes the whole-number rule that refused "30.5", and loses its fraction when stored.
  // The closing "0" leaves pub without a size limit for the tests that follow.
  const std::vector<Case> cases{{"size_limit_mb", "1e3", "1000"},
                                {"size_limit_mb", "2.50", "2.5"},
                                {"retention_days", "30.0", "30"},
                                {"voice_bitrate", "96.5", "96.5"},
                                {"size_limit_mb", "0", "0"}};
  for (const auto& c : cases) {
    auto r = put(pub, c.key, c.value);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The reply and the row are both compared, so an answer that echoed the input "2.50" would
    // fail.
    EXPECT_EQ(r.body.at("setting").at("value"), json::value(c.want));
    EXPECT_EQ(stored(pub, c.key), c.want);
  }
}

TEST_F(Settings, CrossKeyRules) {
  // The space limit has to be stored first, as the per-file limit is checked against it: 50 is
  // over 20 and refused, while an equal 20 is allowed.
  ASSERT_EQ(put(priv, "size_limit_mb", "20").status, 200);
  auto big = put(priv, "max_file_size_mb", "50");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(err_code(big), "FILE_LIMIT_EXCEEDS_SPACE");
  EXPECT_EQ(err_message(big), "the per-file limit cannot be larger than the channel's file space");
  EXPECT_EQ(put(priv, "max_file_size_mb", "20").status, 200);

  // No token is sent here, so the 36 characters found next were made by turning WHIP on.
  ASSERT_EQ(put(priv, "whip_enabled", "true").status, 200);
  std::string token = stored(priv, "whip_token");
  EXPECT_EQ(token.size(), 36u);
  // Blanks count as empty while WHIP is on, and the refusal must leave the working token as it
  // was.
  auto blank = put(priv, "whip_token", "   ");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(err_code(blank), "WHIP_TOKEN_REQUIRED");
  EXPECT_EQ(err_message(blank),
            "The WHIP token cannot be empty while WHIP streaming is enabled. Regenerate the token instead, or turn "
            "WHIP off first.");
  EXPECT_EQ(stored(priv, "whip_token"), token);
  ASSERT_EQ(put(priv, "whip_enabled", "false").status, 200);
  // With WHIP off the token may be cleared, and the two spaces are stored as an empty string.
  EXPECT_EQ(put(priv, "whip_token", "  ").status, 200);
  EXPECT_EQ(stored(priv, "whip_token"), "");
}

TEST_F(Settings, ViewersHearOfChangesAndTheTokenNeverLeaks) {
  // Both sessions are open before the first write, so that no event is missed.
  auto mem = srv->connect("mem");
  auto own = srv->connect("own");
  ASSERT_TRUE(mem && own);
  ASSERT_EQ(put(pub, "pin_enabled", "true").status, 200);
  auto ev = LiveServer::until(*mem, "CHANNEL_UPDATE");
  ASSERT_TRUE(ev);
  // The whole payload is compared, so an extra member would fail the test as well.
  EXPECT_EQ(ev->at("d"), (json::object{{"channel_id", pub}, {"setting_key", "pin_enabled"},
                                       {"type", "settings_change"}, {"setting_value", "true"}}));
  EXPECT_EQ(audits("key: pin_enabled; value: true"), 1);
  // The same value again: pushed again, not audited again.
  ASSERT_EQ(put(pub, "pin_enabled", "true").status, 200);
  EXPECT_TRUE(LiveServer::until(*mem, "CHANNEL_UPDATE"));
  EXPECT_EQ(audits("key: pin_enabled; value: true"), 1);

  // A private channel's change reaches the owner, not the non-member.
  const int64_t token_audits = audits("key: whip_token");
  // The count taken before this write is the baseline, as the earlier WHIP test may have left
  // entries with the same text.
  ASSERT_EQ(put(priv, "whip_token", "secret-token-1").status, 200);
  std::optional<json::object> tok;
  // The owner's socket may still hold the pin_enabled events from above, so up to five updates are
  // read until the token's own turns up.
  for (int i = 0; i < 5 && !tok; ++i) {
    auto ev2 = LiveServer::until(*own, "CHANNEL_UPDATE");
    ASSERT_TRUE(ev2);
    if (ev2->at("d").at("setting_key") == "whip_token") tok = ev2;
  }
  ASSERT_TRUE(tok);
  // The event says that the token changed but leaves out the value, even for the owner.
  EXPECT_FALSE(tok->at("d").as_object().contains("setting_value"));
  EXPECT_EQ(audits("key: whip_token"), token_audits + 1);
  // The wildcards search every audit entry for the token, whatever the action.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE details LIKE ?", "%secret-token-1%"), 0);
  // The two pin_enabled updates were already taken from this socket, so one found now would be the
  // private channel's change reaching a non-member.
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*mem, 300ms), {"CHANNEL_UPDATE"}).empty());
  EXPECT_EQ(srv->server->process().out().find("secret-token-1"), std::string::npos);
}

TEST_F(Settings, ConcurrentSpaceWritesNeverBothStick) {
  // Each value is fine alone, but a 50 MB file limit does not fit a 10 MB space. Whichever write
  // comes second must see the first and be refused. A new channel per round keeps earlier values
  // out of the race.
  for (int round = 0; round < 5; ++round) {
    auto ch = srv->channel("own", {{"name", "race" + std::to_string(round)}, {"type", "text"}});
    auto a = std::async(std::launch::async, [&] { return put(ch, "size_limit_mb", "10").status; });
    auto b = std::async(std::launch::async, [&] { return put(ch, "max_file_size_mb", "50").status; });
    int sa = a.get(), sb = b.get();
    EXPECT_FALSE(sa == 200 && sb == 200) << "round " << round;
    // The rows are checked too, in case a refused write was stored all the same.
    EXPECT_FALSE(stored(ch, "size_limit_mb") == "10" && stored(ch, "max_file_size_mb") == "50");
  }
}

// ---- members of private channels ----------------------------------------------------

TEST_F(Settings, MembersAreAddedListedAndRemoved) {
  auto ch = srv->channel("own", {{"name", "club"}, {"type", "text"}, {"is_private", true}});
  // The user connects before being added, because the add itself is what must reach this session.
  auto a_ws = srv->connect("a");
  ASSERT_TRUE(a_ws);
  const std::string base = "/api/channels/" + ch + "/members";
  auto add = srv->call("POST", base, "own", json::value{{"user_id", "a"}, {"role", "member"}});
  ASSERT_EQ(add.status, 201) << add.raw;
  EXPECT_EQ(add.body.at("member").at("user_id"), "a");
  EXPECT_EQ(add.body.at("member").at("role"), "member");
  // To someone who gains sight of a private channel it arrives as a newly created one.
  auto created = LiveServer::until(*a_ws, "CHANNEL_CREATE");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->at("d").at("id"), json::value(ch));
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_channel_member' AND details = ?",
                       "channel_id: " + ch + "; role: member"),
            1);

  struct Case {
    std::string method, path, who;
    // Without a value the request is sent with no body, as the GET and DELETE cases need.
    std::optional<json::value> body;
    int status;
    std::string code;
  };
  // The cases rely on "own" being the sole owner and "a" a plain member. Removing "own" is
  // therefore a conflict when the owner tries it, but denied when "a" does. A public channel gives
  // the same code both ways, with 404 for listing and 400 for adding.
  const std::vector<Case> cases{
      {"POST", base, "own", json::value{{"user_id", "a"}, {"role", "member"}}, 409, "already_member"},
      {"POST", base, "own", json::value{{"user_id", "a"}, {"role", "admin"}}, 400, "invalid_request"},
      {"POST", base, "own", json::value{{"user_id", "a"}, {"role", ""}}, 400, "invalid_request"},
      {"POST", base, "own", json::value{{"user_id", "ghost"}, {"role", "member"}}, 404, "user_not_found"},
      {"POST", base, "a", json::value{{"user_id", "b"}, {"role", "member"}}, 403, "access_denied"},
      {"DELETE", base + "/own", "own", std::nullopt, 409, "last_owner"},
      {"DELETE", base + "/b", "own", std::nullopt, 404, "member_not_found"},
      {"DELETE", base + "/own", "a", std::nullopt, 403, "access_denied"},
      {"GET", "/api/channels/" + pub + "/members", "own", std::nullopt, 404, "not_private_channel"},
      {"POST", "/api/channels/" + pub + "/members", "own", json::value{{"user_id", "b"}, {"role", "member"}}, 400,
       "not_private_channel"},
      {"GET", "/api/channels/nope/members", "own", std::nullopt, 404, "channel_not_found"},
      {"GET", base, "mgr", std::nullopt, 403, "access_denied"},
  };
  for (const auto& c : cases) {
    auto r = c.body ? srv->call(c.method, c.path, c.who, *c.body) : srv->call(c.method, c.path, c.who);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " as " << c.who << ": " << r.raw;
    EXPECT_EQ(err_code(r), c.code) << c.method << " " << c.path;
    if (r.body.is_object() && r.body.as_object().contains("error")) {
      // Unlike the settings routes, the member routes always send details, here as an empty
      // object.
      EXPECT_EQ(r.body.at("error").at("details"), json::object{}); }
  }

  // A manager who is no member adds, but does not list.
  EXPECT_EQ(srv->call("POST", base, "mgr", json::value{{"user_id", "b"}, {"role", "member"}}).status, 201);
  auto list = srv->call("GET", base, "own");
  ASSERT_EQ(list.status, 200);
  // The three are "own", "a" and "b", so none of the refused adds slipped in a row.
  EXPECT_EQ(list.body.at("members").as_array().size(), 3u);

  auto del = srv->call("DELETE", base + "/a", "own");
  EXPECT_EQ(del.status, 204);
  // The channel itself lives on; the removed member is told of a deletion because it has left his
  // sight.
  auto gone = LiveServer::until(*a_ws, "CHANNEL_DELETE");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->at("d").at("channel_id"), json::value(ch));
}

TEST_F(Settings, TwoOwnersRemovingEachOtherLeaveOne) {
  for (int round = 0; round < 5; ++round) {
    auto ch = srv->channel("own", {{"name", "duo" + std::to_string(round)}, {"type", "text"}, {"is_private", true}});
    const std::string base = "/api/channels/" + ch + "/members";
    // With a second owner in place, either removal would be allowed on its own. Only both together
    // would leave the channel without an owner.
    ASSERT_EQ(srv->call("POST", base, "own", json::value{{"user_id", "c"}, {"role", "owner"}}).status, 201);
    auto x = std::async(std::launch::async, [&] { return srv->call("DELETE", base + "/c", "own").status; });
    auto y = std::async(std::launch::async, [&] { return srv->call("DELETE", base + "/own", "c").status; });
    int sx = x.get(), sy = y.get();
    // Each comparison adds 0 or 1, so exactly one removal may succeed. How the other is refused is
    // left open, as it depends on the order.
    EXPECT_EQ((sx == 204) + (sy == 204), 1) << sx << " " << sy;
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND role = 'owner'", ch), 1);
  }
}

}  // namespace
}  // namespace qirova::testfix
