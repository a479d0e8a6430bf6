/*
 * Answers three reads of stored AI usage as JSON: a page of turns, one turn with its calls and
 * tool calls, and the tool log. Each read turns its query texts into numbers or bound values
 * first, then runs SQL whose rows go through a mapper that reads columns by position. User ids are
 * gathered from the mapped rows, so one UsersByID call after the queries supplies the names. A
 * failed query ends the read with the QueryFailed refusal instead of a partial answer.
 */
#include "aiusage/reads.h"

#include <boost/json.hpp>

namespace qirova::aiusage {
namespace json = boost::json;

namespace {

// turnView reads these by index, so the order is a contract: cost_usd is 11 and finished_at is 14.
// A column put in the middle shifts every index after it.
constexpr std::string_view kTurnCols =
    "id, user_id, provider, model, status, error_code, error_message, llm_calls, tool_calls, input_tokens, "
    "output_tokens, cost_usd, duration_ms, created_at, finished_at";

json::object turnView(const db::Row& r) {
  json::object o{{"id", r.i64(0)},           {"user_id", r.text(1)},      {"provider", r.text(2)},
                 {"model", r.text(3)},       {"status", r.text(4)},       {"error_code", r.i64(5)},
                 {"error_message", r.text(6)}, {"llm_calls", r.i64(7)},   {"tool_calls", r.i64(8)},
                 {"input_tokens", r.i64(9)}, {"output_tokens", r.i64(10)}};
  // A NULL cost is answered as null, which keeps it distinct from a stored cost of 0.
  o["cost_usd"] = r.is_null(11) ? json::value(nullptr) : json::value(r.f64(11));
  o["duration_ms"] = r.i64(12);
  o["created_at"] = StoredTime(r.text_view(13));
  o["finished_at"] = r.is_null(14) ? json::value(nullptr) : json::value(StoredTime(r.text_view(14)));
  o["status_class"] = StatusClass(r.text_view(4));
  return o;
}

json::object toolLogJson(const db::Row& r) {
  return json::object{{"id", r.i64(0)},
                      {"user_id", r.text(1)},
                      {"tool_name", r.text(2)},
                      {"args", r.text(3)},
                      {"result", r.text(4)},
                      {"duration_ms", r.i64(5)},
                      {"created_at", StoredTime(r.text_view(6))},
                      {"turn_id", r.is_null(7) ? json::value(nullptr) : json::value(r.i64(7))}};
}

// Shared by GetTurn and ListToolLogs; toolLogJson depends on this order, with the nullable turn_id
// at index 7.
constexpr std::string_view kToolCols = "id, user_id, tool_name, args, result, duration_ms, created_at, turn_id";

// Indexes 0 to 17 follow the SELECT spelled out in GetTurn; change the two together.
json::object callView(const db::Row& r) {
  return json::object{{"id", r.i64(0)},           {"turn_id", r.i64(1)},          {"seq", r.i64(2)},
                      {"model", r.text(3)},       {"model_returned", r.text(4)},  {"upstream", r.text(5)},
                      {"response_id", r.text(6)}, {"status", r.text(7)},          {"error_code", r.i64(8)},
                      {"error_message", r.text(9)}, {"finish_reason", r.text(10)}, {"input_tokens", r.i64(11)},
                      {"output_tokens", r.i64(12)}, {"cached_tokens", r.i64(13)}, {"reasoning_tokens", r.i64(14)},
                      {"cost_usd", r.is_null(15) ? json::value(nullptr) : json::value(r.f64(15))},
                      {"latency_ms", r.i64(16)},  {"created_at", StoredTime(r.text_view(17))}};
}

}  // namespace

admin::Outcome<json::object> ListTurns(db::Db& db, const admin::Actor& actor, const Filter& f, const TurnPage& page) {
  if (auto ok = CheckFilter(f); !ok) return std::unexpected(ok.error());
  auto lim = WholeNumber(page.limit);
  // A missing, malformed or out-of-range limit becomes 50 and is not clamped: 100 stays 100, but
  // 101 gives 50.
  int64_t limit = lim && *lim >= 1 && *lim <= 100 ? *lim : 50;
  std::string where = "1 = 1";
  std::vector<db::Value> args;
  ApplyToTurns(f, where, args);
  if (!page.before_id.empty()) {
    auto n = WholeNumber(page.before_id);
    // Unlike a bad limit, this is refused: ignoring it would hand back the newest page as if it
    // were the next one.
    if (!n) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "before_id must be a number"));
    where += " AND id < ?";
    args.emplace_back(*n);
  }
  // One row beyond the page shows whether more follow. It is bound last because LIMIT holds the
  // last question mark, after those of the filter and before_id.
  args.emplace_back(limit + 1);
  json::array turns;
  auto st = db.query_v("SELECT " + std::string(kTurnCols) + " FROM ai_turns WHERE " + where +
                           " ORDER BY id DESC LIMIT ?",
                       args, [&](const db::Row& r) {
                         if (int64_t(turns.size()) >= limit + 1) return;
                         turns.push_back(turnView(r));
                       });
  if (!st) return std::unexpected(QueryFailed(actor, st.error()));
  json::value next = nullptr;
  // With limit 50 and ids 90 down to 40, 51 rows arrive: 40 is dropped, 41 becomes the cursor, and
  // the next page (id < 41) starts at 40. Exactly 50 rows leave the cursor null.
  if (int64_t(turns.size()) > limit) {
    turns.resize(size_t(limit));
    next = turns.back().at("id");
  }
  std::vector<std::string> ids;
  // Runs after the trim, so the dropped row adds no user, and before `turns` is moved into the
  // answer.
  for (const auto& t : turns) NoteUser(ids, std::string(t.at("user_id").as_string()));
  return json::object{{"turns", std::move(turns)}, {"users", UsersByID(db, ids)}, {"next_before_id", next}};
}

admin::Outcome<json::object> GetTurn(db::Db& db, const admin::Actor& actor, std::string_view id_text) {
  auto id = WholeNumber(id_text);
  if (!id) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "Invalid turn id"));
  std::optional<json::object> turn;
  auto st = db.query("SELECT " + std::string(kTurnCols) + " FROM ai_turns WHERE id = ?",
                     [&](const db::Row& r) { turn = turnView(r); }, *id);
  if (!st) return std::unexpected(QueryFailed(actor, st.error()));
  // The row callback did not run, so no turn has this id; the call and tool queries are skipped.
  if (!turn) return std::unexpected(admin::refuse(404, "NOT_FOUND", "Turn not found"));
  json::array calls, tools;
  st = db.query(
      "SELECT id, turn_id, seq, model, model_returned, upstream, response_id, status, error_code, error_message, "
      "finish_reason, input_tokens, output_tokens, cached_tokens, reasoning_tokens, cost_usd, latency_ms, created_at "
      "FROM ai_calls WHERE turn_id = ? ORDER BY seq",
      [&](const db::Row& r) { calls.push_back(callView(r)); }, *id);
  if (!st) return std::unexpected(QueryFailed(actor, st.error()));
  st = db.query("SELECT " + std::string(kToolCols) + " FROM ai_tool_logs WHERE turn_id = ? ORDER BY id",
                [&](const db::Row& r) { tools.push_back(toolLogJson(r)); }, *id);
  if (!st) return std::unexpected(QueryFailed(actor, st.error()));
  // Must come before the return, which moves the turn's contents away.
  auto users = UsersByID(db, {std::string(turn->at("user_id").as_string())});
  return json::object{{"turn", std::move(*turn)}, {"calls", std::move(calls)}, {"tools", std::move(tools)},
                      {"users", std::move(users)}};
}

admin::Outcome<json::object> ListToolLogs(db::Db& db, const admin::Actor& actor, const ToolLogQuery& q) {
  auto lim = WholeNumber(q.limit);
  int64_t limit = lim && *lim >= 1 && *lim <= 200 ? *lim : 50;
  std::string where = "1 = 1";
  std::vector<db::Value> args;
  if (!q.tool.empty()) {
    where += " AND tool_name = ?";
    args.emplace_back(q.tool);
  }
  if (q.legacy) where += " AND turn_id IS NULL";
  args.emplace_back(limit);
  json::array logs;
  std::vector<std::string> ids;
  // Rows with equal created_at are ordered by id, which keeps their order stable between reads.
  auto st = db.query_v("SELECT " + std::string(kToolCols) + " FROM ai_tool_logs WHERE " + where +
                           " ORDER BY created_at DESC, id DESC LIMIT ?",
                       args, [&](const db::Row& r) {
                         NoteUser(ids, r.text(1));
                         logs.push_back(toolLogJson(r));
                       });
  if (!st) return std::unexpected(QueryFailed(actor, st.error()));
  return json::object{{"logs", std::move(logs)}, {"users", UsersByID(db, ids)}};
}

}  // namespace qirova::aiusage
