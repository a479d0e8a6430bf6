// What the assistant did: the turn list (keyset pages), one turn with its calls and
// tool calls, and the tool-call log. Every filter value is a bound parameter.
#include <boost/json.hpp>

#include <charconv>
#include <chrono>

#include "api/ai_admin.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "http/redact.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

struct Filter {
  std::string from, to, user_id, provider, model, status;
};

std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::chrono::sys_days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = wholeNumber(s.substr(0, 4)), m = wholeNumber(s.substr(5, 2)), d = wholeNumber(s.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(int(*y)), std::chrono::month(unsigned(*m)), std::chrono::day(unsigned(*d))};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The stored form of 00:00 UTC of a day (times are stored as UTC text, so text order is time order).
std::string dayStart(std::chrono::sys_days d) { return db::time_text(time::TimePoint(d)); }

// A query parameter, empty when absent.
std::string q(const http::Ctx& ctx, std::string_view name) { return ctx.query(name).value_or(""); }

void badRequest(http::Ctx& ctx, std::string_view message) { ctx.error(400, "BAD_REQUEST", message); }

void internalError(http::Ctx& ctx, const Error& e) {
  http::LogWithReq(&ctx, log::Level::Error, "AI usage query failed", log::Attr{"err", json::string(e.message)});
  ctx.error(500, "INTERNAL_ERROR", "Failed to query AI usage");
}

std::optional<Filter> parseFilter(http::Ctx& ctx) {
  Filter f{q(ctx, "from"), q(ctx, "to"), q(ctx, "user_id"), q(ctx, "provider"), q(ctx, "model"),
           q(ctx, "status")};
  for (const auto* d : {&f.from, &f.to})
    if (!d->empty() && !parseDate(*d)) return badRequest(ctx, "Dates must be YYYY-MM-DD"), std::nullopt;
  if (!f.from.empty() && !f.to.empty() && f.from > f.to) return badRequest(ctx, "from is after to"), std::nullopt;
  if (!f.status.empty() && f.status != "ok" && f.status != "error" && f.status != "blocked" && f.status != "running")
    return badRequest(ctx, "Unknown status"), std::nullopt;
  return f;
}

std::vector<std::string_view> statusesOf(std::string_view cls) {
  if (cls == "ok") return {"ok"};
  if (cls == "running") return {"running"};
  if (cls == "blocked") return {"rate_limited", "daily_limit", "access_denied", "aborted"};
  return {"llm_error", "internal_error", "max_iterations", "interrupted"};
}

std::string statusClass(std::string_view s) {
  for (std::string_view c : {"ok", "running", "blocked", "error"})
    for (auto x : statusesOf(c))
      if (x == s) return std::string(c);
  return "error";
}

// Conditions of the filter on ai_turns; the SQL text holds only fixed fragments.
void applyToTurns(const Filter& f, std::string& where, std::vector<db::Value>& args) {
  auto add = [&](std::string_view cond, db::Value v) {
    where += " AND ";
    where += cond;
    args.push_back(std::move(v));
  };
  if (!f.from.empty()) add("created_at >= ?", dayStart(*parseDate(f.from)));
  if (!f.to.empty()) add("created_at < ?", dayStart(*parseDate(f.to) + std::chrono::days(1)));
  if (!f.user_id.empty()) add("user_id = ?", f.user_id);
  if (!f.provider.empty()) add("provider = ?", f.provider);
  if (!f.model.empty()) add("model = ?", f.model);
  if (!f.status.empty()) {
    auto list = statusesOf(f.status);
    where += " AND status IN (" + db::placeholders(list.size()) + ")";
    for (auto s : list) args.emplace_back(std::string(s));
  }
}

std::string secs(std::string_view stored) { return time::format_rfc3339(db::parse_time(stored)); }

constexpr std::string_view kTurnCols =
    "id, user_id, provider, model, status, error_code, error_message, llm_calls, tool_calls, input_tokens, "
    "output_tokens, cost_usd, duration_ms, created_at, finished_at";

json::object turnView(const db::Row& r) {
  json::object o{{"id", r.i64(0)},           {"user_id", r.text(1)},      {"provider", r.text(2)},
                 {"model", r.text(3)},       {"status", r.text(4)},       {"error_code", r.i64(5)},
                 {"error_message", r.text(6)}, {"llm_calls", r.i64(7)},   {"tool_calls", r.i64(8)},
                 {"input_tokens", r.i64(9)}, {"output_tokens", r.i64(10)}};
  o["cost_usd"] = r.is_null(11) ? json::value(nullptr) : json::value(r.f64(11));
  o["duration_ms"] = r.i64(12);
  o["created_at"] = secs(r.text_view(13));
  o["finished_at"] = r.is_null(14) ? json::value(nullptr) : json::value(secs(r.text_view(14)));
  o["status_class"] = statusClass(r.text_view(4));
  return o;
}

void noteUser(std::vector<std::string>& ids, std::string id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

json::object toolLogJson(const db::Row& r) {
  return json::object{{"id", r.i64(0)},
                      {"user_id", r.text(1)},
                      {"tool_name", r.text(2)},
                      {"args", r.text(3)},
                      {"result", r.text(4)},
                      {"duration_ms", r.i64(5)},
                      {"created_at", secs(r.text_view(6))},
                      {"turn_id", r.is_null(7) ? json::value(nullptr) : json::value(r.i64(7))}};
}

constexpr std::string_view kToolCols = "id, user_id, tool_name, args, result, duration_ms, created_at, turn_id";

}  // namespace

json::object aiUsageUsers(db::Db& db, const std::vector<std::string>& ids) {
  json::object out;
  for (size_t i = 0; i < ids.size(); i += 500) {
    size_t n = std::min<size_t>(500, ids.size() - i);
    std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
    (void)db.query_v("SELECT id, username, nickname, avatar_url FROM users WHERE id IN (" + db::placeholders(n) + ")",
                     args, [&](const db::Row& r) {
                       out[r.text(0)] = json::object{{"username", r.text(1)}, {"nickname", r.text(2)},
                                                     {"avatar_url", r.text(3)}};
                     });
  }
  return out;
}

http::HandlerFn ListAIUsageTurnsHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    auto f = parseFilter(ctx);
    if (!f) return;
    auto lim = wholeNumber(q(ctx, "limit"));
    int64_t limit = lim && *lim >= 1 && *lim <= 100 ? *lim : 50;
    std::string where = "1 = 1";
    std::vector<db::Value> args;
    applyToTurns(*f, where, args);
    if (std::string b = q(ctx, "before_id"); !b.empty()) {
      auto n = wholeNumber(b);
      if (!n) return badRequest(ctx, "before_id must be a number");
      where += " AND id < ?";
      args.emplace_back(*n);
    }
    args.emplace_back(limit + 1);
    json::array turns;
    std::vector<std::string> ids;
    auto st = db->query_v("SELECT " + std::string(kTurnCols) + " FROM ai_turns WHERE " + where +
                              " ORDER BY id DESC LIMIT ?",
                          args, [&](const db::Row& r) {
                            if (int64_t(turns.size()) >= limit + 1) return;
                            turns.push_back(turnView(r));
                          });
    if (!st) return internalError(ctx, st.error());
    json::value next = nullptr;
    if (int64_t(turns.size()) > limit) {
      turns.resize(size_t(limit));
      next = turns.back().at("id");
    }
    for (const auto& t : turns) noteUser(ids, std::string(t.at("user_id").as_string()));
    ctx.json(200, json::object{{"turns", std::move(turns)}, {"users", aiUsageUsers(*db, ids)}, {"next_before_id", next}});
  };
}

http::HandlerFn GetAIUsageTurnHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    auto id = wholeNumber(ctx.param("id"));
    if (!id) return badRequest(ctx, "Invalid turn id");
    std::optional<json::object> turn;
    auto st = db->query("SELECT " + std::string(kTurnCols) + " FROM ai_turns WHERE id = ?",
                        [&](const db::Row& r) { turn = turnView(r); }, *id);
    if (!st) return internalError(ctx, st.error());
    if (!turn) return ctx.error(404, "NOT_FOUND", "Turn not found");
    json::array calls, tools;
    st = db->query(
        "SELECT id, turn_id, seq, model, model_returned, upstream, response_id, status, error_code, error_message, "
        "finish_reason, input_tokens, output_tokens, cached_tokens, reasoning_tokens, cost_usd, latency_ms, created_at "
        "FROM ai_calls WHERE turn_id = ? ORDER BY seq",
        [&](const db::Row& r) {
          calls.push_back(json::object{
              {"id", r.i64(0)},           {"turn_id", r.i64(1)},          {"seq", r.i64(2)},
              {"model", r.text(3)},       {"model_returned", r.text(4)},  {"upstream", r.text(5)},
              {"response_id", r.text(6)}, {"status", r.text(7)},          {"error_code", r.i64(8)},
              {"error_message", r.text(9)}, {"finish_reason", r.text(10)}, {"input_tokens", r.i64(11)},
              {"output_tokens", r.i64(12)}, {"cached_tokens", r.i64(13)}, {"reasoning_tokens", r.i64(14)},
              {"cost_usd", r.is_null(15) ? json::value(nullptr) : json::value(r.f64(15))},
              {"latency_ms", r.i64(16)},  {"created_at", secs(r.text_view(17))}});
        },
        *id);
    if (!st) return internalError(ctx, st.error());
    st = db->query("SELECT " + std::string(kToolCols) + " FROM ai_tool_logs WHERE turn_id = ? ORDER BY id",
                   [&](const db::Row& r) { tools.push_back(toolLogJson(r)); }, *id);
    if (!st) return internalError(ctx, st.error());
    auto users = aiUsageUsers(*db, {std::string(turn->at("user_id").as_string())});
    ctx.json(200, json::object{{"turn", std::move(*turn)}, {"calls", std::move(calls)}, {"tools", std::move(tools)},
                               {"users", std::move(users)}});
  };
}

http::HandlerFn GetAIToolLogsHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    auto lim = wholeNumber(q(ctx, "limit"));
    int64_t limit = lim && *lim >= 1 && *lim <= 200 ? *lim : 50;
    std::string where = "1 = 1";
    std::vector<db::Value> args;
    if (std::string tool = q(ctx, "tool"); !tool.empty()) {
      where += " AND tool_name = ?";
      args.emplace_back(tool);
    }
    if (q(ctx, "legacy") == "1") where += " AND turn_id IS NULL";
    args.emplace_back(limit);
    json::array logs;
    std::vector<std::string> ids;
    auto st = db->query_v("SELECT " + std::string(kToolCols) + " FROM ai_tool_logs WHERE " + where +
                              " ORDER BY created_at DESC, id DESC LIMIT ?",
                          args, [&](const db::Row& r) {
                            noteUser(ids, r.text(1));
                            logs.push_back(toolLogJson(r));
                          });
    if (!st) return internalError(ctx, st.error());
    ctx.json(200, json::object{{"logs", std::move(logs)}, {"users", aiUsageUsers(*db, ids)}});
  };
}

}  // namespace qirova::api
