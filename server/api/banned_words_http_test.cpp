// Banned words seen from outside: gateway answers, stored rows, the log and its routes.
#include <gtest/gtest.h>

#include "testutil/live_server_fixture.h"

namespace qirova::testfix {
namespace {

// One server and one channel serve the whole suite, so messages and settings outlive a test. Tests
// that send messages therefore write their own settings first and use client_msg_ids of their own
// ("rep-", "blk-", "sw-", "near").
class BannedWordsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new LiveServer();
    srv->user("own", "owner");
    srv->user("mem");
    // Exists to be deleted in LogRoutes, which checks how a log row reads once its user is gone.
    srv->user("gone");
    chan = srv->channel("own", {{"name", "words"}, {"type", "text"}});
  }
  static void TearDownTestSuite() { delete srv; }
  // Emptying the log before each test is what lets the tests compare exact row counts.
  void SetUp() override { must(srv->db->exec("DELETE FROM banned_word_logs WHERE 1")); }

  // Puts the server into a given banned-words state, including states that the settings route
  // might refuse. It returns void because ASSERT_EQ needs that; a failed assertion leaves this
  // helper, not the calling test.
  static void settings(const std::string& list, const std::string& action, const std::string& enabled = "true") {
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"banned_words_enabled", enabled}, {"banned_words", list}, {"banned_words_action", action}})
      must(srv->db->exec("INSERT INTO server_settings (`key`, value) VALUES (?, ?) "
                         "ON CONFLICT(`key`) DO UPDATE SET value = excluded.value",
                         k, v));
    // The rows above were written beside the server; one write through its settings
    // route makes it read them again (the list may be one the route would refuse).
    auto r = srv->call("PUT", "/api/settings", "own",
                       json::value{{"key", "banned_words_replacement"}, {"value", "***"}});
    ASSERT_EQ(r.status, 200) << r.raw;
  }
  // Sends one channel message and returns the first MSG_ACK or ERROR, or nullopt when no frame
  // comes or 50 others came first. The answer is not matched against cid, so one send must be
  // answered before the next. Other frames read meanwhile are lost, which is why the event test
  // watches a second connection.
  static std::optional<json::object> send(testutil::WsClient& c, const std::string& cid, const std::string& text) {
    LiveServer::send(c, "MSG_SEND", {{"client_msg_id", cid}, {"channel_id", chan}, {"content", text}});
    for (int i = 0; i < 50; ++i) {
      // The deadline is taken anew for each frame, so kPatience limits the gap between frames and
      // not the whole wait.
      auto f = LiveServer::next_frame(c, std::chrono::steady_clock::now() + testutil::kPatience);
      if (!f) return std::nullopt;
      auto op = f->at("op").as_string();
      if (op == "MSG_ACK" || op == "ERROR") return f;
    }
    return std::nullopt;
  }
  struct Log {
    std::string user, type, target, text, words, action;
  };
  // Ordered by id, so index 0 is the oldest row and a test can address rows in the order it caused
  // them.
  static std::vector<Log> logs() {
    std::vector<Log> out;
    must(srv->db->query("SELECT user_id, target_type, target_id, original_content, matched_words, action "
                        "FROM banned_word_logs ORDER BY id",
                        [&](const db::Row& r) {
                          out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)});
                        }));
    return out;
  }

  static LiveServer* srv;
  static std::string chan;
};
LiveServer* BannedWordsHttp::srv = nullptr;
std::string BannedWordsHttp::chan;

// With "contains", "BAD badge" becomes "*** ***ge", since the first three letters of "badge" match
// too; with "exact" only the whole word goes, giving "*** badge". The match ignores case.
// Acknowledgement, event and stored row must agree, while the log keeps the original text.
TEST_F(BannedWordsHttp, ReplaceCleansAckEventAndRow) {
  auto c = srv->connect("mem"), w = srv->connect("own");
  ASSERT_TRUE(c && w);
  LiveServer::subscribe(*w, chan);
  for (auto [match, want] : std::vector<std::pair<std::string, std::string>>{{"contains", "*** ***ge"}, {"exact", "*** badge"}}) {
    // Called by hand because both rounds run in one test; without it the second round would find
    // two log rows.
    SetUp();
    settings(R"([{"word":"bad","match":")" + match + R"("}])", "replace");
    auto ack = send(*c, "rep-" + match, "BAD badge");
    ASSERT_TRUE(ack && ack->at("op") == "MSG_ACK") << match;
    EXPECT_EQ(ack->at("d").at("content").as_string(), want);
    auto ev = LiveServer::until(*w, "MSG_NEW");
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->at("d").at("message").at("content").as_string(), want);
    auto row = srv->db->scalar_text("SELECT content FROM messages WHERE client_msg_id = ?", "rep-" + match);
    EXPECT_EQ(**row, want);
    auto l = logs();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].user, "mem");
    EXPECT_EQ(l[0].type, "channel");
    EXPECT_EQ(l[0].target, chan);
    EXPECT_EQ(l[0].text, "BAD badge");
    // The word is logged once and in the list's spelling, even in the "contains" round, where it
    // matches twice.
    EXPECT_EQ(l[0].words, R"(["bad"])");
    EXPECT_EQ(l[0].action, "replace");
  }
}

// Follows one sender through blocking and replacing. The first message is harmless and gives the
// later edit a stored row to aim at.
TEST_F(BannedWordsHttp, BlockRefusesSendAndEditAndDMsAreCleaned) {
  auto c = srv->connect("mem");
  ASSERT_TRUE(c);
  settings(R"([{"word":"bad","match":"contains"}])", "replace");
  auto ok = send(*c, "blk-0", "fine text");
  ASSERT_TRUE(ok && ok->at("op") == "MSG_ACK");
  int64_t mid = ok->at("d").at("message_id").as_int64();

  // Three entries, of which "zz" does not occur in the text, so the log can be seen to name the
  // matching words and not the whole list.
  settings(R"([{"word":"zz","match":"contains"},{"word":"bad","match":"contains"},{"word":"ugly","match":"exact"}])",
           "block");
  auto err = send(*c, "blk-1", "ugly and bad");
  ASSERT_TRUE(err && err->at("op") == "ERROR");
  EXPECT_EQ(err->at("d").at("code"), "BANNED_WORD");
  EXPECT_EQ(err->at("d").at("message"), "Message contains banned content");
  EXPECT_EQ(err->at("d").at("details").at("client_msg_id"), "blk-1");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE client_msg_id = ?", "blk-1"), 0);
  ASSERT_EQ(logs().size(), 1u);
  // "bad" comes before "ugly" as in the list, although the text has them the other way round.
  EXPECT_EQ(logs()[0].words, R"(["bad","ugly"])");
  EXPECT_EQ(logs()[0].action, "block");

  // An edit meets the same check as a send: it is refused and the stored text stays "fine text".
  LiveServer::send(*c, "MSG_EDIT", {{"message_id", mid}, {"channel_id", chan}, {"content", "now bad"}});
  auto e = LiveServer::until(*c, "ERROR");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->at("d").at("code"), "BANNED_WORD");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM messages WHERE id = ? AND content = 'fine text'", std::to_string(mid)), 1);

  // Back to "replace", so that the direct message is delivered cleaned rather than refused.
  settings(R"([{"word":"bad","match":"contains"}])", "replace");
  auto dm = srv->call("POST", "/api/dms", "mem", json::value{{"target_user_id", "own"}});
  ASSERT_TRUE(dm.status == 200 || dm.status == 201) << dm.raw;
  std::string dm_id(dm.at("conversation").at("id").as_string());
  LiveServer::send(*c, "DM_MSG_SEND", {{"client_msg_id", "dm-1"}, {"dm_id", dm_id}, {"content", "so bad"}});
  auto ack = LiveServer::until(*c, "DM_MSG_ACK");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->at("d").at("content").as_string(), "so ***");
  auto l = logs();
  // The three rows are the blocked send, the blocked edit and the cleaned direct message; "fine
  // text" logged nothing.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2].type, "dm");
  EXPECT_EQ(l[2].target, dm_id);
  EXPECT_EQ(l[2].text, "so bad");
}

// The switch must read exactly "true": "True" and "1" leave the filter off. A list that is an
// object instead of an array, or is empty, lets the text pass as well.
TEST_F(BannedWordsHttp, SwitchesAndBrokenSettingsMatchNothing) {
  auto c = srv->connect("mem");
  ASSERT_TRUE(c);
  struct Case {
    std::string list, action, enabled, text, want;
  };
  const std::string bad = R"([{"word":"bad","match":"contains"}])";
  int n = 0;
  for (const auto& k : std::vector<Case>{{bad, "replace", "True", "bad", "bad"},
                                         {bad, "replace", "1", "bad", "bad"},
                                         {R"({"word":"bad","match":"contains"})", "replace", "true", "bad", "bad"},
                                         {bad, "warn", "true", "bad", "bad"},
                                         {"", "replace", "true", "bad", "bad"}}) {
    settings(k.list, k.action, k.enabled);
    // The counter gives ids sw-1 to sw-5, so no case reuses the client_msg_id of an earlier one.
    auto ack = send(*c, "sw-" + std::to_string(++n), k.text);
    ASSERT_TRUE(ack && ack->at("op") == "MSG_ACK") << k.list << k.enabled;
    EXPECT_EQ(ack->at("d").at("content").as_string(), k.want) << k.list << " " << k.enabled << " " << k.action;
  }
  // Only the unknown action matched: logged as "replace" with the text unchanged.
  auto l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].action, "replace");
}

// The words are 10 to 209 letters "a" followed by "b", and the text is 10000 times "a". A
// comparison can run along nearly a whole word before the missing "b" ends it, and this at almost
// every position, so a slow matcher would show as a missing answer.
TEST_F(BannedWordsHttp, NearMissOfTenThousandBytesIsStoredUnchanged) {
  auto c = srv->connect("mem");
  ASSERT_TRUE(c);
  json::array list;
  for (int i = 0; i < 200; ++i)
    list.push_back({{"word", std::string(size_t(10 + i), 'a') + "b"}, {"match", i % 2 ? "exact" : "contains"}});
  settings(json::serialize(list), "replace");
  std::string text(10000, 'a');
  auto ack = send(*c, "near", text);
  ASSERT_TRUE(ack && ack->at("op") == "MSG_ACK");
  EXPECT_EQ(ack->at("d").at("content").as_string(), text);
  EXPECT_TRUE(logs().empty());
}

// Rows are written straight into the table with times one second apart, so the order and the
// filter counts are known beforehand.
TEST_F(BannedWordsHttp, LogRoutes) {
  auto insert = [](const std::string& user, const std::string& type, const std::string& target, const std::string& action,
                   const std::string& at) {
    must(srv->db->exec("INSERT INTO banned_word_logs (user_id, target_type, target_id, original_content, matched_words, "
                       "action, created_at) VALUES (?, ?, ?, 'x', '[\"bad\"]', ?, ?)",
                       user, type, target, action, at));
  };
  insert("mem", "channel", chan, "replace", "2026-01-01 00:00:01+00:00");
  insert("mem", "dm", "dm-x", "block", "2026-01-01 00:00:02+00:00");
  insert("gone", "channel", "no-such-channel", "block", "2026-01-01 00:00:03+00:00");
  insert("own", "channel", chan, "block", "2026-01-01 00:00:04+00:00");
  // The log row must survive its user: four rows are still expected below, this one with an empty
  // username.
  must(srv->db->exec("DELETE FROM users WHERE id = 'gone'"));

  auto all = srv->call("GET", "/api/admin/banned-word-logs", "own");
  ASSERT_EQ(all.status, 200) << all.raw;
  const auto& rows = all.at("logs").as_array();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].at("user_id"), "own");  // newest first
  EXPECT_EQ(rows[0].at("username"), "name-own");
  EXPECT_EQ(rows[0].at("target_name"), "words");
  // The route hands out matched_words as the stored JSON text, not as a parsed array.
  EXPECT_TRUE(rows[0].at("matched_words").is_string());
  EXPECT_EQ(rows[1].at("username"), "");
  EXPECT_EQ(rows[1].at("target_name"), "");
  EXPECT_EQ(rows[2].at("target_name"), "DM");
  struct F {
    std::string q;
    size_t n;
  };
  // Of the four rows one is a dm, three are blocks, and one of those blocks is by "mem", so two
  // filters narrow together. The channel was the target twice. An empty value counts as no filter
  // and gives 4, and an unknown user gives an empty list with status 200.
  for (const auto& f : std::vector<F>{{"?target_type=dm", 1}, {"?action=block", 3}, {"?action=block&user_id=mem", 1},
                                       {"?target_id=" + chan, 2}, {"?target_type=", 4}, {"?user_id=nobody", 0}}) {
    auto r = srv->call("GET", "/api/admin/banned-word-logs" + f.q, "own");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.at("logs").as_array().size(), f.n) << f.q;
  }
  EXPECT_EQ(srv->call("GET", "/api/admin/banned-word-logs", "mem").status, 403);
  EXPECT_EQ(srv->call("DELETE", "/api/admin/banned-word-logs", "mem").status, 403);
  // No row has the action "none", so this counts the whole table and proves that the refused
  // DELETE removed nothing.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM banned_word_logs WHERE action != ?", "none"), 4);
  auto del = srv->call("DELETE", "/api/admin/banned-word-logs", "own");
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(del.at("message"), "All banned word logs cleared");
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM banned_word_logs WHERE action != ?", "none"), 0);
  // Exactly one audit entry: the refused attempt by "mem" left none.
  EXPECT_EQ(srv->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", "clear_banned_word_logs"), 1);
}

}  // namespace
}  // namespace qirova::testfix
