// Forum settings routes and the forum statistics routes seen from outside.
#include "common/crypto.h"
#include "forum/http_fixture.h"

namespace qirova::forum::testing {
namespace {

// One server with its users and grants is set up for the whole suite, so rows stay from test to
// test. The tests keep apart by making channels of their own; counts over a whole table have to
// reckon with rows from the others.
class ForumSettingsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv = new ForumServer();
    for (auto u : {"chan-admin", "member", "stats-admin", "poster1", "poster2"}) srv->user(u);
    srv->grant("chan-admin", "manage_channels");
    srv->grant("stats-admin", "manage_server");
    srv->grant("stats-admin", "manage_system");
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static int64_t audits(const std::string& action, const std::string& details) {
    return **srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = ? AND details = ?", action, details);
  }
  static inline ForumServer* srv = nullptr;
};

TEST_F(ForumSettingsHttp, ReadAndTheRateLimitCaps) {
  const std::string ch = srv->channel("settings-forum"), text = srv->channel("settings-text", "text");
  const std::string path = "/api/channels/" + ch + "/forum/settings";
  auto r = srv->call("GET", path, "chan-admin");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  EXPECT_EQ(r.at("settings").at("who_can_post").as_string(), R"({"mode":"all","members":[],"groups":[]})");
  EXPECT_EQ(r.at("server_wide_caps"),
            (json::object{{"floor_interval_sec", 30}, {"ceiling_daily_max", 100}, {"ceiling_per_min_max", 30}}));
  EXPECT_EQ(srv->call("GET", path, "member").status, 403);
  EXPECT_EQ(srv->call("GET", "/api/channels/" + text + "/forum/settings", "chan-admin").error().at("code").as_string(),
            "INVALID_TYPE");

  struct Case {
    json::object body;
    json::object details;
  };
  // Each of the first three bodies misses its limit by one. In the last, 45 clears the floor of 30
  // but 101 breaks the ceiling of 100, so the request as a whole has to fail.
  for (const auto& c : std::vector<Case>{
           {{{"per_user_interval_sec", 29}}, {{"reason", "below_server_floor"}, {"field", "per_user_interval_sec"}, {"min", 30}}},
           {{{"per_user_daily_max", 101}}, {{"reason", "above_server_ceiling"}, {"field", "per_user_daily_max"}, {"max", 100}}},
           {{{"per_channel_per_min_max", 31}}, {{"reason", "above_server_ceiling"}, {"field", "per_channel_per_min_max"}, {"max", 30}}},
           {{{"per_user_interval_sec", 45}, {"per_user_daily_max", 101}}, {{"reason", "above_server_ceiling"}, {"field", "per_user_daily_max"}, {"max", 100}}},
       }) {
    auto refused = srv->call("PATCH", path + "/rate-limit", "chan-admin", c.body);
    ASSERT_EQ(refused.status, 422) << json::serialize(c.body);
    EXPECT_EQ(refused.error().at("details"), c.details);
  }
  // Still 60, so the valid 45 from the mixed request was not stored along with its refusal.
  EXPECT_EQ(srv->call("GET", path, "chan-admin").at("settings").at("rate_limit_per_user_interval_sec").as_int64(), 60);
  auto ok = srv->call("PATCH", path + "/rate-limit", "chan-admin",
                      json::object{{"per_user_interval_sec", 30}, {"per_user_daily_max", 100}, {"per_channel_per_min_max", 30}});
  ASSERT_EQ(ok.status, 200) << json::serialize(ok.body);
  EXPECT_EQ(ok.at("settings").at("rate_limit_per_user_daily_max").as_int64(), 100);
  // The four refusals wrote no audit entry, and the one accepted change so far wrote a single one
  // for its three fields.
  EXPECT_EQ(**srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_forum_rate_limit' AND target_id = ?", ch), 1);
  // Zero is accepted because the daily number is held against a ceiling alone; the floor belongs
  // to the interval.
  EXPECT_EQ(srv->call("PATCH", path + "/rate-limit", "chan-admin", json::object{{"per_user_daily_max", 0}}).status, 200);
}

TEST_F(ForumSettingsHttp, WhoCanPostStaleChecksAndAudit) {
  const std::string ch = srv->channel("who-forum");
  const std::string path = "/api/channels/" + ch + "/forum/settings";
  auto caps = srv->call("PATCH", path, "chan-admin", json::object{{"who_can_post", json::object{{"mode", "ALL"}}}});
  ASSERT_EQ(caps.status, 422);
  EXPECT_EQ(caps.error().at("details").at("reason").as_string(), "mode_invalid");
  auto set = srv->call("PATCH", path, "chan-admin", json::object{{"who_can_post", json::object{{"mode", "allow"}}}});
  ASSERT_EQ(set.status, 200) << json::serialize(set.body);
  EXPECT_EQ(set.at("settings").at("who_can_post").as_string(), R"({"mode":"allow","members":[],"groups":[]})");
  // One entry naming one field shows that the refused request left no such entry and that
  // unchanged fields are not listed.
  EXPECT_EQ(**srv->db->scalar_int("SELECT COUNT(*) FROM audit_logs WHERE action = 'update_forum_settings' AND "
                                  "target_id = ? AND details = 'fields: who_can_post'", ch), 1);

  // No other field is sent: the stale check comes before any change is applied, so the old stamp
  // alone gives the conflict.
  auto stale = srv->call("PATCH", path, "chan-admin", json::object{{"if_unmodified_since", "2001-01-01T00:00:00Z"}});
  ASSERT_EQ(stale.status, 409);
  EXPECT_EQ(stale.error().at("code").as_string(), "CONFLICT");
  EXPECT_EQ(stale.error().at("details").at("reason").as_string(), "stale_settings");
  EXPECT_EQ(stale.error().at("details").at("client_seen").as_string(), "2001-01-01T00:00:00Z");
  std::string seen(set.at("settings").at("updated_at").as_string());
  // The stamp is parsed and formatted again because the server compares it as text with
  // format_rfc3339's output, and the text in the settings answer need not have that form.
  auto t = time::parse_rfc3339(seen);
  ASSERT_TRUE(t);
  auto fresh = srv->call("PATCH", path, "chan-admin",
                         json::object{{"if_unmodified_since", time::format_rfc3339(*t)}, {"reaction_only_when_denied", true}});
  EXPECT_EQ(fresh.status, 200) << json::serialize(fresh.body);
  EXPECT_TRUE(fresh.at("settings").at("reaction_only_when_denied").as_bool());
  EXPECT_EQ(srv->call("PATCH", path, "chan-admin", std::string("")).status, 400);
}

TEST_F(ForumSettingsHttp, RecomputeAndStatistics) {
  const std::string f1 = srv->channel("stats-forum-1"), f2 = srv->channel("stats-forum-2");
  for (auto [ch, who] : {std::pair{f1, "poster1"}, {f1, "poster2"}, {f2, "poster1"}}) {
    // The interval is set to 0 in the row itself, since posts follow each other at once here; the
    // rate-limit route would refuse a value under the floor of 30.
    srv->settings(ch, "rate_limit_per_user_interval_sec = 0");
    ASSERT_EQ(srv->call("POST", "/api/channels/" + ch + "/forum/posts", who, json::object{{"title", "t"}}).status, 201);
  }
  // The first has the right shape but 2025 is no leap year; the others are nine and eleven
  // characters long.
  for (auto bad : {"2025-02-29", "2025-2-03", "2025-02-03x"}) {
    auto r = srv->call("POST", std::string("/api/admin/forum/recompute?date=") + bad, "stats-admin");
    ASSERT_EQ(r.status, 422) << bad;
    EXPECT_EQ(r.error().at("message").as_string(), "bad date format, expect YYYY-MM-DD");
  }
  const std::string today = time::format_rfc3339(time::now()).substr(0, 10);
  auto r = srv->call("POST", "/api/admin/forum/recompute?date=" + today, "stats-admin");
  ASSERT_EQ(r.status, 200) << json::serialize(r.body);
  // The expected count is taken from the table, since other tests on the shared server may add
  // posts. The bare date sorts before any longer text starting with it, so it works as the start
  // of the day.
  const int64_t channels = **srv->db->scalar_int(
      "SELECT COUNT(DISTINCT channel_id) FROM forum_posts WHERE deleted_at IS NULL AND created_at >= ?", today);
  EXPECT_EQ(r.at("rows_written").as_int64(), channels);
  EXPECT_GE(channels, 2);
  // The hash is rebuilt by hand, salt first, then channel id, cut to 16 hex digits, to pin the
  // stored form; the expected 2 are the posts of poster1 and poster2 in f1.
  const std::string salt = **srv->db->scalar_text("SELECT value FROM server_settings WHERE key = 'forum_post_count_hash_salt'");
  EXPECT_EQ(**srv->db->scalar_int("SELECT post_count FROM forum_post_count_dailies WHERE date = ? AND channel_id_hash = ?",
                                  today, crypto::sha256_hex(salt + f1).substr(0, 16)),
            2);
  EXPECT_EQ(audits("recompute_forum", "date: " + today), 1);

  auto stats = srv->call("GET", "/api/admin/forum/stats?days=0", "stats-admin");
  ASSERT_EQ(stats.status, 200) << json::serialize(stats.body);
  const int64_t total = **srv->db->scalar_int("SELECT SUM(post_count) FROM forum_post_count_dailies");
  // days=0 lies outside 1 to 365 and falls back to 30 instead of being refused.
  EXPECT_EQ(stats.at("days").as_int64(), 30);
  EXPECT_EQ(stats.at("pmf_gate_status").as_string(), "pending_fenq_n_value");
  EXPECT_EQ(stats.at("as_of").as_string(), today);
  // A single entry is right only while the table holds rows for today alone, as it does after this
  // one recompute.
  EXPECT_EQ(stats.at("daily_series"), (json::array{json::object{{"Date", today}, {"Count", total}}}));
  EXPECT_EQ(stats.at("by_server").at("post_count_total").as_int64(), total);
  EXPECT_EQ(srv->call("GET", "/api/admin/forum/stats", "member").status, 403);
}

}  // namespace
}  // namespace qirova::forum::testing
