// Requests that race the delete of what they name, or the ban of their writer, answer by
// their contract, from outside: the real binary, two clients released together each round.
// A row gone under a request is the request's not-found answer, never a 5xx or an
// INTERNAL_ERROR, and never an ERROR record in the server's log; an author's forum edit or
// delete that was stored is announced before the author's USER_BANNED.
//
// Rounds: QIROVA_RACE_ROUNDS (defaults below; the issue's figures were taken with 300 per
// forum route and 150 for the others); each race stops after a minute on a slow machine.
#include <gtest/gtest.h>

#include "db/record.h"
#include "testutil/accounts.h"
#include "testutil/live_server_fixture.h"
#include "testutil/race.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

using testutil::Rounds;
using testutil::text_field;
using testutil::together;

class ContractRace : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.user("own", "owner");
    srv.user("ann");
    // What the start wrote is not the races' (another server may hold the voice port).
    started_ = srv.server->process().out().size();
  }
  // ERROR records the server wrote since SetUp (one JSON record a line).
  std::vector<std::string> errorRecords() {
    std::vector<std::string> out;
    const std::string all = srv.server->process().out().substr(started_);
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string_view line(all.data() + at, end - at);
      if (line.find(R"("level":"ERROR")") != std::string_view::npos) out.emplace_back(line);
      at = end + 1;
    }
    return out;
  }
  void expectNoErrorRecords() {
    auto errors = errorRecords();
    std::string some;
    for (size_t i = 0; i < errors.size() && i < 5; ++i) some += "\n" + errors[i];
    EXPECT_TRUE(errors.empty()) << errors.size() << " ERROR records, the first:" << some;
  }
  int64_t messageOfPost(const std::string& post_id) {
    return srv.count("SELECT message_id FROM forum_posts WHERE id = ?", post_id);
  }
  // A post in `forum` by `author`: its id.
  std::string post(const std::string& forum, const std::string& author, const std::string& title) {
    auto r = srv.call("POST", "/api/channels/" + forum + "/forum/posts", author,
                      json::value{{"title", title}, {"body", "root"}});
    EXPECT_EQ(r.status, 201) << r.raw;
    if (r.status != 201) return {};
    return std::string(r.at("post").at("id").as_string());
  }
  LiveServer srv;
  size_t started_ = 0;
};

// Each forum route named by a post, racing the delete of the post's channel: the route
// answers as for a post that was never there (or as it would before the delete), never
// 5xx, and the server writes no ERROR record for it.
TEST_F(ContractRace, ForumRoutesRacingTheirChannelsDeleteAnswerNotFound) {
  struct Route {
    const char* name;
    const char* method;
    const char* suffix;  // after /api/forum/posts/<id>
    bool by_owner;       // the owner asks (a forum admin); else the post's author
    json::value body;
  };
  const Route routes[] = {
      {"post edit", "PATCH", "", false, json::value{{"title", "edited"}, {"body", "edited"}}},
      {"post read", "GET", "", false, nullptr},
      {"reply", "POST", "/reply", false, json::value{{"content", "a reply"}}},
      {"lock", "PATCH", "/lock", true, json::value{{"locked", true}}},
      {"thread read", "GET", "/thread", false, nullptr},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const Rounds rounds(100);
    int n = 0, server_errors = 0, not_found = 0;
    for (int i = 0; rounds.more(i); ++i, ++n) {
      const std::string tag = std::to_string(&route - routes) + "-" + std::to_string(i);
      const std::string forum = srv.channel("own", {{"name", "rf-" + tag}, {"type", "forum"}});
      const std::string author = "rfa-" + tag;  // one post each: the posting interval stays out
      srv.user(author);
      const std::string id = post(forum, author, "t");
      ASSERT_FALSE(id.empty());
      const std::string path = "/api/forum/posts/" + id + route.suffix;
      const std::string asker = route.by_owner ? "own" : author;
      Reply answer, gone;
      together(
          [&] {
            answer = route.body.is_null() ? srv.call(route.method, path, asker)
                                          : srv.call(route.method, path, asker, route.body);
          },
          [&] { gone = srv.call("DELETE", "/api/channels/" + forum, "own"); });
      ASSERT_EQ(gone.status, 204) << gone.raw;
      if (answer.status >= 500) ++server_errors, ADD_FAILURE() << "round " << i << ": " << answer.raw;
      EXPECT_TRUE(answer.status < 300 || answer.status == 404) << answer.status << " " << answer.raw;
      not_found += answer.status == 404;
    }
    EXPECT_EQ(server_errors, 0);
    std::printf("[contract race] forum %s vs channel delete: rounds %d, 404 %d, 5xx %d\n", route.name, n, not_found,
                server_errors);
  }
  expectNoErrorRecords();
}

// A pin racing the delete of its message by the author, in a channel and in a
// conversation: the pin is stored and announced first, or answers NOT_FOUND.
TEST_F(ContractRace, APinRacingItsMessagesDeleteIsNotFound) {
  const std::string text = srv.channel("own", {{"name", "pin-race"}, {"type", "text"}});
  const std::string dm = "dm-pin-race";
  must(srv.db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES (?, 'own', 'ann', ?)", dm,
                    db::time_text(time::now())));
  auto pinner = srv.connect("own");
  auto author = srv.connect("ann");
  ASSERT_TRUE(pinner && author);
  LiveServer::subscribe(*pinner, text);
  LiveServer::send(*pinner, "DM_SUBSCRIBE", {{"dm_id", dm}});
  ASSERT_TRUE(LiveServer::until(*pinner, "DM_MSG_SYNC"));
  struct Place {
    const char* name;
    std::string type, target;
    const char *pin_op, *pinned_op, *delete_op, *id_key;
  };
  const Place places[] = {{"channel", "channel", text, "MSG_PIN", "MSG_PIN_UPDATE", "MSG_DELETE", "channel_id"},
                          {"dm", "dm", dm, "DM_MSG_PIN", "DM_MSG_PIN_UPDATE", "DM_MSG_DELETE", "dm_id"}};
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    const Rounds rounds(100);
    int n = 0, pinned = 0, refused = 0, internal = 0;
    for (int i = 0; rounds.more(i); ++i, ++n) {
      int64_t message = 0;
      must(srv.db->exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                             "VALUES (?, ?, 'ann', ?, 'x', ?)",
                             std::vector<db::Value>{p.type, p.target, std::string(p.name) + "-pin-" + std::to_string(i),
                                                    db::time_text(time::now())},
                             &message));
      const json::object target{{p.id_key, p.target}, {"message_id", message}};
      together([&] { LiveServer::send(*pinner, p.pin_op, target); },
               [&] { LiveServer::send(*author, p.delete_op, target); });
      // The pinner's answer: its pin's event or a refusal.
      auto frames = LiveServer::collect_until(
          *pinner,
          [&](const Frames& got) {
            for (const auto& f : got) {
              if (text_field(f, "op") == "ERROR") return true;
              const auto* d = f.if_contains("d");
              if (text_field(f, "op") == p.pinned_op && d && d->is_object() && d->as_object().contains("message_id") &&
                  d->as_object().at("message_id") == message)
                return true;
            }
            return false;
          },
          0ms);
      for (const auto& f : frames) {
        if (text_field(f, "op") == p.pinned_op) ++pinned;
        if (text_field(f, "op") != "ERROR") continue;
        const std::string code = text_field(f.at("d").as_object(), "code");
        if (code == "NOT_FOUND") ++refused;
        else ++internal, ADD_FAILURE() << "round " << i << ": " << json::serialize(f);
      }
      (void)LiveServer::collect(*author, 1ms);  // the author's own events, read so they never pile up
    }
    EXPECT_EQ(internal, 0);
    std::printf("[contract race] %s pin vs message delete: rounds %d, pinned %d, NOT_FOUND %d, other errors %d\n",
                p.name, n, pinned, refused, internal);
  }
  expectNoErrorRecords();
}

// The post or root message a forum event is about: its post id or message id.
bool aboutPost(const json::object& f, const std::string& post_id, int64_t message_id) {
  const auto* d = f.if_contains("d");
  if (!d || !d->is_object()) return false;
  const auto& o = d->as_object();
  if (text_field(o, "post_id") == post_id) return true;
  if (const auto* p = o.if_contains("post"); p && p->is_object() && text_field(p->as_object(), "id") == post_id)
    return true;
  const auto* m = o.if_contains("message_id");
  return m && m->is_int64() && m->as_int64() == message_id;
}

bool bannedIn(const json::object& f, const std::string& uid) {
  return text_field(f, "op") == "USER_BANNED" && text_field(f.at("d").as_object(), "user_id") == uid;
}

// A forum post's edit or delete by its author racing the author's ban, seen by a third
// session: the events of a change that was stored come before USER_BANNED, none after.
TEST_F(ContractRace, NoForumEditOrDeleteEventOfABannedAuthorFollowsTheBan) {
  auto watcher = srv.connect("ann");
  ASSERT_TRUE(watcher);
  const Rounds rounds(100);
  int n = 0, late = 0, changed = 0, server_errors = 0;
  std::string forum;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    // A fresh forum every few rounds keeps the per-channel posting limit out.
    if (i % 5 == 0) {
      forum = srv.channel("own", {{"name", "ban-forum-" + std::to_string(i)}, {"type", "forum"}});
      LiveServer::subscribe(*watcher, forum);
    }
    const std::string uid = "banf-" + std::to_string(i);
    srv.user(uid);
    const std::string id = post(forum, uid, "t" + std::to_string(i));
    ASSERT_FALSE(id.empty());
    const int64_t root = messageOfPost(id);
    const bool edit = i % 2 == 0;
    LiveServer::send(*watcher, "PING", {});
    ASSERT_TRUE(LiveServer::until(*watcher, "PONG"));
    Reply wrote, banned;
    together(
        [&] {
          wrote = edit ? srv.call("PATCH", "/api/forum/posts/" + id, uid, json::value{{"title", "late"}, {"body", "late"}})
                       : srv.call("DELETE", "/api/forum/posts/" + id, uid);
        },
        [&] { banned = srv.call("POST", "/api/users/" + uid + "/ban", "own", json::value{{"reason", "r"}}); });
    ASSERT_EQ(banned.status, 200) << banned.raw;
    if (wrote.status >= 500) ++server_errors, ADD_FAILURE() << wrote.raw;
    const bool stored = edit ? srv.count("SELECT COUNT(*) FROM messages WHERE id = ? AND edited_at IS NOT NULL",
                                         std::to_string(root)) > 0
                             : srv.count("SELECT COUNT(*) FROM forum_posts WHERE id = ? AND deleted_at IS NOT NULL", id) > 0;
    changed += stored;
    const std::string want = edit ? "FORUM_POST_UPDATE" : "FORUM_POST_DELETE";
    auto frames = LiveServer::collect_until(
        *watcher,
        [&](const Frames& got) {
          bool ban = false, event = !stored;
          for (const auto& f : got) {
            ban = ban || bannedIn(f, uid);
            event = event || (text_field(f, "op") == want && aboutPost(f, id, root));
          }
          return ban && event;
        },
        0ms);
    bool after_ban = false;
    for (const auto& f : frames) {
      if (bannedIn(f, uid)) after_ban = true;
      else if (after_ban && aboutPost(f, id, root)) ++late, ADD_FAILURE() << "round " << i << ": " << json::serialize(f);
    }
    EXPECT_TRUE(after_ban) << "no USER_BANNED in round " << i;
  }
  EXPECT_EQ(late, 0) << "forum edit or delete events of a banned author after USER_BANNED";
  EXPECT_EQ(server_errors, 0);
  std::printf("[contract race] forum edits and deletes vs ban, watched: rounds %d, changes stored %d, events after the ban %d\n",
              n, changed, late);
}

}  // namespace
}  // namespace qirova::testfix
