// The assistant's own cost per loop step, in process against a fake provider that
// answers at once (make bench-ai):
//  (a) one step as the loop runs it: a model call carrying 50 history messages and 20
//      tool definitions, the usage rows, rights resolved again, one tool call (a test
//      tool reading 50 channel rows) and its tool-log row; p50/p99 over the steps, with
//      the loopback exchange shown apart;
//  (b) memory per concurrent conversation: 64 turns held open at the fake, each with a
//      50-message history of 200-byte messages; (RSS during - RSS before) / 64.
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "ai/anthropic.h"
#include "ai/tools.h"
#include "ai/transport.h"
#include "ai/usage.h"
#include "common/log.h"
#include "perm/test_fixture.h"
#include "testutil/fake_llm.h"

using namespace qirova;
using namespace std::chrono;

namespace {

// Reads this process's resident memory from Linux's status file. stol skips the blanks after the
// label and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 if the line is
// missing.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Reads 50 channel rows, as the listing tools do.
class ChannelReader final : public ai::Tool {
 public:
  explicit ChannelReader(db::Db& d) : db_(d) {}
  std::string Name() const override { return "bench_read_channels"; }
  std::string Description() const override { return "Reads channel rows."; }
  const boost::json::value& Parameters() const override { return params_; }
  Result<std::string> Execute(const ai::ToolContext&, const std::string&) const override {
    boost::json::array out;
    auto st = db_.query("SELECT id, name, type, position FROM channels ORDER BY position LIMIT 50",
                        [&](const db::Row& r) {
                          out.push_back(boost::json::object{{"id", r.text(0)}, {"name", r.text(1)},
                                                            {"type", r.text(2)}, {"position", r.i64(3)}});
                        });
    if (!st) return std::unexpected(st.error());
    return boost::json::serialize(boost::json::object{{"channels", std::move(out)}, {"count", out.size()}});
  }

 private:
  db::Db& db_;
  // Kept as a member because Parameters() returns a reference, which must outlive the call.
  boost::json::value params_ = boost::json::parse(R"({"type":"object","properties":{}})");
};

// Roles alternate beginning with the user, so an even n ends on the assistant. Each message
// repeats a single letter, starting over at 'a' after 26.
std::vector<ai::ChatMessage> history(size_t n, size_t bytes) {
  std::vector<ai::ChatMessage> h;
  for (size_t i = 0; i < n; ++i)
    h.push_back({i % 2 ? "assistant" : "user", std::string(bytes, char('a' + i % 26)), {}, "", "", ""});
  return h;
}

// These only give the request a realistic size. The fake's reply names bench_read_channels, which
// is not among them, so none of them is ever run.
std::vector<ai::ToolDef> toolDefs(size_t n) {
  std::vector<ai::ToolDef> defs;
  for (size_t i = 0; i < n; ++i)
    defs.push_back({"tool_" + std::to_string(i), "A tool of the benchmark with a description of ordinary length.",
                    boost::json::parse(R"({"type":"object","properties":{"name":{"type":"string","description":"x"},)"
                                       R"("limit":{"type":"integer"}},"required":["name"]})")});
  return defs;
}

// Takes the value at index p * size of the sorted list: with 1000 values, p = .99 reads index 990.
// min keeps p = 1 inside the list, and v must hold at least one value. It sorts its own copy, so
// the caller's list keeps its step order.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Repeats a single loop step with a fixed history instead of letting one conversation grow, so the
// steps are comparable. Each step is split by clock readings into exchange, tool and database
// time.
void stepBench(db::Db& d, testutil::FakeLLM& fake, int steps) {
  ai::ToolRegistry reg;
  reg.Register(std::make_shared<ChannelReader>(d));
  auto client = ai::NewAnthropicClient("bench-key");
  const auto base_history = history(50, 200);
  const auto defs = toolDefs(20);
  const std::string tool_reply = testutil::FakeLLM::anthropicToolUse({{"bench_read_channels", "{}"}});
  // The same tool request answers each call, so no step ends early with a text reply.
  fake.set_default("/v1/messages", {200, tool_reply});
  std::vector<double> total, exchange, json_cost, rows, tool;
  for (int i = 0; i < steps; ++i) {
    auto t0 = steady_clock::now();
    ai::TurnRecorder rec(d, "u", "dm", "anthropic", "m");
    // Building the request falls between t0 and c0, so its cost is counted in the database figure
    // along with opening the turn.
    ai::LLMRequest req{base_history, "system prompt", defs, 4096, "m", false};
    auto c0 = steady_clock::now();
    auto out = client->Chat(req);
    auto c1 = steady_clock::now();
    rec.recordCall("m", out.response, out.error, c1 - c0);
    auto rc = steady_clock::now();
    // One wrong reply ends the benchmark without printing figures, since a step that skipped the
    // tool would distort them.
    if (!out.response || out.response->ToolCalls.empty()) {
      std::fprintf(stderr, "unexpected reply: %s\n", out.error ? out.error->text.c_str() : "no tool call");
      return;
    }
    const auto& call = out.response->ToolCalls[0];
    // Stands for the check made before each tool call in a real turn, and needs the user "u" that
    // main inserts. It and GetToolDefs run between rc and r0, so they count in the step total but
    // in none of the listed parts.
    auto rights = perm::Resolve("u");
    if (!rights) {
      std::fprintf(stderr, "resolve failed: %s\n", rights.error().message.c_str());
      return;
    }
    auto offered = reg.GetToolDefs(*rights, {});
    // Config, broadcast and hub can be null here because ChannelReader ignores its context.
    ai::ToolContext ctx{"u", *rights, "bot", nullptr, nullptr, nullptr};
    auto r0 = steady_clock::now();
    auto result = reg.Execute(call.Name, ctx, call.Input, {});
    auto r1 = steady_clock::now();
    auto ms = duration_cast<milliseconds>(r1 - r0).count();
    rec.countTool();
    (void)d.exec("INSERT INTO ai_tool_logs (user_id, tool_name, args, result, duration_ms, created_at, turn_id) "
                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                 "u", call.Name, call.Input, result ? result->substr(0, 2000) : result.error().message, int64_t(ms),
                 db::time_text(time::now()), rec.turnID());
    rec.end("ok");
    // Called explicitly so that closing the turn is finished before t1 and its cost is measured.
    rec.finish();
    auto t1 = steady_clock::now();
    // The client's own JSON work, apart from the wire.
    auto j0 = steady_clock::now();
    // Runs after t1, so this repeated JSON work adds nothing to the step total.
    auto body = ai::anthropicRequestBody(req);
    auto parsed = ai::anthropicParseReply(tool_reply);
    auto j1 = steady_clock::now();
    (void)body;
    (void)parsed;
    total.push_back(duration<double, std::milli>(t1 - t0).count());
    tool.push_back(duration<double, std::milli>(r1 - r0).count());
    // Usage rows (turn open, call, close) and the tool-log row.
    rows.push_back(duration<double, std::milli>((c0 - t0) + (rc - c1) + (t1 - r1)).count());
    exchange.push_back(duration<double, std::milli>(c1 - c0).count());
    json_cost.push_back(duration<double, std::milli>(j1 - j0).count());
  }
  std::vector<double> own(total.size());
  // Subtracts step by step before taking percentiles, because the slowest step and the slowest
  // exchange need not coincide. Totals of 5 and 9 ms with exchanges of 1 and 8 ms leave 4 and 1
  // ms.
  for (size_t i = 0; i < total.size(); ++i) own[i] = total[i] - exchange[i];
  std::printf("(a) %d steps, request body %zu bytes\n", steps, ai::anthropicRequestBody(
                                                                   {base_history, "system prompt", defs, 4096, "m", false})
                                                                   ->size());
  std::printf("    step total             p50 %.3f ms  p99 %.3f ms\n", pct(total, .5), pct(total, .99));
  std::printf("    loopback exchange      p50 %.3f ms  p99 %.3f ms  (client + fake over TCP)\n", pct(exchange, .5),
              pct(exchange, .99));
  std::printf("    step minus exchange    p50 %.3f ms  p99 %.3f ms  (target p99 < 5 ms)\n", pct(own, .5), pct(own, .99));
  std::printf("    of which: database rows     p50 %.3f ms  p99 %.3f ms  (turn open, call, tool log, turn close)\n",
              pct(rows, .5), pct(rows, .99));
  std::printf("    of which: tool (50 rows)    p50 %.3f ms  p99 %.3f ms\n", pct(tool, .5), pct(tool, .99));
  std::printf("    request JSON + reply parse alone  p50 %.3f ms  p99 %.3f ms\n", pct(json_cost, .5), pct(json_cost, .99));
}

// Takes ownership of the fake because destroying it is what releases the held answers. The figure
// is the growth in resident memory divided by the turns: from 20480 to 33280 KiB over 64 turns is
// 200 KiB each.
void memoryBench(db::Db& d, std::unique_ptr<testutil::FakeLLM> owned) {
  testutil::FakeLLM& fake = *owned;
  constexpr int kTurns = 64;
  fake.clear();
  auto client = ai::NewAnthropicClient("bench-key");
  // The fake holds every answer until all 64 are in.
  fake.set_default("/v1/messages", {200, testutil::FakeLLM::anthropicText("done"), seconds(20)});
  // Read before any thread starts, so the thread stacks count toward the cost of a turn.
  const long before = rssKiB();
  std::vector<std::thread> turns;
  for (int i = 0; i < kTurns; ++i)
    turns.emplace_back([&, i] {
      ai::TurnRecorder rec(d, "u" + std::to_string(i), "dm", "anthropic", "m");
      // History and definitions are built inside the thread, so each turn pays for its own copy as
      // a separate conversation would.
      ai::LLMRequest req{history(50, 200), "system prompt", toolDefs(20), 4096, "m", false};
      auto out = client->Chat(req);
      rec.recordCall("m", out.response, out.error, {});
      rec.end("ok");
    });
  // Memory must be read while the turns are still waiting, hence the wait for their requests and a
  // short pause for things to settle.
  fake.wait_requests(kTurns, seconds(30));
  std::this_thread::sleep_for(milliseconds(200));
  const long during = rssKiB();
  size_t fake_bytes = 0;
  // The fake runs in this process and keeps the requests it received, so its copies are part of
  // the measured growth. They are printed separately so the reader can allow for them.
  for (const auto& r : fake.requests()) fake_bytes += r.body.size() + r.target.size();
  std::printf("(b) %d turns held open: RSS before %ld KiB, during %ld KiB -> %.1f KiB per turn\n", kTurns, before, during,
              double(during - before) / kTurns);
  std::printf("    of which the in-process fake's copies of the requests: %.1f KiB per turn\n",
              double(fake_bytes) / 1024.0 / kTurns);
  // Ending the fake delivers the held answers; then the turns finish.
  owned.reset();
  // The threads use locals of this function by reference, so they must be joined before it
  // returns. The fake is gone by now and its reference must not be used again.
  for (auto& t : turns) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 1000;
  log::set_writer(nullptr);
  perm::testing::Bound bound("ai-bench");
  db::Db& d = *bound;
  // As the server runs its database.
  (void)d.exec_script("PRAGMA journal_mode=WAL");
  (void)d.exec_script("PRAGMA synchronous=NORMAL");
  (void)d.exec("INSERT INTO users (id, username, role, password_hash) VALUES ('u', 'u', 'owner', '')");
  (void)d.exec_script("BEGIN");
  // Ten rows more than the reader's limit of 50, so each tool call returns a full page. A single
  // transaction spares a commit for each row.
  for (int i = 0; i < 60; ++i)
    (void)d.exec("INSERT INTO channels (id, name, type, position) VALUES (?, ?, 'text', ?)", "c" + std::to_string(i),
                 "channel-" + std::to_string(i), i);
  (void)d.exec_script("COMMIT");
  auto fake = testutil::FakeLLM::start();
  ::setenv("QIRO_TEST_PREVIEW_LOOPBACK_PORTS", std::to_string(fake->port()).c_str(), 1);
  // Must come before the benches create their clients, which are meant to talk to the local fake;
  // if the base is not accepted, the program exits with 1.
  if (!ai::SetProviderBase("anthropic", fake->base())) return 1;
  stepBench(d, *fake, steps);
  // Has to come last, since it takes the fake over and destroys it.
  memoryBench(d, std::move(fake));
  return 0;
}
