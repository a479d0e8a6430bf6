// Stream-ingest credentials and the ingest and capture refusals, seen from outside: the real
// server with a media port, REST calls, gateway sessions and rows read back from its database.
// Pushes with media are the browser tests' (tests/browser/whip_ingest, capture_sidecar).
#include <boost/json.hpp>

#include "testutil/live_server_fixture.h"
#include "ws/voice_test_util.h"

namespace qirova::testfix {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Accepts the lower-case text form alone: 36 characters, version digit 4 at index 14 and one of 8,
// 9, a or b at index 19. The length is tested first, so the two fixed indexes stay in range for
// shorter input.
bool isUUIDv4(std::string_view s) {
  if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both mistakes, a dash missing from its place and a dash where a hex
    // digit belongs.
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return true;
}

// One server and one database serve the whole suite, started once and deleted at the end. Rows
// left by one test are therefore visible to the next, which is why the tests create their own
// channels and filter audit counts by target, channel or token.
struct Whip : ::testing::Test {
  static inline LiveServer* srv = nullptr;
  static void SetUpTestSuite() {
    srv = new LiveServer({{"VOICE_UDP_PORT", std::to_string(free_udp_port())}, {"STUN_SERVER", "127.0.0.1"}});
    srv->user("own", "owner");
    for (auto u : {"pub", "mem", "grp"}) srv->user(u);
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  // Stops a test at once when there is no server, because the helpers below dereference the
  // pointer unchecked.
  void SetUp() override { ASSERT_TRUE(srv); }

  static std::string voice(const std::string& name) { return srv->channel("own", {{"name", name}, {"type", "voice"}}); }
  // Writes the row straight into the database, past the API and its checks. Replacing lets a test
  // flip a key halfway, as the credentials test does when it turns whip_enabled from true to
  // false.
  static void setting(const std::string& ch, const std::string& key, const std::string& value) {
    must(srv->db->exec("INSERT OR REPLACE INTO channel_settings (channel_id, key, value) VALUES (?, ?, ?)", ch, key, value));
  }
  // Gives an empty string when the channel has no such row, so an absent setting and an empty one
  // look alike here.
  static std::string stored(const std::string& ch, const std::string& key) {
    std::string v;
    must(srv->db->query("SELECT value FROM channel_settings WHERE channel_id = ? AND key = ?",
                        [&](const db::Row& r) { v = r.text(0); }, ch, key));
    return v;
  }
  // Sends exactly the headers it is given, with no sign-in added, so a test controls the
  // Authorization and Content-Type values itself. The full response, needed for header checks, is
  // filled in only when a reply arrived; after a transport error it keeps its earlier content.
  static Reply raw(const std::string& method, const std::string& path, Headers headers,
                   std::optional<std::string> body = std::nullopt, testutil::HttpResponse* full = nullptr) {
    testutil::HttpRequest req;
    req.method = method;
    req.url = srv->server->url(path);
    req.headers = std::move(headers);
    req.body = std::move(body);
    auto r = testutil::http_do(req);
    if (r && full) *full = *r;
    return LiveServer::to_reply(r);
  }
};

// Checks that the token returned is the one stored, that the action is audited without revealing
// it, and that an unknown channel and an ordinary member are turned away.
TEST_F(Whip, TokenRegenerationAuditsWithoutTheTokenAndRefuses) {
  auto ch = voice("Tok-1");
  auto r = srv->call("POST", "/api/channels/" + ch + "/whip-token", "own");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string token(r.at("whip_token").as_string());
  EXPECT_TRUE(isUUIDv4(token)) << token;
  EXPECT_EQ(stored(ch, "whip_token"), token);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'regenerate_whip_token' AND target_id = ?", ch), 1);
  // Searches the details of every audit row, whatever its action. The token holds just hex digits
  // and dashes, so nothing in it acts as a LIKE wildcard.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE details LIKE '%' || ? || '%'", token), 0);

  // A second call must replace the token; handing back the existing one would fail here.
  auto again = srv->call("POST", "/api/channels/" + ch + "/whip-token", "own");
  EXPECT_NE(std::string(again.at("whip_token").as_string()), token);

  // This error body has no details key at all, unlike the voice-unavailable answer further down,
  // which carries an empty object.
  auto missing = srv->call("POST", "/api/channels/no-such-channel/whip-token", "own");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(err_code(missing), "NOT_FOUND");
  EXPECT_EQ(err_message(missing), "Channel not found");
  EXPECT_FALSE(missing.error().contains("details"));
  EXPECT_EQ(srv->call("POST", "/api/channels/" + ch + "/whip-token", "mem").status, 403);
}

// Follows the right to read a channel's credentials through its life: refused, granted to a user,
// granted through a group, taken away, and finally overridden by the channel's own switch.
TEST_F(Whip, PublishersAndCredentials) {
  auto ch = voice("Pub-1");
  setting(ch, "whip_enabled", "true");
  setting(ch, "whip_token", "tok-pub-1");
  setting(ch, "whip_display_name", "Stage cam");
  // The viewer connects before the first change, so that the events of both POSTs reach this
  // session and can be read later in order.
  auto viewer = srv->connect("mem");
  ASSERT_TRUE(viewer);
  const std::string base = "/api/channels/" + ch;

  // Refused before the grant, which proves that the 200 further down comes from the publisher row.
  EXPECT_EQ(srv->call("GET", base + "/whip-credentials", "pub").status, 403);
  auto first = srv->call("POST", base + "/whip-publishers", "own", json::object{{"user_id", "pub"}});
  ASSERT_EQ(first.status, 200) << first.raw;
  // Adding the same user again succeeds and changes nothing stored: created_at stays that of the
  // first call and the audit count stays at 1.
  auto second = srv->call("POST", base + "/whip-publishers", "own", json::object{{"user_id", "pub"}});
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(first.at("created_at"), second.at("created_at"));
  EXPECT_EQ(first.at("user_id"), "pub");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_whip_publisher' AND target_id = ?", "pub"), 1);
  // Two events for one stored row: the repeated POST is announced as well, although it was not
  // audited.
  for (int i = 0; i < 2; ++i) {
    auto ev = LiveServer::until(*viewer, "CHANNEL_UPDATE");
    ASSERT_TRUE(ev) << "update " << i;
    const auto& d = ev->at("d");
    EXPECT_EQ(d.at("type"), "whip_publishers_change");
    EXPECT_EQ(d.at("action"), "add_user");
    EXPECT_EQ(d.at("user_id"), "pub");
    EXPECT_EQ(d.at("channel_id").as_string(), ch);
  }

  auto list = srv->call("GET", base + "/whip-publishers", "own");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.at("publishers").as_array().size(), 1u);
  EXPECT_TRUE(list.at("publisher_groups").as_array().empty());
  EXPECT_EQ(srv->call("GET", base + "/whip-publishers", "mem").status, 403);

  auto cred = srv->call("GET", base + "/whip-credentials", "pub");
  ASSERT_EQ(cred.status, 200) << cred.raw;
  // The whole body is compared, so an extra field would fail as surely as a missing one.
  EXPECT_EQ(cred.body, (json::value{{"channel_id", ch}, {"path", "/whip/" + ch}, {"token", "tok-pub-1"},
                                    {"display_name", "Stage cam"}}));

  // A user group's members may read it too.
  const std::string now = time::format_rfc3339(time::now());
  // The group and its member go in by SQL, since this test is about what membership grants and not
  // about managing groups.
  must(srv->db->exec("INSERT INTO user_groups (id, name, type, created_at) VALUES ('g1', 'Crew', 'custom', ?)", now));
  must(srv->db->exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('g1', 'grp', ?)", now));
  // Membership alone gives nothing. The same request succeeds two lines later, once the group has
  // been made a publisher group.
  EXPECT_EQ(srv->call("GET", base + "/whip-credentials", "grp").status, 403);
  ASSERT_EQ(srv->call("POST", base + "/whip-publisher-groups", "own", json::object{{"user_group_id", "g1"}}).status, 200);
  EXPECT_EQ(srv->call("GET", base + "/whip-credentials", "grp").status, 200);
  EXPECT_EQ(srv->call("GET", base + "/whip-publishers", "own").at("publisher_groups").as_array().size(), 1u);

  // Removing: 204 and the event, an audit row only when a row went.
  EXPECT_EQ(srv->call("DELETE", base + "/whip-publishers/pub", "own").status, 204);
  EXPECT_EQ(srv->call("DELETE", base + "/whip-publishers/pub", "own").status, 204);
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_whip_publisher' AND target_id = ?", "pub"), 1);
  // This user is not in the group, so removing the personal row takes the access away.
  EXPECT_EQ(srv->call("GET", base + "/whip-credentials", "pub").status, 403);

  // Switched off: even the owner is refused.
  setting(ch, "whip_enabled", "false");
  auto off = srv->call("GET", base + "/whip-credentials", "own");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(err_message(off), "Not allowed to publish WHIP on this channel");
  // The owner gets 404 for a channel that does not exist, where the switched-off channel above
  // gave 403.
  EXPECT_EQ(srv->call("GET", "/api/channels/nope/whip-credentials", "own").status, 404);
  EXPECT_EQ(srv->call("POST", base + "/whip-publishers", "own", json::object{{"user_id", ""}}).status, 400);
}

// Walks the ingest POST from its first refusal to a failed session, then the preflight, the size
// limit and DELETE. Bodies are compared as plain text, because these routes do not use the JSON
// error shape for such refusals.
TEST_F(Whip, IngestRefusalsInOrderWithCrossOriginHeaders) {
  auto ch = voice("Ing-1");
  auto text = srv->channel("own", {{"name", "ing-text"}, {"type", "text"}});
  auto off = voice("Ing-off");
  // The text channel gets the same switch and token as the voice channel, so its 404 can only come
  // from its type.
  for (auto& c : {ch, text}) {
    setting(c, "whip_enabled", "true");
    setting(c, "whip_token", "  tok-ing-1 ");  // stored with spaces: compared trimmed
  }
  // Has a token but no whip_enabled row: a missing switch counts as off.
  setting(off, "whip_token", "tok-ing-1");
  const Headers good = {{"Authorization", "Bearer tok-ing-1"}, {"Content-Type", "application/sdp"}};
  struct Case {
    std::string what, path;
    Headers headers;
    int status;
    std::string body;
  };
  // The unknown channel gets the same answer as a disabled one, so the reply does not tell whether
  // it exists. The scheme word is case-sensitive and followed by exactly one space; the trimming
  // applies to the stored token, not to the one sent. Only the last case passes every check and
  // fails on the offer itself.
  std::vector<Case> cases = {
      {"disabled", "/whip/" + off, good, 403, "WHIP streaming is disabled for this channel"},
      {"unknown channel", "/whip/nope", good, 403, "WHIP streaming is disabled for this channel"},
      {"wrong token", "/whip/" + ch, {{"Authorization", "Bearer nope"}, {"Content-Type", "application/sdp"}}, 401, "Invalid WHIP token"},
      {"lower-case bearer", "/whip/" + ch, {{"Authorization", "bearer tok-ing-1"}, {"Content-Type", "application/sdp"}}, 401, "Invalid WHIP token"},
      {"two spaces", "/whip/" + ch, {{"Authorization", "Bearer  tok-ing-1"}, {"Content-Type", "application/sdp"}}, 401, "Invalid WHIP token"},
      {"text channel", "/whip/" + text, good, 404, "WHIP streaming is not available for this channel"},
      {"plain text", "/whip/" + ch, {{"Authorization", "Bearer tok-ing-1"}, {"Content-Type", "text/plain"}}, 400, "Content-Type must be application/sdp"},
      {"charset passes, bad offer", "/whip/" + ch, {{"Authorization", "Bearer tok-ing-1"}, {"Content-Type", "application/sdp; charset=utf-8"}}, 500, "failed to create session"},
  };
  for (auto& c : cases) {
    // Declared inside the loop so that headers from an earlier case cannot satisfy the checks of a
    // later one.
    testutil::HttpResponse full;
    auto r = raw("POST", c.path, c.headers, "v=0\r\n", &full);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.raw, c.body) << c.what;
    // Refusals need the cross-origin headers too: without Allow-Origin a browser hides the status
    // and body from a page of another origin.
    EXPECT_EQ(full.header("Access-Control-Allow-Origin").value_or(""), "*") << c.what;
    EXPECT_EQ(full.header("Access-Control-Expose-Headers").value_or(""), "Location") << c.what;
  }

  testutil::HttpResponse opt;
  // Sent without a token and to the disabled channel on purpose. A browser's preflight carries no
  // Authorization header, so neither may matter here.
  EXPECT_EQ(raw("OPTIONS", "/whip/" + off, {}, std::nullopt, &opt).status, 204);
  EXPECT_EQ(opt.header("Access-Control-Allow-Methods").value_or(""), "OPTIONS, POST, DELETE");
  EXPECT_EQ(opt.header("Access-Control-Expose-Headers").value_or(""), "Location");

  // Exactly 1 MiB is read (and refused as an offer, which frees the slot at once); one byte
  // more is not read at all. A failed set-up announces nothing to the room.
  auto member = srv->connect("mem");
  ASSERT_TRUE(member);
  LiveServer::send(*member, "VOICE_JOIN", {{"channel_id", ch}});
  // Waiting for the join to be confirmed makes the later silence meaningful: this session is in
  // the room and would be told of a status change.
  ASSERT_TRUE(LiveServer::until(*member, "VOICE_JOINED"));
  std::string mib(1 << 20, 'a');
  // The second round shows that the first left nothing occupied: a slot still held would change
  // the answer.
  for (int i = 0; i < 2; ++i) {
    auto r = raw("POST", "/whip/" + ch, good, mib);
    EXPECT_EQ(r.status, 500) << i << r.raw;
    EXPECT_EQ(r.raw, "failed to create session");
  }
  EXPECT_TRUE(LiveServer::only(LiveServer::collect(*member, 800ms), {"WHIP_STATUS"}).empty());
  // 1048577 bytes against a limit of 1048576. The 400 and its text differ from the 500 above,
  // which tells an unread body from a rejected offer.
  auto big = raw("POST", "/whip/" + ch, good, mib + "a");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.raw, "failed to read body");

  // DELETE: the token only; an unknown session is a quiet 204.
  testutil::HttpResponse del;
  EXPECT_EQ(raw("DELETE", "/whip/" + ch + "/nope", {{"Authorization", "Bearer nope"}}, std::nullopt, &del).status, 401);
  EXPECT_EQ(del.header("Access-Control-Allow-Methods").value_or(""), "OPTIONS, DELETE");
  // Location is exposed on the channel path alone, where a POST creates a session.
  EXPECT_FALSE(del.header("Access-Control-Expose-Headers"));
  EXPECT_EQ(raw("DELETE", "/whip/" + ch + "/nope", {{"Authorization", "Bearer tok-ing-1"}}).status, 204);
  // The switch is not consulted on DELETE, so a session can still be ended after streaming was
  // turned off for the channel.
  EXPECT_EQ(raw("DELETE", "/whip/" + off + "/nope", {{"Authorization", "Bearer tok-ing-1"}}).status, 204);
}

// Capture belongs to a signed-in user who is in the voice channel, so the refusals are run first
// outside any channel and then after joining one.
TEST_F(Whip, CaptureRefusals) {
  auto v = voice("Cap-1"), other = voice("Cap-2");
  auto own = srv->connect("own");
  ASSERT_TRUE(own);
  auto post = [&](const std::string& ch, Headers h, std::string body = "v=0\r\n") {
    return raw("POST", "/api/capture/screen/" + ch, std::move(h), std::move(body));
  };
  const std::string bearer = "Bearer " + LiveServer::token("own");
  const Headers sdp = {{"Authorization", bearer}, {"Content-Type", "application/sdp"}};

  // An open gateway session is not enough; the user must have joined the channel.
  auto none = post(v, sdp);
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.raw, "not in voice channel");
  EXPECT_EQ(post(v, {{"Content-Type", "application/sdp"}}).status, 401);

  LiveServer::send(*own, "VOICE_JOIN", {{"channel_id", v}});
  ASSERT_TRUE(LiveServer::until(*own, "VOICE_JOINED"));
  // Being in one voice channel gives no right to capture into another.
  auto elsewhere = post(other, sdp);
  EXPECT_EQ(elsewhere.status, 403);
  EXPECT_EQ(elsewhere.raw, "not in voice channel");
  // Stricter than ingest, where the same header with a charset passes.
  auto charset = post(v, {{"Authorization", bearer}, {"Content-Type", "application/sdp; charset=utf-8"}});
  EXPECT_EQ(charset.status, 400);
  EXPECT_EQ(charset.raw, "Content-Type must be application/sdp");
  auto big = post(v, sdp, std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.raw, "failed to read body");
  auto bad = post(v, sdp);
  EXPECT_EQ(bad.status, 500);
  // Only the prefix is compared, because the reason for the failure follows it.
  EXPECT_TRUE(bad.raw.starts_with("failed to create session: ")) << bad.raw;

  // No sidecar runs: DELETE changes nothing and answers 204, and a share started from the
  // browser keeps running.
  LiveServer::send(*own, "SCREEN_START", {{"channel_id", v}});
  ASSERT_TRUE(LiveServer::until(*own, "SCREEN_STARTED"));
  auto del = raw("DELETE", "/api/capture/screen/x/y", {{"Authorization", bearer}});
  EXPECT_EQ(del.status, 204);
  auto frames = LiveServer::collect(*own, 800ms);
  EXPECT_TRUE(LiveServer::only(frames, {"SCREEN_STOPPED"}).empty());
  // Starting the share may itself produce state frames, so their presence is fine and only a stop
  // action fails the test.
  for (auto& f : LiveServer::only(frames, {"SCREEN_STATE"})) EXPECT_NE(str(f, "action"), "stop");
}

// A media port that cannot be had: voice is unavailable, yet every ingest and capture route
// still belongs to voice and says so (never the web client's page), with the shared error body.
TEST(WhipWithoutVoice, EveryRouteAnswersVoiceUnavailable) {
  // Occupies a UDP port for the server to fail on. Port 0 in the zeroed address lets the kernel
  // choose a free one, and getsockname reads back which it was. The socket must stay open until
  // the server has been constructed, otherwise the port could be had after all.
  int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &sl);
  LiveServer s({{"VOICE_UDP_PORT", std::to_string(ntohs(sa.sin_port))}});
  ::close(taken);
  EXPECT_TRUE(s.server->wait_file_contains("qiro.log", "Voice media port unavailable"));
  s.user("own", "owner");
  const std::string bearer = "Bearer " + LiveServer::token("own");
  struct Case {
    std::string method, path, allow_methods;  // allow_methods empty: no cross-origin headers
  };
  const std::vector<Case> cases = {
      {"POST", "/whip/x", "OPTIONS, POST, DELETE"},
      {"OPTIONS", "/whip/x", "OPTIONS, POST, DELETE"},
      {"DELETE", "/whip/x/y", "OPTIONS, DELETE"},
      {"OPTIONS", "/whip/x/y", "OPTIONS, DELETE"},
      {"POST", "/api/capture/screen/x", ""},
      {"DELETE", "/api/capture/screen/x/y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testutil::HttpRequest req;
    req.method = c.method;
    req.url = s.server->url(c.path);
    // The sign-in token belongs to no channel, so a 503 on the ingest paths, where a wrong token
    // would give 401, shows that voice availability is checked before the token.
    req.headers = {{"Authorization", bearer}, {"Content-Type", "application/sdp"}};
    if (c.method == "POST") req.body = "v=0\r\n";
    auto r = testutil::http_do(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 503);
    // Both sides are parsed, so key order and spacing do not matter.
    EXPECT_EQ(json::parse(r->body), json::parse(R"({"error":{"code":"VOICE_UNAVAILABLE",)"
                                                R"("message":"Voice is unavailable on this server","details":{}}})"))
        << r->body;
    // An absent header reads as empty and so matches the capture cases, which expect none.
    EXPECT_EQ(r->header("Access-Control-Allow-Methods").value_or(""), c.allow_methods);
  }
  // The capture routes stay behind sign-in.
  testutil::HttpRequest anon;
  anon.method = "DELETE";
  anon.url = s.server->url("/api/capture/screen/x/y");
  auto r = testutil::http_do(anon);
  ASSERT_TRUE(r);
  // 401 and not 503: sign-in is checked before voice availability.
  EXPECT_EQ(r->status, 401);
}

}  // namespace
}  // namespace qirova::testfix
