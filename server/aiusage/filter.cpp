/*
 * Checks the filter of a usage query and turns it into SQL conditions with bound values, for
 * single turns or for the daily sums. CheckFilter has to accept a filter before ApplyToTurns gets
 * it, because the latter uses the parsed dates without testing them again. Both Apply functions
 * append to the caller's text with a leading AND, so that text must already hold a condition, such
 * as the "1 = 1" of StartExport. Values are added in the order of their question marks. The
 * remaining helpers prepare users, times and errors for the answers.
 */
#include "aiusage/filter.h"

#include <charconv>
#include <chrono>

#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"

namespace qirova::aiusage {
namespace json = boost::json;

namespace {

std::optional<std::chrono::sys_days> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = WholeNumber(s.substr(0, 4)), m = WholeNumber(s.substr(5, 2)), d = WholeNumber(s.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(int(*y)), std::chrono::month(unsigned(*m)), std::chrono::day(unsigned(*d))};
  // Catches days that the calendar lacks, such as 2026-02-30, which pass the checks on form.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The stored form of 00:00 UTC of a day (times are stored as UTC text, so text order is time order).
std::string dayStart(std::chrono::sys_days d) { return db::time_text(time::TimePoint(d)); }

std::vector<std::string_view> statusesOf(std::string_view cls) {
  if (cls == "ok") return {"ok"};
  if (cls == "running") return {"running"};
  if (cls == "blocked") return {"rate_limited", "daily_limit", "access_denied", "aborted"};
  // Any other class lands here, so callers pass one of the four known names.
  return {"llm_error", "internal_error", "max_iterations", "interrupted"};
}

admin::Refusal bad(std::string_view message) { return admin::refuse(400, "BAD_REQUEST", message); }

}  // namespace

std::optional<int64_t> WholeNumber(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be used up: "12a" fails because parsing stops at the letter, and a number
  // beyond int64 fails through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

admin::Outcome<void> CheckFilter(const Filter& f) {
  for (const auto* d : {&f.from, &f.to})
    if (!d->empty() && !parseDate(*d)) return std::unexpected(bad("Dates must be YYYY-MM-DD"));
  // Comparing as text is enough, since both dates have passed the fixed-width check; equal dates
  // are allowed and mean a single day.
  if (!f.from.empty() && !f.to.empty() && f.from > f.to) return std::unexpected(bad("from is after to"));
  if (!f.status.empty() && f.status != "ok" && f.status != "error" && f.status != "blocked" && f.status != "running")
    return std::unexpected(bad("Unknown status"));
  return {};
}

std::string StatusClass(std::string_view s) {
  for (std::string_view c : {"ok", "running", "blocked", "error"})
    for (auto x : statusesOf(c))
      if (x == s) return std::string(c);
  // A status that no list holds counts as an error.
  return "error";
}

void ApplyToTurns(const Filter& f, std::string& where, std::vector<db::Value>& args) {
  auto add = [&](std::string_view cond, db::Value v) {
    where += " AND ";
    where += cond;
    args.push_back(std::move(v));
  };
  // The dates only filter: pages walk the id order (the unary plus keeps the planner off
  // the time index, whose whole range would otherwise be sorted for every page).
  if (!f.from.empty()) add("+created_at >= ?", dayStart(*parseDate(f.from)));
  // The end is exclusive at the next midnight, so the last day counts in full: a `to` of
  // 2026-03-01 becomes a time before 2026-03-02 00:00 UTC.
  if (!f.to.empty()) add("+created_at < ?", dayStart(*parseDate(f.to) + std::chrono::days(1)));
  if (!f.user_id.empty()) add("user_id = ?", f.user_id);
  if (!f.provider.empty()) add("provider = ?", f.provider);
  if (!f.model.empty()) add("model = ?", f.model);
  if (!f.status.empty()) {
    // One class becomes several stored statuses; "blocked" gives four placeholders and four
    // values.
    auto list = statusesOf(f.status);
    where += " AND status IN (" + db::placeholders(list.size()) + ")";
    for (auto s : list) args.emplace_back(std::string(s));
  }
}

// The date column holds plain days, so both bounds are inclusive and need no conversion. The
// status of the filter is not applied here.
void ApplyToDaily(const Filter& f, std::string& where, std::vector<db::Value>& args) {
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

json::object UsersByID(db::Db& db, const std::vector<std::string>& ids) {
  json::object out;
  // Asks in groups of up to 500 to bound the parameters per statement; 1200 ids make queries of
  // 500, 500 and 200. Ids that are not found, or whose query fails, are absent from the result, so
  // callers must test for them.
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

void NoteUser(std::vector<std::string>& ids, std::string id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
}

std::string StoredTime(std::string_view stored) { return time::format_rfc3339(db::parse_time(stored)); }

admin::Refusal QueryFailed(const admin::Actor& a, const Error& e) {
  // The cause goes to the log with the request id, while the client gets a fixed text.
  log::error("AI usage query failed", {{"req_id", json::value(a.request_id)}, {"err", json::value(e.message)}});
  return admin::refuse(500, "INTERNAL_ERROR", "Failed to query AI usage");
}

}  // namespace qirova::aiusage
