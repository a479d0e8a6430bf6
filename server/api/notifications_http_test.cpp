// The notification inbox and mention notifications seen from outside: gateway frames,
// REST answers and the notifications table of the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/wait.h"

namespace qirova::testfix {
namespace {

// One server and one channel serve the whole suite, so rows and settings outlive a test. Each test
// therefore deletes the notifications it made or puts the setting back, because later ones count
// rows exactly.
class NotificationsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    for (auto u : {"ua", "ub", "s1", "s2", "s3", "s4", "s5", "cap"}) srv->user(u);
    // With an empty nickname, s1 has to be named by username in the notification title, which the
    // first test checks.
    must(srv->db->exec("UPDATE users SET nickname = '' WHERE id = 's1'"));
    chan = srv->channel("own", {{"name", "general-talk"}, {"type", "text"}});
  }
  static void TearDownTestSuite() { delete srv; }

  static void setting(const std::string& v) {
    srv->setting("notification_retention_count", v);
  }
  // Returns once the send is acknowledged, which is before the notification has to exist; callers
  // wait for that separately. The cid matters, since a repeated one counts as a resend.
  static void mention(testutil::WsClient& c, const std::string& cid, const std::string& text, json::array who) {
    LiveServer::send(c, "MSG_SEND", {{"client_msg_id", cid}, {"channel_id", chan}, {"content", text}, {"mentions", who}});
    ASSERT_TRUE(LiveServer::until(c, "MSG_ACK"));
  }
  static int64_t count_for(const std::string& uid) {
    return srv->count("SELECT COUNT(*) FROM notifications WHERE user_id = ?", uid);
  }
  // Waits (bounded) until the user has n notifications; the mention task runs after the ack.
  static bool wait_count(const std::string& uid, int64_t n) {
    return testutil::eventually([&] { return count_for(uid) == n; });
  }
  // Inserts straight into the table, so a test picks the id and creation time itself. A read row
  // gets its creation time as read_at, an unread one gets NULL.
  static void row(const std::string& id, const std::string& uid, const std::string& created, bool read) {
    must(srv->db->exec("INSERT INTO notifications (id, user_id, type, title, body, metadata, read_at, created_at) "
                       "VALUES (?, ?, 'system', ?, '', '', ?, ?)",
                       id, uid, "t-" + id, read ? std::optional<std::string>(created) : std::nullopt, created));
  }

  static LiveServer* srv;
  static std::string chan;
};
LiveServer* NotificationsHttp::srv = nullptr;
std::string NotificationsHttp::chan;

TEST_F(NotificationsHttp, MentionIsStoredAndPushedToEverySession) {
  auto sender = srv->connect("own");
  auto a1 = srv->connect("ua"), a2 = srv->connect("ua");
  ASSERT_TRUE(sender && a1 && a2);
  // The prefix is 10 bytes and the x's make 99, so the two-byte last character covers bytes 100
  // and 101. A plain cut at 100 would leave half a character; the expected body below drops it
  // whole, keeping 99 bytes plus the dots.
  std::string text = "hello @ua " + std::string(89, 'x') + "\xC3\xA9";  // 101 bytes, the last character split at 100
  ASSERT_EQ(text.size(), 101u);
  // Names ua twice and the sender once: ua must still get a single notification, and own none for
  // mentioning himself.
  mention(*sender, "m-1", text, {"ua", "ua", "own"});
  for (auto* c : {a1.get(), a2.get()}) {
    Frames seen;
    auto nn = LiveServer::until(*c, "NOTIFICATION_NEW", testutil::kPatience);
    ASSERT_TRUE(nn);
    const auto& d = nn->at("d").as_object();
    EXPECT_EQ(d.at("user_id"), "ua");
    EXPECT_EQ(d.at("type"), "mention");
    EXPECT_EQ(d.at("title"), "@nick-own mentioned you in #general-talk");
    EXPECT_EQ(d.at("body").as_string(), "hello @ua " + std::string(89, 'x') + "...");
    EXPECT_TRUE(d.at("read_at").is_null());
    EXPECT_TRUE(d.at("created_at").is_string());
    EXPECT_EQ(d.at("id").as_string().size(), 36u);
    // The metadata is JSON text held inside a string, so it needs a parse of its own.
    auto meta = json::parse(d.at("metadata").as_string()).as_object();
    EXPECT_EQ(meta.at("channel_id").as_string(), chan);
    EXPECT_TRUE(meta.at("message_id").is_int64());
    EXPECT_EQ(meta.at("sender_id"), "own");
    EXPECT_EQ(meta.at("sender_name"), "nick-own");
    auto cnt = LiveServer::until(*c, "NOTIFICATION_COUNT", testutil::kPatience);
    ASSERT_TRUE(cnt);
    EXPECT_EQ(cnt->at("d").at("count"), 1);
  }
  EXPECT_TRUE(wait_count("ua", 1));
  EXPECT_EQ(count_for("own"), 0);
  // A resend of the same client message id stores nothing new and notifies nobody.
  mention(*sender, "m-1", text, {"ua"});
  // Nothing should arrive here, so the wait is a short fixed one that gives a wrong notification
  // time to show up.
  EXPECT_FALSE(LiveServer::until(*a1, "NOTIFICATION_NEW", 500ms));
  EXPECT_EQ(count_for("ua"), 1);
  // A sender without a nickname is named by his username; a short body stays whole.
  auto s1 = srv->connect("s1");
  ASSERT_TRUE(s1);
  mention(*s1, "m-2", "short", {"ua"});
  auto nn = LiveServer::until(*a1, "NOTIFICATION_NEW", testutil::kPatience);
  ASSERT_TRUE(nn);
  EXPECT_EQ(nn->at("d").at("title"), "@name-s1 mentioned you in #general-talk");
  EXPECT_EQ(nn->at("d").at("body"), "short");
  // The next test expects ua to own one row only, so these must go.
  must(srv->db->exec("DELETE FROM notifications WHERE user_id = 'ua'"));
}

TEST_F(NotificationsHttp, InboxRoutes) {
  // The rows go in oldest first while the list is expected newest first, so plain insertion order
  // could not pass. Row x1 belongs to another user and must stay out of every answer to ub.
  row("n1", "ub", "2026-01-01 10:00:00+00:00", true);
  row("n2", "ub", "2026-01-02 10:00:00+00:00", false);
  row("n3", "ub", "2026-01-03 10:00:00+00:00", false);
  row("x1", "ua", "2026-01-03 10:00:00+00:00", false);
  auto ids = [](const Reply& r) {
    std::vector<std::string> out;
    for (auto& n : r.at("notifications").as_array()) out.emplace_back(n.at("id").as_string());
    return out;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string query;
    V want;
  };
  // Only the exact text "true" filters, so "1" lists everything. "abc" and 0 both fall back to the
  // default limit, and a negative offset becomes 0. The twenty nines saturate at the 64-bit
  // maximum, which skips past all rows and gives an empty list instead of an error.
  for (const auto& c : std::vector<Case>{{"", {"n3", "n2", "n1"}},
                                          {"?unread_only=true", {"n3", "n2"}},
                                          {"?unread_only=1", {"n3", "n2", "n1"}},
                                          {"?limit=1&offset=1", {"n2"}},
                                          {"?limit=abc", {"n3", "n2", "n1"}},
                                          {"?limit=0", {"n3", "n2", "n1"}},
                                          {"?offset=-5&limit=2", {"n3", "n2"}},
                                          {"?offset=99999999999999999999", {}}}) {
    auto r = srv->call("GET", "/api/notifications" + c.query, "ub");
    ASSERT_EQ(r.status, 200) << c.query << r.raw;
    EXPECT_EQ(ids(r), c.want) << c.query;
    // The unread count ignores filter and paging: it stays 2 even when the page itself is empty.
    EXPECT_EQ(r.at("unread_count"), 2) << c.query;
    EXPECT_TRUE(r.at("notifications").is_array());
  }
  // Row x1 exists but is ua's. The answer is the same 404 as for an unknown id, and the row must
  // remain unread.
  auto other = srv->call("PATCH", "/api/notifications/x1/read", "ub");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(err_message(other), "Notification not found");
  EXPECT_TRUE(other.error().at("details").as_object().empty());
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM notifications WHERE id = ? AND read_at IS NULL", "x1"), 1);
  auto one = srv->call("PATCH", "/api/notifications/n2/read", "ub");
  ASSERT_EQ(one.status, 200) << one.raw;
  EXPECT_EQ(one.at("notification").at("id"), "n2");
  EXPECT_TRUE(one.at("notification").at("read_at").is_string());
  auto again = srv->call("PATCH", "/api/notifications/n1/read", "ub");  // already read: a new time
  EXPECT_NE(again.at("notification").at("read_at"), json::value("2026-01-01 10:00:00+00:00"));
  // Only n3 is still unread here, n1 and n2 having been marked already, so one row is updated and
  // a second call finds none.
  auto all = srv->call("PATCH", "/api/notifications/read-all", "ub");
  EXPECT_EQ(all.at("updated"), 1);
  EXPECT_EQ(srv->call("PATCH", "/api/notifications/read-all", "ub").at("updated"), 0);
  EXPECT_EQ(srv->call("DELETE", "/api/notifications/x1", "ub").status, 404);
  EXPECT_EQ(count_for("ua"), 1);
  auto del = srv->call("DELETE", "/api/notifications/n3", "ub");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.at("deleted"), true);
  EXPECT_EQ(srv->call("DELETE", "/api/notifications/n3", "ub").status, 404);
  EXPECT_EQ(srv->call("GET", "/api/notifications", "ub").at("unread_count"), 0);
  must(srv->db->exec("DELETE FROM notifications WHERE 1"));
}

TEST_F(NotificationsHttp, RetentionCapHoldsExactly) {
  setting("3");
  auto sender = srv->connect("own");
  ASSERT_TRUE(sender);
  for (int i = 0; i < 5; ++i) {
    // Every send has its own body, so the wait below can recognise this very notification. Waiting
    // on the row count would not do, because it stops growing at three.
    mention(*sender, "cap-" + std::to_string(i), "m" + std::to_string(i), {"cap"});
    // This send's notification is in (stored and trimmed in one transaction), before the next.
    ASSERT_TRUE(testutil::eventually([&] {
      return srv->count("SELECT COUNT(*) FROM notifications WHERE user_id = 'cap' AND body = ?", "m" + std::to_string(i)) == 1;
    })) << i;
    // The expected counts run 1, 2, 3, 3, 3: from the fourth send on, each new row pushes out the
    // oldest.
    EXPECT_EQ(count_for("cap"), std::min(i + 1, 3)) << i;
  }
  auto left = srv->call("GET", "/api/notifications", "cap");
  std::vector<std::string> bodies;
  for (auto& n : left.at("notifications").as_array()) bodies.emplace_back(n.at("body").as_string());
  EXPECT_EQ(bodies, (std::vector<std::string>{"m4", "m3", "m2"}));

  // Five senders at the same moment: still exactly three.
  must(srv->db->exec("DELETE FROM notifications WHERE 1"));
  // The mentioned user's session hears of each notification once it is stored.
  auto capped = srv->connect("cap");
  ASSERT_TRUE(capped);
  std::vector<std::unique_ptr<testutil::WsClient>> cs;
  for (auto u : {"s1", "s2", "s3", "s4", "s5"}) cs.push_back(srv->connect(u));
  // All five messages go out before any acknowledgement is read, so the server can handle them
  // side by side. Reading each ack in this loop would put the sends in sequence and test nothing
  // new.
  for (size_t i = 0; i < cs.size(); ++i)
    LiveServer::send(*cs[i], "MSG_SEND", {{"client_msg_id", "burst-" + std::to_string(i)}, {"channel_id", chan},
                                          {"content", "burst"}, {"mentions", {"cap"}}});
  for (auto& c : cs) ASSERT_TRUE(LiveServer::until(*c, "MSG_ACK"));
  // Five pushes mean that all five notifications were stored, so the count that follows is final
  // and not a moment in the middle.
  for (size_t i = 0; i < cs.size(); ++i) ASSERT_TRUE(LiveServer::until(*capped, "NOTIFICATION_NEW")) << i;
  EXPECT_EQ(count_for("cap"), 3);

  // 0 or not a number: the cap is 200, nothing more goes.
  for (std::string v : {"0", "abc"}) {
    setting(v);
    mention(*sender, "cap-more-" + v, "more", {"cap"});
    EXPECT_TRUE(wait_count("cap", v == "0" ? 4 : 5)) << v;
  }
  setting("200");
}

// The self-update report left by the last run reaches every user's inbox and open
// sessions through the notifier start-up installs (about 10 s after start).
TEST(UpdateResultNotifications, ReportBecomesInboxNotifications) {
  testutil::TempDir data;
  std::filesystem::create_directories(data.path());
  {
    // The inner block closes the stream, so the report is fully on disk before the server starts.
    std::ofstream f(data.path() / "update_result.json");
    f << R"({"result":"rolled_back","from_version":"B2.6.62","to_version":"B9.9.8","triggered_by":"adm"})";
  }
  LiveServer s({{"DATA_DIR", data.path().string()}});
  // Both users are created after the start but ahead of the delayed announcement, so both are
  // there to receive it.
  s.user("adm", "owner");
  s.user("plain");
  auto c = s.connect("plain");
  ASSERT_TRUE(c);
  auto nn = LiveServer::until(*c, "NOTIFICATION_NEW", testutil::kPatience);
  ASSERT_TRUE(nn);
  const auto& d = nn->at("d").as_object();
  EXPECT_EQ(d.at("type"), "system");
  EXPECT_EQ(d.at("title"), "Server update failed");
  // A rolled_back result is told as a failure: to_version is the one that failed, from_version the
  // one running again.
  EXPECT_EQ(d.at("body"), "Update to B9.9.8 failed, rolled back to B2.6.62");
  auto meta = json::parse(d.at("metadata").as_string());
  EXPECT_EQ(meta.at("level"), "error");
  EXPECT_EQ(meta.at("action"), "server_update");
  auto cnt = LiveServer::until(*c, "NOTIFICATION_COUNT", testutil::kPatience);
  ASSERT_TRUE(cnt);
  EXPECT_EQ(cnt->at("d").at("count"), 1);
  // The user named in triggered_by gets one row like everybody else, neither skipped nor told
  // twice.
  for (auto u : {"adm", "plain"})
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND type = 'system'", u), 1) << u;
  // The report is removed once announced, so another start would not find it and repeat the
  // message.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "update_result.json"));
}

}  // namespace
}  // namespace qirova::testfix
