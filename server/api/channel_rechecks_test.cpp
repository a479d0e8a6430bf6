// Channel writes that depend on another row, from outside: the real binary, two
// clients started together each round (a send against the channel's deletion, a
// member add against the channel turning public), then the rows, files and events
// they leave; and a move into a group the mover cannot see.
// QIROVA_RACE_ROUNDS sets the round count (default 30; a longer run by hand).
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "testutil/accounts.h"
#include "testutil/live_server_fixture.h"
#include "testutil/race.h"

namespace qirova::testfix {
namespace {

int rounds() { return testutil::race_rounds(30); }
using testutil::together;

// One server and its database serve the whole suite, so the tests stay apart by making their own
// channels and filtering their row counts by channel id or upload name. Only "own" is created with
// the owner role.
struct ChannelRechecks : ::testing::Test {
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("snd");
    srv->user("mem");
    srv->user("keeper");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static LiveServer* srv;

  // An upload of the user's; its URL.
  static std::string upload(const std::string& uid, const std::string& data) {
    // The multipart body is written by hand, so the boundary must not occur in the data; the
    // "round N" texts sent here cannot contain it.
    const std::string b = "race-boundary-7f3a";
    testutil::HttpRequest req;
    req.method = "POST";
    req.url = srv->server->url("/api/upload");
    req.headers = {{"Authorization", "Bearer " + LiveServer::token(uid)},
                   {"Content-Type", "multipart/form-data; boundary=" + b}};
    // A blank line parts the headers from the content, and the last delimiter needs its extra two
    // dashes to end the body.
    req.body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"race.txt\"\r\n" +
               "Content-Type: text/plain\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    auto r = LiveServer::to_reply(testutil::http_do(req));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed upload is
    // recorded here and answered with an empty URL.
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? std::string(r.at("url").as_string()) : std::string();
  }
};
LiveServer* ChannelRechecks::srv = nullptr;

using testutil::text_field;

// The channel a frame is about, from its payload.
std::string channelOf(const json::object& f) {
  // A frame whose d is missing or is no object gives an empty id. That is never in the deleted
  // set, as each round asserts that its channel id is not empty, so such frames pass check_late.
  auto* d = f.if_contains("d");
  if (!d || !d->is_object()) return {};
  return text_field(d->as_object(), "channel_id");
}

TEST_F(ChannelRechecks, SendRacingTheChannelsDeletionLeavesNothing) {
  // One connection lasts through all rounds and the deleted set keeps growing, so a late event
  // about the channel of round 3 is still caught in round 7.
  auto sender = srv->connect("snd");
  ASSERT_TRUE(sender);
  std::set<std::string> deleted;
  int acked = 0, refused = 0;
  // A frame naming a deleted channel after its CHANNEL_DELETE is an event out of order.
  auto check_late = [&](const json::object& f, const std::string& op) {
    if (op != "CHANNEL_DELETE" && op != "CHANNEL_CREATE") {
      EXPECT_FALSE(deleted.contains(channelOf(f))) << "after CHANNEL_DELETE: " << json::serialize(f);
    }
  };
  for (int i = 0; i < rounds(); ++i) {
    // Odd rounds carry an attachment and even rounds are plain text, so 30 rounds give 15 of each.
    const bool with_file = i % 2 == 1;
    const std::string cid = srv->channel("own", {{"name", "race-" + std::to_string(i)}, {"type", "text"}});
    ASSERT_FALSE(cid.empty());
    const std::string url = with_file ? upload("snd", "round " + std::to_string(i)) : "";
    // The id is unique to the round and is what ties an ACK or ERROR frame to this send.
    const std::string cmid = "race-send-" + std::to_string(i);
    json::object d{{"client_msg_id", cmid}, {"channel_id", cid}, {"content", "hello"}};
    if (with_file) d["attachments"] = json::array{json::object{{"url", url}, {"filename", "race.txt"}}};

    Reply del;
    // The send only writes the frame; its answer is read from the socket further down. The
    // deletion's reply lands in del, which is read only after both calls are done.
    together([&] { LiveServer::send(*sender, "MSG_SEND", d); },
             [&] { del = srv->call("DELETE", "/api/channels/" + cid, "own"); });
    // The deletion must succeed whichever side comes first; only the fate of the send may vary.
    EXPECT_EQ(del.status, 204) << del.raw;

    // The sender's answer and the deletion event, in the order they came.
    int answer_at = -1, delete_at = -1;
    std::string answer, answer_text;
    // The deadline is set once per round, so a stream of unrelated frames cannot prolong the wait.
    // If 1000 frames pass without an answer, the empty answer fails the NOT_FOUND check below.
    auto end = std::chrono::steady_clock::now() + 10s;
    for (int k = 0; k < 1000 && (answer_at < 0 || delete_at < 0); ++k) {
      auto f = LiveServer::next_frame(*sender, end);
      ASSERT_TRUE(f) << "round " << i << ": answer " << answer_at << ", delete " << delete_at;
      const std::string op = text_field(*f, "op");
      const json::object& p = f->at("d").as_object();
      // An ERROR counts as the answer only when its details name this client_msg_id; other errors
      // fall through to check_late. The contains and is_object tests must come first, since at and
      // as_object throw on a missing or different member.
      if ((op == "MSG_ACK" && text_field(p, "client_msg_id") == cmid) ||
          (op == "ERROR" && p.contains("details") && p.at("details").is_object() &&
           text_field(p.at("details").as_object(), "client_msg_id") == cmid)) {
        answer_at = k;
        answer = op == "ERROR" ? text_field(p, "code") : op;
        if (op == "ERROR") answer_text = text_field(p, "message");
      } else if (op == "CHANNEL_DELETE" && channelOf(*f) == cid) {
        delete_at = k;
        // The id joins the set only when the event arrives, so frames about this channel that came
        // before it are still in order.
        deleted.insert(cid);
      } else {
        check_late(*f, op);
      }
    }
    if (answer == "MSG_ACK") {
      ++acked;
      // The two positions are frame indexes within the round: an ACK at 0 and a deletion at 2
      // pass, the reverse fails. A deletion never seen stays at -1 and fails too.
      EXPECT_LT(answer_at, delete_at) << "round " << i << ": success told after the channel-deleted event";
    } else {
      ++refused;
      EXPECT_EQ(answer, "NOT_FOUND") << "round " << i << ": " << answer_text;
    }

    // Both outcomes must end with no row: an acknowledged message goes with its channel, and a
    // refused one was never kept.
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE target_type = 'channel' AND target_id = ?", cid), 0)
        << "round " << i;
    if (with_file) {
      // The stored name is the URL without its prefix, so "/uploads/x.txt" gives "x.txt", which
      // serves both the uploads row and the file on disk.
      const std::string name = url.substr(std::string("/uploads/").size());
      EXPECT_EQ(srv->count("SELECT COUNT(*) FROM message_attachments WHERE url = ?", url), 0) << "round " << i;
      // A claim must point at an existing message. A missing row and an unclaimed row both pass;
      // only a claim left behind by a vanished message is counted.
      EXPECT_EQ(srv->count("SELECT COUNT(*) FROM uploads WHERE filename = ? AND claimed_by IS NOT NULL AND "
                           "claimed_by NOT IN (SELECT id FROM messages)",
                           name),
                0)
          << "round " << i;
      // A stored message took its file with it; a refused send leaves the upload unclaimed.
      if (answer == "MSG_ACK") {
        EXPECT_FALSE(std::filesystem::exists(srv->server->data_dir() / "uploads" / name)) << "round " << i;
      }
    }
  }
  // Stragglers about a deleted channel would come right after the last round.
  for (const auto& f : LiveServer::collect(*sender, 300ms)) check_late(f, text_field(f, "op"));
  // The split is printed and not asserted, so a run in which one side wins every round still
  // passes; the numbers show whether both orders were reached.
  std::printf("send vs delete: %d rounds, %d acknowledged before the deletion, %d refused\n", acked + refused, acked,
              refused);
}

TEST_F(ChannelRechecks, MemberAddRacingPublicLeavesNoMember) {
  int added = 0, refused = 0;
  for (int i = 0; i < rounds(); ++i) {
    const std::string cid =
        srv->channel("own", {{"name", "pub-" + std::to_string(i)}, {"type", "text"}, {"is_private", true}});
    ASSERT_FALSE(cid.empty());
    Reply add, made_public;
    together([&] { add = srv->call("POST", "/api/channels/" + cid + "/members", "own",
                                   json::value(json::object{{"user_id", "mem"}, {"role", "member"}})); },
             [&] { made_public = srv->call("PATCH", "/api/channels/" + cid, "own",
                                           json::value(json::object{{"is_private", false}})); });
    EXPECT_EQ(made_public.status, 200) << made_public.raw;
    // A 201 means the add came while the channel was still private, so turning it public had to
    // remove the new row. Otherwise the add must be refused because the channel is already public.
    if (add.status == 201) ++added;
    else {
      ++refused;
      EXPECT_EQ(add.status, 400) << add.raw;
      EXPECT_EQ(err_code(add), "not_private_channel") << add.raw;
    }
    // The count covers every member, so the owner row seeded at creation has to be gone as well.
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_members WHERE channel_id = ?", cid), 0) << "round " << i;
    // Private again: only the seeded owner, so the racing member does not see it.
    auto again = srv->call("PATCH", "/api/channels/" + cid, "own", json::value(json::object{{"is_private", true}}));
    EXPECT_EQ(again.status, 200) << again.raw;
    EXPECT_EQ(srv->count("SELECT COUNT(*) FROM channel_members WHERE channel_id = ? AND user_id = 'mem'", cid), 0)
        << "round " << i;
  }
  std::printf("member add vs public: %d rounds, %d added before, %d refused\n", added + refused, added, refused);
}

TEST_F(ChannelRechecks, ChannelsMoveOnlyIntoGroupsTheMoverSees) {
  // "keeper" owns a private channel without holding manage_channels.
  const std::string cid = srv->channel("own", {{"name", "kept"}, {"type", "text"}, {"is_private", true}});
  auto add = srv->call("POST", "/api/channels/" + cid + "/members", "own",
                       json::value(json::object{{"user_id", "keeper"}, {"role", "owner"}}));
  ASSERT_EQ(add.status, 201) << add.raw;
  auto group = [&](const char* name, bool is_private) {
    auto r = srv->call("POST", "/api/channel-groups", "own",
                       json::value(json::object{{"name", name}, {"is_private", is_private}}));
    EXPECT_EQ(r.status, 201) << r.raw;
    return std::string(r.at("group").at("id").as_string());
  };
  const std::string hidden = group("hidden", true), open = group("open", false), seen = group("seen", true);
  auto member = srv->call("POST", "/api/channel-groups/" + seen + "/members", "own",
                          json::value(json::object{{"user_id", "keeper"}, {"role", "member"}}));
  ASSERT_EQ(member.status, 201) << member.raw;

  // The cases run in order on one channel, each starting from the group the last one left. The
  // channel begins in no group, so the refused first move must still find an empty group_id.
  struct Case {
    const char* who;
    std::string group;
    int status;
    std::string stored;  // the group the channel is in afterwards
  } cases[] = {
      {"keeper", hidden, 403, ""},
      {"keeper", open, 200, open},
      {"keeper", seen, 200, seen},
      {"keeper", "", 200, ""},
      {"own", hidden, 200, hidden},  // managers see every group
  };
  for (const auto& c : cases) {
    auto r = srv->call("PATCH", "/api/channels/" + cid, c.who, json::value(json::object{{"group_id", c.group}}));
    EXPECT_EQ(r.status, c.status) << c.who << " -> " << c.group << ": " << r.raw;
    if (c.status == 403) {
      EXPECT_EQ(err_code(r), "FORBIDDEN") << r.raw;
    }
    auto stored = srv->db->scalar_text("SELECT group_id FROM channels WHERE id = ?", cid);
    // The outer optional stands for the row and the inner one for a NULL column, so being in no
    // group must be stored as an empty string.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, c.stored) << c.who << " -> " << c.group;
  }
}

}  // namespace
}  // namespace qirova::testfix
