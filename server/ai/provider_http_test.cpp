// Model lists and connection tests seen from outside: the real binary with the
// provider bases pointed at a fake provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>

#include "testutil/raw_socket.h"

#include "ai/ai_live_fixture.h"
#include "testutil/sanitizer.h"

namespace qirova::ai {
namespace {
using namespace testfix;

// Tests post to the admin routes of a running server and then read what the fake provider
// recorded, so both the JSON answer and the outgoing request are checked. The fixture's tests
// share one server, and a fetched model list is remembered for its key, so the list tests use keys
// of their own to force a real fetch. The guard and slot tests start separate server processes,
// because provider bases and allowed ports are given in the environment at start-up.
class ProviderHttpTest : public AILiveSuite {
 protected:
  // Reads the resident memory of the server process, not of the test. `substr(6)` skips "VmRSS:",
  // and stoll passes over the blanks and stops at the unit. The result is -1 when the line is not
  // found.
  static int64_t rssKiB() {
    std::ifstream f("/proc/" + std::to_string(srv->server->process().pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return -1;
  }
};

TEST_F(ProviderHttpTest, ConnectionTestSendsTheSmallestRequest) {
  // An empty model selects the provider's default, which shows up in the body below.
  auto r = post("/api/admin/ai-test-connection", {{"provider", "anthropic"}, {"api_key", "k1"}, {"model", ""}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::value({{"success", true}}));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].body,
            R"({"model":"claude-sonnet-4-20250514","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(reqs[0].header("x-api-key"), "k1");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
}

TEST_F(ProviderHttpTest, ProviderFailuresAreAnsweredAsText) {
  fake->script("/v1/messages", {401, R"({"error":{"message":"invalid x-api-key k1-secret"}})"});
  auto r = post("/api/admin/ai-test-connection", {{"provider", "anthropic"}, {"api_key", "k1-secret"}});
  EXPECT_EQ(r.body, json::value({{"success", false}, {"error", "HTTP 401: invalid x-api-key [REDACTED]"}}));
  // The body is 300 bytes long: 199 letters, a two-byte character, then 99 letters. A cut at 200
  // bytes would split that character, so the text ends after 199 and gets the dots.
  std::string body = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');
  fake->script("/v1/messages", {500, body});
  r = post("/api/admin/ai-test-connection", {{"provider", "anthropic"}, {"api_key", "k1"}});
  EXPECT_EQ(r.at("error").as_string(), "HTTP 500: " + std::string(199, 'a') + "...");
  fake->script("/v1/messages", {200, "", std::chrono::milliseconds(0), true});
  r = post("/api/admin/ai-test-connection", {{"provider", "anthropic"}, {"api_key", "k1"}});
  EXPECT_EQ(r.at("success"), false);
  EXPECT_TRUE(std::string(r.at("error").as_string()).starts_with("connection failed: ")) << r.raw;
}

TEST_F(ProviderHttpTest, StoredKeysStandInForMasksAndMissingKeysAreRefused) {
  auto put = srv->call("PUT", "/api/settings", "own", json::value({{"key", "ai_api_key"}, {"value", "stored-k"}}));
  ASSERT_EQ(put.status, 200);
  // The mask is what a form sends back for a key it cannot show; the stored key has to go out in
  // its place.
  auto r = post("/api/admin/ai-test-connection", {{"provider", "anthropic"}, {"api_key", "********"}});
  EXPECT_EQ(r.at("success"), true) << r.raw;
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("x-api-key"), "stored-k");
  // The key saved above does not serve for another provider, so this request is refused.
  r = post("/api/admin/ai-test-connection", {{"provider", "openai"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "api_key is required (none saved for this provider)");
  for (auto path : {"/api/admin/ai-test-connection", "/api/admin/ai-models"}) {
    r = srv->call("POST", path, "own", std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(err_code(r), "BAD_REQUEST");
    EXPECT_EQ(err_message(r), "provider is required");
    // This user lacks the permission and gets 403 even though the provider is valid.
    r = post(path, {{"provider", "anthropic"}}, "mem");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(err_message(r), "Missing permission: manage_ai");
  }
}

TEST_F(ProviderHttpTest, ModelListPagesCachesAndRetriesAfterAFailure) {
  // The first page ends with an id containing a space, which must be encoded as "+" when it is
  // handed back as "after_id" for the second page.
  fake->script("/v1/models", {200, R"({"data":[{"id":"a","display_name":"A","max_input_tokens":200000}],)"
                                   R"("has_more":true,"last_id":"a b"})"});
  fake->script("/v1/models", {200, R"({"data":[{"id":"b","display_name":"B"}],"has_more":false})"});
  auto r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "list-k"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json::parse(R"({"success":true,"models":[{"id":"a","name":"A","context_length":200000},)"
                                R"({"id":"b","name":"B"}],"default_model":"claude-sonnet-4-20250514"})"));
  auto reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/models?limit=1000");
  EXPECT_EQ(reqs[1].target, "/v1/models?limit=1000&after_id=a+b");
  // The same key again is answered from memory: the fake's count stays at 2.
  r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "list-k"}});
  EXPECT_EQ(r.at("models").as_array().size(), 2u);
  EXPECT_EQ(fake->requests().size(), 2u);

  r = post("/api/admin/ai-models", {{"provider", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "unknown provider");
  EXPECT_EQ(r.error().at("details").at("provider"), "x");
  // Unlike the connection test, a missing key here yields an ordinary answer with an empty list
  // and the default model, so a caller still has a model to offer.
  r = post("/api/admin/ai-models", {{"provider", "openai"}});
  EXPECT_EQ(r.body, json::parse(R"({"success":false,"error":"no API key saved for this provider","models":[],)"
                                R"("default_model":"gpt-4o"})"));

  fake->script("/v1/models", {500, R"({"error":{"message":"down"}})"});
  r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "fail-k"}});
  EXPECT_EQ(r.at("success"), false);
  EXPECT_TRUE(std::string(r.at("error").as_string()).starts_with("anthropic: model list: HTTP 500")) << r.raw;
  // The failed fetch was not kept, so this call asks the provider again and succeeds with the
  // fake's default reply. The total is two pages plus these two calls, hence 4.
  r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "fail-k"}});
  EXPECT_EQ(r.at("success"), true);
  EXPECT_EQ(fake->requests().size(), 4u);
}

TEST_F(ProviderHttpTest, AHugeModelListIsRefusedWithoutHoldingIt) {
  int64_t before = rssKiB();
  // 20 MiB of blanks inside valid JSON, so size is the reason to refuse it.
  fake->script("/v1/models", {200, R"({"data":[)" + std::string(20u << 20, ' ') + "]}"});
  auto r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "huge-k"}});
  EXPECT_EQ(r.at("success"), false) << r.raw;
  int64_t after = rssKiB();
  // Growth of the server is held under a 64 MiB base bound, which the helper may adapt to the
  // build.
  EXPECT_LT(after - before, testutil::memory_bound_kib(64 * 1024));
}

TEST(ProviderGuard, OverridesOutsideTheAllowanceAreNeverDialled) {
  // Both fakes are on loopback, but the override points at `listener` while the allowance names
  // the port of `allowed`.
  auto listener = testutil::FakeLLM::start();
  auto allowed = testutil::FakeLLM::start();
  LiveServer srv({{"QIRO_AI_BASE_URL_ANTHROPIC", listener->base()},
                  {"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(allowed->port())}});
  srv.user("own", "owner");
  auto r = srv.call("POST", "/api/admin/ai-test-connection", "own",
                    json::value({{"provider", "anthropic"}, {"api_key", "k"}}));
  EXPECT_EQ(r.at("success"), false);
  EXPECT_TRUE(std::string(r.at("error").as_string()).starts_with("connection failed: ")) << r.raw;
  // The error text alone would also fit a failed dial; the zero count proves that no connection
  // was made.
  EXPECT_EQ(listener->connections(), 0u);
  EXPECT_TRUE(srv.server->wait_file_contains("qiro.log", "AI: provider base address overridden"));
}

TEST(ProviderGuard, MalformedOverridesStopStartUp) {
  // Each address breaks a different rule: plain http to a host that is not loopback, a foreign
  // scheme, user info, and a query.
  for (auto url : {"http://10.1.2.3", "ftp://127.0.0.1/", "https://user@api.example.com", "https://a.example?q=1"}) {
    testutil::TempDir dir;
    testutil::ProcessOptions po;
    po.cwd = dir.path();
    po.env = testutil::base_env();
    po.env["PORT"] = "0";
    po.env["JWT_SECRET"] = kLiveSecret;
    po.env["QIRO_AI_BASE_URL_ANTHROPIC"] = url;
    auto p = testutil::Process::start(po);
    ASSERT_TRUE(p);
    // The wait is bounded, so a server that starts up despite the bad address fails the test
    // instead of hanging it.
    auto st = (*p)->wait_exit(testutil::kPatience);
    ASSERT_TRUE(st) << url;
    EXPECT_TRUE(st->exited && st->code == 1) << url;
    EXPECT_NE(((*p)->out() + (*p)->err()).find("QIRO_AI_BASE_URL_ANTHROPIC"), std::string::npos) << url;
  }
}

// A provider that takes connections and never answers. Calls that wait on it hold at most
// four request workers, shared by every route that waits on an outside host; the others are
// refused at once with 503 "SERVICE_BUSY", and the rest of the server keeps answering.
TEST(ProviderSlots, ASilentProviderHoldsFourWorkersAtMost) {
  int port = 0;
  int lfd = testutil::listen_loopback(&port, 128);
  ASSERT_GE(lfd, 0);
  // Guards both `held`, filled by the acceptor, and `answers`, filled by the callers.
  std::mutex mu;
  std::vector<int> held;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{lfd, POLLIN, 0};
      // The 50 ms limit lets the loop notice `stop` even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mu);
      // Kept open without reading or writing, so the server goes on waiting for a reply.
      if (fd >= 0) held.push_back(fd);
    }
  });
  auto heldCount = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  // The provider hangs up, and every caller is joined before the server goes, on every way
  // out of the test.
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  };
  auto hangUp = [&] {
    // Runs once, though it is reached from release() and from both guards. The acceptor is joined
    // before the sockets are closed, so `held` can then be read without the lock.
    if (stop.exchange(true)) return;
    acceptor.join();
    for (int fd : held) ::close(fd);
    ::close(lfd);
  };
  // Locals are destroyed in reverse order: `joined`, declared after the server, hangs up and joins
  // the callers first, then the server goes. This guard covers an exit before `joined` exists.
  Guard hung_up{hangUp};
  LiveServer srv({{"QIRO_AI_BASE_URL_ANTHROPIC", "http://127.0.0.1:" + std::to_string(port)},
                  {"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(port)}});
  srv.user("own", "owner");
  std::vector<std::thread> callers;
  auto release = [&] {
    hangUp();
    for (auto& t : callers)
      if (t.joinable()) t.join();
  };
  Guard joined{release};

  std::vector<std::optional<Reply>> answers(16);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      // Made outside the lock, or the sixteen calls would run one after another and never compete
      // for slots. Each has its own key, so no two ask for the same list.
      auto r = srv.call("POST", "/api/admin/ai-models", "own",
                        json::serialize(json::object{{"provider", "anthropic"}, {"api_key", "k" + std::to_string(i)}}));
      std::lock_guard lock(mu);
      answers[size_t(i)] = std::move(r);
    });
  auto answered = [&] {
    std::lock_guard lock(mu);
    // Copies are returned so that answers can be examined while four callers are still waiting to
    // write theirs.
    std::vector<Reply> out;
    for (auto& a : answers)
      if (a) out.push_back(*a);
    return out;
  };
  // Twelve are refused while four wait on the provider.
  EXPECT_TRUE(testutil::eventually([&] { return answered().size() >= 12 && heldCount() >= 4; }));
  auto refused = answered();
  // Sixteen calls less the four that hold a worker.
  EXPECT_EQ(refused.size(), 12u);
  EXPECT_EQ(heldCount(), 4u);
  for (const auto& r : refused) {
    EXPECT_EQ(r.status, 503) << r.raw;
    if (r.status != 503) continue;
    EXPECT_EQ(err_code(r), "SERVICE_BUSY") << r.raw;
    EXPECT_TRUE(r.error().at("details").is_object()) << r.raw;
  }
  // The slots are shared: another outside call is refused too; everything else answers.
  auto other = srv.call("POST", "/api/admin/ai-test-connection", "own",
                        json::serialize(json::object{{"provider", "anthropic"}, {"api_key", "t"}}));
  EXPECT_EQ(other.status, 503) << other.raw;
  auto health = srv.server->get("/health");
  EXPECT_EQ(health ? health->status : 0, 200);
  EXPECT_EQ(srv.call("GET", "/api/channels", "own").status, 200);
  // A refused caller without the permission holds no slot and gets its own answer.
  srv.user("mem");
  EXPECT_EQ(srv.call("POST", "/api/admin/ai-models", "mem", std::optional<std::string>(R"({"provider":"anthropic"})")).status, 403);

  // The provider hangs up: the four waiting calls end, and the slots are free again.
  release();
  int waited = 0;
  // The callers are joined by now, so no lock is needed. The refused ones hold 503 and are passed
  // over; the four that waited report the hang-up as a provider failure inside a 200.
  for (auto& a : answers)
    if (a && a->status == 200) {
      ++waited;
      EXPECT_EQ(a->at("success"), false) << a->raw;
    }
  EXPECT_EQ(waited, 4);
  // Nothing listens on the port any more, so this call cannot fetch a list, but 200 shows that it
  // got a slot; a slot still held by all four would give 503.
  auto again = srv.call("POST", "/api/admin/ai-models", "own", std::optional<std::string>(R"({"provider":"anthropic","api_key":"after"})"));
  EXPECT_EQ(again.status, 200) << again.raw;
}

}  // namespace
}  // namespace qirova::ai
