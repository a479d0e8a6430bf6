// Writes on a message or a channel racing its deletion, from outside: two clients
// fire the two requests at the same moment against the real server, round after
// round. Nothing may be left behind (reaction rows, read markers, note rows, a
// rewritten text of a deleted forum reply), and no client may get a message's edit
// or reaction event after its deletion event.
//
// Each gateway client handles its frames one at a time, so a PING answered by PONG
// after a request means that request is done and its events are queued.
//
// Rounds: QIROVA_RACE_ROUNDS (default 12 per pair; run 200 or more by hand).
#include "testutil/live_server_fixture.h"
#include "db/record.h"
#include "testutil/race.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

int rounds() { return testutil::race_rounds(12); }
using testutil::together;

// Waits until every frame the client sent before is handled; the frames read on the
// way are appended to `seen`.
void settle(testutil::WsClient& c, Frames* seen = nullptr) {
  LiveServer::send(c, "PING", {});
  ASSERT_TRUE(LiveServer::until(c, "PONG", testutil::kPatience, seen)) << "no PONG";
}

int64_t idOf(const json::object& f) {
  const auto& d = f.at("d").as_object();
  auto* m = d.if_contains("message_id");
  return m && m->is_int64() ? m->as_int64() : -1;
}

// Events about message `id` that arrived after its deletion event.
int lateEvents(const Frames& log, int64_t id, std::string_view deleted_op) {
  bool deleted = false;
  int late = 0;
  for (const auto& f : log) {
    if (idOf(f) != id) continue;
    if (f.at("op").as_string() == deleted_op) deleted = true;
    else if (deleted) ++late;
  }
  return late;
}

class ChatRace : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.user("own", "owner");
    srv.user("ann");
  }
  int64_t message(const std::string& type, const std::string& target, const std::string& author,
                  const std::string& content, std::optional<int64_t> reply_to = std::nullopt) {
    must(srv.db->exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at, "
                      "reply_to_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      type, target, author, "race-" + std::to_string(++seq), content, db::time_text(time::now()),
                      reply_to));
    return **srv.db->scalar_int("SELECT last_insert_rowid()");
  }
  std::unique_ptr<testutil::WsClient> session(const std::string& uid, std::string_view sub_op = "",
                                              const std::string& key = "", std::string_view key_name = "") {
    auto c = srv.connect(uid);
    if (c && !sub_op.empty()) {
      LiveServer::send(*c, sub_op, {{key_name, key}});
      settle(*c);
    }
    return c;
  }

  LiveServer srv;
  int seq = 0;
};

// One kind of edit-versus-delete race.
struct EditCase {
  std::string name;
  std::string edit_op, delete_op, edited_op, deleted_op, key_name;
  bool forum = false;
};

TEST_F(ChatRace, AnEditNeverFollowsItsDeletion) {
  must(srv.db->exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES ('dm-race', 'ann', 'own', ?)",
                    db::time_text(time::now())));
  const std::string text = srv.channel("own", {{"name", "race-text"}, {"type", "text"}});
  const std::string forum = srv.channel("own", {{"name", "race-forum"}, {"type", "forum"}});
  auto post = srv.call("POST", "/api/channels/" + forum + "/forum/posts", "own",
                       json::value{{"title", "race"}, {"body", "root"}});
  ASSERT_EQ(post.status, 201) << post.raw;
  const int64_t root = **srv.db->scalar_int("SELECT message_id FROM forum_posts WHERE channel_id = ?", forum);

  const EditCase cases[] = {
      {"channel", "MSG_EDIT", "MSG_DELETE", "MSG_EDITED", "MSG_DELETED", "channel_id", false},
      {"forum reply", "MSG_EDIT", "MSG_DELETE", "MSG_EDITED", "MSG_DELETED", "channel_id", true},
      {"conversation", "DM_MSG_EDIT", "DM_MSG_DELETE", "DM_MSG_EDITED", "DM_MSG_DELETED", "dm_id", false},
  };
  const int n = rounds();
  for (const auto& c : cases) {
    const bool dm = c.key_name == "dm_id";
    const std::string target = dm ? "dm-race" : c.forum ? forum : text;
    const std::string sub = dm ? "DM_SUBSCRIBE" : "SUBSCRIBE";
    // The author edits from one session and deletes from another; the peer watches.
    auto editor = session("ann", sub, target, c.key_name);
    auto deleter = session("ann", sub, target, c.key_name);
    auto watcher = session("own", sub, target, c.key_name);
    ASSERT_TRUE(editor && deleter && watcher);
    int late = 0, rewritten = 0, leftovers = 0, edits_first = 0;
    for (int i = 0; i < n; ++i) {
      const std::string orig = "orig-" + std::to_string(i);
      const int64_t id = c.forum ? message("channel", target, "ann", orig, root)
                                 : message(dm ? "dm" : "channel", target, "ann", orig);
      together(
          [&] {
            LiveServer::send(*editor, c.edit_op,
                             {{"message_id", id}, {c.key_name, target}, {"content", "edit-" + std::to_string(i)}});
          },
          [&] { LiveServer::send(*deleter, c.delete_op, {{"message_id", id}, {c.key_name, target}}); });
      Frames ed, del, seen;
      settle(*editor, &ed);
      settle(*deleter, &del);
      settle(*watcher, &seen);
      for (const auto* log : {&ed, &del, &seen}) late += lateEvents(*log, id, c.deleted_op);
      for (const auto& f : seen)
        if (f.at("op").as_string() == c.edited_op && idOf(f) == id) ++edits_first;
      if (c.forum) {
        // A soft-deleted reply keeps the text it had when it was deleted: an edit
        // may only land before the deletion, and then its event came first.
        auto kept = srv.count("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NOT NULL AND content = '" +
                                  orig + "'",
                              std::to_string(id));
        auto edited = srv.count("SELECT COUNT(*) FROM messages WHERE id = ? AND deleted_at IS NOT NULL AND content <> '" +
                                    orig + "'",
                                std::to_string(id));
        EXPECT_EQ(kept + edited, 1) << c.name << " round " << i;
        // Rewritten after the deletion: the stored text changed, but its edit event did
        // not come before the deletion event.
        bool announced = false;
        for (const auto& f : seen) {
          if (idOf(f) != id) continue;
          if (f.at("op").as_string() == c.deleted_op) break;
          if (f.at("op").as_string() == c.edited_op) announced = true;
        }
        if (edited == 1 && !announced) ++rewritten;
      } else {
        leftovers += int(srv.count("SELECT COUNT(*) FROM messages WHERE id = ?", std::to_string(id)));
      }
    }
    EXPECT_EQ(late, 0) << c.name << ": events after the deletion event";
    EXPECT_EQ(rewritten, 0) << c.name << ": deleted replies whose text was rewritten";
    EXPECT_EQ(leftovers, 0) << c.name;
    std::printf("[chat race] %s: rounds %d, edits before the delete %d, late events %d, rewritten %d, leftovers %d\n",
                c.name.c_str(), n, edits_first, late, rewritten, leftovers);
  }
}

TEST_F(ChatRace, AReactionNeverOutlivesItsMessageOrChannel) {
  const std::string text = srv.channel("own", {{"name", "react-text"}, {"type", "text"}});
  auto reacter = session("ann", "SUBSCRIBE", text, "channel_id");
  auto deleter = session("own", "SUBSCRIBE", text, "channel_id");
  ASSERT_TRUE(reacter && deleter);
  const int n = rounds();
  int leftovers = 0, late = 0;
  // Against the message's deletion (by a moderator).
  for (int i = 0; i < n; ++i) {
    const int64_t id = message("channel", text, "own", "m");
    together([&] { LiveServer::send(*reacter, "MSG_REACT", {{"channel_id", text}, {"message_id", id}, {"emoji", "👍"}}); },
             [&] { LiveServer::send(*deleter, "MSG_DELETE", {{"channel_id", text}, {"message_id", id}}); });
    Frames r, d;
    settle(*reacter, &r);
    settle(*deleter, &d);
    late += lateEvents(r, id, "MSG_DELETED") + lateEvents(d, id, "MSG_DELETED");
    leftovers += int(srv.count("SELECT COUNT(*) FROM message_reactions WHERE message_id = ?", std::to_string(id)));
  }
  // Against the channel's deletion.
  int chan_leftovers = 0;
  for (int i = 0; i < n; ++i) {
    const std::string ch = srv.channel("own", {{"name", "react-" + std::to_string(i)}, {"type", "text"}});
    const int64_t id = message("channel", ch, "own", "m");
    Reply gone;
    together([&] { LiveServer::send(*reacter, "MSG_REACT", {{"channel_id", ch}, {"message_id", id}, {"emoji", "👍"}}); },
             [&] { gone = srv.call("DELETE", "/api/channels/" + ch, "own"); });
    ASSERT_EQ(gone.status, 204) << gone.raw;
    settle(*reacter);
    chan_leftovers += int(srv.count("SELECT COUNT(*) FROM message_reactions WHERE message_id = ?", std::to_string(id)));
  }
  EXPECT_EQ(leftovers, 0) << "reactions left on deleted messages";
  EXPECT_EQ(chan_leftovers, 0) << "reactions left in deleted channels";
  EXPECT_EQ(late, 0) << "reaction events after the deletion event";
  std::printf("[chat race] reactions: rounds %d, leftovers %d (message) %d (channel), late events %d\n", n, leftovers,
              chan_leftovers, late);
}

TEST_F(ChatRace, AReadMarkerNeverOutlivesItsChannel) {
  auto reader = session("ann");
  ASSERT_TRUE(reader);
  const int n = rounds();
  int leftovers = 0;
  for (int i = 0; i < n; ++i) {
    const std::string ch = srv.channel("own", {{"name", "read-" + std::to_string(i)}, {"type", "text"}});
    Reply gone, marked;
    const bool rest = i % 2 == 1;  // the REST form and the gateway's, in turn
    together(
        [&] {
          if (rest)
            marked = srv.call("POST", "/api/mark-read", "ann", json::value{{"channel_id", ch}, {"last_read_message_id", 7}});
          else
            LiveServer::send(*reader, "MARK_READ", {{"channel_id", ch}, {"last_read_message_id", 7}});
        },
        [&] { gone = srv.call("DELETE", "/api/channels/" + ch, "own"); });
    ASSERT_EQ(gone.status, 204) << gone.raw;
    if (rest) EXPECT_TRUE(marked.status == 200 || marked.status == 404) << marked.raw;
    else settle(*reader);
    leftovers += int(srv.count("SELECT COUNT(*) FROM channel_reads WHERE channel_id = ?", ch));
  }
  EXPECT_EQ(leftovers, 0) << "read markers left for deleted channels";
  auto reads = srv.call("GET", "/api/reads", "ann");
  ASSERT_EQ(reads.status, 200) << reads.raw;
  EXPECT_EQ(reads.raw.find("read-"), std::string::npos);
  const json::value& list = reads.body.is_object() && reads.body.as_object().contains("reads") ? reads.at("reads") : reads.body;
  EXPECT_TRUE(list.is_array() && list.as_array().empty()) << reads.raw;
  std::printf("[chat race] read markers: rounds %d, leftovers %d\n", n, leftovers);
}

TEST_F(ChatRace, ANoteSaveNeverOutlivesItsChannel) {
  const int n = rounds();
  int leftovers = 0, saved_first = 0;
  for (int i = 0; i < n; ++i) {
    const std::string ch =
        srv.channel("own", {{"name", "note-" + std::to_string(i)}, {"type", "multi"}, {"subtype", "note"}});
    Reply gone, saved;
    together(
        [&] {
          saved = srv.call("PUT", "/api/channels/" + ch + "/note", "own", json::value{{"content", "n"}, {"version", 0}});
        },
        [&] { gone = srv.call("DELETE", "/api/channels/" + ch, "own"); });
    ASSERT_EQ(gone.status, 204) << gone.raw;
    // Saved before the deletion (and then removed with it), or refused as a missing channel.
    if (saved.status == 200) ++saved_first;
    else {
      EXPECT_EQ(saved.status, 404) << saved.raw;
      EXPECT_EQ(err_message(saved), "Channel not found") << saved.raw;
    }
    leftovers += int(srv.count("SELECT COUNT(*) FROM note_contents WHERE channel_id = ?", ch));
  }
  EXPECT_EQ(leftovers, 0) << "notes left for deleted channels";
  std::printf("[chat race] note saves: rounds %d, saved before the deletion %d, leftovers %d\n", n, saved_first,
              leftovers);
}

}  // namespace
}  // namespace qirova::testfix
