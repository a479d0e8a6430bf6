// Writes racing the delete of what they name, or the removal or ban of their writer,
// from outside: two clients release their requests together against the real server,
// round after round, and the rows are read from the database file afterwards. No row
// may be left naming a deleted row, no write of an account may be stored after its
// removal or ban committed, and no request may answer 500.
//
// Rounds: 100 per pair (300 for the ban and pack races), QIROVA_RACE_ROUNDS to change
// them; each race stops after a minute on a slow machine. The deterministic form of
// each fault, the insert that comes after the named row's delete in the same order,
// is in db/relations_test.cpp.
#include <fstream>
#include <set>

#include "db/record.h"
#include "testutil/live_server_fixture.h"
#include "testutil/race.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

using testutil::Rounds;
using testutil::together;

void settle(testutil::WsClient& c, Frames* seen = nullptr) {
  LiveServer::send(c, "PING", {});
  ASSERT_TRUE(LiveServer::until(c, "PONG", testutil::kPatience, seen)) << "no PONG";
}

class IntegrityRace : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.user("own", "owner");
    srv.user("ann");
  }
  int64_t count(const std::string& sql, const std::string& arg = "") {
    auto n = arg.empty() ? srv.db->scalar_int(sql) : srv.db->scalar_int(sql, arg);
    return n && *n ? **n : -1;
  }
  // A new member uid with a conversation with ann, "dm-<uid>", that ann's watcher follows.
  std::string memberWithDm(const std::string& uid, testutil::WsClient& watcher) {
    const std::string dm = "dm-" + uid;
    srv.user(uid);
    must(srv.db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES (?, ?, 'ann', ?)", dm,
                      uid, db::time_text(time::now())));
    LiveServer::send(watcher, "DM_SUBSCRIBE", {{"dm_id", dm}});
    return dm;
  }
  // The owner bans uid while `acts` runs, both released together; the ban's answer.
  template <class Acts>
  Reply banDuring(const std::string& uid, Acts&& acts) {
    Reply banned;
    together(acts, [&] { banned = srv.call("POST", "/api/users/" + uid + "/ban", "own", json::value{{"reason", "r"}}); });
    return banned;
  }
  LiveServer srv;
};

// Forum posts created while their channel is deleted leave nothing in it.
TEST_F(IntegrityRace, AForumPostNeverOutlivesItsChannel) {
  const Rounds rounds(100);
  int n = 0;
  int created = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string ch = srv.channel("own", {{"name", "forum-" + std::to_string(i)}, {"type", "forum"}});
    const std::string poster = "poster-" + std::to_string(i);  // one post each: the posting interval stays out
    srv.user(poster);
    Reply post, gone;
    together(
        [&] {
          post = srv.call("POST", "/api/channels/" + ch + "/forum/posts", poster,
                          json::value{{"title", "t"}, {"body", "b"}, {"client_msg_id", "p-" + std::to_string(i)}});
        },
        [&] { gone = srv.call("DELETE", "/api/channels/" + ch, "own"); });
    ASSERT_EQ(gone.status, 204) << gone.raw;
    if (post.status == 201) ++created;
    else EXPECT_EQ(post.status, 404) << post.raw;
    EXPECT_EQ(count("SELECT COUNT(*) FROM forum_posts WHERE channel_id = ?", ch), 0) << "round " << i;
    EXPECT_EQ(count("SELECT COUNT(*) FROM forum_channel_settings WHERE channel_id = ?", ch), 0) << "round " << i;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE target_type = 'channel' AND target_id = ?", ch), 0)
        << "round " << i;
  }
  std::printf("[integrity race] forum post vs channel delete: rounds %d, created first %d\n", n, created);
}

// Replies (REST and gateway), reactions and lock writes racing the post's delete by its
// author: no live reply is stored under the deleted post, the post row is not written
// after its deleted_at, and nothing answers an internal error.
TEST_F(IntegrityRace, NothingLandsOnADeletedForumPost) {
  auto replier = srv.connect("own");
  ASSERT_TRUE(replier);
  const Rounds rounds(100);
  int n = 0;
  int live_replies = 0, late_writes = 0, server_errors = 0;
  std::string forum;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    // A fresh forum every few rounds keeps the per-channel posting limit out.
    if (i % 5 == 0) {
      forum = srv.channel("own", {{"name", "race-forum-" + std::to_string(i)}, {"type", "forum"}});
      LiveServer::subscribe(*replier, forum);
    }
    const std::string author = "author-" + std::to_string(i);  // one post each: the posting interval stays out
    srv.user(author);
    auto post = srv.call("POST", "/api/channels/" + forum + "/forum/posts", author,
                         json::value{{"title", "t" + std::to_string(i)}, {"body", "root"}});
    ASSERT_EQ(post.status, 201) << post.raw;
    const std::string pid(post.at("post").at("id").as_string());
    const int64_t root = post.at("thread_root_message").at("id").as_int64();
    Reply write, gone;
    const int kind = i % 4;
    together(
        [&] {
          switch (kind) {
            case 0:
              write = srv.call("POST", "/api/forum/posts/" + pid + "/reply", "own", json::value{{"content", "r"}});
              break;
            case 1:
              LiveServer::send(*replier, "MSG_SEND",
                               {{"channel_id", forum}, {"client_msg_id", "g-" + std::to_string(i)}, {"content", "r"},
                                {"reply_to_id", root}});
              break;
            case 2:
              LiveServer::send(*replier, "MSG_REACT", {{"channel_id", forum}, {"message_id", root}, {"emoji", "x"}});
              break;
            default:
              write = srv.call("PATCH", "/api/forum/posts/" + pid + "/lock", "own", json::value{{"locked", true}});
          }
        },
        [&] { gone = srv.call("DELETE", "/api/forum/posts/" + pid, author); });
    ASSERT_EQ(gone.status, 200) << gone.raw;
    Frames seen;
    if (kind == 1 || kind == 2) settle(*replier, &seen);
    if (write.status >= 500) ++server_errors;
    for (const auto& f : seen) {
      const auto* d = f.if_contains("d");
      if (d && d->is_object() && d->as_object().contains("code") && d->as_object().at("code") == "INTERNAL_ERROR")
        ++server_errors;
    }
    // A reaction stored first stays on the deleted root (the delete keeps them); one
    // refused answers "Message not found". Its timing cannot be told from the rows.
    live_replies += int(count("SELECT COUNT(*) FROM messages WHERE reply_to_id = " + std::to_string(root) +
                              " AND deleted_at IS NULL"));
    late_writes += int(count("SELECT COUNT(*) FROM forum_posts WHERE id = ? AND updated_at > deleted_at", pid));
  }
  EXPECT_EQ(live_replies, 0) << "live replies stored under deleted posts";
  EXPECT_EQ(late_writes, 0) << "post rows written after their delete";
  EXPECT_EQ(server_errors, 0);
  std::printf("[integrity race] forum writes vs post delete: rounds %d, live %d, late %d\n", n, live_replies,
              late_writes);
}

// An account's own writes (personal theme, personal sticker pack, channel message, direct
// message) racing its removal: none is stored after the removal's commit.
TEST_F(IntegrityRace, NoWriteOutlivesItsWritersRemoval) {
  const std::string text = srv.channel("own", {{"name", "removal-text"}, {"type", "text"}});
  const Rounds rounds(100);
  int n = 0;
  int themes = 0, packs = 0, after = 0, server_errors = 0, refused = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string uid = "gone-" + std::to_string(i);
    srv.user(uid);
    must(srv.db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES (?, ?, 'own', ?)",
                      "dm-" + uid, uid, db::time_text(time::now())));
    auto ws = srv.connect(uid);
    ASSERT_TRUE(ws);
    LiveServer::subscribe(*ws, text);
    Reply theme, pack, removed;
    // One kind of write races the removal in each round, so each meets it at its start.
    theme.status = pack.status = 201;
    together(
        [&] {
          if (i % 3 == 0) {
            LiveServer::send(*ws, "MSG_SEND", {{"channel_id", text}, {"client_msg_id", "c-" + uid}, {"content", "x"}});
            LiveServer::send(*ws, "DM_MSG_SEND", {{"dm_id", "dm-" + uid}, {"client_msg_id", "d-" + uid}, {"content", "x"}});
          } else if (i % 3 == 1) {
            theme = srv.call("POST", "/api/themes", uid, json::value{{"name", "mine"}, {"colors", json::object{}}});
          } else {
            pack = srv.call("POST", "/api/stickers/personal", uid, json::value{{"name", "mine"}});
          }
        },
        [&] { removed = srv.call("DELETE", "/api/users/" + uid, "own"); });
    ASSERT_EQ(removed.status, 200) << removed.raw;
    // Stored before the removal, or refused as the sign-in gate refuses a removed account.
    for (const Reply* r : {&theme, &pack}) {
      if (r->status >= 500) ++server_errors;
      EXPECT_TRUE(r->status == 201 || r->status == 401) << r->status << " " << r->raw;
    }
    refused += (theme.status == 401) + (pack.status == 401);
    themes += int(count("SELECT COUNT(*) FROM themes WHERE author_id = ?", uid));
    packs += int(count("SELECT COUNT(*) FROM sticker_packs WHERE id = ?", uid));
    // Stored after the removal: created later than the removal's audit row, which the
    // removal writes inside its own transaction.
    after += int(count("SELECT COUNT(*) FROM messages WHERE author_id = ? AND created_at > (SELECT MAX(created_at) "
                       "FROM audit_logs WHERE action = 'kick_user' AND target_id = messages.author_id)",
                       uid));
  }
  EXPECT_EQ(themes, 0) << "personal themes left by removed accounts";
  EXPECT_EQ(packs, 0) << "personal packs left by removed accounts";
  EXPECT_EQ(after, 0) << "messages stored after their author's removal";
  EXPECT_EQ(server_errors, 0);
  std::printf("[integrity race] writes vs removal: rounds %d, refused %d, themes %d, packs %d, messages after %d\n", n,
              refused, themes, packs, after);
}

// Messages racing their author's ban: none is stored after the ban committed.
TEST_F(IntegrityRace, NoMessageOfABannedAccountIsStored) {
  const std::string text = srv.channel("own", {{"name", "ban-text"}, {"type", "text"}});
  const Rounds rounds(300);
  int n = 0;
  int after = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string uid = "ban-" + std::to_string(i);
    srv.user(uid);
    auto ws = srv.connect(uid);
    ASSERT_TRUE(ws);
    LiveServer::subscribe(*ws, text);
    const Reply banned = banDuring(uid, [&] {
          for (int k = 0; k < 3; ++k)
            LiveServer::send(*ws, "MSG_SEND",
                             {{"channel_id", text}, {"client_msg_id", uid + "-" + std::to_string(k)}, {"content", "x"}});
        });
    ASSERT_EQ(banned.status, 200) << banned.raw;
    // Wait out the sends the server may still be handling: its connection is closed by the ban.
    (void)LiveServer::until(*ws, "NEVER", std::chrono::milliseconds(300));
    after += int(count("SELECT COUNT(*) FROM messages m WHERE author_id = ? AND created_at > (SELECT MAX(created_at) "
                       "FROM audit_logs WHERE action = 'ban_user' AND target_id = m.author_id)",
                       uid));
  }
  EXPECT_EQ(after, 0) << "messages stored after their author's ban";
  std::printf("[integrity race] sends vs ban: rounds %d, messages after %d\n", n, after);
}

// An account's own changes racing its ban: an edit of its message (gateway) and of its
// personal theme (REST). None is stored after the ban committed, and a refused one answers
// as the banned account is now answered, never 500.
TEST_F(IntegrityRace, NoChangeOfABannedAccountToItsRowsIsStored) {
  const std::string text = srv.channel("own", {{"name", "ban-edit"}, {"type", "text"}});
  const Rounds rounds(300);
  int n = 0, edits_after = 0, themes_after = 0, refused = 0, server_errors = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string uid = "bane-" + std::to_string(i);
    srv.user(uid);
    int64_t message = 0;
    must(srv.db->exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                           "VALUES ('channel', ?, ?, ?, 'x', ?)",
                           std::vector<db::Value>{text, uid, "e-" + uid, db::time_text(time::now())}, &message));
    auto theme = srv.call("POST", "/api/themes", uid, json::value{{"name", "mine"}, {"colors", json::object{}}});
    ASSERT_EQ(theme.status, 201) << theme.raw;
    const std::string theme_id(theme.body.at("theme").at("id").as_string());
    auto ws = srv.connect(uid);
    ASSERT_TRUE(ws);
    Reply renamed, banned;
    together(
        [&] {
          LiveServer::send(*ws, "MSG_EDIT", {{"message_id", message}, {"channel_id", text}, {"content", "late"}});
          renamed = srv.call("PUT", "/api/themes/" + theme_id, uid, json::value{{"name", "late"}, {"colors", json::object{}}});
        },
        [&] { banned = srv.call("POST", "/api/users/" + uid + "/ban", "own", json::value{{"reason", "r"}}); });
    ASSERT_EQ(banned.status, 200) << banned.raw;
    if (renamed.status >= 500) ++server_errors;
    EXPECT_TRUE(renamed.status == 200 || renamed.status == 403) << renamed.status << " " << renamed.raw;
    refused += renamed.status == 403;
    // Wait out the edit the server may still be handling: its connection is closed by the ban.
    (void)LiveServer::until(*ws, "NEVER", std::chrono::milliseconds(300));
    // Later than the ban's audit row, which the ban writes inside its own transaction.
    const std::string after_ban = " > (SELECT MAX(created_at) FROM audit_logs WHERE action = 'ban_user' AND target_id = ?1)";
    edits_after += int(count("SELECT COUNT(*) FROM messages WHERE author_id = ?1 AND edited_at" + after_ban, uid));
    themes_after += int(count("SELECT COUNT(*) FROM themes WHERE author_id = ?1 AND updated_at" + after_ban, uid));
  }
  EXPECT_EQ(edits_after, 0) << "message edits stored after their author's ban";
  EXPECT_EQ(themes_after, 0) << "theme changes stored after their author's ban";
  EXPECT_EQ(server_errors, 0);
  std::printf("[integrity race] changes vs ban: rounds %d, refused %d, edits after %d, theme changes after %d\n", n,
              refused, edits_after, themes_after);
}

// Marks in the database file every write of an account's own rows (profile, theme
// choice, conversations it opens, read markers, pack pins) that is stored while the
// account is banned or gone: a write the ban or removal refuses leaves no mark, since
// the refusal rolls its statement back with the mark.
void markLateOwnWrites(db::Db& d) {
  const std::string locked_out = " (SELECT 1 FROM users WHERE id = %1 AND banned_at IS NULL)";
  auto gone = [&](const std::string& col) {
    std::string s = "NOT EXISTS" + locked_out;
    return s.replace(s.find("%1"), 2, col);
  };
  std::string script = "CREATE TABLE IF NOT EXISTS race_late (what TEXT, user_id TEXT);"
                       "CREATE TRIGGER IF NOT EXISTS race_late_profile AFTER UPDATE OF bio, nickname, theme_mode, "
                       "theme_id ON users WHEN OLD.banned_at IS NOT NULL BEGIN "
                       "INSERT INTO race_late VALUES ('profile', NEW.id); END;"
                       "CREATE TRIGGER IF NOT EXISTS race_late_dm AFTER INSERT ON dm_conversations WHEN " +
                       gone("NEW.user1_id") + " OR " + gone("NEW.user2_id") +
                       " BEGIN INSERT INTO race_late VALUES ('dm', NEW.user1_id || ' ' || NEW.user2_id); END;";
  for (const char* t : {"channel_reads", "user_sticker_favorites"})
    script += std::string("CREATE TRIGGER IF NOT EXISTS race_late_") + t + " AFTER INSERT ON " + t + " WHEN " +
              gone("NEW.user_id") + " BEGIN INSERT INTO race_late VALUES ('" + t + "', NEW.user_id); END;" +
              "CREATE TRIGGER IF NOT EXISTS race_late_" + t + "_upd AFTER UPDATE ON " + t + " WHEN " +
              gone("NEW.user_id") + " BEGIN INSERT INTO race_late VALUES ('" + t + "', NEW.user_id); END;";
  must(d.exec_script(script));
}

// A member's own writes (profile, theme choice, a conversation opened, a read marker, a
// pack pin) racing the owner's ban or removal of that member: none is stored after the
// lock-out committed, and a refused one answers as the sign-in gate answers, never 500.
TEST_F(IntegrityRace, NoOwnWriteOfAnAccountOutlivesItsLockOut) {
  const std::string text = srv.channel("own", {{"name", "own-writes"}, {"type", "text"}});
  int64_t message = 0;
  must(srv.db->exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                         "VALUES ('channel', ?, 'own', 'own-w', 'x', ?)",
                         std::vector<db::Value>{text, db::time_text(time::now())}, &message));
  markLateOwnWrites(*srv.db);
  struct Write {
    const char* name;
    const char* method;
    std::string path;
    json::value body;
  };
  const Write writes[] = {
      {"profile", "PATCH", "/api/users/me", json::value{{"bio", "late"}, {"nickname", "late"}}},
      {"theme choice", "PUT", "/api/users/me/theme", json::value{{"mode", "follow_server"}, {"theme_id", nullptr}}},
      {"conversation", "POST", "/api/dms", json::value{{"target_user_id", "ann"}}},
      {"read marker", "POST", "/api/mark-read", json::value{{"channel_id", text}, {"last_read_message_id", message}}},
      {"pack pin", "PUT", "/api/stickers/favorites/packs/some-pack", json::object{}},
  };
  struct LockOut {
    const char* name;
    const char* method;
    const char* suffix;
  };
  const LockOut lockouts[] = {{"ban", "POST", "/ban"}, {"removal", "DELETE", ""}};
  const Rounds rounds(100);
  for (const auto& lo : lockouts) {
    SCOPED_TRACE(lo.name);
    int n = 0, refused = 0, server_errors = 0;
    for (int i = 0; rounds.more(i); ++i, ++n) {
      const Write& w = writes[i % std::size(writes)];  // each meets the lock-out at its start
      const std::string uid = std::string(lo.name) + "-own-" + std::to_string(i);
      srv.user(uid);
      json::value body = w.body;
      if (auto* nick = body.as_object().if_contains("nickname")) *nick = "late-" + uid;  // one each
      Reply wrote, locked;
      together([&] { wrote = srv.call(w.method, w.path, uid, body); },
               [&] {
                 const std::string target = "/api/users/" + uid + lo.suffix;
                 locked = *lo.suffix ? srv.call(lo.method, target, "own", json::value{{"reason", "r"}})
                                     : srv.call(lo.method, target, "own");
               });
      ASSERT_EQ(locked.status, 200) << locked.raw;
      if (wrote.status >= 500) ++server_errors, ADD_FAILURE() << w.name << ": " << wrote.raw;
      // Stored first, or refused as the gate refuses the account now (a profile change
      // after the removal finds no account: 404).
      EXPECT_TRUE(wrote.status < 300 || wrote.status == 401 || wrote.status == 403 || wrote.status == 404)
          << w.name << ": " << wrote.status << " " << wrote.raw;
      refused += wrote.status == 401 || wrote.status == 403;
    }
    EXPECT_EQ(server_errors, 0);
    std::printf("[integrity race] own writes vs %s: rounds %d, refused %d\n", lo.name, n, refused);
  }
  std::vector<std::string> late;
  must(srv.db->query("SELECT what, user_id FROM race_late",
                     [&](const db::Row& r) { late.push_back(r.text(0) + " of " + r.text(1)); }));
  EXPECT_TRUE(late.empty()) << "stored after the lock-out: " << late.size() << ", first " << late.front();
}

// The account a frame's event is about as its writer (a new message or its activity), "" for others.
std::string writerOf(const json::object& f) {
  const auto* d = f.if_contains("d");
  if (!d || !d->is_object()) return {};
  const auto& o = d->as_object();
  if (const auto* a = o.if_contains("last_author_id"); a && a->is_string()) return std::string(a->as_string());
  if (const auto* m = o.if_contains("message"); m && m->is_object())
    if (const auto* a = m->as_object().if_contains("author_id"); a && a->is_string()) return std::string(a->as_string());
  return {};
}

bool bannedIn(const json::object& f, const std::string& uid) {
  return f.at("op") == "USER_BANNED" && f.at("d").at("user_id") == json::value(uid);
}

// How many of the frames after uid's USER_BANNED are the account's (`theirs`), each a
// failure of round `round`; -1 when no USER_BANNED came.
template <class Theirs>
int lateAfterBan(const Frames& frames, const std::string& uid, int round, Theirs&& theirs) {
  int late = -1;
  for (const auto& f : frames) {
    if (late < 0 && bannedIn(f, uid)) late = 0;
    else if (late >= 0 && theirs(f)) ++late, ADD_FAILURE() << "round " << round << ": " << json::serialize(f);
  }
  EXPECT_GE(late, 0) << "no USER_BANNED in round " << round;
  return std::max(late, 0);
}

// The id of the message a frame's event is about, 0 for others.
int64_t messageOf(const json::object& f) {
  const auto* d = f.if_contains("d");
  if (!d || !d->is_object()) return 0;
  const auto& o = d->as_object();
  if (const auto* id = o.if_contains("last_message_id"); id && id->is_int64()) return id->as_int64();
  if (const auto* m = o.if_contains("message"); m && m->is_object())
    if (const auto* id = m->as_object().if_contains("id"); id && id->is_int64()) return id->as_int64();
  return 0;
}

// Channel and direct messages racing their author's ban, seen by a third session: every
// event of a message stored before the ban comes before USER_BANNED, and none after it.
TEST_F(IntegrityRace, NoEventOfABannedAuthorFollowsTheBan) {
  const std::string text = srv.channel("own", {{"name", "ban-watch"}, {"type", "text"}});
  auto watcher = srv.connect("ann");
  ASSERT_TRUE(watcher);
  LiveServer::subscribe(*watcher, text);
  const Rounds rounds(100);
  int n = 0, late = 0, stored = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string uid = "banw-" + std::to_string(i);
    const std::string dm = memberWithDm(uid, *watcher);
    auto ws = srv.connect(uid);
    ASSERT_TRUE(ws);
    LiveServer::subscribe(*ws, text);
    settle(*watcher);
    const Reply banned = banDuring(uid, [&] {
          for (int k = 0; k < 3; ++k) {
            const std::string cm = uid + "-" + std::to_string(k);
            LiveServer::send(*ws, "MSG_SEND", {{"channel_id", text}, {"client_msg_id", "c" + cm}, {"content", "x"}});
            LiveServer::send(*ws, "DM_MSG_SEND", {{"dm_id", dm}, {"client_msg_id", "d" + cm}, {"content", "x"}});
          }
        });
    ASSERT_EQ(banned.status, 200) << banned.raw;
    // The ban has committed: no message of the account can be stored from here on, so
    // the watcher waits for an event of each stored one and for the ban's own.
    const int64_t mine = count("SELECT COUNT(*) FROM messages WHERE author_id = ?", uid);
    stored += int(mine);
    auto frames = LiveServer::collect_until(
        *watcher,
        [&](const Frames& got) {
          std::set<int64_t> announced;
          bool ban = false;
          for (const auto& f : got) {
            if (writerOf(f) == uid) announced.insert(messageOf(f));
            if (bannedIn(f, uid)) ban = true;
          }
          return ban && int64_t(announced.size()) >= mine;
        },
        0ms);
    late += lateAfterBan(frames, uid, i, [&](const json::object& f) { return writerOf(f) == uid; });
  }
  EXPECT_EQ(late, 0) << "events of a banned author after USER_BANNED";
  std::printf("[integrity race] sends vs ban, watched: rounds %d, messages stored %d, events after the ban %d\n", n,
              stored, late);
}

// The message an edit or delete event names, 0 for other frames.
int64_t changedMessageOf(const json::object& f) {
  const auto& op = f.at("op");
  if (op != "MSG_EDITED" && op != "MSG_DELETED") return 0;
  const auto* id = f.at("d").as_object().if_contains("message_id");
  return id && id->is_int64() ? id->as_int64() : 0;
}

// Edits and deletions racing their author's ban, seen by a third session: the event of
// each change stored comes before USER_BANNED, and none after it.
TEST_F(IntegrityRace, NoEditOrDeleteEventOfABannedAuthorFollowsTheBan) {
  const std::string text = srv.channel("own", {{"name", "ban-changes"}, {"type", "text"}});
  auto watcher = srv.connect("ann");
  ASSERT_TRUE(watcher);
  LiveServer::subscribe(*watcher, text);
  const Rounds rounds(300);
  int n = 0, late = 0, changed = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string uid = "banc-" + std::to_string(i);
    srv.user(uid);
    int64_t edited = 0, removed = 0;
    for (int64_t* id : {&edited, &removed})
      must(srv.db->exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                             "VALUES ('channel', ?, ?, ?, 'x', ?)",
                             std::vector<db::Value>{text, uid, uid + (id == &edited ? "-e" : "-d"),
                                                    db::time_text(time::now())},
                             id));
    auto ws = srv.connect(uid);
    ASSERT_TRUE(ws);
    settle(*watcher);
    const Reply banned = banDuring(uid, [&] {
          LiveServer::send(*ws, "MSG_EDIT", {{"message_id", edited}, {"channel_id", text}, {"content", "late"}});
          LiveServer::send(*ws, "MSG_DELETE", {{"message_id", removed}, {"channel_id", text}});
        });
    ASSERT_EQ(banned.status, 200) << banned.raw;
    // Wait out the changes the server may still be handling: the ban closes their connection.
    (void)LiveServer::until(*ws, "NEVER", std::chrono::milliseconds(300));
    const bool was_edited =
        count("SELECT COUNT(*) FROM messages WHERE id = ? AND edited_at IS NOT NULL", std::to_string(edited)) > 0;
    const bool was_removed =
        count("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NULL", std::to_string(removed)) <= 0;
    changed += int(was_edited) + int(was_removed);
    auto frames = LiveServer::collect_until(
        *watcher,
        [&](const Frames& got) {
          bool ban = false, edit = !was_edited, gone = !was_removed;
          for (const auto& f : got) {
            ban = ban || bannedIn(f, uid);
            edit = edit || changedMessageOf(f) == edited;
            gone = gone || changedMessageOf(f) == removed;
          }
          return ban && edit && gone;
        },
        0ms);
    late += lateAfterBan(frames, uid, i, [&](const json::object& f) {
      const int64_t m = changedMessageOf(f);
      return m == edited || m == removed;
    });
  }
  EXPECT_EQ(late, 0) << "edit or delete events of a banned author after USER_BANNED";
  std::printf("[integrity race] edits and deletes vs ban, watched: rounds %d, changes stored %d, events after the ban %d\n",
              n, changed, late);
}

// The message a pin event is about when the member `uid` stored the pin, 0 for other frames.
int64_t pinnedBy(const json::object& f, const std::string& uid) {
  const auto& op = f.at("op");
  if (op != "MSG_PIN_UPDATE" && op != "DM_MSG_PIN_UPDATE") return 0;
  const auto& d = f.at("d").as_object();
  if (d.at("pinned_by") != json::value(uid)) return 0;
  const auto* id = d.if_contains("message_id");
  return id && id->is_int64() ? id->as_int64() : 0;
}

// A member's pins of another's messages (a channel's and a conversation's) racing the
// member's ban, seen by the messages' author: each pin stored comes before USER_BANNED,
// and none is stored or announced after it.
TEST_F(IntegrityRace, NoPinOfABannedMemberFollowsTheBan) {
  const std::string text = srv.channel("own", {{"name", "ban-pins"}, {"type", "text"}});
  ASSERT_EQ(srv.call("PUT", "/api/channels/" + text + "/settings", "own",
                     json::value{{"key", "pin_enabled"}, {"value", "true"}})
                .status,
            200);
  auto watcher = srv.connect("ann");
  ASSERT_TRUE(watcher);
  LiveServer::subscribe(*watcher, text);
  const Rounds rounds(150);
  int n = 0, late = 0, pinned = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    const std::string uid = "banp-" + std::to_string(i);
    const std::string dm = memberWithDm(uid, *watcher);
    int64_t in_channel = 0, in_dm = 0;
    for (int64_t* id : {&in_channel, &in_dm})
      must(srv.db->exec_id_v("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
                             "VALUES (?, ?, 'ann', ?, 'x', ?)",
                             std::vector<db::Value>{id == &in_dm ? "dm" : "channel", id == &in_dm ? dm : text,
                                                    uid + (id == &in_dm ? "-d" : "-c"), db::time_text(time::now())},
                             id));
    auto ws = srv.connect(uid);
    ASSERT_TRUE(ws);
    settle(*watcher);
    const Reply banned = banDuring(uid, [&] {
          LiveServer::send(*ws, "MSG_PIN", {{"channel_id", text}, {"message_id", in_channel}});
          LiveServer::send(*ws, "DM_MSG_PIN", {{"dm_id", dm}, {"message_id", in_dm}});
        });
    ASSERT_EQ(banned.status, 200) << banned.raw;
    // Wait out the pins the server may still be handling: the ban closes their connection.
    (void)LiveServer::until(*ws, "NEVER", std::chrono::milliseconds(300));
    std::set<int64_t> stored;
    must(srv.db->query("SELECT id FROM messages WHERE id IN (?, ?) AND is_pinned = 1 AND pinned_by = ?",
                       [&](const db::Row& r) { stored.insert(r.i64(0)); }, in_channel, in_dm, uid));
    pinned += int(stored.size());
    auto frames = LiveServer::collect_until(
        *watcher,
        [&](const Frames& got) {
          bool ban = false;
          std::set<int64_t> seen;
          for (const auto& f : got) {
            ban = ban || bannedIn(f, uid);
            if (const int64_t m = pinnedBy(f, uid)) seen.insert(m);
          }
          return ban && std::ranges::includes(seen, stored);
        });  // and then a while longer: a pin stored after the query above would announce itself late
    late += lateAfterBan(frames, uid, i, [&](const json::object& f) { return pinnedBy(f, uid) != 0; });
    std::set<int64_t> before_ban;
    for (const auto& f : frames) {
      if (bannedIn(f, uid)) break;
      if (const int64_t m = pinnedBy(f, uid)) before_ban.insert(m);
    }
    // A pin stored is one announced before the ban: none was stored after it.
    for (int64_t m : stored) EXPECT_TRUE(before_ban.contains(m)) << "round " << i << ": pin of " << m << " stored late";
  }
  EXPECT_EQ(late, 0) << "pin events of a banned member after USER_BANNED";
  std::printf("[integrity race] pins vs ban, watched: rounds %d, pins stored %d, events after the ban %d\n", n, pinned,
              late);
}

// Pack items and grants racing the pack's delete: no row names a deleted pack, and the
// file of an item stored first goes with the pack.
TEST_F(IntegrityRace, NoItemOrGrantOutlivesItsPack) {
  const auto uploads = srv.server->data_dir() / "uploads";
  std::filesystem::create_directories(uploads);
  const Rounds rounds(300);
  int n = 0;
  int items = 0, grants = 0, orphan_files = 0, server_errors = 0;
  for (int i = 0; rounds.more(i); ++i, ++n) {
    auto pack = srv.call("POST", "/api/admin/sticker-packs", "own",
                         json::value{{"name", "p" + std::to_string(i)}, {"visibility", "private"}});
    ASSERT_EQ(pack.status, 201) << pack.raw;
    const std::string pid(pack.at("pack").at("id").as_string());
    char name[64];
    std::snprintf(name, sizeof name, "sticker_%08x.png", 0x1000 + i);
    std::ofstream(uploads / name) << "png";
    must(srv.db->exec("INSERT INTO uploads (filename, uploader_id, prefix, created_at) VALUES (?, 'own', 'sticker', ?)",
                      std::string(name), db::time_text(time::now())));
    Reply item, grant, gone;
    together(
        [&] {
          item = srv.call("POST", "/api/admin/sticker-packs/" + pid + "/stickers", "own",
                          json::value{{"name", "s"}, {"file_url", "/uploads/" + std::string(name)}});
          grant = srv.call("PATCH", "/api/admin/sticker-packs/" + pid, "own", json::value{{"user_ids", json::array{"ann"}}});
        },
        [&] { gone = srv.call("DELETE", "/api/admin/sticker-packs/" + pid, "own"); });
    EXPECT_TRUE(gone.status == 200 || gone.status == 204) << gone.raw;
    for (const Reply* r : {&item, &grant})
      if (r->status >= 500) ++server_errors, ADD_FAILURE() << r->raw;
    items += int(count("SELECT COUNT(*) FROM stickers WHERE pack_id = ?", pid));
    grants += int(count("SELECT COUNT(*) FROM sticker_pack_users WHERE pack_id = ?", pid));
    // A sticker stored before the delete went with its pack, file and all.
    if (item.status == 201 && std::filesystem::exists(uploads / name)) ++orphan_files;
  }
  EXPECT_EQ(items, 0) << "stickers left in deleted packs";
  EXPECT_EQ(grants, 0) << "grants left for deleted packs";
  EXPECT_EQ(orphan_files, 0) << "files of stored stickers left behind by the pack's delete";
  EXPECT_EQ(server_errors, 0);
  std::printf("[integrity race] items and grants vs pack delete: rounds %d, items %d, grants %d, files %d\n", n, items,
              grants, orphan_files);
}

}  // namespace
}  // namespace qirova::testfix
