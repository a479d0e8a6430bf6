#include "aiusage/summary.h"

#include <boost/json.hpp>

#include <map>
#include <set>

#include "db/channel_types.h"

namespace qirova::aiusage {
namespace json = boost::json;

// What a summary answer takes from the daily table, serialized: everything but the
// names of its users and the retention setting, which are read fresh each time.
struct SummaryParts {
  std::string totals, daily, by_user, by_model, options;
  std::vector<std::string> ids;
};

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

Result<std::shared_ptr<const SummaryParts>> computeSummary(db::Db& db, const Filter& f) {
  std::string where = "1 = 1";
  std::vector<db::Value> args;
  ApplyToDaily(f, where, args);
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

}  // namespace

SummaryCache::SummaryCache(db::Db& db) : watch_(db.watch_tables({"ai_usage_dailies"})) {}

Result<std::shared_ptr<const SummaryParts>> SummaryCache::get(db::Db& db, const Filter& f) {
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

admin::Outcome<std::string> ReadSummary(SummaryCache& cache, db::Db& db, const admin::Actor& actor, const Filter& f) {
  if (auto ok = CheckFilter(f); !ok) return std::unexpected(ok.error());
  if (!f.status.empty()) return std::unexpected(admin::refuse(400, "BAD_REQUEST", "The summary cannot be filtered by status"));
  auto parts = cache.get(db, f);
  if (!parts) return std::unexpected(QueryFailed(actor, parts.error()));
  const SummaryParts& p = **parts;
  return "{\"from\":" + json::serialize(json::string(f.from)) + ",\"to\":" + json::serialize(json::string(f.to)) +
         ",\"totals\":" + p.totals + ",\"daily\":" + p.daily + ",\"by_user\":" + p.by_user +
         ",\"by_model\":" + p.by_model + ",\"filter_options\":" + p.options +
         ",\"users\":" + json::serialize(UsersByID(db, p.ids)) +
         ",\"retention_days\":" + std::to_string(db::ai_log_retention_days(db)) + "}";
}

}  // namespace qirova::aiusage
