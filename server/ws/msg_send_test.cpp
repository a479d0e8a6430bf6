// "MSG_SEND" in one process: a real hub with sessions without a connection, the
// real writer and message cache over a SQLite file with the real schema, and
// upload files in a temporary folder.
#include "ws/msg_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include "db/init.h"
#include "db/uploads.h"
#include "worker/db_worker.h"
#include "ws/bootstrap_test_fixture.h"
#include "ws/send_test_fixture.h"
#include "ws/channel_file_space.h"
#include "ws/ops.h"

namespace qirova::ws {
namespace {
using namespace testing;
using namespace std::chrono_literals;
using Strs = std::vector<std::string>;
namespace fs = std::filesystem;

// Sizes in the file-space cases are multiples of this. The channel settings given in MB count the
// same unit: a limit of "1" comes back as 1048576 bytes.
constexpr int64_t kMiB = 1048576;

// Each case goes through HandleMsgSend on one session, and the single error that comes back is
// compared as a whole: code, message and serialized details. The two counts at the end then check
// that no refusal left a row or a claim behind.
TEST(MsgSend, RefusalsCarryExactCodesMessagesAndDetails) {
  SendFixture fx("send-refusals");
  fx.user("a");
  fx.user("b");
  fx.channel("c");
  // The second argument makes the channel private. The sender gets no member row for it, which is
  // what m6 runs into.
  fx.channel("secret", 1);
  fx.channel("quiet");
  fx.setting("quiet", "send_enabled", "false");
  fx.channel("other");
  // Uploaded by b but named by a in m13, so ownership alone is the reason for that refusal.
  auto theirs = fx.upload("b", "msg_theirs.png", 10);
  auto other_msg = fx.d().exec(
      "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, created_at) "
      "VALUES ('channel', 'other', 'b', 'x1', 'elsewhere', ?)",
      time::format_rfc3339(time::now()));
  ASSERT_TRUE(other_msg);
  // Has to be read before any later insert on this connection, which would replace the value. Both
  // m8 and the claim on msg_held.png use it.
  int64_t other_id = fx.d().last_insert_id();
  // The sender's own upload, already held by another message: the check before
  // the send lets it through and the writer's claim refuses it.
  auto held = fx.upload("a", "msg_held.png", 10);
  ASSERT_TRUE(fx.d().exec("UPDATE uploads SET claimed_by = ? WHERE filename = 'msg_held.png'", other_id));
  auto s = fx.session("a");
  taken(*s);

  // One more than the limit of 10. None of these files was uploaded, yet m12 expects the message
  // about the number, so the count has to be checked before ownership.
  json::array eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(json::object{{"url", "/uploads/f" + std::to_string(i) + ".png"}});
  // Takes the object by value, so a case can add one member to a fresh basic() payload without
  // touching any other case.
  auto with = [](json::object o, std::string_view k, json::value v) {
    o[k] = std::move(v);
    return o;
  };
  // The payload is kept as text because some cases are not valid JSON or have members of the wrong
  // type. Details are compared as text too, so the order of their members counts: the expected
  // strings list them alphabetically.
  struct Case {
    std::string payload;
    const char* code;
    const char* message;
    std::optional<std::string> details;  // serialized; none: no details member
  } cases[] = {
      {"not json", "INVALID_PAYLOAD", "Invalid MSG_SEND payload", std::nullopt},
      {R"({"client_msg_id":7})", "INVALID_PAYLOAD", "Invalid MSG_SEND payload", std::nullopt},
      // A payload it cannot read still names the id it holds, so the message is not left pending.
      {R"({"client_msg_id":"m","channel_id":"c","content":"x","reply_to_id":"1"})", "INVALID_PAYLOAD",
       "Invalid MSG_SEND payload", R"({"client_msg_id":"m"})"},
      {R"({"client_msg_id":"m","channel_id":"c","content":"x","attachments":[5]})", "INVALID_PAYLOAD",
       "Invalid MSG_SEND payload", R"({"client_msg_id":"m"})"},
      {"{}", "VALIDATION_ERROR", "client_msg_id is required", std::nullopt},
      {R"({"channel_id":"c","content":"x"})", "VALIDATION_ERROR", "client_msg_id is required", std::nullopt},
      {R"({"client_msg_id":"m1","content":"x"})", "VALIDATION_ERROR", "channel_id is required",
       R"({"client_msg_id":"m1"})"},
      {payload(basic("m2", "c", "")), "VALIDATION_ERROR", "content must not be empty", R"({"client_msg_id":"m2"})"},
      {payload(basic("m3", "c", std::string(10001, 'x'))), "VALIDATION_ERROR",
       "content must not exceed 10000 characters",
       R"({"actual_length":10001,"client_msg_id":"m3","max_length":10000})"},
      // Bytes, not characters: 3,334 three-byte characters are 10,002 bytes.
      {payload(basic("m4", "c", [] {
         std::string t;
         for (int i = 0; i < 3334; ++i) t += "\xe2\x82\xac";
         return t;
       }())),
       "VALIDATION_ERROR", "content must not exceed 10000 characters",
       R"({"actual_length":10002,"client_msg_id":"m4","max_length":10000})"},
      {payload(basic("m5", "nope")), "NOT_FOUND", "Channel not found", R"({"channel_id":"nope","client_msg_id":"m5"})"},
      {payload(basic("m6", "secret")), "FORBIDDEN", "not a member of this private channel",
       R"({"channel_id":"secret","client_msg_id":"m6"})"},
      {payload(basic("m7", "quiet")), "FORBIDDEN", "sending messages is disabled in this channel",
       R"({"channel_id":"quiet","client_msg_id":"m7"})"},
      {payload(with(basic("m8", "c"), "reply_to_id", other_id)), "VALIDATION_ERROR",
       "reply_to_id must refer to a message in this channel",
       R"({"client_msg_id":"m8","reply_to_id":)" + std::to_string(other_id) + "}"},
      {payload(with(basic("m9", "c"), "reply_to_id", 999999)), "VALIDATION_ERROR",
       "reply_to_id must refer to a message in this channel", R"({"client_msg_id":"m9","reply_to_id":999999})"},
      {payload(with(basic("m10", "c"), "attachments", json::array{json::object{{"url", "https://evil.example/x.png"}}})),
       "VALIDATION_ERROR", "attachment 0 has an invalid url", R"({"client_msg_id":"m10","max_attachments":10})"},
      {payload(with(basic("m11", "c"), "attachment_url", "/uploads/../../etc/passwd")), "VALIDATION_ERROR",
       "attachment 0 has an invalid url", R"({"client_msg_id":"m11","max_attachments":10})"},
      {payload(with(basic("m12", "c"), "attachments", eleven)), "VALIDATION_ERROR",
       "at most 10 attachments per message, got 11", R"({"client_msg_id":"m12","max_attachments":10})"},
      {payload(with(basic("m13", "c"), "attachments", json::array{json::object{{"url", theirs}}})),
       "VALIDATION_ERROR", "attachment was not uploaded by you, or has already been sent",
       R"({"client_msg_id":"m13"})"},
      {payload(with(basic("m14", "c"), "attachments", json::array{json::object{{"url", held}}})),
       "VALIDATION_ERROR", "attachment was not uploaded by you, or has already been sent",
       R"({"client_msg_id":"m14"})"},
  };
  // The payload is cut to 80 characters in failure messages because m3 and m4 carry more than
  // 10,000 bytes of content.
  for (const auto& c : cases) {
    HandleMsgSend(*s, c.payload);
    auto d = onlyError(*s, c.payload.substr(0, 80));
    EXPECT_EQ(d.at("code").as_string(), c.code) << c.payload.substr(0, 80);
    EXPECT_EQ(d.at("message").as_string(), c.message) << c.payload.substr(0, 80);
    if (c.details) {
      // This must stop the test when details are absent, because the at() below throws for a
      // missing member.
      ASSERT_TRUE(d.contains("details")) << c.payload.substr(0, 80);
      EXPECT_EQ(json::serialize(d.at("details")), *c.details) << c.payload.substr(0, 80);
    } else {
      // Without a usable id there is nothing to name: the payload is not JSON, the id is missing,
      // or it is a number as in the second case.
      EXPECT_FALSE(d.contains("details")) << c.payload.substr(0, 80);
    }
  }
  // m14 gets as far as the writer before it is refused, so this count also shows that its message
  // row did not stay behind.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM messages"), 1);  // only the fixture's own
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM uploads WHERE claimed_by IS NOT NULL"), 1);  // msg_held.png
}

// Covers the accepted side of two refusals tested above: 10,000 bytes pass where 10,001 fail, and
// a user holding moderate_messages may send where send_enabled is false.
TEST(MsgSend, ExactlyTenThousandBytesAndModeratorsPassTheSendSwitch) {
  SendFixture fx("send-limits");
  fx.user("a");
  fx.user("mod");
  fx.grant("mod", "moderate_messages");
  fx.channel("quiet");
  fx.setting("quiet", "send_enabled", "false");
  fx.channel("c");
  auto s = fx.session("a");
  auto m = fx.session("mod");
  taken(*s);
  taken(*m);
  HandleMsgSend(*s, payload(basic("big", "c", std::string(10000, 'y'))));
  // The acknowledgement carries the stored content back, so its size shows that a message at the
  // limit is not shortened.
  EXPECT_EQ(onlyAck(*s).at("content").as_string().size(), 10000u);
  HandleMsgSend(*m, payload(basic("mod1", "quiet")));
  EXPECT_EQ(onlyAck(*m).at("channel_id").as_string(), "quiet");
}

// A failed settings read must end in an error that still names the client's id. Treating it as "no
// settings" would let a message into a channel where sending may be switched off.
TEST(MsgSend, SettingsThatCannotBeReadRefuseInsteadOfAllowing) {
  SendFixture fx("send-settings-error");
  fx.user("a");
  fx.channel("c");
  auto s = fx.session("a");
  taken(*s);
  // Comes before the first send in this fixture: a successful send keeps the channel's settings in
  // memory, and a later one might then never touch the missing table.
  ASSERT_TRUE(fx.d().exec("DROP TABLE channel_settings"));
  HandleMsgSend(*s, payload(basic("m1", "c")));
  auto d = onlyError(*s, "settings");
  EXPECT_EQ(d.at("code").as_string(), "INTERNAL_ERROR");
  EXPECT_EQ(d.at("message").as_string(), "Failed to read channel settings");
  EXPECT_EQ(json::serialize(d.at("details")), R"({"client_msg_id":"m1"})");
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM messages"), 0);
}

// One message reaches the sessions in four ways. The sending session gets the acknowledgement,
// subscribed sessions that may see the channel get MSG_NEW, unsubscribed ones that may see it get
// CHAN_ACTIVITY, and a subscribed session without sight gets nothing.
TEST(MsgSend, AckToSenderNewToSubscribersActivityToOtherViewers) {
  SendFixture fx("send-fanout");
  for (auto u : {"a", "b", "v", "outsider"}) fx.user(u);
  fx.channel("pub");
  fx.channel("priv", 1);
  for (auto u : {"a", "b", "v"}) fx.member("priv", u);
  auto a = fx.session("a");
  auto a2 = fx.session("a");  // the sender's other session, not subscribed
  auto a3 = fx.session("a");  // the sender's other session, subscribed
  auto b = fx.session("b");
  auto v = fx.session("v");
  auto out = fx.session("outsider");
  for (auto& s : {a, a3, b}) {
    s->Subscribe("pub");
    s->Subscribe("priv");
  }
  out->Subscribe("priv");  // left over from before; the fan-out checks sight again
  // Gives the channel an empty cached list to start from, so the one entry found at the end can
  // only come from this send.
  fx.cache->Set("priv", {});
  // Empties every session after the setup, so the checks below see nothing but what the send
  // produced.
  for (auto& s : {a, a2, a3, b, v, out}) taken(*s);

  fx.upload("a", "msg_pic.png", 100);
  json::object p = basic("cm-1", "priv", "look");
  p["attachments"] = json::array{json::object{{"url", "/uploads/msg_pic.png"}, {"filename", "pic.png"}}};
  p["is_spoiler"] = true;
  // b appears twice, outsider exists but is not a member of priv, and ghost is no user at all,
  // which leaves b and v. The list goes out as a string holding JSON, not as an array.
  p["mentions"] = json::array{"b", "b", "outsider", "ghost", "v"};
  HandleMsgSend(*a, payload(p));

  auto ack = onlyAck(*a);
  // Compares the complete list of names, so a field added to the acknowledgement fails here just
  // as a dropped one does.
  EXPECT_EQ(keysOf(ack), (Strs{"channel_id", "client_msg_id", "content", "created_at", "message_id", "url_preview"}));
  EXPECT_EQ(ack.at("channel_id").as_string(), "priv");
  EXPECT_EQ(ack.at("client_msg_id").as_string(), "cm-1");
  EXPECT_EQ(ack.at("content").as_string(), "look");
  EXPECT_TRUE(ack.at("url_preview").is_null());
  // Kept to show that the event, the activity notice and the cache all speak of the same stored
  // row.
  int64_t id = ack.at("message_id").as_int64();
  EXPECT_TRUE(time::parse_rfc3339(ack.at("created_at").as_string()));

  // a3 belongs to the sender and still gets the event: the acknowledgement goes to the sending
  // session alone, so the user's other windows learn of the message this way.
  for (auto* s : {a3.get(), b.get()}) {
    auto frames = got(*s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("op").as_string(), "MSG_NEW");
    const auto& d = frames[0].at("d").as_object();
    EXPECT_EQ(keysOf(d), (Strs{"channel_id", "message"}));
    const auto& m = d.at("message").as_object();
    EXPECT_EQ(keysOf(m), (Strs{"attachment_url", "attachments", "author_id", "channel_id", "content", "created_at",
                               "id", "is_pinned", "is_spoiler", "mentions", "pinned_at", "pinned_by", "reply_to_id",
                               "url_preview"}));
    EXPECT_EQ(m.at("id").as_int64(), id);
    // The payload named the file only in its attachments list; the single-url field is filled from
    // the first entry as well.
    EXPECT_EQ(m.at("attachment_url").as_string(), "/uploads/msg_pic.png");
    EXPECT_EQ(m.at("attachments").as_array().size(), 1u);
    // The client sent true, but the event carries the integer 1.
    EXPECT_EQ(m.at("is_spoiler").as_int64(), 1);
    EXPECT_EQ(m.at("created_at"), ack.at("created_at"));
    // De-duplicated, and only users who exist and may see the channel.
    EXPECT_EQ(m.at("mentions").as_string(), R"(["b","v"])");
  }
  // These sessions may see the channel without being subscribed. Their notice has the ids, the
  // time and the mentions but not the content; a2 shows that the sender's own unsubscribed session
  // gets it too.
  for (auto* s : {a2.get(), v.get()}) {
    auto frames = got(*s);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("op").as_string(), "CHAN_ACTIVITY");
    EXPECT_EQ(json::serialize(frames[0].at("d")),
              json::serialize(json::object{{"channel_id", "priv"},
                                           {"last_author_id", "a"},
                                           {"last_created_at", ack.at("created_at")},
                                           {"last_message_id", id},
                                           {"mentions", R"(["b","v"])"}}));
  }
  // outsider's session did subscribe, so only the check of sight at fan-out time keeps this frame
  // away.
  EXPECT_TRUE(got(*out).empty());

  auto cached = fx.cache->Get("priv");
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ(cached->back().ID, id);
  // The claim on the upload and the attachment row belong to the same send, so each count has to
  // be exactly one.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM uploads WHERE claimed_by IS NOT NULL"), 1);
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM message_attachments"), 1);
}

// A client that missed its acknowledgement sends the same client_msg_id again. The stored row
// answers, no second row is written and subscribers hear nothing more.
TEST(MsgSend, ResendAcknowledgesTheStoredMessageAndTellsNobody) {
  SendFixture fx("send-resend");
  fx.user("a");
  fx.user("b");
  fx.channel("c");
  fx.channel("d");
  auto a = fx.session("a");
  auto b = fx.session("b");
  a->Subscribe("c");
  b->Subscribe("c");
  taken(*a);
  HandleMsgSend(*a, payload(basic("same", "c", "first")));
  auto first = onlyAck(*a);
  // b was not emptied after its session opened, so the op filter keeps other frames out of this
  // count.
  EXPECT_EQ(taken(*b, "MSG_NEW").size(), 1u);

  // The same id again, with other content: the stored message answers.
  HandleMsgSend(*a, payload(basic("same", "c", "second")));
  auto again = onlyAck(*a);
  // The id, the content and the time all have to be the first message's; the text of the second
  // payload is dropped.
  EXPECT_EQ(again.at("message_id"), first.at("message_id"));
  EXPECT_EQ(again.at("content").as_string(), "first");
  EXPECT_EQ(again.at("created_at"), first.at("created_at"));
  EXPECT_TRUE(got(*b).empty());

  // The same id into another channel is refused, never acknowledged with c's message.
  HandleMsgSend(*a, payload(basic("same", "d", "third")));
  auto d = onlyError(*a, "elsewhere");
  EXPECT_EQ(d.at("code").as_string(), "VALIDATION_ERROR");
  EXPECT_EQ(d.at("message").as_string(), "client_msg_id already used");
  EXPECT_EQ(json::serialize(d.at("details")), R"({"client_msg_id":"same"})");
  EXPECT_TRUE(got(*b).empty());
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM messages"), 1);
}

// All 60 ids belong to real users, so none is dropped as unknown and the cap alone shortens the
// list. The first 50 in the order sent remain, u0 to u49.
TEST(MsgSend, MentionsAreCappedAtFifty) {
  SendFixture fx("send-mentions");
  fx.user("a");
  fx.channel("c");
  json::array ids;
  for (int i = 0; i < 60; ++i) {
    fx.user("u" + std::to_string(i));
    ids.push_back(json::string("u" + std::to_string(i)));
  }
  auto a = fx.session("a");
  taken(*a);
  json::object p = basic("m", "c");
  p["mentions"] = ids;
  HandleMsgSend(*a, payload(p));
  onlyAck(*a);
  auto stored = fx.d().scalar_text("SELECT mentions FROM messages");
  // Both layers are checked before the text is parsed, because the line below opens them without
  // asking.
  ASSERT_TRUE(stored && *stored);
  auto list = json::parse(**stored).as_array();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().as_string(), "u0");
  EXPECT_EQ(list.back().as_string(), "u49");
}

// Follows the file checks of a send: the channel's total space, its upload switch and its limit
// per file. A resend and a moderator each get past one of them.
TEST(MsgSend, FileSpaceRefusalsAndTheResendThatSkipsThem) {
  SendFixture fx("send-space");
  fx.user("a");
  fx.user("mod");
  fx.grant("mod", "moderate_messages");
  fx.channel("c");
  fx.setting("c", "size_limit_mb", "1");
  fx.channel("off");
  fx.setting("off", "upload_enabled", "false");
  fx.channel("small");
  // Fractions are allowed: 0.5 gives the 524288 bytes expected in the details of f5.
  fx.setting("small", "max_file_size_mb", "0.5");
  auto a = fx.session("a");
  auto mod = fx.session("mod");
  taken(*a);
  taken(*mod);
  auto att = [](const std::string& url) { return json::array{json::object{{"url", url}}}; };

  // 614400 bytes, which fits under the limit of 1048576 and becomes the used_bytes reported for
  // the next file.
  auto u1 = fx.upload("a", "msg_one.bin", 600 * 1024);
  json::object p = basic("f1", "c");
  p["attachments"] = att(u1);
  HandleMsgSend(*a, payload(p));
  onlyAck(*a);

  // 512000 bytes. With the 614400 already used that makes 1126400, over 1048576. The refusal
  // reports the use before this file, not the sum.
  auto u2 = fx.upload("a", "msg_two.bin", 500 * 1024);
  p = basic("f2", "c");
  p["attachments"] = att(u2);
  HandleMsgSend(*a, payload(p));
  auto full = onlyError(*a, "full");
  EXPECT_EQ(full.at("code").as_string(), "CHANNEL_STORAGE_FULL");
  EXPECT_EQ(full.at("message").as_string(), "this channel's file space is full");
  EXPECT_EQ(json::serialize(full.at("details")),
            R"({"client_msg_id":"f2","limit_bytes":1048576,"used_bytes":614400})");

  // The first message again: stored before, so no file-space check now.
  p = basic("f1", "c");
  // Were the check made again, u1 would be added to the space it already takes up: 614400 twice is
  // 1228800, which would be refused.
  p["attachments"] = att(u1);
  HandleMsgSend(*a, payload(p));
  onlyAck(*a);

  // f2 was refused, so u2 still belongs to no message and the channel's upload switch is what
  // stops this send.
  p = basic("f3", "off");
  p["attachments"] = att(u2);
  HandleMsgSend(*a, payload(p));
  auto off = onlyError(*a, "off");
  EXPECT_EQ(off.at("code").as_string(), "UPLOADS_DISABLED");
  EXPECT_EQ(off.at("message").as_string(), "uploading files is disabled in this channel");
  EXPECT_EQ(json::serialize(off.at("details")), R"({"client_msg_id":"f3"})");

  // The same channel that refused a accepts a file from a user holding moderate_messages.
  auto mu = fx.upload("mod", "msg_mod.bin", 10);
  p = basic("f4", "off");
  p["attachments"] = att(mu);
  HandleMsgSend(*mod, payload(p));
  onlyAck(*mod);

  // 614400 bytes against a limit of 524288 per file. The channel has no files yet, so its total
  // plays no part.
  auto u3 = fx.upload("a", "msg_three.bin", 600 * 1024);
  p = basic("f5", "small");
  p["attachments"] = att(u3);
  HandleMsgSend(*a, payload(p));
  auto big = onlyError(*a, "big");
  EXPECT_EQ(big.at("code").as_string(), "FILE_TOO_LARGE");
  EXPECT_EQ(big.at("message").as_string(), "file exceeds this channel's per-file limit");
  EXPECT_EQ(json::serialize(big.at("details")), R"({"client_msg_id":"f5","max_bytes":524288})");
  // f1 and f4. The resend of f1 added no row, and the three refusals stored nothing.
  EXPECT_EQ(fx.count("SELECT COUNT(*) FROM messages"), 2);
}

// Calls the space checks directly, with rows written by SQL, so that limits can be tried to the
// byte without sending a message for each case.
TEST(FileSpace, QuotaFitsExactlyAndEvictOldestCountsOnlyPinnedFiles) {
  SendFixture fx("space-quota");
  fx.user("a");
  fx.channel("c");
  // Puts a file on disk and adds the message and attachment rows that tie it to channel c; usage
  // is found through both. A failed ASSERT in here leaves only the lambda, not the test.
  auto add_message = [&](const std::string& file, int64_t size, bool pinned) {
    fx.file(file, size);
    // Static so that it keeps counting between calls, giving the messages different client ids:
    // q1, then q2.
    static int n = 0;
    ASSERT_TRUE(fx.d().exec(
        "INSERT INTO messages (target_type, target_id, author_id, client_msg_id, content, is_pinned, created_at) "
        "VALUES ('channel', 'c', 'a', ?, 'f', ?, ?)",
        "q" + std::to_string(++n), pinned ? 1 : 0, time::format_rfc3339(time::now())));
    // Read before the attachment insert below, which would replace the connection's last id.
    int64_t id = fx.d().last_insert_id();
    ASSERT_TRUE(fx.d().exec("INSERT INTO message_attachments (message_id, position, url) VALUES (?, 0, ?)", id,
                            "/uploads/" + file));
  };
  // These 8 MiB and the thumbnail's 1 MiB below make 9 MiB of pinned space.
  add_message("nine.bin", 8 * kMiB, true);
  fx.file("nine_thumb.jpg", kMiB);  // a derivative counts with its file
  // Not pinned, so it counts under "reject" (9 + 5 = 14 MiB) but not under "evict_oldest" (9 MiB).
  add_message("old.bin", 5 * kMiB, false);

  // The base for the cases below, which replace its quota policy and space limit.
  ChannelFilePolicy reject{.upload_enabled = true, .max_file_bytes = 100 * kMiB, .space_limit_bytes = 19 * kMiB};
  auto used = ChannelFileUsageBytes(fx.d(), fx.uploads.string(), "c");
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, 14 * kMiB);
  // Under "reject", 14 + 5 MiB meets the limit of 19 exactly and fits, while one byte more is
  // refused. A limit of 0 means no limit. Under "evict_oldest" only the pinned 9 MiB count, so 1
  // MiB more just reaches 10 and one further byte is refused.
  struct Case {
    const char* policy;
    int64_t limit, add;
    const char* refusal;  // serialized details, or null when it fits
  } cases[] = {
      {"reject", 19 * kMiB, 5 * kMiB, nullptr},
      {"reject", 19 * kMiB, 5 * kMiB + 1, R"({"limit_bytes":19922944,"used_bytes":14680064})"},
      {"reject", 0, 100 * kMiB, nullptr},
      {"evict_oldest", 10 * kMiB, kMiB, nullptr},
      {"evict_oldest", 10 * kMiB, kMiB + 1, R"({"limit_bytes":10485760,"used_bytes":9437184})"},
  };
  for (const auto& c : cases) {
    ChannelFilePolicy p = reject;
    p.quota_policy = c.policy;
    p.space_limit_bytes = c.limit;
    auto r = CheckQuotaFits(fx.d(), fx.uploads.string(), "c", p, c.add);
    // The result has two layers: the outer one fails when the check could not be made, the inner
    // one holds a refusal, or nothing when the file fits.
    ASSERT_TRUE(r) << r.error().message;
    if (!c.refusal) {
      EXPECT_FALSE(*r) << c.policy << " " << c.add;
    } else {
      ASSERT_TRUE(*r) << c.policy << " " << c.add;
      EXPECT_EQ((*r)->Code, "CHANNEL_STORAGE_FULL");
      EXPECT_EQ(json::serialize((*r)->Details), c.refusal);
    }
  }

  // Missing files count 0; URLs that are not uploads files are not counted at all.
  std::vector<db::AttachmentDTO> atts(3);
  atts[0].url = "/uploads/missing.bin";
  // This file is already in the channel and counted in its 14 MiB, but sending it again adds its
  // size once more.
  atts[1].url = "/uploads/nine.bin";
  atts[2].url = "https://example.test/x.bin";
  fx.setting("c", "size_limit_mb", "23");
  auto fits = CheckSendAttachments(fx.d(), fx.uploads.string(), "c", atts, false);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(*fits);  // 14 MiB used + 9 MiB (file and thumbnail) = 23 MiB
  // About 10 KiB below the 23 MiB needed, so a limit cut or rounded up to whole megabytes would
  // not give the same answer.
  fx.setting("c", "size_limit_mb", "22.99");
  fits = CheckSendAttachments(fx.d(), fx.uploads.string(), "c", atts, false);
  ASSERT_TRUE(fits);
  ASSERT_TRUE(*fits);
  EXPECT_EQ((*fits)->Code, "CHANNEL_STORAGE_FULL");

  auto missing = CheckSendAttachments(fx.d(), fx.uploads.string(), "nope", atts, false);
  EXPECT_FALSE(missing);  // a missing channel is an error, never a refusal
}

// Four threads take the same channel's lock 50 times each and record the most holders ever inside
// at once, which has to stay at one.
TEST(FileSpace, OneLockPerChannelSerialisesHolders) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto lock = LockChannelFileSpace("lock-chan");
        int now = ++inside;
        most = std::max(most.load(), now);
        // Gives the other threads a chance to run while this one is inside, so that a lock that
        // did not exclude them would show.
        std::this_thread::yield();
        // Has to come before the release; otherwise the next holder could enter while this one is
        // still counted and see two.
        --inside;
        lock.release();
        lock.release();  // a second release does nothing
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(most.load(), 1);
  // Another channel's lock is independent.
  auto l1 = LockChannelFileSpace("lock-one");
  // Taken by the same thread while l1 is still held: if both names shared one lock, the test would
  // hang here.
  auto l2 = LockChannelFileSpace("lock-two");
  EXPECT_TRUE(l1.held() && l2.held());
}

// The other tests call HandleMsgSend directly; this one goes by the operation's name, through the
// table that incoming frames use.
TEST(MsgSend, RegisteredInTheOperationTable) {
  SendFixture fx("send-op");
  fx.user("a");
  fx.channel("c");
  RegisterMsgSendOps();
  auto a = fx.session("a");
  taken(*a);
  handleMessage(*a, "MSG_SEND", payload(basic("op", "c")));
  onlyAck(*a);
}


// Sight is answered from memory; every way of losing it must reach the model before
// the change's caller goes on: the next send is refused and the next message's
// events skip the user's sessions.
TEST(MsgSend, LostSightRefusesTheNextSendAndStopsEventsAtOnce) {
  SendFixture fx("send-revoke");
  for (auto u : {"a", "b"}) fx.user(u);
  fx.channel("pub");
  fx.channel("priv", 1);
  fx.channel("grp", 1);
  fx.member("priv", "a");
  fx.member("grp", "a");
  fx.member("priv", "b");
  // A failed ASSERT inside the lambda ends only the lambda; the statement is added to the message
  // to show which one failed.
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(fx.d().exec(sql)) << sql; };
  exec("INSERT INTO user_groups (id, name, type, created_by, created_at) VALUES ('ug', 'G', 'custom', 'a', '')");
  // b has no member row for grp, so this group is its only way to see the channel and removing the
  // row takes that sight away.
  exec("INSERT INTO user_group_members (group_id, user_id, created_at) VALUES ('ug', 'b', '')");
  exec("INSERT INTO channel_user_groups (channel_id, user_group_id, created_at) VALUES ('grp', 'ug', '')");
  struct Case {
    const char* what;
    const char* channel;
    std::string revoke;
  } cases[] = {
      {"member row removed", "priv", "DELETE FROM channel_members WHERE channel_id = 'priv' AND user_id = 'b'"},
      {"user-group membership removed", "grp", "DELETE FROM user_group_members WHERE user_id = 'b'"},
      {"channel made private", "pub", "UPDATE channels SET is_private = 1 WHERE id = 'pub'"},
  };
  auto a = fx.session("a");
  auto b = fx.session("b");
  // Makes the client ids differ from round to round: a repeated one would be answered as a resend,
  // or refused in another channel.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Making pub private would shut out a as well, and a still has to send after the change.
    if (std::string(c.channel) == "pub") fx.member("pub", "a");
    // b stays subscribed after the change, so its silence comes from lost sight and not from a
    // missing subscription.
    b->Subscribe(c.channel);
    taken(*a);
    taken(*b);
    HandleMsgSend(*a, payload(basic("before-" + std::to_string(++n), c.channel)));
    onlyAck(*a);
    auto before = got(*b);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].at("op").as_string(), "MSG_NEW");

    // The change is a plain SQL statement with no other call after it, so the statement alone has
    // to update what the next send relies on.
    exec(c.revoke);
    HandleMsgSend(*a, payload(basic("after-" + std::to_string(n), c.channel)));
    onlyAck(*a);
    EXPECT_TRUE(got(*b).empty());
    // The same change seen from the other side: b gets no events, and its own send is refused too.
    HandleMsgSend(*b, payload(basic("b-" + std::to_string(n), c.channel)));
    auto d = onlyError(*b, c.what);
    EXPECT_EQ(d.at("code").as_string(), "FORBIDDEN");
    EXPECT_EQ(d.at("message").as_string(), "not a member of this private channel");
  }
  // Regaining sight works the same way.
  fx.member("priv", "b");
  taken(*b);
  HandleMsgSend(*b, payload(basic("b-back", "priv")));
  onlyAck(*b);
}

// A send by a subscribed member without attachments, mentions or reply reads
// nothing before its insert: the writer's transaction is the only work.
TEST(MsgSend, WarmSendRunsTheInsertAndAtMostTwoOtherStatements) {
  SendFixture fx("send-statements");
  fx.user("a");
  fx.channel("c");
  auto a = fx.session("a");
  a->Subscribe("c");
  HandleMsgSend(*a, payload(basic("warm", "c")));  // fills the permission and settings memories
  onlyAck(*a);
  // The registration's presence announcement reads the user on its own time: not counted.
  ASSERT_TRUE(fx.hub->WaitBackground(std::chrono::seconds(30)));

  // Static because the trace callback is a plain C function pointer and its lambda can capture
  // nothing. The counter is atomic and the texts have a lock because statements may run on another
  // thread, such as the writer's.
  static std::atomic<int> statements{0};
  static std::mutex texts_mu;
  static std::vector<std::string> texts;
  // For this event SQLite passes the prepared statement in p and its text, or a trigger's comment,
  // in x.
  auto trace = [](unsigned, void*, void* p, void* x) -> int {
    // A trigger's program (the declared relations' checks) runs inside the statement
    // that fired it and reports itself as "-- <trigger>": not a statement of its own.
    if (x && std::string_view(static_cast<const char*>(x)).starts_with("--")) return 0;
    // Gives the text as it was prepared, with placeholders instead of values, so the searches
    // below do not depend on the message sent.
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
    std::string text = sql ? sql : "";
    // The writer finishing the checkpointer's pass comes on the log's time, after any send: not counted.
    if (text.rfind("PRAGMA wal_checkpoint", 0) == 0) return 0;
    ++statements;
    std::lock_guard lk(texts_mu);
    texts.push_back(text);
    return 0;
  };
  ASSERT_TRUE(fx.d().read_transaction([&](db::Tx&) -> Status {
    sqlite3_trace_v2(fx.d().raw(), SQLITE_TRACE_STMT, trace, nullptr);
    return {};
  }));
  // The end of the transaction that set the trace may itself have been traced, so counting starts
  // afresh here.
  statements = 0;
  {
    std::lock_guard lk(texts_mu);
    texts.clear();
  }
  // A new id is needed: "warm" would be answered as a resend and insert nothing.
  HandleMsgSend(*a, payload(basic("counted", "c")));
  onlyAck(*a);
  ASSERT_TRUE(fx.d().read_transaction([&](db::Tx&) -> Status {
    sqlite3_trace_v2(fx.d().raw(), 0, nullptr, nullptr);
    return {};
  }));
  std::lock_guard lk(texts_mu);
  std::string all;
  for (auto& t : texts) all += t + "\n";
  int inserts = 0;
  // Each match adds one. The search relies on the writer's exact wording, quoted table name
  // included, so a change to that statement needs the same change here and below.
  for (auto& t : texts) inserts += t.find("INSERT INTO \"messages\"") != std::string::npos;
  EXPECT_EQ(inserts, 1) << all;
  // The insert, and the writer's BEGIN and COMMIT; the read transaction that
  // removed the trace adds its own BEGIN.
  EXPECT_LE(statements.load(), 4) << all;
  int others = 0;
  // Leaves out the insert and the opening of the read transaction, which is known by its text. The
  // writer's BEGIN and COMMIT then use up the two allowed.
  for (auto& t : texts) others += t.find("INSERT INTO \"messages\"") == std::string::npos && t.rfind("BEGIN DEFERRED", 0) != 0;
  EXPECT_LE(others, 2) << all;
}

}  // namespace
}  // namespace qirova::ws
