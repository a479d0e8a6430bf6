// Edit, delete, pin, react and mark read through the gateway's handlers, in one
// process with the real hub, writer, cache and database.
#include "ws/msg_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ws/msg_send.h"
#include "ws/send_test_fixture.h"
#include "ws/subscriptions.h"

namespace qirova::ws {
namespace {

// Sends one message as the session and returns its id.
int64_t sent(Session& s, const std::string& channel, const std::string& content = "hello",
             json::object extra = {}) {
  // Shared by all tests in the process, so no two sends carry the same "ops-N" value.
  static std::atomic<int> seq{0};
  json::object p = basic("ops-" + std::to_string(++seq), channel, content);
  // An extra field replaces a basic one of the same name.
  for (auto& kv : extra) p[kv.key()] = kv.value();
  HandleMsgSend(s, payload(p));
  // Reading the frames takes them off the queue, so anything that came along with the MSG_ACK is
  // gone afterwards.
  auto frames = got(s);
  for (auto& f : frames)
    if (f.at("op").as_string() == "MSG_ACK") return f.at("d").at("message_id").as_int64();
  // ADD_FAILURE does not stop the test; the caller goes on with id 0.
  ADD_FAILURE() << "no MSG_ACK";
  return 0;
}

// The frames of one op among those queued on the session.
std::vector<json::object> ofOp(Session& s, std::string_view op) {
  // Empties the whole queue, including frames of other ops, so a second call for another op sees
  // only what arrived since.
  std::vector<json::object> out;
  for (auto& f : got(s))
    if (f.at("op").as_string() == op) out.push_back(f.at("d").as_object());
  return out;
}

struct Refusal {
  std::string payload;
  const char* code;
  const char* message;
  // Left unset, the answer must carry no details at all; set, it is compared with the serialized
  // JSON.
  std::optional<std::string> details = std::nullopt;
};

// The cases run in order on one session, so a case that wrongly succeeds can affect those after
// it.
void expectRefusals(Session& s, void (*handler)(Session&, std::string_view), const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    // Cut to 80 characters because some payloads exceed ten thousand.
    SCOPED_TRACE(c.payload.substr(0, 80));
    handler(s, c.payload);
    auto d = onlyError(s, c.payload.substr(0, 80));
    EXPECT_EQ(d.at("code").as_string(), c.code);
    EXPECT_EQ(d.at("message").as_string(), c.message);
    if (c.details) {
      // In a helper, ASSERT leaves only this function: the remaining cases are skipped, but the
      // calling test goes on.
      ASSERT_TRUE(d.contains("details"));
      EXPECT_EQ(json::serialize(d.at("details")), *c.details);
    } else {
      EXPECT_FALSE(d.contains("details"));
    }
  }
}

// Reads a message back as a new subscriber would see it, from the MSG_SYNC that follows a
// subscribe. The value is serialized JSON, so a string keeps its quotes ("\"second\"") and a
// number does not ("1"). The session stays subscribed to the channel.
std::string historyContent(Session& s, const std::string& channel, int64_t id, const char* key = "content") {
  HandleSubscribe(s, payload({{"channel_id", channel}}));
  for (auto& f : got(s)) {
    if (f.at("op").as_string() != "MSG_SYNC") continue;
    for (auto& m : f.at("d").at("messages").as_array())
      if (m.at("id").as_int64() == id) return json::serialize(m.at(key));
  }
  return "<absent>";
}

TEST(MsgOps, EditReachesEverySubscriberAndOnlyTheAuthorMayEdit) {
  SendFixture fx("ops-edit");
  for (auto u : {"a", "b", "mod"}) fx.user(u);
  fx.grant("mod", "moderate_messages");
  fx.channel("c");
  fx.channel("d");
  fx.channel("frozen");
  fx.setting("frozen", "edit_enabled", "false");
  auto a = fx.session("a");
  auto a2 = fx.session("a");
  auto b = fx.session("b");
  auto mod = fx.session("mod");
  // The moderator is left out on purpose: the later check that its queue is empty shows that an
  // edit goes to subscribers only.
  for (auto& s : {a, a2, b}) s->Subscribe("c");
  int64_t id = sent(*a, "c", "first");
  int64_t frozen = sent(*a, "frozen");
  int64_t other = sent(*b, "d");
  // Clears what the setup queued, so that the checks below count only frames caused by the edit.
  for (auto& s : {a, a2, b, mod}) taken(*s);

  HandleMsgEdit(*a, payload({{"message_id", id}, {"channel_id", "c"}, {"content", "second"}}));
  // The author's own two sessions get the broadcast just like the other member; there is no
  // separate answer to the editor.
  for (auto* s : {a.get(), a2.get(), b.get()}) {
    auto e = ofOp(*s, "MSG_EDITED");
    ASSERT_EQ(e.size(), 1u);
    // The full key list is compared, so a field added to the payload fails here too.
    EXPECT_EQ(keysOf(e[0]), (std::vector<std::string>{"channel_id", "content", "edited_at", "message_id"}));
    EXPECT_EQ(e[0].at("content").as_string(), "second");
    EXPECT_EQ(e[0].at("message_id").as_int64(), id);
    EXPECT_TRUE(time::parse_rfc3339(e[0].at("edited_at").as_string()));
  }
  EXPECT_TRUE(got(*mod).empty());
  EXPECT_EQ(historyContent(*b, "c", id), "\"second\"");

  // Written straight to the table to get a row that exists but is marked deleted; the edit must
  // treat it like an id that was never there.
  ASSERT_TRUE(fx.d().exec("INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, "
                          "created_at, deleted_at) VALUES ('channel', 'c', 'a', 'gone', 'x', ?, ?)",
                          time::format_rfc3339(time::now()), time::format_rfc3339(time::now())));
  // Read right after the insert, before another one can change it.
  int64_t deleted = fx.d().last_insert_id();
  auto edit = [](int64_t m, const std::string& ch, const std::string& text) {
    return payload({{"message_id", m}, {"channel_id", ch}, {"content", text}});
  };
  // A wrong type (message_id as "1") is INVALID_PAYLOAD, while a missing field is
  // VALIDATION_ERROR. The mismatch case uses a real message that lives in channel d but is
  // addressed through c.
  expectRefusals(*a, HandleMsgEdit,
                 {{"[1]", "INVALID_PAYLOAD", "Invalid MSG_EDIT payload"},
                  {R"({"message_id":"1","channel_id":"c","content":"x"})", "INVALID_PAYLOAD", "Invalid MSG_EDIT payload"},
                  {"{}", "VALIDATION_ERROR", "message_id, channel_id, and content are required"},
                  {payload({{"message_id", id}, {"channel_id", "c"}}), "VALIDATION_ERROR",
                   "message_id, channel_id, and content are required"},
                  {edit(id, "c", std::string(10001, 'x')), "VALIDATION_ERROR",
                   "content must not exceed 10000 characters"},
                  {edit(999999, "c", "x"), "NOT_FOUND", "Message not found"},
                  {edit(deleted, "c", "x"), "NOT_FOUND", "Message not found"},
                  {edit(other, "c", "x"), "VALIDATION_ERROR", "channel_id does not match message channel"},
                  {edit(frozen, "frozen", "x"), "FORBIDDEN", "Editing is disabled in this channel"}});
  // The moderate_messages right does not extend to editing: the moderator gets the same refusal as
  // a plain member.
  for (auto* s : {b.get(), mod.get()}) {
    HandleMsgEdit(*s, edit(id, "c", "theirs"));
    EXPECT_EQ(onlyError(*s, "not the author").at("message").as_string(), "You can only edit your own messages");
  }
  HandleMsgEdit(*a, edit(id, "c", std::string(10000, 'y')));  // exactly the limit
  EXPECT_EQ(ofOp(*a, "MSG_EDITED").size(), 1u);
}

TEST(MsgOps, DeleteRemovesRowsClaimsAndFilesAndAuditsOnlyAModeratorsOverride) {
  SendFixture fx("ops-delete");
  for (auto u : {"a", "b", "mod"}) fx.user(u);
  fx.grant("mod", "moderate_messages");
  fx.channel("c");
  fx.channel("locked");
  // Blocks the author's own delete in this channel, so that only the moderator's override can
  // succeed there.
  fx.setting("locked", "delete_enabled", "false");
  auto a = fx.session("a");
  auto b = fx.session("b");
  auto mod = fx.session("mod");
  b->Subscribe("c");
  fx.upload("a", "msg_one.png", 10);
  // The thumbnail exists only as a file, without an upload of its own, and must still be removed
  // with the message.
  fx.file("msg_one_thumb.jpg", 5);
  int64_t with_file = sent(*a, "c", "pic",
                           {{"attachments", json::array{json::object{{"url", "/uploads/msg_one.png"},
                                                                     {"thumbnail_url", "/uploads/msg_one_thumb.jpg"}}}}});
  fx.upload("a", "msg_two.png", 10);
  // Has its own attachment, to show that deleting the first message leaves other messages' files
  // alone.
  int64_t kept = sent(*a, "c", "pic2", {{"attachments", json::array{json::object{{"url", "/uploads/msg_two.png"}}}}});
  int64_t in_locked = sent(*a, "locked");
  // The moderator's own message in the locked channel: deleting it must succeed without leaving an
  // audit row.
  int64_t mods_own = sent(*mod, "locked");
  for (auto& s : {a, b, mod}) taken(*s);

  // Another member may not delete; the files stay.
  HandleMsgDelete(*b, payload({{"message_id", kept}, {"channel_id", "c"}}));
  EXPECT_EQ(onlyError(*b, "member").at("message").as_string(), "You can only delete your own messages");
  EXPECT_TRUE(fs::exists(fx.uploads / "msg_two.png"));

  HandleMsgDelete(*a, payload({{"message_id", with_file}, {"channel_id", "c"}}));
  auto del = ofOp(*b, "MSG_DELETED");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(json::serialize(del[0]), R"({"channel_id":"c","message_id":)" + std::to_string(with_file) + "}");
  // The row itself must be gone, not just marked as deleted.
  EXPECT_EQ(fx.count(("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(with_file)).c_str()), 0);
  EXPECT_EQ(fx.count(("SELECT COUNT(*) FROM message_attachments WHERE message_id = " + std::to_string(with_file))
                         .c_str()),
            0);
  // Holds whether the upload row was removed or only lost its claim.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM uploads WHERE filename = 'msg_one.png' AND claimed_by IS NOT NULL"), 0);
  EXPECT_FALSE(fs::exists(fx.uploads / "msg_one.png"));
  EXPECT_FALSE(fs::exists(fx.uploads / "msg_one_thumb.jpg"));
  EXPECT_TRUE(fs::exists(fx.uploads / "msg_two.png"));

  HandleMsgDelete(*a, payload({{"message_id", in_locked}, {"channel_id", "locked"}}));
  EXPECT_EQ(onlyError(*a, "locked").at("message").as_string(), "Deleting is disabled in this channel");
  // Neither the author's successful delete nor the refused attempts may have been audited.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM audit_logs"), 0);
  // Overrides both the channel's setting and the authorship rule, the one deletion here that must
  // be audited.
  HandleMsgDelete(*mod, payload({{"message_id", in_locked}, {"channel_id", "locked"}}));
  EXPECT_TRUE(ofOp(*mod, "ERROR").empty());
  HandleMsgDelete(*mod, payload({{"message_id", mods_own}, {"channel_id", "locked"}}));
  EXPECT_TRUE(ofOp(*mod, "ERROR").empty());
  std::vector<std::string> rows;
  ASSERT_TRUE(fx.d().query("SELECT actor_id, action, target_type, target_id, details FROM audit_logs",
                           [&](const db::Row& r) {
                             rows.push_back(r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3) + "|" +
                                            r.text(4));
                           }));
  // Exactly one row after three successful deletes: the author's own and the moderator's own leave
  // none. The details keep the author, which can no longer be looked up once the message is gone.
  EXPECT_EQ(rows, (std::vector<std::string>{"mod|delete_message|message|" + std::to_string(in_locked) +
                                            "|channel_id: locked; author_id: a"}));
  // The last case names an existing message through the wrong channel, so it must fail on the
  // mismatch and not as missing.
  expectRefusals(*a, HandleMsgDelete,
                 {{"7", "INVALID_PAYLOAD", "Invalid MSG_DELETE payload"},
                  {payload({{"channel_id", "c"}}), "VALIDATION_ERROR", "message_id and channel_id are required"},
                  {payload({{"message_id", 424242}, {"channel_id", "c"}}), "NOT_FOUND", "Message not found"},
                  {payload({{"message_id", kept}, {"channel_id", "locked"}}), "VALIDATION_ERROR",
                   "channel_id does not match message channel"}});
}

TEST(MsgOps, PinsToggleWithTheSettingOrAModeratorsAuditedOverride) {
  SendFixture fx("ops-pin");
  for (auto u : {"a", "mod"}) fx.user(u);
  fx.grant("mod", "moderate_messages");
  fx.channel("c");
  fx.channel("open");
  // Channel c has no such setting, and there a plain member is refused.
  fx.setting("open", "pin_enabled", "true");
  auto a = fx.session("a");
  auto mod = fx.session("mod");
  a->Subscribe("c");
  int64_t id = sent(*a, "c");
  int64_t open_id = sent(*a, "open");
  for (auto& s : {a, mod}) taken(*s);

  // Each case gets past the checks before the one it tests: the unknown channel is paired with a
  // real message, and the mismatch uses the channel open to pinning, so permission is not what
  // stops it.
  expectRefusals(*a, HandleMsgPin,
                 {{payload({{"channel_id", "c"}, {"message_id", id}}), "FORBIDDEN",
                   "You don't have permission to pin messages"},
                  {payload({{"channel_id", "nope"}, {"message_id", id}}), "NOT_FOUND", "Channel not found",
                   R"({"channel_id":"nope"})"},
                  {payload({{"channel_id", "open"}, {"message_id", id}}), "VALIDATION_ERROR",
                   "Message does not belong to this channel"},
                  {payload({{"channel_id", "c"}}), "VALIDATION_ERROR", "channel_id and message_id are required"},
                  {"x", "INVALID_PAYLOAD", "Invalid MSG_PIN payload"}});

  HandleMsgPin(*mod, payload({{"channel_id", "c"}, {"message_id", id}}));
  auto pin = ofOp(*a, "MSG_PIN_UPDATE");
  ASSERT_EQ(pin.size(), 1u);
  EXPECT_EQ(keysOf(pin[0]),
            (std::vector<std::string>{"channel_id", "is_pinned", "message_id", "pinned_at", "pinned_by"}));
  // The flag travels as the number 1 or 0, not as a JSON boolean.
  EXPECT_EQ(pin[0].at("is_pinned").as_int64(), 1);
  EXPECT_EQ(pin[0].at("pinned_by").as_string(), "mod");
  EXPECT_TRUE(time::parse_rfc3339(pin[0].at("pinned_at").as_string()));
  // The same request again unpins; there is no separate operation for it.
  HandleMsgPin(*mod, payload({{"channel_id", "c"}, {"message_id", id}}));
  pin = ofOp(*a, "MSG_PIN_UPDATE");
  ASSERT_EQ(pin.size(), 1u);
  // An unpinned message has a null pinned_at but an empty string for pinned_by.
  EXPECT_EQ(json::serialize(pin[0]),
            R"({"channel_id":"c","is_pinned":0,"message_id":)" + std::to_string(id) + R"(,"pinned_at":null,"pinned_by":""})");
  std::vector<std::string> actions;
  ASSERT_TRUE(fx.d().query("SELECT action FROM audit_logs ORDER BY id", [&](const db::Row& r) {
    actions.push_back(r.text(0));
  }));
  EXPECT_EQ(actions, (std::vector<std::string>{"pin_message", "unpin_message"}));

  // With pins open a member pins, unaudited, and history shows it.
  HandleMsgPin(*a, payload({{"channel_id", "open"}, {"message_id", open_id}}));
  EXPECT_TRUE(ofOp(*a, "ERROR").empty());
  // Still the two rows from the moderator's pin and unpin above.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM audit_logs"), 2);
  // Subscribing anew shows that the pin was stored and not merely broadcast.
  EXPECT_EQ(historyContent(*a, "open", open_id, "is_pinned"), "1");
}

TEST(MsgOps, ReactionsToggleAreBoundedAndSendTheWholeList) {
  SendFixture fx("ops-react");
  fx.user("a");
  fx.channel("c");
  fx.channel("d");
  auto a = fx.session("a");
  a->Subscribe("c");
  int64_t id = sent(*a, "c");
  int64_t elsewhere = sent(*a, "d");
  taken(*a);
  // An m of 0 stands for the test's main message, since a default argument cannot refer to the
  // local id.
  auto react = [&](const std::string& emoji, int64_t m = 0, const std::string& ch = "c") {
    return payload({{"channel_id", ch}, {"message_id", m ? m : id}, {"emoji", emoji}});
  };
  HandleMsgReact(*a, react("👍"));
  auto up = ofOp(*a, "MSG_REACT_UPDATE");
  ASSERT_EQ(up.size(), 1u);
  // Compared as text, so the order of the keys within each reaction counts as well.
  EXPECT_EQ(json::serialize(up[0]), R"({"channel_id":"c","message_id":)" + std::to_string(id) +
                                        R"(,"reactions":[{"emoji":"👍","count":1,"user_ids":["a"]}]})");
  // The same emoji from the same user takes the reaction back. The update still goes out, with an
  // empty list.
  HandleMsgReact(*a, react("👍"));
  up = ofOp(*a, "MSG_REACT_UPDATE");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(json::serialize(up[0].at("reactions")), "[]");

  // Sixteen emoji of 4 bytes make 64 bytes and must pass; one more letter makes 65 and is refused.
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "😀";  // 4 bytes each
  seventeen = sixteen + "a";
  // This reaction stays on the message and is the first of the twenty counted below.
  HandleMsgReact(*a, react(sixteen));
  EXPECT_EQ(ofOp(*a, "MSG_REACT_UPDATE").size(), 1u);
  expectRefusals(*a, HandleMsgReact,
                 {{react(seventeen), "VALIDATION_ERROR", "emoji too long"},
                  {react("x", elsewhere), "VALIDATION_ERROR", "Message does not belong to this channel"},
                  {react(""), "VALIDATION_ERROR", "channel_id, message_id, and emoji are required"},
                  {react("x", 987654), "NOT_FOUND", "Message not found"},
                  {"[]", "INVALID_PAYLOAD", "Invalid MSG_REACT payload"}});

  // Adds e1 to e19, which with the long one above makes 20.
  for (int i = 1; i < 20; ++i) HandleMsgReact(*a, react("e" + std::to_string(i)));  // 20 different in all
  EXPECT_TRUE(ofOp(*a, "ERROR").empty());
  expectRefusals(*a, HandleMsgReact,
                 {{react("one-more"), "VALIDATION_ERROR", "too many different reactions on this message",
                   R"({"max_reactions":20})"}});
  // With the message full, the first call drops it to 19 different emoji and the second brings it
  // back to 20.
  HandleMsgReact(*a, react("e1"));  // leaving one that is there is always allowed
  HandleMsgReact(*a, react("e1"));  // and joining it again
  EXPECT_TRUE(ofOp(*a, "ERROR").empty());
  // Counted in the table as well, to show that the refused emoji was not stored.
  EXPECT_EQ(fx.count(("SELECT COUNT(DISTINCT emoji) FROM message_reactions WHERE message_id = " + std::to_string(id))
                         .c_str()),
            20);
}

TEST(MsgOps, ConcurrentReactionsNeverFailAndTheLastUpdateShowsTheStoredList) {
  SendFixture fx("ops-react-race");
  fx.user("watcher");
  fx.channel("c");
  std::vector<SessionPtr> users;
  for (int i = 0; i < 8; ++i) {
    fx.user("u" + std::to_string(i));
    users.push_back(fx.session("u" + std::to_string(i)));
  }
  auto w = fx.session("watcher");
  w->Subscribe("c");
  int64_t id = sent(*w, "c");
  taken(*w);
  // Otherwise frames from the setup could be mistaken for results of the race.
  for (auto& s : users) taken(*s);
  const std::string p = payload({{"channel_id", "c"}, {"message_id", id}, {"emoji", "🔥"}});
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  // The threads spin until go is set, so that the handlers start as close together as possible.
  for (auto& s : users)
    ts.emplace_back([&, s] {
      while (!go) std::this_thread::yield();
      HandleMsgReact(*s, p);
    });
  go = true;
  for (auto& t : ts) t.join();
  for (auto& s : users) EXPECT_TRUE(ofOp(*s, "ERROR").empty());
  // One row per user: no reaction lost, none doubled.
  EXPECT_EQ(fx.count(("SELECT COUNT(*) FROM message_reactions WHERE message_id = " + std::to_string(id)).c_str()), 8);
  auto ups = ofOp(*w, "MSG_REACT_UPDATE");
  ASSERT_EQ(ups.size(), 8u);
  // Every update carries the whole list, so a client trusts the latest one. A snapshot with seven
  // users arriving after the one with eight would leave it wrong for good, hence the check on the
  // last frame and not just on the number of frames.
  const auto& last = ups.back().at("reactions").as_array();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].at("count").as_int64(), 8);
  EXPECT_EQ(last[0].at("user_ids").as_array().size(), 8u);

  // One user toggling from two sessions at once: no error, one add and one removal.
  auto second = fx.session("u0");
  taken(*second);
  // Must be reset before the new threads exist, or they would not wait for each other.
  go = false;
  // The old threads are already joined; joining them again below would throw.
  ts.clear();
  for (auto* s : {users[0].get(), second.get()})
    ts.emplace_back([&, s] {
      while (!go) std::this_thread::yield();
      HandleMsgReact(*s, p);
    });
  go = true;
  for (auto& t : ts) t.join();
  EXPECT_TRUE(ofOp(*users[0], "ERROR").empty());
  EXPECT_TRUE(ofOp(*second, "ERROR").empty());
  // u0 had a reaction before, so its two toggles take the count from 8 to 7 and back to 8, in
  // whichever order the sessions get in.
  EXPECT_EQ(fx.count(("SELECT COUNT(*) FROM message_reactions WHERE message_id = " + std::to_string(id)).c_str()), 8);
}

TEST(MsgOps, MarkReadAcknowledgesSyncsOtherSessionsAndNeverMovesBack) {
  SendFixture fx("ops-read");
  for (auto u : {"a", "b", "x", "y"}) fx.user(u);
  fx.channel("c");
  fx.channel("secret", 1);
  // Two conversations, one with a and one without, to test the DM access rule from both sides.
  ASSERT_TRUE(fx.d().exec("INSERT INTO dm_conversations (id, user1_id, user2_id, created_at) VALUES "
                          "('dm-ab', 'a', 'b', ''), ('dm-xy', 'x', 'y', '')"));
  auto a = fx.session("a");
  auto a2 = fx.session("a");
  for (auto& s : {a, a2}) taken(*s);
  // Reads the stored marker directly, because the acknowledgement alone does not show what was
  // kept.
  auto marker = [&](const std::string& ch) {
    return fx.count(("SELECT last_read_message_id FROM channel_reads WHERE user_id = 'a' AND channel_id = '" + ch + "'")
                        .c_str());
  };
  auto mark = [](const std::string& ch, int64_t id) {
    return payload({{"channel_id", ch}, {"last_read_message_id", id}});
  };

  HandleMarkRead(*a, mark("c", 50));
  EXPECT_EQ(json::serialize(onlyOp(*a, "MARK_READ_ACK", "ack")), R"({"channel_id":"c","last_read_message_id":50})");
  // The user's other session learns of the new marker through READ_STATE_SYNC, with the same body
  // as the acknowledgement.
  auto sync = ofOp(*a2, "READ_STATE_SYNC");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(json::serialize(sync[0]), R"({"channel_id":"c","last_read_message_id":50})");
  EXPECT_EQ(marker("c"), 50);  // above every stored message: stored unchanged
  HandleMarkRead(*a, mark("c", 7));
  // The acknowledgement repeats the requested 7, although the stored marker stays at 50.
  EXPECT_EQ(onlyOp(*a, "MARK_READ_ACK", "ack").at("last_read_message_id").as_int64(), 7);
  EXPECT_EQ(marker("c"), 50);
  // A DM's id goes in the same channel_id field and its marker lands in the same table.
  HandleMarkRead(*a, mark("dm-ab", 3));
  onlyOp(*a, "MARK_READ_ACK", "dm ack");
  EXPECT_EQ(marker("dm-ab"), 3);

  // An id of 0 is treated as missing. An existing channel or DM that a may not read is FORBIDDEN,
  // while an id that matches neither is NOT_FOUND.
  expectRefusals(*a, HandleMarkRead,
                 {{"{", "VALIDATION_ERROR", "invalid JSON payload"},
                  {"{}", "VALIDATION_ERROR", "channel_id and last_read_message_id are required"},
                  {mark("c", 0), "VALIDATION_ERROR", "channel_id and last_read_message_id are required"},
                  {mark("dm-xy", 1), "FORBIDDEN", "access denied", R"({"channel_id":"dm-xy"})"},
                  {mark("secret", 1), "FORBIDDEN", "access denied", R"({"channel_id":"secret"})"},
                  {mark("neither", 1), "NOT_FOUND", "channel or DM not found", R"({"channel_id":"neither"})"}});
  // The refused request must not have left a marker behind; -1 here means that no row was found.
  EXPECT_EQ(marker("dm-xy"), -1);
}

}  // namespace
}  // namespace qirova::ws
