/*
 * Keeps a table of daily post counts per forum channel, stored under salted hashes instead of
 * channel ids, and builds the admin statistics from it. A background thread wakes at 03:30 UTC,
 * counts the day before, drops old rows and corrects drifted reply counters. A request can run the
 * same count for a chosen date. The statistics read just that table, so a post shows there once
 * its day has been counted. The salt must stay the same for a channel to keep one hash over time.
 */
#include "forum/stats.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <set>
#include <unordered_map>

#include "audit/audit.h"
#include "common/crypto.h"
#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/seed.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

time::TimePoint dayStart(time::TimePoint t) { return std::chrono::floor<days>(t); }

// The wait as hours, minutes and seconds ("5h12m0s").
std::string durationText(std::chrono::seconds s) {
  auto h = s.count() / 3600, m = (s.count() % 3600) / 60, sec = s.count() % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

Result<int64_t> statsDays(const std::optional<std::string>& raw) {
  // No path returns an error, which is why GetForumStats dereferences the result unchecked; "0",
  // "366", "7x" and "+7" give 30 like a missing value.
  if (!raw) return 30;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  if (ec != std::errc() || p != raw->data() + raw->size() || v < 1 || v > 365) return 30;
  return v;
}

void runDaily(db::Db& db, time::TimePoint now) {
  // Yesterday is the latest day that is already over. The three steps stand alone: a failed one is
  // logged and the next still runs.
  const std::string date = DateText(now - days(1));
  auto written = AggregateForumPostsForDate(db, date);
  if (!written) log::error(fmt::format("forum_aggregator: aggregation failed date={} err={}", date, written.error().message));
  else log::info(fmt::format("forum_aggregator: wrote {} rows for date={}", *written, date));
  auto pruned = PruneForumPostCountDaily(db, 365, now);
  if (!pruned) log::error(fmt::format("forum_aggregator: prune failed err={}", pruned.error().message));
  else if (*pruned > 0) log::info(fmt::format("forum_aggregator: pruned {} old entries", *pruned));
  auto fixed = RecomputeForumReplyCounters(db);
  if (!fixed) log::error(fmt::format("forum_aggregator: reply_count recompute failed err={}", fixed.error().message));
  else log::info(fmt::format("forum_aggregator: reply_count recompute corrected {} posts with drift", *fixed));
}

}  // namespace

std::string DateText(time::TimePoint t) { return time::format_rfc3339(t).substr(0, 10); }

std::optional<time::TimePoint> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // from_chars would accept a minus sign and stop quietly at a letter, so the digits are checked
  // before num ignores its result.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    std::from_chars(text.data() + at, text.data() + at + n, v);
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(unsigned(num(5, 2))),
                                  std::chrono::day(unsigned(num(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return time::TimePoint(std::chrono::sys_days(ymd));
}

std::string GetForumHashSalt(db::Db& db) {
  auto salt = db::get_server_setting(db, db::kForumSaltKey);
  if (salt && *salt && !(*salt)->empty()) return **salt;
  // A missing salt gets a random one in the seed's form; a fixed one would let anyone
  // recompute the channel hashes.
  std::string fresh = crypto::uuid_v4() + std::string(db::kForumSaltSuffix);
  // A row that gained a value meanwhile is left alone, since the update applies to an empty value.
  // The salt is read back below for the same reason: the one in the table counts, not necessarily
  // fresh.
  auto st = db.exec("INSERT INTO server_settings (key, value, updated_at) VALUES (?, ?, ?) "
                    "ON CONFLICT(key) DO UPDATE SET value = excluded.value WHERE server_settings.value = ''",
                    db::kForumSaltKey, fresh, db::time_text(time::now()));
  if (st) {
    salt = db::get_server_setting(db, db::kForumSaltKey);
    if (salt && *salt && !(*salt)->empty()) return **salt;
  }
  log::warn("forum_aggregator: WARN salt not seeded; using deterministic placeholder. Restart server to re-seed.");
  return std::string(kFallbackSalt);
}

// Stored rows are matched by this value, so the order (salt first), the missing separator and the
// cut to 16 hex digits must not change, or one channel would appear under two hashes.
std::string HashChannelID(std::string_view channel_id, std::string_view salt) {
  std::string data(salt);
  data += channel_id;
  return crypto::sha256_hex(data).substr(0, 16);
}

Result<int64_t> AggregateForumPostsForDate(db::Db& db, std::string_view date) {
  auto day = ParseDate(date);
  if (!day) return fail("bad date");
  const std::string salt = GetForumHashSalt(db);
  // Counts are gathered first and written once the read is over. The day is half open:
  // "2025-02-03" takes posts from that midnight up to, but not including, the next.
  std::vector<std::pair<std::string, int64_t>> counts;
  auto st = db.query("SELECT channel_id, COUNT(*) FROM forum_posts WHERE deleted_at IS NULL AND created_at >= ? AND "
                     "created_at < ? GROUP BY channel_id",
                     [&](const db::Row& r) { counts.emplace_back(r.text(0), r.i64(1)); }, db::time_text(*day),
                     db::time_text(*day + days(1)));
  if (!st) return std::unexpected(st.error());
  int64_t written = 0;
  std::set<std::string> hashes;
  for (const auto& [channel, n] : counts) {
    std::string hash = HashChannelID(channel, salt);
    // Remembered before the write, so a failed write does not make the delete below remove the
    // channel's earlier row.
    hashes.insert(hash);
    auto w = db.exec("INSERT OR REPLACE INTO forum_post_count_dailies (date, channel_id_hash, post_count, created_at) "
                     "VALUES (?, ?, ?, ?)",
                     date, hash, n, db::time_text(time::now()));
    if (!w) {
      log::error(fmt::format("forum_aggregator: failed write date={} hash={} err={}", date, hash, w.error().message));
      continue;
    }
    ++written;
  }
  // Rows of the date for channels without live posts of that day go.
  std::vector<db::Value> args{std::string(date)};
  // With no live posts that day the NOT IN part is left out and the date loses its rows
  // altogether. Rows of the date hashed with another salt go too, as their hashes are not in the
  // set.
  std::string sql = "DELETE FROM forum_post_count_dailies WHERE date = ?";
  if (!hashes.empty()) {
    sql += " AND channel_id_hash NOT IN (" + db::placeholders(hashes.size()) + ")";
    args.insert(args.end(), hashes.begin(), hashes.end());
  }
  if (auto d = db.exec_v(sql, args); !d)
    log::error(fmt::format("forum_aggregator: stale row delete failed date={} err={}", date, d.error().message));
  return written;
}

// With 365 days and a now of 2025-03-01, rows before 2024-03-01 go and that date stays. The text
// comparison works because YYYY-MM-DD sorts by time.
Result<int64_t> PruneForumPostCountDaily(db::Db& db, int64_t keep_days, time::TimePoint now) {
  return db.exec("DELETE FROM forum_post_count_dailies WHERE date < ?", DateText(now - days(keep_days)));
}

Result<int64_t> RecomputeForumReplyCounters(db::Db& db) {
  // The statement below walks from a post's message down through reply_to_id. A root with two
  // replies, one of them answered, gives four rows, so three replies without the root. A deleted
  // reply cuts off what hangs under it, a deleted root gives an empty tree that MAX lifts from -1
  // to 0, and UNION drops repeats, so a loop would end. Posts whose count is right are not
  // written, so the changed rows are the corrections.
  std::vector<std::pair<std::string, int64_t>> posts;
  auto st = db.query("SELECT id, message_id FROM forum_posts WHERE deleted_at IS NULL",
                     [&](const db::Row& r) { posts.emplace_back(r.text(0), r.i64(1)); });
  if (!st) return std::unexpected(st.error());
  // The count and its write are one statement, so a reply stored meanwhile is not lost.
  static constexpr const char* kRecount =
      "WITH RECURSIVE tree(id) AS (SELECT id FROM messages WHERE id = ? AND deleted_at IS NULL UNION "
      "SELECT m.id FROM tree t, messages m WHERE m.id IN (SELECT id FROM messages WHERE reply_to_id = t.id) "
      "AND m.deleted_at IS NULL), live(n) AS (SELECT MAX(COUNT(*) - 1, 0) FROM tree) "
      "UPDATE forum_posts SET reply_count = (SELECT n FROM live) WHERE id = ? AND deleted_at IS NULL AND "
      "reply_count <> (SELECT n FROM live)";  // a post deleted meanwhile takes no write
  // Runs of posts share one transaction (one commit instead of one per post), short
  // enough that replies arriving meanwhile wait only briefly for the connection.
  constexpr size_t kRun = 200;
  int64_t corrected = 0;
  for (size_t i = 0; i < posts.size(); i += kRun) {
    int64_t run_corrected = 0;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      for (size_t j = i; j < std::min(posts.size(), i + kRun); ++j) {
        auto r = tx.exec(kRecount, posts[j].second, posts[j].first);
        if (!r) {
          log::error(fmt::format("forum_aggregator: recompute scan failed post={} err={}", posts[j].first, r.error().message));
          continue;
        }
        run_corrected += *r;
      }
      return {};
    });
    if (!st) {
      log::error(fmt::format("forum_aggregator: recompute scan failed post={} err={}", posts[i].first, st.error().message));
      continue;
    }
    // Added after the transaction succeeded, so a run that failed does not count as corrected.
    corrected += run_corrected;
  }
  return corrected;
}

time::TimePoint NextAggregatorRun(time::TimePoint now) {
  time::TimePoint run = dayStart(now) + hours(3) + minutes(30);
  // A now of exactly 03:30 gives tomorrow's run, so the loop cannot schedule the moment it has
  // just woken for; 03:29 gives today's.
  if (run <= now) run += days(1);
  return run;
}

std::jthread StartForumAggregator(db::Db& db, std::stop_token stop, std::function<time::TimePoint()> clock) {
  // db is held by reference and has to outlive the thread. The loop listens to the token passed
  // in, not to the jthread's own, so that stop must be requested before the jthread is destroyed,
  // or the join would not end.
  return std::jthread([&db, stop, clock = std::move(clock)] {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (true) {
      const time::TimePoint now = clock();
      const time::TimePoint next = NextAggregatorRun(now);
      auto wait = std::chrono::round<minutes>(next - now);
      log::info(fmt::format("forum_aggregator: next run in {} at {}",
                            durationText(std::chrono::duration_cast<std::chrono::seconds>(wait)), time::format_rfc3339(next)));
      // The wait is counted on the steady clock from the injected clock's distance.
      cv.wait_for(lk, stop, next - now, [] { return false; });
      if (stop.stop_requested()) {
        log::info("forum_aggregator: shutdown signal received, exiting");
        return;
      }
      runDaily(db, clock());
    }
  });
}

Answer<json::object> GetForumStats(db::Db& db, const Caller& c, const std::optional<std::string>& days_param) {
  const int64_t n = *statsDays(days_param);
  const time::TimePoint now = time::now();
  const std::string cutoff = DateText(now - days(n));
  // One pass over the window in date order (a covering index): the per-date sums
  // stream out, the per-hash sums gather in a map.
  json::array series;
  std::vector<int64_t> daily;
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> per_hash;
  int64_t total = 0;
  std::string current_date;
  int64_t current_sum = 0;
  // Closes the date being summed. It runs at each change of date and once after the last row; the
  // empty date before the first row adds nothing.
  auto flush = [&] {
    if (current_date.empty()) return;
    series.emplace_back(json::object{{"Date", current_date}, {"Count", current_sum}});
    daily.push_back(current_sum);
  };
  auto st = db.query("SELECT date, channel_id_hash, post_count FROM forum_post_count_dailies WHERE date >= ? ORDER BY date",
                     [&](const db::Row& r) {
                       std::string_view date = r.text_view(0);
                       // Works because the rows come sorted by date: (d1, 2), (d1, 1), (d2, 4)
                       // give the sums 3 and 4 and a total of 7.
                       if (date != current_date) {
                         flush();
                         current_date = std::string(date);
                         current_sum = 0;
                       }
                       const int64_t n = r.i64(2);
                       current_sum += n;
                       total += n;
                       std::string_view hash = r.text_view(1);
                       auto it = per_hash.find(hash);  // no allocation for a hash seen before
                       if (it == per_hash.end()) it = per_hash.emplace(std::string(hash), 0).first;
                       it->second += n;
                     },
                     cutoff);
  if (!st) return std::unexpected(InternalError(c, "Failed to read forum statistics", st.error()));
  flush();
  std::vector<std::pair<std::string, int64_t>> ranked(per_hash.begin(), per_hash.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  json::array by_channel;
  by_channel.reserve(ranked.size());
  for (auto& [hash, sum] : ranked)
    by_channel.emplace_back(json::object{{"channel_id_hash", std::move(hash)}, {"post_count_total", sum}});
  double median = 0;
  if (!daily.empty()) {
    std::sort(daily.begin(), daily.end());
    size_t mid = daily.size() / 2;
    // Sums of 1, 3, 8 give 3; 1, 3, 4, 8 give 3.5, the mean of the two in the middle.
    median = daily.size() % 2 ? double(daily[mid]) : (double(daily[mid - 1]) + double(daily[mid])) / 2;
  }
  return json::object{{"days", n},
                      {"by_channel", std::move(by_channel)},
                      {"by_server", json::object{{"post_count_total", total}, {"daily_median", median}}},
                      {"daily_series", std::move(series)},
                      {"pmf_gate_status", "pending_fenq_n_value"},
                      {"as_of", DateText(now)}};
}

Answer<json::object> RecomputeForumDate(db::Db& db, const Caller& c, const std::optional<std::string>& date_param) {
  std::string date = date_param.value_or("");
  if (date.empty()) date = DateText(time::now() - days(1));
  // Checked here as well as in the aggregation, whose own "bad date" would come out as an internal
  // error instead of a 422.
  if (!ParseDate(date)) return std::unexpected(api_error(422, "INVALID", "bad date format, expect YYYY-MM-DD"));
  auto written = AggregateForumPostsForDate(db, date);
  if (!written) return std::unexpected(InternalError(c, "Failed to aggregate forum posts", written.error()));
  (void)audit::write_audit_log(db, c.user_id, "recompute_forum", "forum", "", "date: " + date, c.client_ip);
  return json::object{{"date", date}, {"rows_written", *written}};
}

}  // namespace qirova::forum
