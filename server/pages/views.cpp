/*
 * Collects page views in a map keyed by page and UTC day, then adds them to daily database rows.
 * Increment and ForgetPage touch only the map, under mu_, while Flush swaps the map out under that
 * lock and writes without it. Entries whose write fails go back through remerge, which limits the
 * retries. Start launches the thread that flushes at each interval, and Stop wakes it, lets it
 * flush once more and joins it; stop_mu_ guards only the two stop flags.
 */
#include "pages/views.h"

#include <ctime>

#include "common/log.h"

namespace qirova::pages {

namespace {

constexpr int kMaxRetries = 5;

std::string utcDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

std::string TodayUTC() { return utcDate(std::time(nullptr)); }
std::string UTCDateDaysAgo(int days) { return utcDate(std::time(nullptr) - std::time_t(days) * 86400); }

PageViewBuffer::PageViewBuffer(db::Db& db, PageTimings timings) : db_(db), timings_(timings) {}

PageViewBuffer::~PageViewBuffer() { Stop(); }

void PageViewBuffer::Start() { thread_ = std::thread([this] { run(); }); }

void PageViewBuffer::Increment(const std::string& page_id, bool internal) {
  if (page_id.empty()) return;
  // The day is fixed when the view happens, so a view just before midnight keeps its date even if
  // it is flushed after.
  std::string day = TodayUTC();
  std::lock_guard lk(mu_);
  Counter& c = counts_[Key{page_id, std::move(day)}];
  ++(internal ? c.internal : c.external);
}

void PageViewBuffer::ForgetPage(const std::string& page_id) {
  if (page_id.empty()) return;
  std::lock_guard lk(mu_);
  // Keys sort by page and then day, and the empty day sorts before any date, so the scan starts at
  // the page's first entry and ends at the next page.
  for (auto it = counts_.lower_bound(Key{page_id, ""}); it != counts_.end() && it->first.first == page_id;)
    it = counts_.erase(it);
}

void PageViewBuffer::run() {
  std::unique_lock lk(stop_mu_);
  while (!stopping_) {
    // True means a stop was requested; a plain timeout gives false and leads to a flush. The lock
    // is released around Flush so that Stop can set its flags while the database is busy.
    if (stop_cv_.wait_for(lk, timings_.view_flush, [&] { return stopping_; })) break;
    lk.unlock();
    Flush();
    lk.lock();
  }
  lk.unlock();
  Flush();
  log::info("PageViewBuffer stopped (final flush complete)");
}

void PageViewBuffer::Stop() {
  {
    // The lock must be gone before the join, because the thread needs stop_mu_ to leave its wait.
    std::lock_guard lk(stop_mu_);
    if (stopped_) return;
    stopped_ = stopping_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PageViewBuffer::Flush() {
  std::map<Key, Counter> taken;
  {
    std::lock_guard lk(mu_);
    if (counts_.empty()) return;
    taken.swap(counts_);
  }
  for (auto& [k, c] : taken) {
    if (c.internal == 0 && c.external == 0) continue;
    const auto& [page, day] = k;
    auto upd = db_.exec(
        "UPDATE page_view_dailies SET pv_internal = pv_internal + ?, pv_external = pv_external + ? "
        "WHERE page_id = ? AND date = ?",
        c.internal, c.external, page, day);
    if (!upd) {
      log::warn("[PageViewBuffer] update row " + page + "/" + day + ": " + upd.error().message + " — re-merging deltas");
      remerge(k, c);
      continue;
    }
    // Zero changed rows means that the day has no row yet.
    if (*upd > 0) continue;
    // The first write of the day; a page deleted meanwhile gets no row.
    auto ins = db_.exec(
        "INSERT INTO page_view_dailies (page_id, date, pv_internal, pv_external) "
        "SELECT ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM pages WHERE id = ?)",
        page, day, c.internal, c.external, page);
    if (!ins) {
      log::warn("[PageViewBuffer] create row " + page + "/" + day + ": " + ins.error().message + " — re-merging deltas");
      remerge(k, c);
    }
  }
}

void PageViewBuffer::remerge(const Key& k, const Counter& failed) {
  std::lock_guard lk(mu_);
  Counter& c = counts_[k];
  // Views counted since the swap may already have a new entry with 0 retries. Taking the larger
  // number keeps the history: 0 and 2 become 3. The sixth failure exceeds kMaxRetries, and erasing
  // the entry discards those newer views too.
  c.retries = std::max(c.retries, failed.retries) + 1;
  if (c.retries <= kMaxRetries) {
    c.internal += failed.internal;
    c.external += failed.external;
    return;
  }
  log::warn("[PageViewBuffer] dropping " + k.first + "/" + k.second + " after " + std::to_string(c.retries) +
            " failed flushes (dropped internal=" + std::to_string(failed.internal) +
            " external=" + std::to_string(failed.external) + ", accumulated internal=" + std::to_string(c.internal) +
            " external=" + std::to_string(c.external) + ")");
  counts_.erase(k);
}

}  // namespace qirova::pages
