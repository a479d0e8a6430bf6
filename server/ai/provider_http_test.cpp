// Model lists and connection tests seen from outside: the real binary with the
// provider bases pointed at a fake provider on 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "ai/ai_live_fixture.h"

namespace qirova::ai {
namespace {
using namespace testfix;

class ProviderHttpTest : public AILiveSuite {
 protected:
  static int64_t rssKiB() {
    std::ifstream f("/proc/" + std::to_string(srv->server->process().pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
    return -1;
  }
};

TEST_F(ProviderHttpTest, ConnectionTestSendsTheSmallestRequest) {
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
  auto r = post("/api/admin/ai-test-connection", {{"provider", "anthropic"}, {"api_key", "********"}});
  EXPECT_EQ(r.at("success"), true) << r.raw;
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].header("x-api-key"), "stored-k");
  r = post("/api/admin/ai-test-connection", {{"provider", "openai"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "api_key is required (none saved for this provider)");
  for (auto path : {"/api/admin/ai-test-connection", "/api/admin/ai-models"}) {
    r = srv->call("POST", path, "own", std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(err_code(r), "BAD_REQUEST");
    EXPECT_EQ(err_message(r), "provider is required");
    r = post(path, {{"provider", "anthropic"}}, "mem");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(err_message(r), "Missing permission: manage_ai");
  }
}

TEST_F(ProviderHttpTest, ModelListPagesCachesAndRetriesAfterAFailure) {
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
  r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "list-k"}});
  EXPECT_EQ(r.at("models").as_array().size(), 2u);
  EXPECT_EQ(fake->requests().size(), 2u);

  r = post("/api/admin/ai-models", {{"provider", "x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(err_message(r), "unknown provider");
  EXPECT_EQ(r.error().at("details").at("provider"), "x");
  r = post("/api/admin/ai-models", {{"provider", "openai"}});
  EXPECT_EQ(r.body, json::parse(R"({"success":false,"error":"no API key saved for this provider","models":[],)"
                                R"("default_model":"gpt-4o"})"));

  fake->script("/v1/models", {500, R"({"error":{"message":"down"}})"});
  r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "fail-k"}});
  EXPECT_EQ(r.at("success"), false);
  EXPECT_TRUE(std::string(r.at("error").as_string()).starts_with("anthropic: model list: HTTP 500")) << r.raw;
  r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "fail-k"}});
  EXPECT_EQ(r.at("success"), true);
  EXPECT_EQ(fake->requests().size(), 4u);
}

TEST_F(ProviderHttpTest, AHugeModelListIsRefusedWithoutHoldingIt) {
  int64_t before = rssKiB();
  fake->script("/v1/models", {200, R"({"data":[)" + std::string(20u << 20, ' ') + "]}"});
  auto r = post("/api/admin/ai-models", {{"provider", "anthropic"}, {"api_key", "huge-k"}});
  EXPECT_EQ(r.at("success"), false) << r.raw;
  int64_t after = rssKiB();
  EXPECT_LT(after - before, 64 * 1024);
}

TEST(ProviderGuard, OverridesOutsideTheAllowanceAreNeverDialled) {
  auto listener = testutil::FakeLLM::start();
  auto allowed = testutil::FakeLLM::start();
  LiveServer srv({{"QIRO_AI_BASE_URL_ANTHROPIC", listener->base()},
                  {"QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(allowed->port())}});
  srv.user("own", "owner");
  auto r = srv.call("POST", "/api/admin/ai-test-connection", "own",
                    json::value({{"provider", "anthropic"}, {"api_key", "k"}}));
  EXPECT_EQ(r.at("success"), false);
  EXPECT_TRUE(std::string(r.at("error").as_string()).starts_with("connection failed: ")) << r.raw;
  EXPECT_EQ(listener->connections(), 0u);
  EXPECT_TRUE(srv.server->wait_file_contains("qiro.log", "AI: provider base address overridden"));
}

TEST(ProviderGuard, MalformedOverridesStopStartUp) {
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
    auto st = (*p)->wait_exit(15s);
    ASSERT_TRUE(st) << url;
    EXPECT_TRUE(st->exited && st->code == 1) << url;
    EXPECT_NE(((*p)->out() + (*p)->err()).find("QIRO_AI_BASE_URL_ANTHROPIC"), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace qirova::ai
