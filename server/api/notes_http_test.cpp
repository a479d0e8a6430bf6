// Shared notes from outside: the real binary, REST calls of several accounts and a
// viewer's gateway session for the NOTE_* events.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "testutil/ws_client.h"

using namespace qirova;
using namespace std::chrono_literals;
using testutil::Account;
using testutil::HttpResponse;
using testutil::TestServer;
namespace json = boost::json;

namespace {

// One server and three accounts serve the whole suite, and the tests create channels of their own,
// so versions, locks and editor lists start fresh. The owner creates most channels; alice and bob
// act as ordinary members, bob holding manage_channels for part of one test.
struct Notes : ::testing::Test {
  static inline std::unique_ptr<TestServer> srv;
  static inline Account owner, alice, bob;
  static inline std::vector<Account> crowd;

  static void SetUpTestSuite() {
    auto t = TestServer::start();
    ASSERT_TRUE(t) << t.error().message;
    srv = std::move(*t);
    owner = testutil::sign_up(*srv, "owner1", "10.9.0.1");
    alice = testutil::sign_up(*srv, "alice1", "10.9.0.2");
    bob = testutil::sign_up(*srv, "bob1", "10.9.0.3");
  }
  static void TearDownTestSuite() { srv.reset(); }
  // When the server did not start, srv is null: the failed assertion keeps the test body from
  // running and dereferencing it.
  void SetUp() override { ASSERT_TRUE(srv); }

  static HttpResponse call(const std::string& method, const std::string& path, const Account& who,
                           std::optional<std::string> body = std::nullopt) {
    return testutil::call_as(*srv, method, path, who, std::move(body));
  }

  // A channel created by the owner; answers its id.
  static std::string create(const json::object& body) {
    auto r = call("POST", "/api/channels", owner, json::serialize(body));
    // Only EXPECT works here, since ASSERT returns without a value and needs a void function. A
    // failed creation gives an empty id, so the calls that follow fail on their own checks.
    EXPECT_EQ(r.status, 201) << r.body;
    auto b = testutil::json_body(r);
    return b.is_object() && b.as_object().contains("channel") ? std::string(b.at("channel").at("id").as_string()) : "";
  }
  static std::string note(const std::string& name, const std::string& config = "", bool priv = false) {
    json::object b{{"name", name}, {"type", "multi"}, {"subtype", "note"}, {"is_private", priv}};
    if (!config.empty()) b["config"] = config;
    return create(b);
  }

  std::unique_ptr<testutil::WsClient> session(const Account& who) {
    return testutil::ws_ready_session(srv->port(), who.token);
  }

  // The NOTE_* events arriving within the limit, as "OP channel user|version".
  static std::vector<json::value> note_events(testutil::WsClient& c, std::chrono::milliseconds limit, size_t want) {
    // Stops at the first of three bounds: enough events, the time limit, or 200 reads. Entries are
    // whole parsed frames, so a test can read d as well as op. With fewer events than wanted it
    // returns what came, which lets a test check for silence by expecting an empty result.
    std::vector<json::value> out;
    auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 200 && out.size() < want && std::chrono::steady_clock::now() < until; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // The time can run out between the loop's check and this line; a wait of at least 1 ms keeps
      // a zero or negative limit from reaching the read.
      auto frames = c.read_frames(std::max(left, 1ms));
      if (!frames) break;
      // One read may bring several frames, and the NOTE_ ones among them are kept even past want;
      // the size checks in the tests then catch a surplus event.
      for (auto& f : *frames) {
        json::error_code ec;
        auto v = json::parse(f, ec);
        if (ec || !v.is_object() || !v.as_object().contains("op")) continue;
        if (v.at("op").as_string().starts_with("NOTE_")) out.push_back(v);
      }
    }
    return out;
  }
  static std::string op(const json::value& v) { return std::string(v.at("op").as_string()); }
};

std::string path(const std::string& id, const std::string& rest = "") { return "/api/channels/" + id + "/note" + rest; }

std::string save(int64_t version, const std::string& content) {
  return json::serialize(json::object{{"content", content}, {"version", version}});
}

TEST_F(Notes, ReadAndSaveWithVersions) {
  auto id = note("doc");
  auto viewer = session(bob);
  ASSERT_TRUE(viewer);
  auto r = call("GET", path(id), alice);
  ASSERT_EQ(r.status, 200) << r.body;
  // A note never saved reads as version 0 with empty content and a null edited_at, not as 404. The
  // comparison covers the whole object, so locked_by must be missing while nobody holds the lock.
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"channel_id":")" + id +
                                             R"(","content":"","edited_by":"","edited_at":null,"version":0,"can_edit":true})"));

  // Before the first save the version sent is not compared: 5 is accepted and the note becomes
  // version 1, not 6.
  r = call("PUT", path(id), alice, save(5, "first"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testutil::json_body(r).at("version"), 1);
  auto ev = note_events(*viewer, testutil::kPatience, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(op(ev[0]), "NOTE_UPDATE");  // no lock was held: no NOTE_UNLOCK
  // The event carries no content, so a client has to read the note to see the new text.
  EXPECT_EQ(ev[0].at("d"), json::parse(R"({"channel_id":")" + id + R"(","edited_by":")" + alice.id + R"(","version":1})"));

  EXPECT_EQ(testutil::json_body(call("PUT", path(id), bob, save(1, "second"))).at("version"), 2);
  // alice still sends 1 while bob's save has made it 2. The 7 sent further down is refused too, so
  // the version must be equal, not merely recent enough.
  r = call("PUT", path(id), alice, save(1, "stale"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(testutil::json_body(r).at("error").at("code"), "VERSION_CONFLICT");
  EXPECT_EQ(testutil::json_body(r).at("error").at("message"),
            "Note was modified by another user. Please refresh and try again.");
  r = call("PUT", path(id), alice, save(7, "ahead"));
  EXPECT_EQ(r.status, 409);
  auto got = testutil::json_body(call("GET", path(id), owner));
  EXPECT_EQ(got.at("content"), "second");
  EXPECT_EQ(got.at("edited_by"), json::value(bob.id));
  EXPECT_TRUE(got.at("edited_at").is_string());

  // Version 0 switches the comparison off: it is accepted although the note is at 2, and makes 3.
  EXPECT_EQ(testutil::json_body(call("PUT", path(id), alice, save(0, "overwrite"))).at("version"), 3);
  // An empty object is a valid save without version or content: the note moves to 4 and its text
  // is cleared.
  r = call("PUT", path(id), alice, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testutil::json_body(r).at("version"), 4);
  EXPECT_EQ(testutil::json_body(call("GET", path(id), alice)).at("content"), "");

  for (const char* bad : {"", "not json", "[1]", R"({"content":5})"}) {
    r = call("PUT", path(id), alice, std::string(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(testutil::json_body(r).at("error").at("message"), "content is required") << bad;
  }
  // The text alone is ten bytes over 1 MiB. The version is read afterwards to show that neither
  // this nor the four bad bodies changed the note.
  r = call("PUT", path(id), alice, save(0, std::string(1024 * 1024 + 10, 'x')));
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_EQ(testutil::json_body(call("GET", path(id), alice)).at("version"), 4);
}

TEST_F(Notes, ConcurrentSavesOfOneVersionHaveOneWinner) {
  auto id = note("race-doc");
  // Brings the note to version 1, so that the six saves sending 1 are really compared; sending 0
  // would skip the comparison.
  ASSERT_EQ(call("PUT", path(id), alice, save(0, "base")).status, 200);
  // Sized beforehand so each thread writes an element of its own and needs no lock; the results
  // are read only after the joins.
  std::vector<int> status(6);
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] { status[i] = call("PUT", path(id), i % 2 ? alice : bob, save(1, "w" + std::to_string(i))).status; });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), 1);
  EXPECT_EQ(std::count(status.begin(), status.end(), 409), 5);
  // Version 2, not 7: one of the six was stored.
  EXPECT_EQ(testutil::json_body(call("GET", path(id), alice)).at("version"), 2);
}

TEST_F(Notes, WrongChannelsAndHiddenNotes) {
  auto text = create({{"name", "chat"}, {"type", "text"}});
  for (const char* m : {"GET", "PUT"}) {
    auto r = call(m, path(text), alice, save(0, "x"));
    EXPECT_EQ(r.status, 400) << m;
    EXPECT_EQ(testutil::json_body(r).at("error").at("message"), "Channel is not a note channel");
    r = call(m, path("no-such-channel"), alice, save(0, "x"));
    EXPECT_EQ(r.status, 404) << m;
    EXPECT_EQ(testutil::json_body(r).at("error").at("message"), "Channel not found");
  }
  auto hidden = note("private-doc", "", true);
  for (const char* m : {"GET", "PUT"}) {
    auto r = call(m, path(hidden), alice, save(0, "x"));
    EXPECT_EQ(r.status, 403) << m;
    EXPECT_EQ(testutil::json_body(r).at("error").at("message"), "Access denied");
  }
  EXPECT_EQ(call("GET", path("no-such-channel", "/editors"), owner).status, 404);
  EXPECT_EQ(call("POST", path("no-such-channel", "/editors"), owner, R"({"user_id":"x"})").status, 404);
}

TEST_F(Notes, RestrictedNoteEditorsAndGroups) {
  // Restricted mode leaves saving to managers, the creator, listed editors and members of listed
  // groups; alice gets the right in the third way and bob in the fourth.
  auto id = note("restricted-doc", R"({"edit_mode":"restricted"})");
  EXPECT_EQ(testutil::json_body(call("GET", path(id), alice)).at("can_edit"), false);
  auto r = call("PUT", path(id), alice, save(0, "x"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testutil::json_body(r).at("error").at("message"), "You do not have edit permission for this note");
  EXPECT_EQ(call("PUT", path(id), owner, save(0, "by manager")).status, 200);

  // Someone neither creator nor manager may not change the lists.
  r = call("POST", path(id, "/editors"), bob, json::serialize(json::object{{"user_id", alice.id}}));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testutil::json_body(r).at("error").at("message"),
            "Only channel managers or the channel creator can manage editors");
  EXPECT_EQ(call("POST", path(id, "/editors"), owner, "{}").status, 400);

  r = call("POST", path(id, "/editors"), owner, json::serialize(json::object{{"user_id", alice.id}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto first = testutil::json_body(r);
  EXPECT_EQ(first.at("user_id"), json::value(alice.id));
  EXPECT_EQ(first.at("channel_id"), json::value(id));
  // Makes sure a rewritten entry would get a later created_at; the equal value below then shows
  // that adding twice keeps the first entry.
  std::this_thread::sleep_for(20ms);
  r = call("POST", path(id, "/editors"), owner, json::serialize(json::object{{"user_id", alice.id}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(testutil::json_body(r).at("created_at"), first.at("created_at"));
  EXPECT_EQ(call("PUT", path(id), alice, save(0, "by editor")).status, 200);
  EXPECT_EQ(testutil::json_body(call("GET", path(id), alice)).at("can_edit"), true);

  // A member of a listed user group may save.
  r = call("POST", "/api/user-groups", owner, R"({"name":"writers"})");
  ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
  auto gb = testutil::json_body(r);
  // Accepts the group either under "group" or as the bare body. g refers into gb, which must stay
  // alive until the id is copied.
  auto& g = gb.as_object().contains("group") ? gb.at("group") : gb;
  std::string gid(g.at("id").as_string());
  r = call("POST", "/api/user-groups/" + gid + "/members", owner, json::serialize(json::object{{"user_id", bob.id}}));
  ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
  // Membership alone gives bob nothing until the group is listed.
  EXPECT_EQ(call("PUT", path(id), bob, save(0, "x")).status, 403);
  r = call("POST", path(id, "/editor-groups"), owner, json::serialize(json::object{{"user_group_id", gid}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(call("PUT", path(id), bob, save(0, "by group")).status, 200);

  // alice may read the lists without being a manager. bob can edit through the group but is not
  // counted among the editors, so that list has one entry.
  auto list = testutil::json_body(call("GET", path(id, "/editors"), alice));
  ASSERT_EQ(list.at("editors").as_array().size(), 1u);
  EXPECT_EQ(list.at("editors").at(0).at("user_id"), json::value(alice.id));
  ASSERT_EQ(list.at("editor_groups").as_array().size(), 1u);
  EXPECT_EQ(list.at("editor_groups").at(0).at("user_group_id"), json::value(gid));

  EXPECT_EQ(call("DELETE", path(id, "/editors/" + alice.id), owner).status, 204);
  EXPECT_EQ(call("DELETE", path(id, "/editors/" + alice.id), owner).status, 204);
  EXPECT_EQ(call("PUT", path(id), alice, save(0, "x")).status, 403);
  EXPECT_EQ(call("DELETE", path(id, "/editor-groups/" + gid), owner).status, 204);
  EXPECT_EQ(call("PUT", path(id), bob, save(0, "x")).status, 403);

  // One audit row per real change, with the channel in its details.
  auto d = db::Db::open((srv->data_dir() / "qiro.db").string());
  ASSERT_TRUE(d) << d.error().message;
  // The lists saw a second add and a second removal of alice, which changed nothing; a count of 1
  // shows that they were not audited.
  for (const char* action : {"add_note_editor", "remove_note_editor", "add_note_editor_group", "remove_note_editor_group"}) {
    auto n = (*d)->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND details = ?", std::string(action),
                              "channel_id: " + id);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->value_or(0), 1) << action;
  }
  auto target = (*d)->scalar_text("SELECT target_type || ':' || target_id FROM audit_logs WHERE action = 'add_note_editor'");
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(**target, "user:" + alice.id);
}

TEST_F(Notes, CreatorWithoutManageChannelsKeepsEditRights) {
  // bob creates the note while holding manage_channels, then loses it.
  auto r = call("POST", "/api/permissions/grants", owner,
                json::serialize(json::object{{"permission", "manage_channels"}, {"subject_type", "user"}, {"subject_id", bob.id}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string grant(testutil::json_body(r).at("grant").at("id").as_string());
  r = call("POST", "/api/channels", bob,
           json::serialize(json::object{{"name", "bobs-doc"}, {"type", "multi"}, {"subtype", "note"},
                                        {"config", R"({"edit_mode":"restricted"})"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id(testutil::json_body(r).at("channel").at("id").as_string());
  // From here on bob is only the creator: the right that let him make the channel is gone, so what
  // he may still do comes from having created it.
  ASSERT_EQ(call("DELETE", "/api/permissions/grants/" + grant, owner).status, 200);

  EXPECT_EQ(call("PUT", path(id), bob, save(0, "mine")).status, 200);
  // alice is refused, then bob adds her, then the same kind of save succeeds: the creator manages
  // the list too.
  EXPECT_EQ(call("PUT", path(id), alice, save(0, "x")).status, 403);
  EXPECT_EQ(call("POST", path(id, "/editors"), bob, json::serialize(json::object{{"user_id", alice.id}})).status, 200);
  EXPECT_EQ(call("PUT", path(id), alice, save(0, "now mine too")).status, 200);
  // An editor may write but not manage the list, not even to remove herself.
  EXPECT_EQ(call("DELETE", path(id, "/editors/" + alice.id), alice).status, 403);
}

TEST_F(Notes, LockLifecycleAndEvents) {
  auto id = note("locked-doc");
  // Opened before the first lock so that its event is not missed. The waits below take the events
  // of the step before them, since a leftover would shift the later checks.
  auto viewer = session(owner);
  ASSERT_TRUE(viewer);
  auto r = call("POST", path(id, "/lock"), alice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testutil::json_body(r), json::parse(R"({"locked_by":")" + alice.id + "\"}"));
  auto ev = note_events(*viewer, testutil::kPatience, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(op(ev[0]), "NOTE_LOCK");
  EXPECT_EQ(ev[0].at("d").at("user_id"), json::value(alice.id));

  r = call("POST", path(id, "/lock"), bob);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(testutil::json_body(r), json::parse(R"({"error":{"code":"LOCKED","message":"Note is being edited by another user","details":{"locked_by":")" +
                                                alice.id + "\"}}}"));
  EXPECT_EQ(testutil::json_body(call("GET", path(id), bob)).at("locked_by"), json::value(alice.id));

  // A non-holder's unlock and another user's save leave the lock, with no NOTE_UNLOCK.
  EXPECT_EQ(call("DELETE", path(id, "/lock"), bob).status, 204);
  // The lock does not block writing: bob's save goes through while alice holds it.
  ASSERT_EQ(call("PUT", path(id), bob, save(0, "bob's")).status, 200);
  // Had bob's unlock released the lock, a NOTE_UNLOCK would arrive first and the check of the op
  // would fail.
  ev = note_events(*viewer, testutil::kPatience, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(op(ev[0]), "NOTE_UPDATE");
  EXPECT_EQ(testutil::json_body(call("GET", path(id), bob)).at("locked_by"), json::value(alice.id));

  // The holder's save releases it: NOTE_UNLOCK, then NOTE_UPDATE.
  ASSERT_EQ(call("PUT", path(id), alice, save(0, "alice's")).status, 200);
  ev = note_events(*viewer, testutil::kPatience, 2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(op(ev[0]), "NOTE_UNLOCK");
  EXPECT_EQ(ev[0].at("d").at("user_id"), json::value(alice.id));
  EXPECT_EQ(op(ev[1]), "NOTE_UPDATE");
  EXPECT_FALSE(testutil::json_body(call("GET", path(id), bob)).as_object().contains("locked_by"));

  // The holder's unlock.
  ASSERT_EQ(call("POST", path(id, "/lock"), bob).status, 200);
  ASSERT_EQ(call("DELETE", path(id, "/lock"), bob).status, 204);
  ev = note_events(*viewer, testutil::kPatience, 2);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(op(ev[0]), "NOTE_LOCK");
  EXPECT_EQ(op(ev[1]), "NOTE_UNLOCK");
  // Unlocking is lenient: it answers 204 even for a channel that does not exist.
  EXPECT_EQ(call("DELETE", path("no-such-channel", "/lock"), bob).status, 204);

  auto restricted = note("locked-restricted", R"({"edit_mode":"restricted"})");
  r = call("POST", path(restricted, "/lock"), alice);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testutil::json_body(r).at("error").at("message"), "You do not have edit permission");
}

TEST_F(Notes, SimultaneousLockRequestsHaveOneWinner) {
  auto id = note("rush-doc");
  if (crowd.empty())
    for (int i = 0; i < 5; ++i) crowd.push_back(testutil::sign_up(*srv, "crowd" + std::to_string(i), "10.9.1." + std::to_string(i + 1)));
  // Three accounts and the crowd of five make eight contenders for one free lock.
  std::vector<Account> who{owner, alice, bob};
  who.insert(who.end(), crowd.begin(), crowd.end());
  auto viewer = session(owner);
  ASSERT_TRUE(viewer);
  std::vector<HttpResponse> res(who.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < who.size(); ++i) ts.emplace_back([&, i] { res[i] = call("POST", path(id, "/lock"), who[i]); });
  for (auto& t : ts) t.join();
  std::string winner;
  int wins = 0;
  for (size_t i = 0; i < who.size(); ++i)
    if (res[i].status == 200) ++wins, winner = who[i].id;
  ASSERT_EQ(wins, 1);
  // The seven others must get 409 and name the same winner, so none was told of a different
  // holder.
  for (auto& r : res)
    if (r.status != 200) {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(testutil::json_body(r).at("error").at("details").at("locked_by"), json::value(winner));
    }
  auto ev = note_events(*viewer, testutil::kPatience, 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(op(ev[0]), "NOTE_LOCK");
  // Silence can only be shown by waiting: the first event was taken above, so one more within 500
  // ms would be a second announcement.
  EXPECT_TRUE(note_events(*viewer, 500ms, 1).empty()) << "one lock, one event";
  // Leave no lock behind for the later tests.
  for (size_t i = 0; i < who.size(); ++i)
    if (res[i].status == 200) { EXPECT_EQ(call("DELETE", path(id, "/lock"), who[i]).status, 204); }
}

TEST_F(Notes, LastSessionClosingReleasesAllHisLocks) {
  auto n1 = note("away-1");
  auto n2 = note("away-2");
  auto viewer = session(owner);
  ASSERT_TRUE(viewer);
  {
    // The block ends the life of this session, and with it alice's last connection, before the
    // unlock events are awaited.
    auto mine = session(alice);
    ASSERT_TRUE(mine);
    auto second = session(alice);
    ASSERT_TRUE(second);
    ASSERT_EQ(call("POST", path(n1, "/lock"), alice).status, 200);
    ASSERT_EQ(call("POST", path(n2, "/lock"), alice).status, 200);
    // Takes the two NOTE_LOCK events off the stream, so that the silence check below cannot meet
    // them.
    ASSERT_EQ(note_events(*viewer, testutil::kPatience, 2).size(), 2u);
    // Another open session keeps them.
    (void)second->send_close();
    second.reset();
    EXPECT_TRUE(note_events(*viewer, 500ms, 1).empty());
    EXPECT_EQ(call("POST", path(n1, "/lock"), bob).status, 409);
    (void)mine->send_close();
  }
  auto ev = note_events(*viewer, testutil::kPatience, 2);
  ASSERT_EQ(ev.size(), 2u);
  // The order of the two releases is left open, so the channels are compared as a set.
  std::set<std::string> channels;
  for (auto& e : ev) {
    EXPECT_EQ(op(e), "NOTE_UNLOCK");
    EXPECT_EQ(e.at("d").at("user_id"), json::value(alice.id));
    channels.insert(std::string(e.at("d").at("channel_id").as_string()));
  }
  EXPECT_EQ(channels, (std::set<std::string>{n1, n2}));
  // bob can take both locks now, which shows them released and not only announced as such.
  EXPECT_EQ(call("POST", path(n1, "/lock"), bob).status, 200);
  EXPECT_EQ(call("POST", path(n2, "/lock"), bob).status, 200);
}

}  // namespace
