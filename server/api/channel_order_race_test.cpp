// Channel and channel-group writes racing the deletion of a row they name, from
// outside: the real binary, two requests released together each round, then the
// answers, the rows left (sqlite reads) and the events a watcher session got. No
// event about a channel or group may follow its delete event, an answer of success
// stands for a stored row, and no row may name an account, channel or group that is
// gone.
//
// REST events are queued before the request answers, so once both answers are in,
// a PING from the watcher answered by PONG comes after every event of the round.
//
// Rounds: QIROVA_RACE_ROUNDS (default 12 per race; run 100 or more by hand).
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "testutil/accounts.h"
#include "testutil/live_server_fixture.h"
#include "testutil/race.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

int rounds() { return testutil::race_rounds(12); }
using testutil::together;

using testutil::text_field;

const json::object& payload(const json::object& f) { return f.at("d").as_object(); }
std::string opOf(const json::object& f) { return text_field(f, "op"); }

// The channel or group a frame is about ("" for none); a group list names each group.
std::set<std::string> subjectsOf(const json::object& f) {
  std::set<std::string> out;
  auto* d = f.if_contains("d");
  if (!d || !d->is_object()) return out;
  const auto& o = d->as_object();
  for (auto key : {"channel_id", "group_id", "id"})
    if (auto s = text_field(o, key); !s.empty()) out.insert(s);
  if (auto* g = o.if_contains("group"); g && g->is_object()) out.insert(text_field(g->as_object(), "id"));
  if (auto* gs = o.if_contains("groups"); gs && gs->is_array())
    for (const auto& g : gs->as_array())
      if (g.is_object()) out.insert(text_field(g.as_object(), "id"));
  return out;
}

// The frames up to PONG: every event queued before the PING.
Frames settle(testutil::WsClient& c) {
  Frames seen;
  LiveServer::send(c, "PING", {});
  EXPECT_TRUE(LiveServer::until(c, "PONG", testutil::kPatience, &seen)) << "no PONG";
  return seen;
}

// Events naming `id` that came after the frame `deleted_op` about it.
int lateEvents(const Frames& log, const std::string& id, std::string_view deleted_op) {
  bool deleted = false;
  int late = 0;
  for (const auto& f : log) {
    const std::string op = opOf(f);
    if (op == deleted_op && text_field(payload(f), op == "CHANNEL_DELETE" ? "channel_id" : "group_id") == id) {
      deleted = true;
    } else if (deleted && subjectsOf(f).contains(id)) {
      ++late;
      ADD_FAILURE() << "after " << deleted_op << ": " << json::serialize(f);
    }
  }
  return late;
}

bool saw(const Frames& log, std::string_view op, const std::string& id) {
  for (const auto& f : log)
    if (opOf(f) == op && subjectsOf(f).contains(id)) return true;
  return false;
}

struct ChannelOrderRace : ::testing::Test {
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("watch", "admin");
    srv->user("mem");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static LiveServer* srv;

  static std::string group(const std::string& name, bool is_private) {
    auto r = srv->call("POST", "/api/channel-groups", "own",
                       json::value(json::object{{"name", name}, {"is_private", is_private}}));
    EXPECT_EQ(r.status, 201) << r.raw;
    return r.status == 201 ? std::string(r.at("group").at("id").as_string()) : std::string();
  }
  static int64_t audits(const std::string& action, const std::string& target) {
    return srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "' AND target_id = ?", target);
  }
  // An account of its own for a round; removed by the owner in the race.
  static std::string racer(const std::string& prefix, int i, const std::string& role = "member") {
    std::string id = prefix + "-" + std::to_string(i);
    srv->user(id, role);
    return id;
  }
  static Reply removeAccount(const std::string& id) { return srv->call("DELETE", "/api/users/" + id, "own"); }
};
LiveServer* ChannelOrderRace::srv = nullptr;

// A rename against the row's deletion: the rename answers 200 (stored, announced
// before the delete, audited) or 404 (nothing stored, announced or audited), and the
// watcher gets nothing about the row after its delete event.
TEST_F(ChannelOrderRace, ARenameRacingItsRowsDeletionIsNeverAnnouncedAfterIt) {
  auto watcher = srv->connect("watch");
  ASSERT_TRUE(watcher);
  struct Case {
    const char* name;
    std::function<std::string(int)> make;  // the row's id
    const char* path;                       // "/api/channels/" or "/api/channel-groups/"
    int deleted;                            // the delete's status
    const char *update_op, *delete_op, *audit, *key;
  };
  const Case cases[] = {
      {"channel", [](int i) { return srv->channel("own", {{"name", "ren-" + std::to_string(i)}, {"type", "text"}}); },
       "/api/channels/", 204, "CHANNEL_UPDATE", "CHANNEL_DELETE", "update_channel", "channel"},
      {"channel group", [](int i) { return group("grp-" + std::to_string(i), false); }, "/api/channel-groups/", 200,
       "CHANNEL_GROUP_UPDATE", "CHANNEL_GROUP_DELETE", "update_channel_group", "group"},
  };
  for (const auto& c : cases) {
    int renamed = 0, missing = 0, late = 0;
    for (int i = 0; i < rounds(); ++i) {
      const std::string id = c.make(i);
      ASSERT_FALSE(id.empty());
      (void)settle(*watcher);  // its create event
      Reply patch, del;
      together([&] { patch = srv->call("PATCH", c.path + id, "own", json::value{{"name", "renamed"}}); },
               [&] { del = srv->call("DELETE", c.path + id, "own"); });
      ASSERT_EQ(del.status, c.deleted) << del.raw;
      const Frames log = settle(*watcher);
      late += lateEvents(log, id, c.delete_op);
      EXPECT_TRUE(saw(log, c.delete_op, id)) << c.name << " round " << i;
      const bool stored = patch.status == 200;
      if (stored) {
        ++renamed;
        EXPECT_EQ(patch.at(c.key).at("name"), "renamed") << patch.raw;
      } else {
        ++missing;
        EXPECT_EQ(patch.status, 404) << patch.raw;
        EXPECT_EQ(err_code(patch), "NOT_FOUND") << patch.raw;
      }
      EXPECT_EQ(saw(log, c.update_op, id), stored) << c.name << " round " << i << ": " << patch.raw;
      EXPECT_EQ(audits(c.audit, id), stored ? 1 : 0) << c.name << " round " << i;
    }
    EXPECT_EQ(late, 0) << c.name;
    std::printf("%s rename vs delete: %d rounds, %d renamed first, %d answered 404, %d late events\n", c.name,
                renamed + missing, renamed, missing, late);
  }
}

TEST_F(ChannelOrderRace, AMemberAddedWhileThePrivateChannelIsDeletedGetsTheDeleteAfterTheCreate) {
  auto member = srv->connect("mem");
  ASSERT_TRUE(member);
  int added = 0, refused = 0;
  for (int i = 0; i < rounds(); ++i) {
    const std::string cid =
        srv->channel("own", {{"name", "priv-" + std::to_string(i)}, {"type", "text"}, {"is_private", true}});
    ASSERT_FALSE(cid.empty());
    Reply add, del;
    together([&] { add = srv->call("POST", "/api/channels/" + cid + "/members", "own",
                                   json::value{{"user_id", "mem"}, {"role", "member"}}); },
             [&] { del = srv->call("DELETE", "/api/channels/" + cid, "own"); });
    ASSERT_EQ(del.status, 204) << del.raw;
    const Frames log = settle(*member);
    if (add.status == 201) {
      ++added;
      EXPECT_TRUE(saw(log, "CHANNEL_CREATE", cid)) << "round " << i;
    } else {
      ++refused;
      EXPECT_EQ(add.status, 404) << add.raw;
      EXPECT_EQ(err_code(add), "channel_not_found") << add.raw;
    }
    // Whatever he was told last about the channel is its deletion.
    std::string last;
    for (const auto& f : log)
      if (subjectsOf(f).contains(cid)) last = opOf(f);
    if (!last.empty()) {
      EXPECT_EQ(last, "CHANNEL_DELETE") << "round " << i;
    }
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?", cid), 0) << "round " << i;
  }
  std::printf("member add vs private delete: %d rounds, %d added first, %d refused\n", added + refused, added, refused);
}

// Each write that names an account, against that account's removal: nothing left
// naming the removed account, and the write answers success only for a row it stored.
TEST_F(ChannelOrderRace, WritesRacingAnAccountsRemovalLeaveNothingNamingIt) {
  const std::string priv =
      srv->channel("own", {{"name", "owned"}, {"type", "text"}, {"is_private", true}});
  const std::string pub = srv->channel("own", {{"name", "open"}, {"type", "text"}});
  const std::string pgroup = group("members", true);
  ASSERT_FALSE(priv.empty() || pub.empty() || pgroup.empty());
  struct Case {
    const char* name;
    const char* role;  // of the account being removed
    // The write; `who` is the account being removed.
    std::function<Reply(const std::string& who)> write;
    std::set<int> success;  // statuses that stand for a stored row
    bool gated = false;     // behind the route permission gate, whose lookup of a removed account fails
  };
  const Case cases[] = {
      {"channel member add", "member",
       [&](const std::string& who) {
         return srv->call("POST", "/api/channels/" + priv + "/members", "own",
                          json::value{{"user_id", who}, {"role", "member"}});
       },
       {201}},
      {"group member add", "member",
       [&](const std::string& who) {
         return srv->call("POST", "/api/channel-groups/" + pgroup + "/members", "own",
                          json::value{{"user_id", who}, {"role", "member"}});
       },
       {201}},
      {"private channel create", "admin",
       [&](const std::string& who) {
         return srv->call("POST", "/api/channels", who,
                          json::value{{"name", "by-" + who.substr(who.size() - 2)}, {"type", "text"}, {"is_private", true}});
       },
       {201},
       true},
      {"private group create", "admin",
       [&](const std::string& who) {
         return srv->call("POST", "/api/channel-groups", who, json::value{{"name", "g-" + who}, {"is_private", true}});
       },
       {201},
       true},
      {"mark read", "member",
       [&](const std::string& who) {
         return srv->call("POST", "/api/mark-read", who, json::value{{"channel_id", pub}, {"last_read_message_id", 7}});
       },
       {200}},
      {"conversation open", "member",
       [&](const std::string& who) { return srv->call("POST", "/api/dms", "own", json::value{{"target_user_id", who}}); },
       {200, 201}},
  };
  const char* ghosts[] = {
      "SELECT COUNT(*) FROM channel_members WHERE user_id NOT IN (SELECT id FROM users) AND ? != ''",
      "SELECT COUNT(*) FROM channel_group_members WHERE user_id NOT IN (SELECT id FROM users) AND ? != ''",
      "SELECT COUNT(*) FROM channel_reads WHERE user_id NOT IN (SELECT id FROM users) AND ? != ''",
  };
  for (const auto& c : cases) {
    int stored = 0, refused = 0;
    for (int i = 0; i < rounds(); ++i) {
      const std::string who = racer(std::string("rm") + std::to_string(&c - cases), i, c.role);
      Reply w, rm;
      together([&] { w = c.write(who); }, [&] { rm = removeAccount(who); });
      ASSERT_EQ(rm.status, 200) << c.name << ": " << rm.raw;
      if (c.success.contains(w.status)) ++stored;
      else {
        ++refused;
        const bool gate_lookup = c.gated && w.status == 500 && err_message(w) == "Permission check failed";
        EXPECT_TRUE(w.status == 401 || w.status == 404 || gate_lookup) << c.name << ": " << w.raw;
      }
      if (std::string_view(c.name) == "conversation open") {
        // A conversation stays after its participant's removal; one answered 404 was not stored.
        EXPECT_EQ(srv->count("SELECT COUNT(*) FROM dm_conversations WHERE user1_id = ?1 OR user2_id = ?1", who),
                  c.success.contains(w.status) ? 1 : 0)
            << c.name << " round " << i << ": " << w.raw;
      }
      for (const char* sql : ghosts) EXPECT_EQ(srv->count(sql, who), 0) << c.name << " round " << i << ": " << sql;
    }
    std::printf("%s vs account removal: %d rounds, %d stored first, %d refused\n", c.name, stored + refused, stored,
                refused);
  }
}

// Settings and note editors against the channel's deletion: no row of a deleted
// channel, and never a 500 for a row that was stored.
TEST_F(ChannelOrderRace, SettingsAndEditorsRacingTheChannelsDeletionLeaveNoRows) {
  struct Case {
    const char* name;
    const char* type;
    const char* subtype;
    std::function<Reply(const std::string& cid)> write;
    int success;
    const char* rows;
  };
  const Case cases[] = {
      {"setting", "text", "",
       [&](const std::string& cid) {
         return srv->call("PUT", "/api/channels/" + cid + "/settings", "own",
                          json::value{{"key", "pin_enabled"}, {"value", "true"}});
       },
       200, "SELECT COUNT(*) FROM channel_settings WHERE channel_id = ?"},
      {"note editor", "multi", "note",
       [&](const std::string& cid) {
         return srv->call("POST", "/api/channels/" + cid + "/note/editors", "own", json::value{{"user_id", "mem"}});
       },
       200, "SELECT COUNT(*) FROM note_editors WHERE channel_id = ?"},
  };
  for (const auto& c : cases) {
    int stored = 0, refused = 0;
    for (int i = 0; i < rounds(); ++i) {
      const std::string cid = srv->channel(
          "own", {{"name", std::string(c.name).substr(0, 6) + std::to_string(i)}, {"type", c.type}, {"subtype", c.subtype}});
      ASSERT_FALSE(cid.empty());
      Reply w, del;
      together([&] { w = c.write(cid); }, [&] { del = srv->call("DELETE", "/api/channels/" + cid, "own"); });
      ASSERT_EQ(del.status, 204) << del.raw;
      if (w.status == c.success) ++stored;
      else {
        ++refused;
        EXPECT_EQ(w.status, 404) << c.name << ": " << w.raw;
      }
      EXPECT_EQ(srv->count(c.rows, cid), 0) << c.name << " round " << i;
    }
    std::printf("%s vs channel delete: %d rounds, %d stored first, %d refused\n", c.name, stored + refused, stored,
                refused);
  }
}

TEST_F(ChannelOrderRace, GroupMemberAddAnswersTheStoredRow) {
  const std::string gid = group("dated", true);
  ASSERT_FALSE(gid.empty());
  auto r = srv->call("POST", "/api/channel-groups/" + gid + "/members", "own",
                     json::value{{"user_id", "mem"}, {"role", "member"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  const auto& m = r.at("member").as_object();
  EXPECT_EQ(text_field(m, "group_id"), gid);
  EXPECT_EQ(text_field(m, "user_id"), "mem");
  EXPECT_EQ(text_field(m, "role"), "member");
  const std::string at = text_field(m, "created_at");
  EXPECT_FALSE(at.starts_with("0001-")) << r.raw;
  // The list answers the same row.
  auto list = srv->call("GET", "/api/channel-groups/" + gid + "/members", "own");
  ASSERT_EQ(list.status, 200) << list.raw;
  std::string listed;
  for (const auto& e : list.at("members").as_array())
    if (text_field(e.as_object(), "user_id") == "mem") listed = text_field(e.as_object(), "created_at");
  EXPECT_EQ(listed, at);
}

}  // namespace
}  // namespace qirova::testfix
