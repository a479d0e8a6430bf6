// The usage report in process against a scripted HTTPS service on 127.0.0.1: what a
// cycle decides (opt-in reading, the next wait and interval), the snapshot's members,
// and the deletion request's answers.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/migrate.h"
#include "db/schema.h"
#include "db/test_fixture.h"
#include "outbound/https_client.h"
#include "telemetry/sender.h"
#include "telemetry/snapshot.h"
#include "testutil/fake_https.h"
#include "testutil/process.h"

using namespace qirova;
using namespace std::chrono_literals;
namespace json = boost::json;
using telemetry::Sender;

namespace {

// Fixture with one fake HTTPS service for the whole suite and a new database for each test. The
// tests call DoSendCycle directly and do not call Start, so no background thread runs and each
// returned wait can be compared without sleeping.
class Telemetry : public ::testing::Test {
 protected:
  // Static because the suite-level set-up and tear-down are static and GoogleTest builds a new
  // fixture object for each test.
  static inline std::unique_ptr<testutil::FakeHttps> service;
  std::filesystem::path dir = db::testing::fresh_dir("telemetry");
  std::unique_ptr<db::Db> db;

  static void SetUpTestSuite() {
    auto s = testutil::FakeHttps::start();
    ASSERT_TRUE(s) << s.error().message;
    service = std::move(*s);
    // The client is given the fake service's CA file before the first test, as the sender accepts
    // only https origins and real TLS is used here.
    ASSERT_TRUE(outbound::set_loopback_ca(testutil::read_file(service->ca_file())));
  }
  static void TearDownTestSuite() {
    (void)outbound::set_loopback_ca("");
    service.reset();
  }
  void SetUp() override {
    auto d = db::Db::open((dir / "t.db").string());
    ASSERT_TRUE(d);
    db = std::move(*d);
    ASSERT_TRUE(db::migrate_tables(*db, db::schema_tables()));
    // The service outlives the single test, so its record is emptied to let request counts refer
    // to one test alone.
    service->clear_requests();
  }
  void TearDown() override {
    // The database is closed before its directory goes, since some platforms refuse to delete open
    // files.
    db.reset();
    std::filesystem::remove_all(dir);
  }
  void set(std::string_view key, std::string_view value) {
    // REPLACE lets a test set the same key several times in a loop. A failed ASSERT leaves only
    // this helper, not the calling test.
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO server_settings (`key`, value) VALUES (?, ?)", key, value));
  }
  // Scripts one answer list per request line ("POST /metadata/v1/ingest").
  static void script(std::string_view line, json::array answers) {
    service->control(json::object{{"answers", json::object{{line, std::move(answers)}}}});
  }
  // A Sender keeps a reference to the database, so it must be gone before TearDown resets db;
  // locals in a test body are.
  std::unique_ptr<Sender> sender() { return std::make_unique<Sender>(*db, service->origin(), time::now()); }
};

// "TRUE" shows that case matters, and "yes" and "1" that no other spelling of a yes is accepted.
TEST_F(Telemetry, OnlyTheExactTextTrueOptsIn) {
  auto s = sender();
  for (const char* v : {"TRUE", "yes", "1", ""}) {
    set("telemetry_opt_in", v);
    auto n = s->DoSendCycle(24h);
    EXPECT_EQ(n.wait, 24h) << v;
    EXPECT_FALSE(s->GetConnectionStatus().enabled) << v;
  }
  // The opt-in check comes before both the request and the attempt time, so neither may leave a
  // trace after four cycles.
  EXPECT_TRUE(service->requests().empty());
  auto st = s->GetConnectionStatus();
  EXPECT_EQ(st.last_attempt_at, "");
  EXPECT_EQ(st.last_success_at, "");
  EXPECT_FALSE(st.connected);
}

TEST_F(Telemetry, CycleTimingFollowsTheAnswers) {
  set("telemetry_opt_in", "true");
  // Each step: the scripted answer, the interval going in, the wait and interval coming out.
  struct Step {
    json::object answer;
    // These are the interval passed in, then the expected wait and interval. Only the failed step
    // has a wait that differs from its interval.
    std::chrono::seconds in, wait, interval;
    bool connected;
  } steps[] = {
      {{{"status", 200}, {"body", R"({"status":"ok","next_report_seconds":3600})"}}, 24h, 1h, 1h, true},
      {{{"status", 200}, {"body", R"({"status":"ok"})"}}, 1h, 1h, 1h, true},
      // A failure retries soon but keeps the interval, so one outage does not make it chatty.
      {{{"status", 500}, {"body", "down"}}, 1h, 300s, 1h, false},
      {{{"status", 200}, {"body", "not json"}}, 1h, 1h, 1h, true},
      {{{"status", 200}, {"body", R"({"next_report_seconds":1})"}}, 1h, 300s, 300s, true},
      {{{"status", 200}, {"body", R"({"next_report_seconds":999999999999})"}}, 1h, 720h, 720h, true},
  };
  // The fake consumes a request line's list in order (only this test posts snapshots).
  json::array answers;
  // The whole list is scripted once, in step order, so each cycle must use up exactly one answer
  // or later steps would be compared with the wrong one.
  for (const auto& st : steps) answers.push_back(st.answer);
  script("POST /metadata/v1/ingest", answers);
  auto s = sender();
  int i = 0;
  for (const auto& st : steps) {
    // The interval comes from the table and not from the previous result: step 4 returns 300s, yet
    // step 5 starts again from 1h.
    auto n = s->DoSendCycle(st.in);
    EXPECT_EQ(n.wait, st.wait) << "step " << i;
    EXPECT_EQ(n.interval, st.interval) << "step " << i;
    EXPECT_EQ(s->GetConnectionStatus().connected, st.connected) << "step " << i;
    ++i;
  }
  auto status = s->GetConnectionStatus();
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.last_attempt_at.ends_with("Z"));
  EXPECT_TRUE(status.last_success_at.ends_with("Z"));
  // One request per step, the failed one included: a cycle does not retry by itself but leaves
  // that to the returned wait.
  EXPECT_EQ(service->requests().size(), std::size(steps));
}

TEST_F(Telemetry, TransportFailureKeepsLastSuccess) {
  set("telemetry_opt_in", "true");
  // An https origin on loopback port 1, where no service is expected, so the exchange fails
  // without any HTTP answer.
  Sender s(*db, "https://127.0.0.1:1", time::now());
  auto n = s.DoSendCycle(24h);
  EXPECT_EQ(n.wait, 300s);
  EXPECT_EQ(n.interval, 24h);
  auto st = s.GetConnectionStatus();
  EXPECT_TRUE(st.enabled);
  EXPECT_FALSE(st.connected);
  // The attempt is recorded although nothing was delivered, while the success time stays empty
  // because no send has worked yet.
  EXPECT_NE(st.last_attempt_at, "");
  EXPECT_EQ(st.last_success_at, "");
}

TEST_F(Telemetry, NoServiceRecordsTheOptInAndSendsNothing) {
  set("telemetry_opt_in", "true");
  // An empty origin ends the cycle after the opt-in is recorded but before the attempt time is
  // set.
  Sender s(*db, "", time::now());
  // The full interval, not the 300s retry: a missing service is not treated as a failure that will
  // soon pass.
  EXPECT_EQ(s.DoSendCycle(24h).wait, 24h);
  EXPECT_TRUE(s.GetConnectionStatus().enabled);
  EXPECT_FALSE(s.GetConnectionStatus().connected);
  EXPECT_EQ(s.GetConnectionStatus().last_attempt_at, "");
}

TEST_F(Telemetry, SnapshotHasTheMembersInOrderAndNoMore) {
  auto now = time::now();
  // Two active users, one of them a bot, plus a banned bot. The banned one must be left out,
  // giving 2 users and 1 bot below.
  ASSERT_TRUE(db->exec_script(
      "INSERT INTO users (id, username, password_hash, nickname, role, status) VALUES "
      "('u1','a','x','a','member','offline'), ('u2','b','x','b','bot','offline');"
      "INSERT INTO users (id, username, password_hash, nickname, role, status, banned_at) VALUES "
      "('u3','c','x','c','bot','offline','2026-01-01T00:00:00Z');"));
  // The clock is passed in, so the uptime is exact: 47 hours is one whole day, with the remainder
  // dropped.
  auto snap = telemetry::Collect(*db, now - 47h, now);
  EXPECT_EQ(snap.uptime_days, 1);
  EXPECT_EQ(snap.users_total, 2);
  EXPECT_EQ(snap.bot_count, 1);
  EXPECT_EQ(snap.instance_id, "");  // no setting: still sent, empty
  auto v = json::parse(telemetry::SnapshotJSON(snap)).as_object();
  const char* order[] = {"instance_id", "version", "edition", "protocol", "os", "arch", "uptime_days", "users_total",
                         "bot_count", "channels_total", "messages_today", "messages_total", "peak_daily_messages",
                         "peak_concurrent_online", "total_online_seconds", "voice_peak_concurrent",
                         "peak_voice_participants", "peak_screen_share_participants", "total_voice_seconds",
                         "total_screen_share_seconds", "total_voice_session_count", "longest_voice_session_seconds",
                         "total_calls", "total_call_seconds", "total_dm_conversations", "total_reactions",
                         "total_uploads", "total_ai_tool_calls", "badge_types_count", "total_badges_awarded",
                         "total_uptime_seconds", "server_restart_count"};
  // An ASSERT, because the loop below indexes order by position and would run past its end if the
  // object had more members.
  ASSERT_EQ(v.size(), std::size(order));
  size_t i = 0;
  for (const auto& kv : v) {
    EXPECT_EQ(kv.key(), order[i]) << i;
    // The first six members, instance_id to arch, are strings; the rest must not be.
    EXPECT_EQ(kv.value().is_string(), i < 6) << order[i];
    ++i;
  }
}

// Goes through the answers in the order RequestDelete tests them. Only two status texts count as
// success; each other answer must give an error whose message starts with the text in want.
TEST_F(Telemetry, DeletionAnswers) {
  struct Case {
    json::object answer;
    std::string want;  // the status, or the error message (prefix)
    bool ok;
  } cases[] = {
      {{{"status", 200}, {"body", R"({"status":"deleted","instance_id":"x"})"}}, "deleted", true},
      {{{"status", 200}, {"body", R"({"status":"not_found"})"}}, "not_found", true},
      {{{"status", 429}, {"body", "{}"}}, "rate limited by upstream \u2014 please try again later", false},
      {{{"status", 500}, {"body", "{}"}}, "upstream returned 500", false},
      {{{"status", 200}, {"body", "<html>"}}, "unparseable upstream response: ", false},
      {{{"status", 200}, {"body", R"({"status":"gone"})"}}, "unexpected upstream status \"gone\"", false},
  };
  auto s = sender();
  int i = 0;
  for (const auto& c : cases) {
    // A separate id for each case gives it its own request line, so answers scripted for one case
    // cannot be used by another.
    std::string id = "id-" + std::to_string(i++);
    script("DELETE /metadata/v1/instances/" + id, {c.answer});
    auto r = s->RequestDelete(id);
    // Must be an ASSERT: the next lines read either the value or the error, and only one of them
    // exists.
    ASSERT_EQ(bool(r), c.ok) << c.want;
    if (c.ok) EXPECT_EQ(*r, c.want);
    else EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
  // Blanks alone are trimmed to nothing and refused before any request is made.
  EXPECT_EQ(s->RequestDelete("  \t").error().message, "instance_id is empty");
}

TEST_F(Telemetry, DeletionEscapesTheIdAsOneSegment) {
  // The script is keyed by the escaped path, so the slash must arrive as %2F and the inner space
  // as %20 for the scripted answer to match.
  script("DELETE /metadata/v1/instances/a%2Fb%20c", {json::object{{"status", 200}, {"body", R"({"status":"deleted"})"}}});
  auto s = sender();
  // Surrounding blanks are trimmed before the id goes into the path.
  auto r = s->RequestDelete("  a/b c\t");
  ASSERT_TRUE(r) << r.error().message;
  auto reqs = service->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("method").as_string(), "DELETE");
  // The id travels in the path alone; the DELETE carries no body.
  EXPECT_EQ(reqs[0].at("body").as_string(), "");
}

// Needs neither database nor service, so it is a plain TEST. A port is kept and a lone slash
// dropped, while another scheme, a path, user info or a missing scheme gives an empty origin.
TEST(TelemetryOrigin, OnlyHttpsOriginsWithoutPathCount) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{"https://t.example", "https://t.example"},
               {"https://t.example:8443/", "https://t.example:8443"},
               {"http://t.example", ""},
               {"https://t.example/x", ""},
               {"https://u@t.example", ""},
               {"t.example", ""},
               {"", ""}};
  for (const auto& c : cases) {
    // Declared inside the loop so that each case has its own environment scope.
    testutil::ScopedEnv env;
    env.set("QIRO_TELEMETRY_ORIGIN", c.text);
    std::string why;
    EXPECT_EQ(telemetry::ServiceOrigin(&why), c.want) << c.text;
    // A reason must be given exactly when no origin is returned: both sides are true for the first
    // two cases and false for the rest.
    EXPECT_EQ(why.empty(), *c.want != '\0') << c.text;
  }
}

}  // namespace
