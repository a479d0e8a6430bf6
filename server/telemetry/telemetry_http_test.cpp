// The telemetry routes and the send loop seen from outside: the real server talking to
// a scripted collector on 127.0.0.1 (its own root handed over as the loopback CA).
#include <gtest/gtest.h>

#include <thread>

#include "testutil/live_server_fixture.h"
#include "testutil/fake_https.h"
#include "testutil/wait.h"

using namespace qirova;
using namespace std::chrono_literals;
using testfix::LiveServer;
using testfix::Reply;
namespace json = boost::json;

namespace {

// Method and path as the collector's script keys its answers; sends() filters its requests by the
// same pair.
constexpr const char* kIngest = "POST /metadata/v1/ingest";

// One server and one collector serve the whole suite, so opt-in state, audit rows and recorded
// requests carry over from test to test. Several tests depend on the ones before them: the first
// needs an untouched server, and the failed send needs an earlier success. Keep their order.
class TelemetryRoutes : public ::testing::Test {
 protected:
  static inline std::unique_ptr<testutil::FakeHttps> collector;
  static inline std::unique_ptr<LiveServer> s;

  static void SetUpTestSuite() {
    auto c = testutil::FakeHttps::start();
    ASSERT_TRUE(c) << c.error().message;
    collector = std::move(*c);
    // The collector has to be up first, because its origin and CA file go into the server's
    // environment.
    s = std::make_unique<LiveServer>(std::map<std::string, std::string>{
        {"QIRO_TELEMETRY_ORIGIN", collector->origin()}, {"QIRO_TEST_LOOPBACK_CA_FILE", collector->ca_file().string()}});
    s->user("own", "owner");
    s->user("mem");
    s->user("banned");
    // Three users were added and one is banned, which is why the snapshot test expects users_total
    // to be 2.
    testfix::must(s->db->exec("UPDATE users SET banned_at = '2026-01-01T00:00:00Z' WHERE id = 'banned'"));
  }
  static void TearDownTestSuite() {
    // The server goes first, so it is never left running against a collector that no longer
    // exists.
    s.reset();
    collector.reset();
  }

  static std::vector<json::object> sends() {
    std::vector<json::object> out;
    for (auto& r : collector->requests())
      if (r.at("method").as_string() == "POST" && r.at("path").as_string() == "/metadata/v1/ingest") out.push_back(r);
    return out;
  }
  // Waits (bounded) until the collector has seen `n` sends.
  static bool wait_sends(size_t n, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (sends().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    // Looks once more instead of trusting how the loop ended, so a send that arrived right at the
    // limit still counts.
    return sends().size() >= n;
  }
  // Send cycles that ended so far: each logs its outcome once.
  static size_t cycles_ended() {
    // Reads the outcome from the server's log, because a request seen by the collector only shows
    // that a cycle began, not that its answer was handled.
    std::string log = testutil::read_file(s->server->data_dir() / "qiro.log");
    size_t n = 0;
    for (std::string_view end : {"[telemetry] sent successfully", "[telemetry] send failed", "[telemetry] server returned"})
      for (size_t at = log.find(end); at != std::string::npos; at = log.find(end, at + 1)) ++n;
    return n;
  }
  static int64_t audits(const std::string& action) {
    return s->count("SELECT COUNT(*) FROM audit_logs WHERE action = ?", action);
  }
  static Reply opt_in(const std::string& body) { return s->call("POST", "/api/telemetry/opt-in", "own", body); }
  static json::object status(const std::string& path) {
    auto r = s->call("GET", path, "own");
    // EXPECT rather than ASSERT, since the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.is_object() ? r.body.as_object() : json::object{};
  }
  // Read straight from the database, to check the id that the routes and the snapshot report
  // against the stored one.
  static std::string instance_id() {
    auto v = s->db->scalar_text("SELECT value FROM server_settings WHERE `key` = 'instance_id'");
    return v && *v ? **v : "";
  }
};

TEST_F(TelemetryRoutes, FreshServerSendsNothingAndMembersAreRefused) {
  auto st = status("/api/telemetry/status");
  EXPECT_EQ(st.at("instance_id").as_string(), instance_id());
  EXPECT_FALSE(instance_id().empty());
  EXPECT_FALSE(st.at("telemetry_opt_in").as_bool());
  EXPECT_FALSE(st.at("telemetry_prompted").as_bool());
  EXPECT_EQ(json::value(status("/api/telemetry/connection-status")),
            json::parse(R"({"enabled":false,"last_attempt_at":"","last_success_at":"","connected":false})"));
  auto p = s->call("GET", "/api/telemetry/prompt", "mem");
  EXPECT_EQ(p.status, 200);
  EXPECT_FALSE(p.at("prompted").as_bool());
  EXPECT_FALSE(p.at("is_owner").as_bool());
  for (auto [method, path] : {std::pair{"GET", "/api/telemetry/status"}, {"POST", "/api/telemetry/opt-in"},
                              {"GET", "/api/telemetry/connection-status"}, {"POST", "/api/telemetry/delete-data"}})
    EXPECT_EQ(s->call(method, path, "mem", std::string("{\"opt_in\":true}")).status, 403) << path;
  // Also shows that the refused opt-in and delete-data calls caused no traffic.
  EXPECT_TRUE(collector->requests().empty());
}

TEST_F(TelemetryRoutes, OptInSendsTheSnapshotAtOnce) {
  collector->control(json::object{{"answers", json::object{{kIngest, json::array{json::object{{"status", 200}, {"body", R"({"status":"ok"})"}}}}}}});
  auto r = opt_in(R"({"opt_in":true})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::parse(R"({"telemetry_opt_in":true,"telemetry_prompted":true})"));
  EXPECT_EQ(audits("update_telemetry_opt_in"), 1);
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM audit_logs WHERE details = ?", "opt_in: true"), 1);
  ASSERT_TRUE(wait_sends(1));
  auto req = sends()[0];
  const auto& h = req.at("headers").as_object();
  EXPECT_EQ(h.at("Content-Type").as_string(), "application/json");
  // The request must carry nothing that identifies the sender beyond the snapshot itself.
  for (const char* k : {"Authorization", "Cookie", "User-Agent"}) EXPECT_FALSE(h.contains(k)) << k;
  auto body = json::parse(req.at("body").as_string()).as_object();
  // Matches the fixed member list of SnapshotJSON, so adding or dropping a member there has to be
  // reflected here.
  EXPECT_EQ(body.size(), 32u);
  EXPECT_EQ(body.begin()->key(), "instance_id");
  EXPECT_EQ(body.at("instance_id").as_string(), instance_id());
  EXPECT_EQ(body.at("os").as_string(), "linux");
  EXPECT_EQ(body.at("users_total").as_int64(), 2);  // the banned one is not counted
  // The status flips once the answer is in; poll briefly.
  json::object cs;
  // The lambda assigns cs on every poll, so the checks below read the last answer fetched.
  EXPECT_TRUE(testutil::eventually([&] { return (cs = status("/api/telemetry/connection-status")).at("connected").as_bool(); }));
  EXPECT_TRUE(cs.at("enabled").as_bool());
  EXPECT_TRUE(cs.at("connected").as_bool());
  EXPECT_TRUE(cs.at("last_attempt_at").as_string().ends_with("Z"));
  EXPECT_TRUE(cs.at("last_success_at").as_string().ends_with("Z"));
}

// Starts with opt-in already on from the previous test, so the first call changes no setting and
// yet has to cause a send.
TEST_F(TelemetryRoutes, RepeatedOptInSendsAgainWithoutAuditAndBadBodiesAreRefused) {
  size_t before = sends().size();
  ASSERT_EQ(opt_in(R"({"opt_in":true})").status, 200);
  EXPECT_TRUE(wait_sends(before + 1));
  int64_t rows = audits("update_telemetry_opt_in");
  // A wrong member type, an array instead of an object, text that is not JSON, and no body at all.
  for (const char* bad : {R"({"opt_in":"yes"})", "[true]", "nope", ""}) {
    auto r = opt_in(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(testfix::err_message(r), "Invalid request body") << bad;
  }
  // A missing opt_in reads as false, so an empty object is a valid opt-out and not a bad body.
  auto off = opt_in("{}");
  ASSERT_EQ(off.status, 200);
  EXPECT_FALSE(off.at("telemetry_opt_in").as_bool());
  // Exactly one row more than before the loop: the four refused bodies wrote none and the opt-out
  // wrote one.
  EXPECT_EQ(audits("update_telemetry_opt_in"), rows + 1);
  EXPECT_EQ(s->count("SELECT COUNT(*) FROM audit_logs WHERE details = ?", "opt_in: false"), 1);
  // Opting out again changes nothing: no row.
  ASSERT_EQ(opt_in(R"({"opt_in":false})").status, 200);
  EXPECT_EQ(audits("update_telemetry_opt_in"), rows + 1);
  auto p = s->call("GET", "/api/telemetry/prompt", "own");
  // Prompted stays true after opting out: it records that the question was answered, not what the
  // answer was.
  EXPECT_TRUE(p.at("prompted").as_bool());
  EXPECT_TRUE(p.at("is_owner").as_bool());
}

// Holds one send open at the collector, triggers twice more, and checks that the two extra
// triggers merge into a single further send.
TEST_F(TelemetryRoutes, TriggersWhileASendRunsLeaveOneMoreSend) {
  // Sends are held until the test releases them. The cycles that ended are counted once
  // the first send is held at the collector: cycles run one at a time, so an earlier test's
  // cycle has ended by then, and this test's cannot end before the release.
  collector->control(json::object{{"answers", json::object{{kIngest, json::array{json::object{
                                                               {"status", 200}, {"body", "{}"}, {"hold", "one-more"}}}}}}});
  const size_t before = sends().size();
  ASSERT_EQ(opt_in(R"({"opt_in":true})").status, 200);
  // Once this returns, the first send is known to be waiting at the collector, so the triggers
  // below really arrive during a running cycle.
  ASSERT_TRUE(wait_sends(before + 1));
  const size_t ended = cycles_ended();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(opt_in(R"({"opt_in":true})").status, 200);
  // Both answered while the first send was still held: neither waited for it.
  EXPECT_EQ(cycles_ended(), ended);
  EXPECT_EQ(sends().size(), before + 1);
  collector->release("one-more");
  // The triggers that came meanwhile leave exactly one more send, and both cycles end
  // (so the next test reads its own outcome).
  ASSERT_TRUE(wait_sends(before + 2));
  // Two cycles end after the release: the held one and the single one that follows it.
  EXPECT_TRUE(testutil::eventually([&] { return cycles_ended() >= ended + 2; })) << cycles_ended() - ended;
  std::this_thread::sleep_for(3s);  // a third send would have arrived by now
  EXPECT_EQ(sends().size(), before + 2);
}

TEST_F(TelemetryRoutes, FailedSendKeepsTheLastSuccess) {
  // The auto copies the string, so it outlives the temporary object that status() returns. It must
  // not be empty, or the comparison at the end would prove nothing.
  auto last = status("/api/telemetry/connection-status").at("last_success_at").as_string();
  ASSERT_FALSE(last.empty());
  collector->control(json::object{{"answers", json::object{{kIngest, json::array{json::object{{"status", 500}, {"body", "no"}}}}}}});
  size_t before = sends().size();
  ASSERT_EQ(opt_in(R"({"opt_in":true})").status, 200);
  ASSERT_TRUE(wait_sends(before + 1));
  json::object cs;
  // Connected was true from the earlier successful sends, so seeing it turn false shows that the
  // failure has been processed.
  EXPECT_TRUE(testutil::eventually([&] { return !(cs = status("/api/telemetry/connection-status")).at("connected").as_bool(); }));
  EXPECT_FALSE(cs.at("connected").as_bool());
  EXPECT_EQ(cs.at("last_success_at").as_string(), last);
}

// Runs through the answers the upstream can give and checks what the owner is told for each. The
// answers are scripted as one list, in the order of the cases, one for each call.
TEST_F(TelemetryRoutes, DeleteDataAnswers) {
  std::string line = "DELETE /metadata/v1/instances/" + instance_id();
  struct Case {
    int upstream;
    const char* body;
    int status;
    const char* want;  // status text, or the error message's beginning
    int audit_rows;    // delete_telemetry_data rows after the call
  } cases[] = {
      {200, R"({"status":"deleted","instance_id":"x"})", 200, "deleted", 1},
      {200, R"({"status":"not_found"})", 200, "not_found", 1},
      {429, "{}", 502, "rate limited by upstream \u2014 please try again later", 1},
      {500, "{}", 502, "upstream returned 500", 1},
      {200, "not json", 502, "unparseable upstream response: ", 1},
  };
  json::array answers;
  for (const auto& c : cases) answers.push_back(json::object{{"status", c.upstream}, {"body", c.body}});
  collector->control(json::object{{"answers", json::object{{line, answers}}}});
  for (const auto& c : cases) {
    auto r = s->call("POST", "/api/telemetry/delete-data", "own");
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.at("status").as_string(), c.want);
      // The server's own id, not the "x" in the first scripted answer: the reply does not pass the
      // upstream's value through.
      EXPECT_EQ(r.at("instance_id").as_string(), instance_id());
    } else {
      EXPECT_EQ(testfix::err_code(r), "UPSTREAM_ERROR");
      // Compared by prefix, because the message for an unparseable answer goes on after the colon.
      EXPECT_TRUE(testfix::err_message(r).starts_with(c.want)) << r.raw;
    }
    // The count is cumulative and stays at 1: only the "deleted" answer adds a row, while
    // not_found and the three failures add none.
    EXPECT_EQ(audits("delete_telemetry_data"), c.audit_rows) << c.want;
  }
  size_t deletes = 0;
  for (auto& q : collector->requests())
    if (q.at("method").as_string() == "DELETE") {
      ++deletes;
      EXPECT_EQ(q.at("body").as_string(), "");
    }
  // One request per call, so neither the 429 nor the 500 is retried behind the owner's back.
  EXPECT_EQ(deletes, std::size(cases));
}

}  // namespace
