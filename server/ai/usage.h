#pragma once
// What the assistant did and spent: one turn row per answered message (opened at the
// start, closed with its outcome and totals), one call row per model request, and a
// daily aggregate per user, provider and model added to when a turn closes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "ai/llm.h"
#include "common/timeutil.h"
#include "db/sqlite.h"

namespace qirova::ai {

// "ok", "error", "blocked" or "running".
std::string StatusClass(std::string_view status);
// Code and text of a failed call: the LLMError's status and message, else 0 and the
// error's text; query-string keys redacted; cut to 300 bytes.
std::pair<int64_t, std::string> describeCallError(const AIError& e);
// "?key=..." / "&api_key=..." / "apikey" values (any case) become "[REDACTED]".
std::string redactQueryKeys(std::string_view text);

class TurnRecorder {
 public:
  TurnRecorder(db::Db& db, std::string user, std::string dm, std::string provider, std::string model);
  ~TurnRecorder();  // finish() on every way out
  void recordCall(const std::string& model, const std::optional<LLMResponse>& reply, const std::optional<AIError>& err,
                  std::chrono::nanoseconds elapsed);
  void countTool() { ++tool_calls_; }
  std::optional<int64_t> turnID() const { return id_ ? std::optional<int64_t>(id_) : std::nullopt; }
  void end(std::string status, const std::optional<AIError>& err = std::nullopt);
  void finish();
  int64_t inputTokens() const { return input_; }
  int64_t outputTokens() const { return output_; }
  int64_t llmCalls() const { return llm_calls_; }

 private:
  db::Db& db_;
  std::string user_, dm_, provider_, model_;
  std::chrono::steady_clock::time_point start_;
  std::string created_at_;
  int64_t id_ = 0;
  bool ended_ = false, finished_ = false;
  std::string status_ = "running";
  int64_t error_code_ = 0;
  std::string error_message_;
  int64_t llm_calls_ = 0, tool_calls_ = 0, input_ = 0, output_ = 0;
  std::optional<double> cost_;
};

// Start-up: closes turns an unclean stop left "running" as "interrupted", counted once.
void RecoverInterruptedTurns(db::Db& db);

// One retention pass: rows older than the retention period go (closed turns with their
// calls and tool logs, and older tool logs of open turns); all or nothing.
struct PruneCounts {
  int64_t turns = 0, calls = 0, tool_logs = 0;
};
Result<PruneCounts> pruneUsageLogs(db::Db& db, time::TimePoint now);
// The retention task: a first pass after `retention_first`, then one every
// `retention_every` from the end of the last; ends when `stop` is requested.
std::jthread StartUsageLogRetention(db::Db& db, std::stop_token stop);

}  // namespace qirova::ai
