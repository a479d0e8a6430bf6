// What the assistant did: the turn list (keyset pages), one turn with its calls and
// tool calls, and the tool-call log. Every filter value is a bound parameter.
#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>

#include "api/ai_admin.h"
#include "common/timeutil.h"
#include "db/channel_types.h"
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
  // The dates only filter: pages walk the id order (the unary plus keeps the planner off
  // the time index, whose whole range would otherwise be sorted for every page).
  if (!f.from.empty()) add("+created_at >= ?", dayStart(*parseDate(f.from)));
  if (!f.to.empty()) add("+created_at < ?", dayStart(*parseDate(f.to) + std::chrono::days(1)));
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


// ---- summary over the daily table ------------------------------------------------

void applyToDaily(const Filter& f, std::string& where, std::vector<db::Value>& args) {
  auto add = [&](std::string_view cond, const std::string& v) {
    if (v.empty()) return;
    where += " AND ";
    where += cond;
    args.emplace_back(v);
  };
  add("date >= ?", f.from);
  add("date <= ?", f.to);
  add("user_id = ?", f.user_id);
  add("provider = ?", f.provider);
  add("model = ?", f.model);
}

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


namespace {

// The counters of a group of daily rows.
struct Sums {
  int64_t n[7] = {};
  double cost = 0;
  void add(const Sums& o) {
    for (int i = 0; i < 7; ++i) n[i] += o.n[i];
    cost += o.cost;
  }
  void put(json::object& o) const {
    static const char* names[] = {"turns", "error_turns", "blocked_turns", "llm_calls", "tool_calls", "input_tokens",
                                  "output_tokens"};
    for (int i = 0; i < 7; ++i) o[names[i]] = n[i];
    o["cost_usd"] = cost;
  }
  int64_t turns() const { return n[0]; }
  int64_t tokens() const { return n[5] + n[6]; }
};

// One pass over the daily rows of the filter: every figure of the summary is added up
// from the same rows, so the table is read once (twice with a filter: the options
// cover the whole table). Group keys join their parts with '\0' (which sorts before
// any character, so the joined order is the order of the parts) and are looked up
// without allocating: only a new group costs a string.
struct SummaryPass {
  using Groups = std::map<std::string, Sums, std::less<>>;
  Sums total;
  int64_t cost_turns = 0;
  Groups daily;   // date \0 provider \0 model
  Groups users;   // user id
  Groups models;  // provider \0 model

  static Sums& group(Groups& g, std::string_view key) {
    auto it = g.find(key);
    if (it == g.end()) it = g.emplace(std::string(key), Sums{}).first;
    return it->second;
  }

  Status read(db::Db& db, const std::string& where, const std::vector<db::Value>& args) {
    std::string key;
    return db.query_v(
        "SELECT date, user_id, provider, model, turns, error_turns, blocked_turns, llm_calls, tool_calls, input_tokens, "
        "output_tokens, cost_usd, cost_turns FROM ai_usage_dailies WHERE " + where,
        args, [&](const db::Row& r) {
          Sums s;
          for (int i = 0; i < 7; ++i) s.n[i] = r.i64(4 + i);
          s.cost = r.f64(11);
          total.add(s);
          cost_turns += r.i64(12);
          key.assign(r.text_view(2)).append(1, '\0').append(r.text_view(3));
          group(models, key).add(s);
          key.insert(0, 1, '\0').insert(0, r.text_view(0));
          group(daily, key).add(s);
          group(users, r.text_view(1)).add(s);
        });
  }
};

// The parts of a '\0'-joined key.
std::vector<std::string_view> keyParts(std::string_view k) {
  std::vector<std::string_view> out;
  for (size_t p = 0;;) {
    size_t e = k.find('\0', p);
    out.push_back(k.substr(p, e == std::string_view::npos ? e : e - p));
    if (e == std::string_view::npos) return out;
    p = e + 1;
  }
}

json::object summaryTotals(const SummaryPass& p) {
  json::object o;
  p.total.put(o);
  o["users"] = int64_t(p.users.size());
  o["cost_reported_turns"] = p.cost_turns;
  return o;
}

json::array summaryDaily(const SummaryPass& p) {
  json::array out;
  out.reserve(p.daily.size());
  for (const auto& [k, s] : p.daily) {
    auto parts = keyParts(k);
    json::object o{{"date", parts[0]}, {"provider", parts[1]}, {"model", parts[2]}};
    s.put(o);
    out.push_back(std::move(o));
  }
  return out;
}

json::array summaryByUser(const SummaryPass& p) {
  std::vector<std::pair<std::string, Sums>> v(p.users.begin(), p.users.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
    return a.second.tokens() != b.second.tokens() ? a.second.tokens() > b.second.tokens()
                                                  : a.second.turns() > b.second.turns();
  });
  json::array out;
  for (size_t i = 0; i < v.size() && i < 10; ++i) {
    json::object o{{"user_id", v[i].first}};
    v[i].second.put(o);
    out.push_back(std::move(o));
  }
  return out;
}

json::array summaryByModel(const SummaryPass& p) {
  std::vector<std::pair<std::string, Sums>> v(p.models.begin(), p.models.end());
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second.turns() > b.second.turns(); });
  json::array out;
  for (const auto& [k, s] : v) {
    auto parts = keyParts(k);
    json::object o{{"provider", parts[0]}, {"model", parts[1]}};
    s.put(o);
    out.push_back(std::move(o));
  }
  return out;
}

// The filter choices over the whole table: users, providers (ascending), models (most
// turns first, then by name).
json::object filterOptions(const SummaryPass& all, std::vector<std::string>& ids) {
  json::array user_ids, providers, models;
  for (const auto& [u, s] : all.users) {
    user_ids.emplace_back(u);
    ids.push_back(u);
  }
  std::map<std::string, int64_t> by_model;
  std::set<std::string> provider_set;
  for (const auto& [k, s] : all.models) {
    auto parts = keyParts(k);
    provider_set.insert(std::string(parts[0]));
    by_model[std::string(parts[1])] += s.turns();
  }
  for (const auto& p : provider_set) providers.emplace_back(p);
  std::vector<std::pair<std::string, int64_t>> mv(by_model.begin(), by_model.end());
  std::stable_sort(mv.begin(), mv.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [m, n] : mv) models.emplace_back(m);
  return json::object{{"user_ids", std::move(user_ids)}, {"providers", std::move(providers)}, {"models", std::move(models)}};
}

// What a summary answer takes from the daily table, serialized: everything but the
// names of its users and the retention setting, which are read fresh each time.
struct SummaryParts {
  std::string totals, daily, by_user, by_model, options;
  std::vector<std::string> ids;
};

Result<std::shared_ptr<const SummaryParts>> computeSummary(db::Db& db, const Filter& f) {
  std::string where = "1 = 1";
  std::vector<db::Value> args;
  applyToDaily(f, where, args);
  SummaryPass pass;
  if (auto st = pass.read(db, where, args); !st) return std::unexpected(st.error());
  // The options ignore the filter; a failed read leaves them empty.
  SummaryPass whole;
  const SummaryPass* all = &pass;
  if (!args.empty()) {
    all = &whole;
    if (!whole.read(db, "1 = 1", {})) whole = SummaryPass{};
  }
  auto out = std::make_shared<SummaryParts>();
  out->options = json::serialize(filterOptions(*all, out->ids));
  out->totals = json::serialize(summaryTotals(pass));
  out->daily = json::serialize(summaryDaily(pass));
  out->by_user = json::serialize(summaryByUser(pass));
  out->by_model = json::serialize(summaryByModel(pass));
  return std::shared_ptr<const SummaryParts>(std::move(out));
}

// Summaries already worked out, each valid while the daily table has not changed since
// it was read. The table watch sees every write through the server's connection;
// PRAGMA data_version sees commits of any other connection to the file (a tool, a
// restore). Both are read before the rows, so a write racing the read leaves an entry
// that is stale at once, never a stale one that looks fresh.
class SummaryCache {
 public:
  explicit SummaryCache(db::Db& db) : watch_(db.watch_tables({"ai_usage_dailies"})) {}

  Result<std::shared_ptr<const SummaryParts>> get(db::Db& db, const Filter& f) {
    const std::string key = f.from + '\0' + f.to + '\0' + f.user_id + '\0' + f.provider + '\0' + f.model;
    const uint64_t gen = watch_->generation();
    auto dv = db.scalar_int("PRAGMA data_version");
    if (!dv) return std::unexpected(dv.error());
    const Stamp now{gen, dv->value_or(0)};
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second.first == now) return it->second.second;
    }
    auto parts = computeSummary(db, f);
    if (!parts) return parts;
    std::lock_guard lk(mu_);
    // Entries of an older state are of no more use; a few filters are kept at most.
    std::erase_if(entries_, [&](const auto& e) { return e.second.first != now; });
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = {now, *parts};
    return parts;
  }

 private:
  using Stamp = std::pair<uint64_t, int64_t>;  // watch generation, data_version
  static constexpr size_t kMaxEntries = 32;
  std::shared_ptr<const db::TableWatch> watch_;
  std::mutex mu_;
  std::unordered_map<std::string, std::pair<Stamp, std::shared_ptr<const SummaryParts>>> entries_;
};

}  // namespace

http::HandlerFn GetAIUsageSummaryHandler(db::Db* db) {
  auto cache = std::make_shared<SummaryCache>(*db);
  return [db, cache](http::Ctx& ctx) {
    auto f = parseFilter(ctx);
    if (!f) return;
    if (!f->status.empty()) return badRequest(ctx, "The summary cannot be filtered by status");
    auto parts = cache->get(*db, *f);
    if (!parts) return internalError(ctx, parts.error());
    const SummaryParts& p = **parts;
    std::string out = "{\"from\":" + json::serialize(json::string(f->from)) +
                      ",\"to\":" + json::serialize(json::string(f->to)) + ",\"totals\":" + p.totals +
                      ",\"daily\":" + p.daily + ",\"by_user\":" + p.by_user + ",\"by_model\":" + p.by_model +
                      ",\"filter_options\":" + p.options + ",\"users\":" + json::serialize(aiUsageUsers(*db, p.ids)) +
                      ",\"retention_days\":" + std::to_string(db::ai_log_retention_days(*db)) + "}";
    ctx.json_raw(200, std::move(out));
  };
}

std::string csvSafe(std::string_view s) {
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
    return "'" + std::string(s);
  return std::string(s);
}

namespace {
// One CSV field: quoted when it holds a comma, a quote or a line break.
void csvField(std::string& out, std::string_view v) {
  if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Plain decimal with the shortest digits that read back the same; never an exponent.
std::string plainCost(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, p) : std::string();
}
}  // namespace

namespace {
constexpr int64_t kExportCap = 10000;
constexpr int64_t kExportBatch = 500;  // rows per piece (about 40 KB of CSV)

// The export's CSV, made while the client takes it: a batch of rows per piece, read by
// id downwards between two bounds fixed before the first byte (so the truncation header
// is known up front and rows stored meanwhile do not shift the set). No statement stays
// open between pieces, so a client that leaves only drops this object.
class ExportCsv final : public http::BodySource {
 public:
  ExportCsv(db::Db* db, std::string where, std::vector<db::Value> args)
      : db_(db), where_(std::move(where)), args_(std::move(args)) {}

  // Before the answer: the bounds (one read of at most cap + 1 ids), then the header
  // line and the first batch. A failure here is answered like any failed query.
  Status prepare() {
    std::vector<int64_t> ids;
    std::vector<db::Value> a = args_;
    a.emplace_back(kExportCap + 1);
    auto st = db_->query_v("SELECT id FROM ai_turns WHERE " + where_ + " ORDER BY id DESC LIMIT ?", a,
                           [&](const db::Row& r) { ids.push_back(r.i64(0)); });
    if (!st) return st;
    truncated_ = int64_t(ids.size()) > kExportCap;
    left_ = std::min<int64_t>(int64_t(ids.size()), kExportCap);
    if (!ids.empty()) {
      before_ = ids.front() + 1;
      floor_ = truncated_ ? ids.back() : ids.back() - 1;
    }
    first_ = "\xEF\xBB\xBF";
    first_ += "time_utc,user_id,username,nickname,provider,model,status,error_code,error_message,llm_calls,tool_calls,"
              "input_tokens,output_tokens,cost_usd,duration_ms\n";
    return batch(first_);
  }
  bool truncated() const { return truncated_; }

  Result<bool> next(std::string& out) override {
    if (!first_.empty()) {
      out.swap(first_);
      first_.clear();
      return left_ > 0;
    }
    if (left_ <= 0) return false;
    if (auto st = batch(out); !st) return std::unexpected(st.error());
    return left_ > 0;
  }

 private:
  struct Row {
    int64_t id;
    std::string created, user, provider, model, status, error_message;
    int64_t error_code, llm, tools, in, out, duration;
    std::optional<double> cost;
  };

  // The next rows below before_ as CSV lines; left_ drops to 0 once the set is done.
  Status batch(std::string& out) {
    if (left_ <= 0) return {};
    std::vector<db::Value> a = args_;
    a.emplace_back(before_);
    a.emplace_back(floor_);
    const int64_t want = std::min(left_, kExportBatch);
    a.emplace_back(want);
    std::vector<Row> rows;
    auto st = db_->query_v(
        "SELECT id, created_at, user_id, provider, model, status, error_code, error_message, llm_calls, tool_calls, "
        "input_tokens, output_tokens, cost_usd, duration_ms FROM ai_turns WHERE " +
            where_ + " AND id < ? AND id > ? ORDER BY id DESC LIMIT ?",
        a, [&](const db::Row& r) {
          rows.push_back(Row{r.i64(0), secs(r.text_view(1)), r.text(2), r.text(3), r.text(4), r.text(5), r.text(7),
                             r.i64(6), r.i64(8), r.i64(9), r.i64(10), r.i64(11), r.i64(13),
                             r.is_null(12) ? std::nullopt : std::optional<double>(r.f64(12))});
        });
    if (!st) return st;
    left_ = int64_t(rows.size()) < want ? 0 : left_ - want;
    if (rows.empty()) return {};
    before_ = rows.back().id;
    lookUpUsers(rows);
    for (const auto& r : rows) writeRow(out, r);
    return {};
  }

  // Names of the batch's users not seen in an earlier batch.
  void lookUpUsers(const std::vector<Row>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows)
      if (!users_.contains(r.user)) noteUser(ids, r.user);
    if (ids.empty()) return;
    json::object found = aiUsageUsers(*db_, ids);
    for (auto& id : ids) {
      auto& u = users_[id];
      if (const json::value* v = found.if_contains(id)) {
        u.first = std::string(v->at("username").as_string());
        u.second = std::string(v->at("nickname").as_string());
      }
    }
  }

  void writeRow(std::string& out, const Row& r) {
    const auto& u = users_[r.user];
    const std::string cells[] = {r.created, r.user, csvSafe(u.first), csvSafe(u.second), r.provider, csvSafe(r.model),
                                 r.status, r.error_code ? std::to_string(r.error_code) : "",
                                 csvSafe(r.error_message), std::to_string(r.llm), std::to_string(r.tools),
                                 std::to_string(r.in), std::to_string(r.out), r.cost ? plainCost(*r.cost) : "",
                                 std::to_string(r.duration)};
    for (size_t i = 0; i < std::size(cells); ++i) {
      if (i) out += ',';
      csvField(out, cells[i]);
    }
    out += '\n';
  }

  db::Db* db_;
  std::string where_;
  std::vector<db::Value> args_;
  int64_t before_ = 0, floor_ = 0, left_ = kExportCap;
  bool truncated_ = false;
  std::string first_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> users_;  // username, nickname
};
}  // namespace

http::HandlerFn ExportAIUsageHandler(db::Db* db) {
  return [db](http::Ctx& ctx) {
    auto f = parseFilter(ctx);
    if (!f) return;
    std::string where = "1 = 1";
    std::vector<db::Value> args;
    applyToTurns(*f, where, args);
    auto csv = std::make_shared<ExportCsv>(db, std::move(where), std::move(args));
    if (auto st = csv->prepare(); !st) return internalError(ctx, st.error());
    if (csv->truncated()) ctx.res.headers.set("X-Export-Truncated", std::to_string(kExportCap));
    std::string name = "ai-usage";
    if (!f->from.empty()) name += "-" + f->from;
    if (!f->to.empty()) name += "-" + f->to;
    ctx.res.headers.set("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
    ctx.stream(200, "text/csv; charset=utf-8", std::move(csv));
  };
}

}  // namespace qirova::api
