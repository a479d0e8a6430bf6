// Writes that race another write of the same row, from outside: the real binary, two
// requests released together each round, then the answers, the rows (sqlite reads)
// and the events a watcher session got. A write answers by what it changed: of two
// deletes of one row exactly one succeeds (one audit row, one event); two updates of
// one pack both stand; and no event about a row follows its delete event.
//
// REST events are queued before the request answers, so once both answers are in,
// a PING from the watcher answered by PONG comes after every event of the round.
//
// Rounds: QIROVA_RACE_ROUNDS (default 20 per race; run 100 or more by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/record.h"
#include "testutil/accounts.h"
#include "testutil/live_server_fixture.h"
#include "testutil/race.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

int rounds() { return testutil::race_rounds(20); }
using testutil::together;

using testutil::text_field;
std::string opOf(const json::object& f) { return text_field(f, "op"); }
const json::object& payload(const json::object& f) {
  static const json::object none;
  auto* d = f.if_contains("d");
  return d && d->is_object() ? d->as_object() : none;
}

// Whether the frame is about `id`: a member naming it directly, or the id of the
// record it carries (a pack, a post).
bool about(const json::object& f, const std::string& id) {
  const json::object& d = payload(f);
  for (auto key : {"pack_id", "group_id", "font_id", "post_id", "app_id", "id"})
    if (text_field(d, key) == id) return true;
  for (auto key : {"pack", "post", "group"})
    if (auto* r = d.if_contains(key); r && r->is_object() && text_field(r->as_object(), "id") == id) return true;
  return false;
}

// Events about `id` (or naming one of `messages`) after the event `deleted_op`
// about it (the delete's own MSG_DELETED frames excepted).
int lateEvents(const Frames& log, const std::string& id, std::string_view deleted_op,
               const std::vector<int64_t>& messages = {}) {
  bool deleted = false;
  int late = 0;
  for (const auto& f : log) {
    auto names = [&](std::string_view key) {
      auto* v = payload(f).if_contains(key);
      return v && v->is_int64() && std::find(messages.begin(), messages.end(), v->as_int64()) != messages.end();
    };
    const bool mine = about(f, id) || names("message_id") || names("reply_to_id");
    if (!mine) continue;
    if (opOf(f) == deleted_op) {
      deleted = true;
    } else if (deleted && opOf(f) != "MSG_DELETED") {
      ++late;
      ADD_FAILURE() << "after " << deleted_op << ": " << json::serialize(f);
    }
  }
  return late;
}

int count(const Frames& log, std::string_view op, const std::string& id) {
  return int(std::count_if(log.begin(), log.end(), [&](const auto& f) { return opOf(f) == op && about(f, id); }));
}

// The frames up to PONG: every event queued before the PING.
Frames settle(testutil::WsClient& c) {
  Frames seen;
  LiveServer::send(c, "PING", {});
  EXPECT_TRUE(LiveServer::until(c, "PONG", testutil::kPatience, &seen)) << "no PONG";
  return seen;
}

struct WriteRace : ::testing::Test {
  void SetUp() override {
    srv.user("own", "owner");
    srv.user("ann");
    watcher = srv.connect("own");
    ASSERT_TRUE(watcher);
  }
  // The id a create answered under `key` (e.g. "pack"), or "".
  std::string created(const Reply& r, std::string_view key) {
    EXPECT_TRUE(r.status == 200 || r.status == 201) << r.raw;
    if (!r.body.is_object() || !r.body.as_object().contains(key)) return {};
    return text_field(r.body.at(key).as_object(), "id");
  }
  LiveServer srv;
  std::unique_ptr<testutil::WsClient> watcher;
};

struct DeleteCase {
  std::string name;
  std::function<std::string(WriteRace&, int)> make;  // a fresh row's id
  std::string path;                                  // the delete route, the id appended
  std::string audit_action, deleted_op;
};

TEST_F(WriteRace, OfTwoDeletesOfOneRowOneSucceeds) {
  auto pack = [](std::string kind) {
    return [kind](WriteRace& t, int i) {
      return t.created(t.srv.call("POST", "/api/admin/" + kind + "-packs", "own",
                                  json::value{{"name", "p" + std::to_string(i)}, {"visibility", "public"}}),
                       "pack");
    };
  };
  const DeleteCase cases[] = {
      {"user group",
       [](WriteRace& t, int i) {
         return t.created(t.srv.call("POST", "/api/user-groups", "own", json::value{{"name", "g" + std::to_string(i)}}),
                          "group");
       },
       "/api/user-groups/", "delete_user_group", "USER_GROUP_DELETE"},
      {"sticker pack", pack("sticker"), "/api/admin/sticker-packs/", "delete_sticker_pack", "STICKER_PACK_DELETE"},
      {"sound pack", pack("sound"), "/api/admin/sound-packs/", "delete_sound_pack", "SOUND_PACK_DELETE"},
      {"font",
       [](WriteRace& t, int i) {
         const std::string id = "font-race-" + std::to_string(i);
         must(t.srv.db->exec("INSERT INTO custom_fonts (id, name, family, type, file_paths, created_at) "
                             "VALUES (?, 'f', 'F', 'server', '[]', '2026-01-01')",
                             id));
         return id;
       },
       "/api/fonts/", "delete_font", "FONT_DELETED"},
  };
  const int n = rounds();
  for (const auto& c : cases) {
    for (int i = 0; i < n; ++i) {
      const std::string id = c.make(*this, i);
      ASSERT_FALSE(id.empty()) << c.name;
      settle(*watcher);
      int a = 0, b = 0;
      together([&] { a = srv.call("DELETE", c.path + id, "own").status; },
               [&] { b = srv.call("DELETE", c.path + id, "own").status; });
      const int ok = (a / 100 == 2) + (b / 100 == 2);
      EXPECT_EQ(ok, 1) << c.name << " round " << i << ": " << a << " and " << b;
      EXPECT_TRUE(a == 404 || b == 404) << c.name << " round " << i << ": " << a << " and " << b;
      EXPECT_EQ(srv.count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + c.audit_action + "' AND target_id = ?", id),
                1)
          << c.name << " round " << i;
      EXPECT_EQ(count(settle(*watcher), c.deleted_op, id), 1) << c.name << " round " << i;
    }
  }
}

// Two PATCHes of one pack, each sending other columns: both answer 200 and both
// stand. A change to private is never lost to a rename read before it.
TEST_F(WriteRace, TwoPatchesOfOnePackBothStand) {
  const int n = rounds();
  for (std::string kind : {"sticker", "sound"}) {
    const std::string base = "/api/admin/" + kind + "-packs/";
    for (int i = 0; i < n; ++i) {
      const std::string id =
          created(srv.call("POST", "/api/admin/" + kind + "-packs", "own",
                           json::value{{"name", "p" + std::to_string(i)}, {"visibility", "public"}}),
                  "pack");
      ASSERT_FALSE(id.empty());
      const std::string name = "renamed-" + std::to_string(i);
      int a = 0, b = 0;
      together(
          [&] {
            a = srv.call("PATCH", base + id, "own", json::value{{"visibility", "private"}, {"user_ids", json::array{"ann"}}})
                    .status;
          },
          [&] { b = srv.call("PATCH", base + id, "own", json::value{{"name", name}}).status; });
      EXPECT_EQ(a, 200) << kind << " round " << i;
      EXPECT_EQ(b, 200) << kind << " round " << i;
      EXPECT_EQ(srv.count("SELECT COUNT(*) FROM " + kind + "_packs WHERE id = ? AND visibility = 'private' AND name = '" +
                              name + "'",
                          id),
                1)
          << kind << " round " << i << ": a PATCH was lost";
      EXPECT_EQ(srv.count("SELECT COUNT(*) FROM " + kind + "_pack_users WHERE pack_id = ?", id), 1) << kind;
    }
  }
}

// An update racing the pack's delete: 200 or 404, and its event never after the delete's.
TEST_F(WriteRace, NoPackEventFollowsItsDelete) {
  const int n = rounds();
  int late = 0;
  for (std::string kind : {"sticker", "sound"}) {
    const std::string base = "/api/admin/" + kind + "-packs/";
    const std::string deleted_op = kind == "sticker" ? "STICKER_PACK_DELETE" : "SOUND_PACK_DELETE";
    for (int i = 0; i < n; ++i) {
      const std::string id = created(
          srv.call("POST", "/api/admin/" + kind + "-packs", "own", json::value{{"name", "p"}, {"visibility", "public"}}),
          "pack");
      ASSERT_FALSE(id.empty());
      settle(*watcher);
      int up = 0, del = 0;
      together([&] { up = srv.call("PATCH", base + id, "own", json::value{{"name", "n" + std::to_string(i)}}).status; },
               [&] { del = srv.call("DELETE", base + id, "own").status; });
      EXPECT_TRUE(up == 200 || up == 404) << up;
      EXPECT_EQ(del, 204);
      EXPECT_EQ(srv.count("SELECT COUNT(*) FROM " + kind + "_packs WHERE id = ?", id), 0);
      late += lateEvents(settle(*watcher), id, deleted_op);
    }
  }
  EXPECT_EQ(late, 0);
}

// Writes of a forum post racing its delete by the author: each either lands before
// the delete (its event first) or answers 404; nothing is stored under the deleted
// post and nothing is announced after FORUM_POST_DELETE.
TEST_F(WriteRace, NoForumWriteFollowsThePostsDelete) {
  const std::string forum = srv.channel("own", {{"name", "race-forum"}, {"type", "forum"}});
  ASSERT_FALSE(forum.empty());
  // Limits far above the rounds: the limiter is not what is tried here.
  must(srv.db->exec("INSERT INTO forum_channel_settings (channel_id, who_can_post, forum_admins, "
                    "rate_limit_per_user_interval_sec, rate_limit_per_user_daily_max, "
                    "rate_limit_per_channel_per_min_max, reaction_only_when_denied, updated_at) VALUES (?, "
                    "'{\"mode\":\"all\",\"members\":[],\"groups\":[]}', '{\"members\":[],\"groups\":[]}', "
                    "0, 100000, 100000, 0, '2026-01-01T00:00:00Z')",
                    forum));
  LiveServer::subscribe(*watcher, forum);
  auto reactor = srv.connect("own");
  ASSERT_TRUE(reactor);
  struct Write {
    std::string name;
    // The answer's status (0: gateway); `reply` is a reply already in the thread.
    std::function<int(const std::string& post, int64_t root, int64_t reply, int i)> run;
  };
  const Write writes[] = {
      {"reply",
       [&](const std::string& post, int64_t, int64_t, int i) {
         return srv.call("POST", "/api/forum/posts/" + post + "/reply", "own",
                         json::value{{"content", "r" + std::to_string(i)}})
             .status;
       }},
      {"lock",
       [&](const std::string& post, int64_t, int64_t, int) {
         return srv.call("PATCH", "/api/forum/posts/" + post + "/lock", "own", json::value{{"locked", true}}).status;
       }},
      {"edit",
       [&](const std::string& post, int64_t, int64_t, int i) {
         return srv.call("PATCH", "/api/forum/posts/" + post, "own",
                         json::value{{"title", "t" + std::to_string(i)}, {"body", "b" + std::to_string(i)}})
             .status;
       }},
      {"gateway reply",
       [&](const std::string&, int64_t root, int64_t, int i) {
         LiveServer::send(*reactor, "MSG_SEND",
                          {{"channel_id", forum}, {"client_msg_id", "gw-" + std::to_string(i)},
                           {"content", "g" + std::to_string(i)}, {"reply_to_id", root}});
         settle(*reactor);
         return 0;
       }},
      {"reply edit",
       [&](const std::string&, int64_t, int64_t reply, int i) {
         LiveServer::send(*reactor, "MSG_EDIT",
                          {{"channel_id", forum}, {"message_id", reply}, {"content", "e" + std::to_string(i)}});
         settle(*reactor);
         return 0;
       }},
      {"reaction",
       [&](const std::string&, int64_t root, int64_t, int) {
         LiveServer::send(*reactor, "MSG_REACT", {{"channel_id", forum}, {"message_id", root}, {"emoji", "+1"}});
         settle(*reactor);
         return 0;
       }},
  };
  const int n = rounds();
  for (const auto& w : writes) {
    int late = 0;
    for (int i = 0; i < n; ++i) {
      auto made = srv.call("POST", "/api/channels/" + forum + "/forum/posts", "own",
                           json::value{{"title", "race"}, {"body", "root"}});
      const std::string post = created(made, "post");
      ASSERT_FALSE(post.empty()) << made.raw;
      const int64_t root = **srv.db->scalar_int("SELECT message_id FROM forum_posts WHERE id = ?", post);
      must(srv.db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at, "
                        "reply_to_id) VALUES ('channel', ?, 'own', ?, 'first', ?, ?)",
                        forum, "pre-" + post, db::time_text(time::now()), root));
      const int64_t reply = **srv.db->scalar_int("SELECT last_insert_rowid()");
      settle(*watcher);
      int status = 0, del = 0;
      together([&] { status = w.run(post, root, reply, i); },
               [&] { del = srv.call("DELETE", "/api/forum/posts/" + post, "own").status; });
      EXPECT_EQ(del, 200) << w.name << " round " << i;
      EXPECT_TRUE(status == 0 || status / 100 == 2 || status == 404) << w.name << " round " << i << ": " << status;
      late += lateEvents(settle(*watcher), post, "FORUM_POST_DELETE", {root, reply});
      EXPECT_EQ(srv.count("SELECT COUNT(*) FROM forum_posts WHERE id = ? AND updated_at > deleted_at", post), 0)
          << w.name << " round " << i << ": changed after its delete";
      EXPECT_EQ(srv.count("SELECT COUNT(*) FROM messages WHERE reply_to_id = ? AND deleted_at IS NULL",
                          std::to_string(root)),
                0)
          << w.name << " round " << i << ": a live reply under the deleted post";
    }
    EXPECT_EQ(late, 0) << w.name;
  }
}

// A rate-limit or settings PATCH racing the forum channel's delete: 200 or 404, never 500.
TEST_F(WriteRace, ForumSettingsRacingTheChannelsDeleteNeverFail) {
  const int n = rounds();
  for (int i = 0; i < n; ++i) {
    const std::string forum = srv.channel("own", {{"name", "rl-" + std::to_string(i)}, {"type", "forum"}});
    ASSERT_FALSE(forum.empty());
    const bool rate = i % 2 == 0;
    int patch = 0, del = 0;
    together(
        [&] {
          patch = rate ? srv.call("PATCH", "/api/channels/" + forum + "/forum/settings/rate-limit", "own",
                                  json::value{{"per_user_daily_max", 20}})
                             .status
                       : srv.call("PATCH", "/api/channels/" + forum + "/forum/settings", "own",
                                  json::value{{"reaction_only_when_denied", true}})
                             .status;
        },
        [&] { del = srv.call("DELETE", "/api/channels/" + forum, "own").status; });
    EXPECT_TRUE(patch == 200 || patch == 404) << "round " << i << ": " << patch;
    EXPECT_EQ(del / 100, 2) << del;
  }
}

// A note save racing the saver's removal: saved, or refused as the removed account's
// token now is (401) or as a missing channel; never a failure (500).
TEST_F(WriteRace, ANoteSaveRacingTheSaversRemovalNeverFails) {
  const std::string note = srv.channel("own", {{"name", "race-note"}, {"type", "multi"}, {"subtype", "note"}});
  ASSERT_FALSE(note.empty());
  const int n = rounds();
  for (int i = 0; i < n; ++i) {
    const std::string uid = "saver-" + std::to_string(i);
    srv.user(uid);
    auto added = srv.call("POST", "/api/channels/" + note + "/note/editors", "own", json::value{{"user_id", uid}});
    ASSERT_EQ(added.status / 100, 2) << added.raw;
    Reply saved, removed;
    together([&] { saved = srv.call("PUT", "/api/channels/" + note + "/note", uid,
                                    json::value{{"content", "n" + std::to_string(i)}, {"version", 0}}); },
             [&] { removed = srv.call("DELETE", "/api/users/" + uid, "own"); });
    EXPECT_EQ(removed.status / 100, 2) << removed.raw;
    EXPECT_TRUE(saved.status == 200 || saved.status == 401 || saved.status == 404)
        << "round " << i << ": " << saved.status << " " << saved.raw;
  }
}

}  // namespace
}  // namespace qirova::testfix
