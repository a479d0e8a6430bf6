/*
 * Keeps the assistant's usage log in the database. A TurnRecorder inserts a 'running' row when it
 * is built, writes one row per model request while summing totals in memory, and closes the turn
 * row in finish(). Both that live close and the start-up recovery fill a TurnClose and go through
 * finalizeTurn, which updates the turn and the daily aggregate together. The status 'running' ties
 * the parts together: recovery looks for it, a second close is stopped by its absence, and
 * retention keeps turns that still have it. Failed writes of turns and calls are logged rather
 * than returned, so accounting does not interrupt an answer.
 */
#include "ai/usage.h"

#include <condition_variable>
#include <mutex>

#include "ai/timings.h"
#include "db/channel_types.h"
#include "db/schema_accounts.h"

#include "common/encoding.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::ai {
namespace {

// Carries all that a close needs, so finalizeTurn reads nothing back from the row. An empty cost
// means that no call reported one, which is kept apart from a reported cost of 0.
struct TurnClose {
  int64_t id = 0;
  std::string user, provider, model, status, error_message, created_at, finished_at;
  int64_t error_code = 0, llm_calls = 0, tool_calls = 0, input = 0, output = 0, duration_ms = 0;
  std::optional<double> cost;
};

// The close of one turn and its daily aggregate, only when the row was still open.
Status finalizeTurn(db::Tx& tx, const TurnClose& t) {
  // The condition on 'running' makes the close idempotent: only the first one changes the row.
  auto n = tx.exec(
      "UPDATE ai_turns SET status = ?, error_code = ?, error_message = ?, llm_calls = ?, tool_calls = ?, "
      "input_tokens = ?, output_tokens = ?, cost_usd = ?, duration_ms = ?, finished_at = ? "
      "WHERE id = ? AND status = 'running'",
      t.status, t.error_code, t.error_message, t.llm_calls, t.tool_calls, t.input, t.output,
      t.cost, t.duration_ms, t.finished_at, t.id);
  if (!n) return std::unexpected(n.error());
  // No open row matched, so the turn is already counted or gone. Going on would add it to the
  // daily table a second time.
  if (*n == 0) return {};
  const std::string cls = StatusClass(t.status);
  // A turn belongs to the day it was opened: "2025-03-02 23:30:00+00:00" gives "2025-03-02", even
  // when it finishes after midnight.
  const std::string date = t.created_at.substr(0, 10);  // stored UTC time text
  // The first turn of a day, user, provider and model inserts the row and later ones add to it.
  // cost_turns counts the turns with a known cost: one turn at 0.02 and one without a cost give
  // turns 2, cost_usd 0.02 and cost_turns 1.
  auto st = tx.exec(
      "INSERT INTO ai_usage_dailies (date, user_id, provider, model, turns, error_turns, blocked_turns, llm_calls, "
      "tool_calls, input_tokens, output_tokens, cost_usd, cost_turns) VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(date, user_id, provider, model) DO UPDATE SET turns = turns + 1, "
      "error_turns = error_turns + excluded.error_turns, blocked_turns = blocked_turns + excluded.blocked_turns, "
      "llm_calls = llm_calls + excluded.llm_calls, tool_calls = tool_calls + excluded.tool_calls, "
      "input_tokens = input_tokens + excluded.input_tokens, output_tokens = output_tokens + excluded.output_tokens, "
      "cost_usd = cost_usd + excluded.cost_usd, cost_turns = cost_turns + excluded.cost_turns",
      date, t.user, t.provider, t.model, int64_t(cls == "error"), int64_t(cls == "blocked"), t.llm_calls,
      t.tool_calls, t.input, t.output, t.cost.value_or(0.0), int64_t(t.cost.has_value()));
  if (!st) return std::unexpected(st.error());
  return {};
}

// The '=' must follow the name directly, so "keys=" does not match "key". pos may equal the length
// of the text but not exceed it, because substr throws beyond the end.
bool nameAt(std::string_view lower, size_t pos, std::string_view name) {
  return lower.substr(pos, name.size()) == name && pos + name.size() < lower.size() && lower[pos + name.size()] == '=';
}

}  // namespace

// A status not listed here counts as an error, as "interrupted" and "internal_error" do.
// finalizeTurn uses the class for the daily counters, so a new status that is no error has to be
// added here first.
std::string StatusClass(std::string_view s) {
  if (s == "ok") return "ok";
  if (s == "running") return "running";
  if (s == "rate_limited" || s == "daily_limit" || s == "access_denied" || s == "aborted") return "blocked";
  return "error";
}

// Copies the text byte by byte and looks for a key name only right after '?' or '&'.
// "/m?key=abc&x=1" becomes "/m?key=[REDACTED]&x=1", while "?monkey=abc" stays. Offsets found in
// the lower-cased copy are used on the original, so both must have the same length.
std::string redactQueryKeys(std::string_view text) {
  const std::string lower = str::lower(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    out += c;
    ++i;
    if (c != '?' && c != '&') continue;
    for (std::string_view name : {"api_key", "apikey", "key"}) {
      if (!nameAt(lower, i, name)) continue;
      size_t v = i + name.size() + 1, e = v;
      while (e < text.size() && text[e] != '&' && text[e] != ' ' && text[e] != '\t' && text[e] != '\n' &&
             text[e] != '\r' && text[e] != '\f' && text[e] != '\v' && text[e] != '"' && text[e] != '\'')
        ++e;
      // An empty value has nothing to hide; the outer loop then copies the name unchanged.
      if (e == v) break;
      out += text.substr(i, v - i);
      out += "[REDACTED]";
      // Resumes on the character that ended the value, not after it, so an '&' there can still
      // introduce another key.
      i = e;
      break;
    }
  }
  return out;
}

std::pair<int64_t, std::string> describeCallError(const AIError& e) {
  int64_t code = e.llm ? e.llm->StatusCode : 0;
  std::string text = redactQueryKeys(e.llm ? e.llm->Message : e.text);
  // The cut comes after the redaction because "[REDACTED]" can be longer than the value it
  // replaces and would push the text past the limit again.
  if (text.size() > 300) text = truncateMsg(text, 300);
  return {code, text};
}

TurnRecorder::TurnRecorder(db::Db& db, std::string user, std::string dm, std::string provider, std::string model)
    : db_(db), user_(std::move(user)), dm_(std::move(dm)), provider_(std::move(provider)), model_(std::move(model)) {
  // The steady clock measures the duration, so a change of the system time cannot distort it. The
  // wall-clock text is kept because the daily date is later taken from it.
  start_ = std::chrono::steady_clock::now();
  created_at_ = db::time_text(time::now());
  int64_t id = 0;
  db::Value args[] = {user_, dm_, provider_, model_, created_at_};
  auto r = db_.exec_id_v("INSERT INTO ai_turns (user_id, dm_id, provider, model, status, created_at) "
                         "VALUES (?, ?, ?, ?, 'running', ?)",
                         args, &id);
  if (!r) {
    log::error("AI: usage log: failed to open turn for user " + user_ + ": " + r.error().message);
    // Id 0 means there is no row. The turn goes on and its counters still work, but recordCall and
    // finish() write nothing.
    id = 0;
  }
  id_ = id;
}

TurnRecorder::~TurnRecorder() { finish(); }

void TurnRecorder::recordCall(const std::string& model, const std::optional<LLMResponse>& reply,
                              const std::optional<AIError>& err, std::chrono::nanoseconds elapsed) {
  // Raised before the insert, so it also serves as the call's seq, starting at 1. A failed call
  // counts too.
  ++llm_calls_;
  int64_t code = 0;
  std::string message, status = "ok";
  if (err) {
    status = "error";
    std::tie(code, message) = describeCallError(*err);
  }
  LLMResponse r = reply.value_or(LLMResponse{});
  if (reply) {
    input_ += r.InputTokens;
    output_ += r.OutputTokens;
    // The cost stays empty until a call reports one: none, then 0.01, then 0.02 gives 0.03.
    if (r.CostUSD) cost_ = *r.CostUSD + cost_.value_or(0.0);
  }
  // Placed after the sums, so the token getters stay right for a turn without a row.
  if (!id_) return;
  auto st = db_.exec(
      "INSERT INTO ai_calls (turn_id, seq, model, model_returned, upstream, response_id, status, error_code, "
      "error_message, finish_reason, input_tokens, output_tokens, cached_tokens, reasoning_tokens, cost_usd, "
      "latency_ms, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id_, llm_calls_, model, r.Model, r.Upstream, r.ResponseID, status, code, message, r.FinishReason,
      r.InputTokens, r.OutputTokens, r.CachedTokens, r.ReasoningTokens,
      r.CostUSD,
      int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), db::time_text(time::now()));
  if (!st)
    log::error("AI: usage log: failed to write call " + std::to_string(llm_calls_) + " of turn " + std::to_string(id_) +
               ": " + st.error().message);
}

void TurnRecorder::end(std::string status, const std::optional<AIError>& err) {
  // The first outcome wins. Nothing is written here; finish() stores it.
  if (ended_) return;
  ended_ = true;
  status_ = std::move(status);
  if (err) std::tie(error_code_, error_message_) = describeCallError(*err);
}

void TurnRecorder::finish() {
  if (finished_) return;
  // Set before the write, so the destructor does not repeat an explicit finish(). A failed close
  // is not retried either: the row stays 'running' until RecoverInterruptedTurns finds it.
  finished_ = true;
  // Reached when the recorder is destroyed on a path that never called end(), such as an
  // exception.
  if (!ended_) end("internal_error", plainError("the turn ended without an outcome"));
  if (!id_) return;
  TurnClose t;
  t.id = id_;
  t.user = user_;
  t.provider = provider_;
  t.model = model_;
  t.status = status_;
  t.error_code = error_code_;
  t.error_message = error_message_;
  t.created_at = created_at_;
  t.finished_at = db::time_text(time::now());
  t.llm_calls = llm_calls_;
  t.tool_calls = tool_calls_;
  t.input = input_;
  t.output = output_;
  t.cost = cost_;
  t.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  auto st = db_.transaction([&](db::Tx& tx) { return finalizeTurn(tx, t); });
  if (!st) log::error("AI: usage log: failed to close turn " + std::to_string(id_) + ": " + st.error().message);
}

// Takes each 'running' row as left over, so it has to run before new turns are opened. The rows
// are gathered first and changed only after that query has ended.
void RecoverInterruptedTurns(db::Db& db) {
  std::vector<TurnClose> open;
  auto st = db.query("SELECT id, user_id, provider, model, error_code, error_message, created_at FROM ai_turns "
                     "WHERE status = 'running'",
                     [&](const db::Row& r) {
                       TurnClose t;
                       t.id = r.i64(0);
                       t.user = r.text(1);
                       t.provider = r.text(2);
                       t.model = r.text(3);
                       t.error_code = r.i64(4);
                       t.error_message = r.text(5);
                       t.created_at = r.text(6);
                       open.push_back(std::move(t));
                     });
  if (!st) {
    log::error("AI: usage log: failed to look for interrupted turns: " + st.error().message);
    return;
  }
  int closed = 0;
  for (auto& t : open) {
    // The real end is unknown, so the latest time found among the turn's calls and tool logs
    // stands in for it. A turn with neither ends at its own start, with duration 0.
    std::string last = t.created_at;
    auto later = [&](const std::string& when) {
      if (db::parse_time(when) > db::parse_time(last)) last = when;
    };
    // The turn row gets its totals only at the close, so they are rebuilt from the call rows. A
    // request still waiting when the process died has no row and is not counted.
    auto calls = db.query("SELECT input_tokens, output_tokens, cost_usd, created_at FROM ai_calls WHERE turn_id = ? "
                          "ORDER BY seq",
                          [&](const db::Row& r) {
                            ++t.llm_calls;
                            t.input += r.i64(0);
                            t.output += r.i64(1);
                            if (!r.is_null(2)) t.cost = t.cost.value_or(0.0) + r.f64(2);
                            later(r.text(3));
                          },
                          t.id);
    if (!calls) {
      log::error("AI: usage log: failed to read calls of interrupted turn " + std::to_string(t.id) + ": " +
                 calls.error().message);
      // The turn stays 'running' for the next start to try again; closing it now would fix
      // incomplete totals for good.
      continue;
    }
    auto tools = db.query("SELECT created_at FROM ai_tool_logs WHERE turn_id = ?",
                          [&](const db::Row& r) {
                            ++t.tool_calls;
                            later(r.text(0));
                          },
                          t.id);
    if (!tools) {
      log::error("AI: usage log: failed to read tool calls of interrupted turn " + std::to_string(t.id) + ": " +
                 tools.error().message);
      continue;
    }
    t.status = "interrupted";
    t.finished_at = last;
    t.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(db::parse_time(last) -
                                                                          db::parse_time(t.created_at))
                        .count();
    auto fin = db.transaction([&](db::Tx& tx) { return finalizeTurn(tx, t); });
    if (!fin) log::error("AI: usage log: failed to close interrupted turn " + std::to_string(t.id) + ": " + fin.error().message);
    else ++closed;
  }
  if (closed > 0)
    log::info("AI: usage log: closed " + std::to_string(closed) + " turn(s) interrupted by the last shutdown");
}

namespace {

// Takes the cutoff as its one parameter. Its condition must match the final delete of pruneIn, or
// calls and logs would go without their turn.
constexpr std::string_view kOldClosedTurns = "SELECT id FROM ai_turns WHERE created_at < ? AND status <> 'running'";

Result<PruneCounts> pruneIn(db::Tx& tx, const std::string& cutoff) {
  PruneCounts n;
  // Both placeholders take the cutoff: a log goes by its own age or along with its turn. The turns
  // must be deleted last, since this subquery still needs to find them.
  auto logs = tx.exec("DELETE FROM ai_tool_logs WHERE created_at < ? OR turn_id IN (" + std::string(kOldClosedTurns) + ")",
                      cutoff, cutoff);
  if (!logs) return std::unexpected(logs.error());
  n.tool_logs = *logs;
  auto calls = tx.exec("DELETE FROM ai_calls WHERE turn_id IN (" + std::string(kOldClosedTurns) + ")", cutoff);
  if (!calls) return std::unexpected(calls.error());
  n.calls = *calls;
  auto turns = tx.exec("DELETE FROM ai_turns WHERE created_at < ? AND status <> 'running'", cutoff);
  if (!turns) return std::unexpected(turns.error());
  n.turns = *turns;
  if (n.tool_logs > 0) {
    // The lifetime count of tool calls keeps the pruned rows.
    auto v = tx.scalar_text("SELECT value FROM server_settings WHERE \"key\" = 'total_ai_tool_calls_pruned'");
    if (!v) return std::unexpected(v.error());
    // A missing or unreadable count starts from 0. With 40 stored and 5 logs removed, 45 is
    // written, in the same transaction as the deletes.
    int64_t before = *v ? str::to_int(**v).value_or(0) : 0;
    if (auto st = db::put_server_setting(tx, "total_ai_tool_calls_pruned", std::to_string(before + n.tool_logs)); !st)
      return std::unexpected(st.error());
  }
  return n;
}

}  // namespace

Result<PruneCounts> pruneUsageLogs(db::Db& db, time::TimePoint now) {
  const int days = db::ai_log_retention_days(db);
  // With 90 days, a pass on 1 June at 12:00 has its cutoff on 3 March at 12:00 UTC. A row exactly
  // at the cutoff stays.
  const std::string cutoff = db::time_text(now - std::chrono::hours(24) * days);
  PruneCounts out;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto n = pruneIn(tx, cutoff);
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The thread keeps a reference to db, which must outlive it. It watches only the `stop` passed in,
// not the jthread's own token, so request that stop before destroying the returned thread, or the
// join keeps waiting.
std::jthread StartUsageLogRetention(db::Db& db, std::stop_token stop) {
  const auto first = timings().retention_first, every = timings().retention_every;
  return std::jthread([&db, stop, first, every] {
    // The mutex protects no data; the condition variable merely needs a lock. Its predicate stays
    // false, so a wait ends by time-out or by the stop request, and stop_requested() tells which.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    // Only the waits look at the stop request: a pass under way runs to its end.
    if (cv.wait_for(lk, stop, first, [] { return false; }) || stop.stop_requested()) return;
    for (;;) {
      // A failed pass is only logged, and the next one tries again after the usual wait.
      auto n = pruneUsageLogs(db, time::now());
      if (!n) log::error("AI: usage log: retention pass failed: " + n.error().message);
      else if (n->turns + n->calls + n->tool_logs > 0)
        log::info("AI: usage log: retention removed " + std::to_string(n->turns) + " turn(s), " + std::to_string(n->calls) +
                  " call(s), " + std::to_string(n->tool_logs) + " tool call(s)");
      if (cv.wait_for(lk, stop, every, [] { return false; }) || stop.stop_requested()) return;
    }
  });
}

}  // namespace qirova::ai
