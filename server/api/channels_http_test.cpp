// The channel routes from outside: the real binary over HTTP, its database file
// opened beside it to arrange rows the routes cannot make (a member's own channel, a
// page channel, messages with files) and to check what the routes stored.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "db/sqlite.h"
#include "testutil/accounts.h"
#include "testutil/test_server.h"
#include "testutil/wait.h"

using namespace qirova;
using testutil::HttpResponse;
using testutil::TestServer;
namespace json = boost::json;

namespace {

using testutil::Account;
using testutil::client_headers;

// One server per suite; the accounts are made once.
struct Server {
  // Null when the server failed to start; the helpers below dereference it without checking.
  std::unique_ptr<TestServer> srv;
  Account owner, member, other;

  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. On failure
  // the caller gets a Server with a null srv and has to test it.
  static Server start() {
    Server s;
    auto t = TestServer::start();
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    if (!t) return s;
    s.srv = std::move(*t);
    s.owner = s.sign_up("owner1", "10.7.0.1");  // the first account becomes the owner
    s.member = s.sign_up("member1", "10.7.0.2");
    s.other = s.sign_up("member2", "10.7.0.3");
    return s;
  }

  Account sign_up(const std::string& name, const std::string& ip) { return testutil::sign_up(*srv, name, ip); }

  HttpResponse call(const std::string& method, const std::string& path, const Account& who,
                    std::optional<std::string> body = std::nullopt) const {
    return testutil::call_as(*srv, method, path, who, std::move(body));
  }


  // A second connection to the file the running server is using. The busy timeout makes a locked
  // database wait up to five seconds instead of failing at once. Null when opening fails, so
  // callers assert on it first.
  std::unique_ptr<db::Db> open_db() const {
    auto d = db::Db::open((srv->data_dir() / "qiro.db").string());
    if (!d) return nullptr;
    (void)(*d)->exec_script("PRAGMA busy_timeout=5000");
    return std::move(*d);
  }

  // Creates a channel as the owner; the new record.
  json::object create(const json::object& body) const {
    auto r = call("POST", "/api/channels", owner, json::serialize(body));
    EXPECT_EQ(r.status, 201) << r.body;
    auto b = testutil::json_body(r);
    // A failed creation gives an empty object, so the test goes on to its own checks instead of
    // throwing here.
    return b.is_object() && b.as_object().contains("channel") ? b.at("channel").as_object() : json::object{};
  }
};

// The default for details is an empty object, not "don't care": the error must carry a details
// member, and it must be empty unless the caller passes one. A failed ASSERT leaves only this
// helper, and the calling test continues.
void expect_error(const HttpResponse& r, int status, std::string_view code, std::string_view message,
                  const json::object& details = {}) {
  EXPECT_EQ(r.status, status) << r.body;
  auto b = testutil::json_body(r);
  ASSERT_TRUE(b.is_object()) << r.body;
  // Comparing serialized text makes a code of the wrong JSON type a plain mismatch that is
  // printed, not an exception.
  EXPECT_EQ(json::serialize(b.at("error").at("code")), json::serialize(json::value(std::string(code)))) << r.body;
  EXPECT_EQ(json::serialize(b.at("error").at("message")), json::serialize(json::value(std::string(message)))) << r.body;
  EXPECT_EQ(b.at("error").at("details"), details) << r.body;
}

// Gives "" for a record without an id, such as the empty object from a failed create.
std::string id_of(const json::object& c) { return c.contains("id") ? std::string(c.at("id").as_string()) : ""; }

struct ChannelRoutes : ::testing::Test {
  // Shared by the whole suite, so rows written by one test are still there for the next. Tests use
  // distinct hand-written ids and avoid checks that depend on the total number of channels.
  static inline Server s;
  static void SetUpTestSuite() { s = Server::start(); }
  // Releases the server when the suite ends instead of leaving it to static destruction.
  static void TearDownTestSuite() { s.srv.reset(); }
  // A fatal failure here skips the test body, which would otherwise use a null server.
  void SetUp() override { ASSERT_TRUE(s.srv); }
};

// The body is valid, so the refusal can only come from the sender's missing permission, which the
// details name.
TEST_F(ChannelRoutes, CreateNeedsManageChannels) {
  auto r = s.call("POST", "/api/channels", s.member, R"({"name":"x","type":"text"})");
  expect_error(r, 403, "FORBIDDEN", "Missing permission: manage_channels", json::object{{"permission", "manage_channels"}});
}

// Everything is sent as the owner, so permission is never the cause. The first four bodies fail
// while being bound to fields; the others bind and are refused by the create operation.
TEST_F(ChannelRoutes, CreateValidation) {
  const json::object none;
  // Arrays compare element by element, so the order of the names is part of what is checked.
  const json::object types{{"valid_types", json::array{"text", "voice", "multi", "forum", "page"}}};
  const json::object subtypes{{"valid_subtypes", json::array{"note", "monument", "io"}}};
  // 21 code points of two bytes each.
  std::string long_name;
  // The result is 42 bytes but 21 characters, one over the limit.
  for (int i = 0; i < 21; ++i) long_name += "\xC3\xA9";
  struct Case {
    std::string body;
    std::string message;
    json::object details;
  } cases[] = {
      {"{", "Invalid request body", none},
      {R"({"name":5,"type":"text"})", "Invalid request body", none},
      {R"({"name":"a","type":"text","position":1.5})", "Invalid request body", none},
      {R"({"name":"a","type":"text","is_private":"yes"})", "Invalid request body", none},
      {R"({"name":"","type":"text"})", "Channel name must be 1-20 characters", none},
      {R"({"name":")" + long_name + R"(","type":"text"})", "Channel name must be 1-20 characters", none},
      {R"({"name":"a","type":"text","retention_limit":-1})", "retention_limit must be 0 (unlimited) or more", none},
      {R"({"name":"a","type":"Text"})", "Invalid channel type", types},
      {R"({"name":"a"})", "Invalid channel type", types},
      {R"({"name":"a","type":"multi","subtype":"chat"})", "Invalid multi-function channel subtype", subtypes},
      {R"({"name":"a","type":"multi","subtype":"io","config":"[1]"})", "IO channel config must be a JSON object", none},
      {R"({"name":"a","type":"page","config":"{}"})", "page channel requires config with non-empty page_id", none},
      {R"({"name":"a","type":"page","config":"{\"page_id\":\"nope\"}"})", "referenced page not found", none},
      {R"({"name":"a","type":"text","group_id":"no-such-group"})", "group_id does not exist", none},
  };
  for (const auto& c : cases) {
    // Adds the request body to a failure message, since all the cases share the same assertions.
    SCOPED_TRACE(c.body);
    expect_error(s.call("POST", "/api/channels", s.owner, c.body), 400, "BAD_REQUEST", c.message, c.details);
  }
}

TEST_F(ChannelRoutes, CreateStoresWhatTheTypeAllows) {
  std::string twenty;
  // Twenty characters in 40 bytes must be accepted, which shows that the limit counts code points:
  // a limit of 20 bytes would refuse this name.
  for (int i = 0; i < 20; ++i) twenty += "\xC3\xA9";
  auto text = s.create({{"name", twenty}, {"type", "text"}, {"subtype", "note"}, {"config", "x"}, {"position", 4}});
  ASSERT_FALSE(text.empty());
  // An exact count, so a member added to or dropped from the channel record fails here even if the
  // checks below still pass.
  EXPECT_EQ(text.size(), 11u);
  EXPECT_EQ(text.at("name"), json::value(twenty));
  // A text channel has no use for a subtype or config. The "note" and "x" sent above are dropped
  // without an error and stored as empty strings.
  EXPECT_EQ(text.at("subtype"), "");
  EXPECT_EQ(text.at("config"), "");
  EXPECT_EQ(text.at("position"), 4);
  EXPECT_EQ(text.at("group_id"), "");
  // Sent as a JSON boolean but returned as the number 0 or 1.
  EXPECT_EQ(text.at("is_private"), 0);
  EXPECT_EQ(text.at("retention_limit"), 0);
  EXPECT_EQ(text.at("created_by"), json::value(s.owner.id));
  // The length of a UUID written with its hyphens.
  EXPECT_EQ(id_of(text).size(), 36u);
  EXPECT_TRUE(text.at("created_at").is_string());

  // A single space counts as one character: names are not trimmed before the length check.
  auto space = s.create({{"name", " "}, {"type", "voice"}});
  EXPECT_EQ(space.at("name"), " ");
  // A note channel keeps its config byte for byte, even when it is not valid JSON.
  auto note = s.create({{"name", "n"}, {"type", "multi"}, {"subtype", "note"}, {"config", " raw {"}});
  EXPECT_EQ(note.at("config"), " raw {");
  auto io = s.create({{"name", "io"}, {"type", "multi"}, {"subtype", "io"},
                      {"config", R"({"b":1,"IO_SETTINGS":{},"io_settings":{"StorageQuotaMB":1,"storageQuotaMB":2}})"}});
  // An io config is rewritten. The unrelated key b survives, the upper-case IO_SETTINGS is gone,
  // and of the two spellings of the quota one key remains, holding 2, the value that came last.
  EXPECT_EQ(io.at("config"), R"({"b":1,"io_settings":{"storageQuotaMB":2}})");

  auto priv = s.create({{"name", "p"}, {"type", "text"}, {"is_private", true}, {"retention_limit", 10}});
  EXPECT_EQ(priv.at("is_private"), 1);
  auto d = s.open_db();
  ASSERT_TRUE(d);
  std::vector<std::string> rows;
  ASSERT_TRUE(d->query("SELECT user_id, role FROM channel_members WHERE channel_id = ?",
                       [&](const db::Row& r) { rows.push_back(r.text(0) + ":" + r.text(1)); }, id_of(priv)));
  // Creating a private channel also adds its creator as owner. Comparing the whole list shows that
  // no other member row was written.
  EXPECT_EQ(rows, std::vector<std::string>{s.owner.id + ":owner"});
  auto audit = d->scalar_text("SELECT details FROM audit_logs WHERE action = 'create_channel' AND target_id = ?",
                              id_of(priv));
  // The first test says the query ran, the second that it found a row.
  ASSERT_TRUE(audit && *audit);
  // The log text names just the name and type, although privacy and a retention limit were set as
  // well.
  EXPECT_EQ(**audit, "name: p, type: text");
}

// Three channels, three rules: a public one is visible to all three accounts, a private one to its
// members and the server owner, and a public one inside a private group is hidden from both
// ordinary users.
TEST_F(ChannelRoutes, ListShowsOnlyWhatEachUserMaySee) {
  auto pub = s.create({{"name", "pub"}, {"type", "text"}, {"position", 50}});
  auto priv = s.create({{"name", "priv"}, {"type", "text"}, {"position", 51}, {"is_private", true}});
  auto d = s.open_db();
  ASSERT_TRUE(d);
  // The group is private and gets no members, so it hides whatever is placed in it from ordinary
  // users.
  ASSERT_TRUE(d->exec("INSERT INTO channel_groups (id, name, position, is_private, created_by) VALUES ('g-closed','c',0,1,?)",
                      s.owner.id));
  auto grouped = s.create({{"name", "grouped"}, {"type", "text"}, {"position", 52}, {"group_id", "g-closed"}});
  // Gives only the second member access to the private channel, which makes the two ordinary
  // accounts differ.
  ASSERT_TRUE(d->exec("INSERT INTO channel_members (channel_id, user_id, role) VALUES (?, ?, 'member')", id_of(priv),
                      s.other.id));

  // Collects ids into a set, because channels from other tests may be listed too. The checks
  // therefore ask whether an id is present and do not compare whole lists.
  auto ids = [&](const Account& who) {
    auto r = s.call("GET", "/api/channels", who);
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    auto b = testutil::json_body(r);
    for (auto& c : b.at("channels").as_array()) out.insert(std::string(c.at("id").as_string()));
    return out;
  };
  auto mine = ids(s.member), theirs = ids(s.other), owners = ids(s.owner);
  EXPECT_TRUE(mine.contains(id_of(pub)));
  EXPECT_FALSE(mine.contains(id_of(priv)));
  EXPECT_FALSE(mine.contains(id_of(grouped)));
  EXPECT_TRUE(theirs.contains(id_of(priv)));
  // Membership of one private channel does not open a channel in a closed group.
  EXPECT_FALSE(theirs.contains(id_of(grouped)));
  // The server owner sees all three, including the grouped channel, which has no member row of its
  // own.
  EXPECT_TRUE(owners.contains(id_of(priv)) && owners.contains(id_of(grouped)) && owners.contains(id_of(pub)));

  // An account without credentials is turned away with 401 and does not get a shorter list.
  auto anon = s.call("GET", "/api/channels", Account{"", "", "10.7.0.9"});
  EXPECT_EQ(anon.status, 401);
}

// The same user meets each refusal in turn. On a public channel the creator counts; on a private
// one a stranger gets "Access denied", while a plain member is told that only the channel owner
// may act.
TEST_F(ChannelRoutes, UpdateAndDeleteRefusals) {
  auto pub = s.create({{"name", "owned"}, {"type", "text"}});
  auto priv = s.create({{"name", "closed"}, {"type", "text"}, {"is_private", true}});
  auto d = s.open_db();
  ASSERT_TRUE(d);
  // A second private channel where member1 is a plain member.
  auto priv2 = s.create({{"name", "closed2"}, {"type", "text"}, {"is_private", true}});
  ASSERT_TRUE(d->exec("INSERT INTO channel_members (channel_id, user_id, role) VALUES (?, ?, 'member')", id_of(priv2),
                      s.member.id));
  // The last case sends a bad body to a channel the user may not change. It expects 400, not 403,
  // so the body must be checked before permission.
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  } cases[] = {
      {"PATCH", "/api/channels/" + id_of(pub), R"({"name":"x"})", 403, "FORBIDDEN",
       "Only the channel creator can update this channel"},
      {"DELETE", "/api/channels/" + id_of(pub), "", 403, "FORBIDDEN", "Only the channel creator can delete this channel"},
      {"PATCH", "/api/channels/" + id_of(priv), R"({"name":"x"})", 403, "FORBIDDEN", "Access denied"},
      {"DELETE", "/api/channels/" + id_of(priv), "", 403, "FORBIDDEN", "Access denied"},
      {"PATCH", "/api/channels/" + id_of(priv2), R"({"name":"x"})", 403, "FORBIDDEN",
       "Only channel owner can update private channels"},
      {"DELETE", "/api/channels/" + id_of(priv2), "", 403, "FORBIDDEN", "Only channel owner can delete private channels"},
      {"PATCH", "/api/channels/no-such-channel", R"({"name":"x"})", 404, "NOT_FOUND", "Channel not found"},
      {"DELETE", "/api/channels/no-such-channel", "", 404, "NOT_FOUND", "Channel not found"},
      {"PATCH", "/api/channels/" + id_of(pub), R"({"name":7})", 400, "BAD_REQUEST", "Invalid request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // An empty body string stands for sending no body, as the DELETE cases do.
    auto r = s.call(c.method, c.path, s.member, c.body.empty() ? std::nullopt : std::optional(c.body));
    expect_error(r, c.status, c.code, c.message);
  }
  // An owner row opens the private channel to its owner.
  ASSERT_TRUE(d->exec("UPDATE channel_members SET role = 'owner' WHERE channel_id = ? AND user_id = ?", id_of(priv2),
                      s.member.id));
  // The channel was created by the server owner, so it is the owner role in the member row that
  // allows this change, not having created the channel.
  auto ok = s.call("PATCH", "/api/channels/" + id_of(priv2), s.member, R"({"name":"mine now"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(testutil::json_body(ok).at("channel").at("name"), "mine now");
}

// Having created a public channel is enough to change it. The same request also makes it private,
// after which access depends on member rows.
TEST_F(ChannelRoutes, CreatorWithoutManageChannelsMayRenameUntilPrivate) {
  auto d = s.open_db();
  ASSERT_TRUE(d);
  // Inserted directly because the route refuses creation by this user.
  ASSERT_TRUE(d->exec("INSERT INTO channels (id, name, type, created_by) VALUES ('own-by-member','m','text',?)",
                      s.member.id));
  auto r = s.call("PATCH", "/api/channels/own-by-member", s.member, R"({"name":"renamed","is_private":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The creator still exists, so the creator is seeded as owner.
  auto role = d->scalar_text("SELECT role FROM channel_members WHERE channel_id = 'own-by-member' AND user_id = ?",
                             s.member.id);
  ASSERT_TRUE(role && *role);
  EXPECT_EQ(**role, "owner");
  auto audit = d->scalar_text("SELECT details FROM audit_logs WHERE action = 'update_channel' AND target_id = 'own-by-member'");
  ASSERT_TRUE(audit && *audit);
  // Keys are logged in alphabetical order, not in the order sent: is_private comes before name
  // although the body has name first. The boolean is logged as 1.
  EXPECT_EQ(**audit, "updates: map[is_private:1 name:renamed]");
}

// Follows one channel from public to private, to private again and back to public, checking the
// member rows after each step, and then tries an empty update.
TEST_F(ChannelRoutes, PrivacyTransitionsAndEmptyUpdate) {
  auto c = s.create({{"name", "orphan"}, {"type", "text"}});
  const std::string path = "/api/channels/" + id_of(c);
  auto d = s.open_db();
  ASSERT_TRUE(d);
  // The creator's account is gone: the acting user becomes the owner.
  ASSERT_TRUE(d->exec("UPDATE channels SET created_by = 'gone-user' WHERE id = ?", id_of(c)));
  auto r = s.call("PATCH", path, s.owner, R"({"is_private":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Reads user and role as one string per row, sorted by user, so that a whole membership can be
  // compared at once.
  auto members = [&] {
    std::vector<std::string> out;
    EXPECT_TRUE(d->query("SELECT user_id || ':' || role FROM channel_members WHERE channel_id = ? ORDER BY user_id",
                         [&](const db::Row& row) { out.push_back(row.text(0)); }, id_of(c)));
    return out;
  };
  // The recorded creator has no account, so no row is written for that id; the user making the
  // change gets the owner role instead.
  EXPECT_EQ(members(), std::vector<std::string>{s.owner.id + ":owner"});
  // Already private: no member row changes.
  ASSERT_TRUE(d->exec("INSERT INTO channel_members (channel_id, user_id, role) VALUES (?, ?, 'member')", id_of(c),
                      s.other.id));
  ASSERT_EQ(s.call("PATCH", path, s.owner, R"({"is_private":true})").status, 200);
  // The seeded owner and the row just inserted are both still there: repeating is_private true
  // neither clears nor reseeds the members.
  EXPECT_EQ(members().size(), 2u);
  // Public again: every member row goes, owners included.
  ASSERT_EQ(s.call("PATCH", path, s.owner, R"({"is_private":false})").status, 200);
  EXPECT_TRUE(members().empty());

  // An update without fields is accepted. It returns the unchanged record and still writes an
  // audit entry, checked below.
  auto empty = s.call("PATCH", path, s.owner, "{}");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(testutil::json_body(empty).at("channel").at("name"), "orphan");
  // Earlier requests updated this same channel, so the newest entry has to be picked by id.
  auto audit = d->scalar_text(
      "SELECT details FROM audit_logs WHERE action = 'update_channel' AND target_id = ? ORDER BY id DESC LIMIT 1", id_of(c));
  ASSERT_TRUE(audit && *audit);
  EXPECT_EQ(**audit, "updates: map[]");

  // Updates apply the same limits as creation and answer with the same messages.
  expect_error(s.call("PATCH", path, s.owner, R"({"group_id":"missing-group"})"), 400, "BAD_REQUEST",
               "group_id does not exist");
  expect_error(s.call("PATCH", path, s.owner, R"({"name":""})"), 400, "BAD_REQUEST",
               "Channel name must be 1-20 characters");
  expect_error(s.call("PATCH", path, s.owner, R"({"retention_limit":-5})"), 400, "BAD_REQUEST",
               "retention_limit must be 0 (unlimited) or more");
  // An empty group_id means no group and passes, unlike the unknown group above.
  auto moved = s.call("PATCH", path, s.owner, R"({"group_id":"","position":9,"retention_limit":3})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(testutil::json_body(moved).at("channel").at("position"), 9);
  EXPECT_EQ(testutil::json_body(moved).at("channel").at("retention_limit"), 3);
}

// The member created this page channel and may rename it, but changing who can see it or what it
// shows takes manage_content, which creating the channel does not grant.
TEST_F(ChannelRoutes, PageChannelExposureNeedsManageContent) {
  auto d = s.open_db();
  ASSERT_TRUE(d);
  // Written straight to the table, since creation through the route requires a page that exists
  // and "p" is not one.
  ASSERT_TRUE(d->exec("INSERT INTO channels (id, name, type, config, created_by) VALUES ('page-ch','pg','page',"
                      "'{\"page_id\":\"p\"}',?)",
                      s.member.id));
  // The three escaped bytes are an em dash in UTF-8. The space after them ends the last escape; a
  // hex digit there would be read as part of it.
  const std::string msg =
      "Missing permission: manage_content \xE2\x80\x94 page channel visibility is governed by the content key";
  // An empty group and, below, a false is_private are refused as well, so the check is not limited
  // to assigning a group or closing the channel.
  expect_error(s.call("PATCH", "/api/channels/page-ch", s.member, R"({"group_id":""})"), 403, "FORBIDDEN", msg,
               json::object{{"permission", "manage_content"}});
  expect_error(s.call("PATCH", "/api/channels/page-ch", s.member, R"({"is_private":false})"), 403, "FORBIDDEN", msg,
               json::object{{"permission", "manage_content"}});
  auto rename = s.call("PATCH", "/api/channels/page-ch", s.member, R"({"name":"renamed"})");
  EXPECT_EQ(rename.status, 200) << rename.body;
  // The config sent names the page already stored and is refused all the same, with a message of
  // its own.
  expect_error(s.call("PATCH", "/api/channels/page-ch", s.member, R"({"config":"{\"page_id\":\"p\"}"})"), 403,
               "FORBIDDEN",
               "Missing permission: manage_content \xE2\x80\x94 page channels can only be configured by content managers");
}

// Puts rows for the channel in each table checked below, adds files on disk and a message in
// another channel, then deletes the channel and looks for leftovers.
TEST_F(ChannelRoutes, DeleteRemovesEverythingOfTheChannel) {
  auto c = s.create({{"name", "doomed"}, {"type", "forum"}, {"is_private", true}});
  const std::string id = id_of(c);
  auto d = s.open_db();
  ASSERT_TRUE(d);
  auto uploads = s.srv->data_dir() / "uploads";
  std::filesystem::create_directories(uploads);
  // The names match the url and thumbnail_url of the attachment row below; that row is what links
  // these files to the channel.
  for (auto n : {"a1b2c3.png", "a1b2c3_thumb.jpg"}) std::ofstream(uploads / n) << "x";
  // The channel id is spliced into the text of one long script. The message comes before its
  // attachment, reaction and forum post, so the row they refer to already exists. The first
  // statement makes this channel the server's default, to see what deletion does to that setting.
  auto st = d->exec_script(
      "INSERT INTO server_settings (key, value) VALUES ('default_channel_id', '" + id + "') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value;"
      "INSERT INTO channel_settings (channel_id, key, value) VALUES ('" + id + "', 'slow_mode', 'true');"
      "INSERT INTO user_groups (id, name, type) VALUES ('ug-del', 'g', 'custom');"
      "INSERT INTO channel_user_groups (channel_id, user_group_id) VALUES ('" + id + "', 'ug-del');"
      "INSERT INTO channel_reads (channel_id, user_id, last_read_message_id) VALUES ('" + id + "', 'u', 1);"
      "INSERT INTO wh_ip_publishers (channel_id, user_id) VALUES ('" + id + "', 'u');"
      "INSERT INTO note_contents (channel_id, content) VALUES ('" + id + "', 'n');"
      "INSERT INTO forum_channel_settings (channel_id) VALUES ('" + id + "');"
      "INSERT OR IGNORE INTO users (id, username, password_hash) VALUES ('u', 'u-author', 'h');"
      "INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content) "
      "  VALUES (990001, 'channel', '" + id + "', 'u', 'c1', 'hello');"
      "INSERT INTO message_attachments (message_id, url, thumbnail_url) "
      "  VALUES (990001, '/uploads/a1b2c3.png', '/uploads/a1b2c3_thumb.jpg');"
      "INSERT INTO message_reactions (message_id, user_id, emoji) VALUES (990001, 'u', 'x');"
      "INSERT INTO forum_posts (id, message_id, channel_id, author_id, title) VALUES ('fp1', 990001, '" + id + "', 'u', 't');");
  ASSERT_TRUE(st) << st.error().message;
  testutil::settings_written();
  // Another channel's message stays.
  ASSERT_TRUE(d->exec("INSERT INTO channels (id, name, type) VALUES ('other-channel', 'other', 'text')"));
  ASSERT_TRUE(d->exec("INSERT INTO messages (id, target_type, target_id, author_id, client_msg_id, content) "
                      "VALUES (990002, 'channel', 'other-channel', 'u', 'c2', 'keep')"));

  // Success is a 204 with no body at all, not an empty JSON object.
  auto r = s.call("DELETE", "/api/channels/" + id, s.owner);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  // These tables carry a channel_id column and can share one query. Messages, attachments and
  // reactions are tied to the channel in other ways and are counted separately.
  for (auto table : {"channel_members", "channel_settings", "channel_user_groups", "channel_reads", "wh_ip_publishers",
                     "note_contents", "forum_channel_settings", "forum_posts"}) {
    auto n = d->scalar_int(std::string("SELECT COUNT(*) FROM ") + table + " WHERE channel_id = ?", id);
    ASSERT_TRUE(n);
    // The fallback of -1 keeps a missing result from passing as a count of zero.
    EXPECT_EQ(n->value_or(-1), 0) << table;
  }
  // Two messages were inserted, one in each channel, and one must remain.
  auto msgs = d->scalar_int("SELECT COUNT(*) FROM messages WHERE id IN (990001, 990002)");
  EXPECT_EQ(msgs->value_or(-1), 1);
  // Attachments and reactions know only their message, so deletion has to reach them through the
  // channel's messages.
  EXPECT_EQ(d->scalar_int("SELECT COUNT(*) FROM message_attachments WHERE message_id = 990001")->value_or(-1), 0);
  EXPECT_EQ(d->scalar_int("SELECT COUNT(*) FROM message_reactions WHERE message_id = 990001")->value_or(-1), 0);
  EXPECT_EQ(d->scalar_int("SELECT COUNT(*) FROM channels WHERE id = ?", id)->value_or(-1), 0);
  // The setting's row stays and its value is emptied. The "?" would appear if the row itself were
  // gone.
  EXPECT_EQ(d->scalar_text("SELECT value FROM server_settings WHERE key = 'default_channel_id'")->value_or("?"), "");
  // Both the uploaded file and its thumbnail must leave the disk, not just their database row.
  EXPECT_FALSE(std::filesystem::exists(uploads / "a1b2c3.png"));
  EXPECT_FALSE(std::filesystem::exists(uploads / "a1b2c3_thumb.jpg"));
  // The audit entry outlives the channel and keeps its name.
  auto audit = d->scalar_text("SELECT details FROM audit_logs WHERE action = 'delete_channel' AND target_id = ?", id);
  ASSERT_TRUE(audit && *audit);
  EXPECT_EQ(**audit, "name: doomed");

  // A second delete finds no record and answers 404; it is not treated as already done.
  expect_error(s.call("DELETE", "/api/channels/" + id, s.owner), 404, "NOT_FOUND", "Channel not found");
}

// Its own server, so that only these channels take part in the sort.
TEST(ChannelListOrder, ExchangeSortByPosition) {
  auto s = Server::start();
  ASSERT_TRUE(s.srv);
  // Read order A, B, C with positions 1, 1, 0 comes out C, B, A.
  auto a = s.create({{"name", "A"}, {"type", "text"}, {"position", 1}});
  auto b = s.create({{"name", "B"}, {"type", "text"}, {"position", 1}});
  auto c = s.create({{"name", "C"}, {"type", "text"}, {"position", 0}});
  // Asks as the server owner and as an ordinary member, because the order must not depend on who
  // is asking.
  for (const Account* who : {&s.owner, &s.member}) {
    auto r = s.call("GET", "/api/channels", *who);
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    auto body = testutil::json_body(r);
    for (auto& ch : body.at("channels").as_array()) names.push_back(std::string(ch.at("name").as_string()));
    // A and C are swapped because 0 is below 1, giving C, B, A; B and A then tie at 1 and stay
    // put. A stable sort would give C, A, B, so replacing the algorithm with one would change the
    // order users see.
    EXPECT_EQ(names, (std::vector<std::string>{"C", "B", "A"}));
  }
  // An empty list is an array.
  auto fresh = Server::start();
  // A second server with its own data, on which no channel has been created.
  ASSERT_TRUE(fresh.srv);
  auto r = fresh.call("GET", "/api/channels", fresh.member);
  // Compares the whole body, so null or a missing channels member would fail.
  EXPECT_EQ(r.body, R"({"channels":[]})");
}

}  // namespace
