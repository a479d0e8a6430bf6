/*
 * Keeps the server's running totals and peaks in an array of atomics indexed by Record, so
 * recording calls add to them without a lock. The constructor loads the stored rows on top of this
 * start's own count. Tick then turns the seconds since the previous tick, and the counts the
 * providers report, into totals and peaks, and Flush writes the whole array to server_settings.
 * Nothing is flushed until one load has succeeded. Start runs Tick on a background thread, and
 * Stop ends it with one more Tick.
 */
#include "telemetry/stats_buffer.h"

#include <fmt/format.h>

#include "common/log.h"
#include "db/record.h"
#include "db/schema_accounts.h"

namespace qirova::telemetry {
namespace {

// Not an owner: whoever installs a buffer keeps it alive, and has to install null before
// destroying it.
std::atomic<StatsBuffer*> g_buffer{nullptr};

using Clock = std::chrono::system_clock;

// Start of the UTC day of `t`.
time::TimePoint day_start(time::TimePoint t) {
  return time::TimePoint(std::chrono::floor<std::chrono::days>(t.time_since_epoch()));
}

// "YYYY-MM-DD": stored message times of that day sort at or after it, those of the day before below it.
std::string day_text(time::TimePoint day) { return time::format_rfc3339(day).substr(0, 10); }

// Sums add what was loaded; peaks keep the greater value with its time.
bool is_peak(size_t i) {
  using S = StatsBuffer;
  return i == S::kPeakConcurrentOnline || i == S::kPeakVoiceParticipants || i == S::kPeakScreenShareParticipants ||
         i == S::kLongestVoiceSessionSeconds || i == S::kPeakDailyMessages;
}
// Only meaningful for an index that is_peak accepts; the default branch stands for
// kPeakDailyMessages.
size_t time_of(size_t peak) {
  using S = StatsBuffer;
  switch (peak) {
    case S::kPeakConcurrentOnline: return S::kPeakConcurrentOnlineAt;
    case S::kPeakVoiceParticipants: return S::kPeakVoiceParticipantsAt;
    case S::kPeakScreenShareParticipants: return S::kPeakScreenShareParticipantsAt;
    case S::kLongestVoiceSessionSeconds: return S::kLongestVoiceSessionAt;
    default: return S::kPeakDailyMessagesAt;
  }
}
bool is_time(size_t i) {
  using S = StatsBuffer;
  return i == S::kPeakConcurrentOnlineAt || i == S::kPeakVoiceParticipantsAt || i == S::kPeakScreenShareParticipantsAt ||
         i == S::kLongestVoiceSessionAt || i == S::kPeakDailyMessagesAt;
}

}  // namespace

// Position i here names the row for v_[i], so this list and the Record enum must change together;
// an entry added to only one of them would store later counters under the wrong key.
const std::array<std::string_view, StatsBuffer::kRecordCount>& StatsBuffer::Keys() {
  static const std::array<std::string_view, kRecordCount> keys = {
      "total_uptime_seconds", "peak_concurrent_online", "total_voice_seconds", "total_screen_share_seconds",
      "total_online_seconds", "peak_voice_participants", "peak_screen_share_participants", "peak_concurrent_online_at",
      "peak_voice_participants_at", "peak_screen_share_participants_at", "longest_voice_session_seconds",
      "longest_voice_session_at", "total_voice_session_count", "peak_daily_messages", "peak_daily_messages_at",
      "server_restart_count", "total_sticker_sends", "total_sound_plays"};
  return keys;
}

int64_t StatsBuffer::ParseStored(std::string_view text) {
  uint64_t v = 0;
  for (char c : text) {
    // For "1a2", v goes 1, stays 1 at the letter, then becomes 1 * 10 + 2 = 12. A minus sign is
    // skipped the same way.
    if (c < '0' || c > '9') continue;
    v = v * 10 + uint64_t(c - '0');  // wraps like the stored text would, never traps
  }
  return int64_t(v);
}

// A failed load is not fatal here: loaded_ stays false, counting begins from zero, and each Tick
// retries the load before it may flush.
StatsBuffer::StatsBuffer(db::Db& db, StatsTimings t, time::TimePoint now) : db_(db), timings_(t) {
  last_flush_ = now;
  last_tick_date_ = day_start(now);
  v_[kServerRestartCount].fetch_add(1);  // this start; a load adds the stored count to it
  LoadFromDB();
}

StatsBuffer::~StatsBuffer() { Stop(); }

bool StatsBuffer::LoadFromDB() {
  std::array<std::optional<int64_t>, kRecordCount> stored;
  const auto& keys = Keys();
  std::string sql = "SELECT `key`, value FROM server_settings WHERE `key` IN (" + db::placeholders(keys.size()) + ")";
  std::vector<db::Value> args;
  for (auto k : keys) args.emplace_back(std::string(k));
  auto st = db_.query_v(sql, std::span<const db::Value>(args), [&](const db::Row& r) {
    std::string k = r.text(0);
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == k) stored[i] = ParseStored(r.text_view(1));
  });
  if (!st) return false;
  // What this run counted before a late load stays on top of the stored records.
  for (size_t i = 0; i < kRecordCount; ++i) {
    // A time record is never merged by itself; it moves only together with its peak below, so the
    // two keep describing the same event.
    if (!stored[i] || is_time(i)) continue;
    if (!is_peak(i)) {
      v_[i].fetch_add(*stored[i]);
    } else if (*stored[i] >= v_[i].load()) {
      v_[i].store(*stored[i]);
      v_[time_of(i)].store(stored[time_of(i)].value_or(0));
    }
  }
  loaded_ = true;
  // The restart figure logged is the stored one, without this start: with 12 stored, the log says
  // 12 while the counter holds 13.
  log::info(fmt::format(
      "StatsBuffer loaded: uptime={}s, peak_online={}, voice={}s, screen={}s, online={}s, peak_voice={}, peak_screen={}, "
      "restarts={}",
      Get(kTotalUptimeSeconds), Get(kPeakConcurrentOnline), Get(kTotalVoiceSeconds), Get(kTotalScreenShareSeconds),
      Get(kTotalOnlineSeconds), Get(kPeakVoiceParticipants), Get(kPeakScreenShareParticipants),
      stored[kServerRestartCount].value_or(0)));
  return true;
}

void StatsBuffer::SetProviders(VoiceCountFn voice, OnlineCountFn online) {
  std::lock_guard lk(providers_mu_);
  voice_ = std::move(voice);
  online_ = std::move(online);
}

// The provider runs while providers_mu_ is held, here and in the two methods below, so it must not
// call back into SetProviders or these getters.
int64_t StatsBuffer::CurrentOnlineCount() const {
  std::lock_guard lk(providers_mu_);
  return online_ ? online_() : 0;
}
int64_t StatsBuffer::CurrentVoicePeerCount() const {
  std::lock_guard lk(providers_mu_);
  return voice_ ? voice_().first : 0;
}
int64_t StatsBuffer::CurrentScreenShareCount() const {
  std::lock_guard lk(providers_mu_);
  return voice_ ? voice_().second : 0;
}

void StatsBuffer::RaisePeak(Record peak, Record at, int64_t value, int64_t when) {
  int64_t cur = v_[peak].load();
  while (cur < value) {
    // When another thread changed the peak first, the failed exchange reloads cur and the loop
    // compares again, so a smaller value cannot replace a greater one. An equal value leaves the
    // peak and its time alone.
    if (v_[peak].compare_exchange_weak(cur, value)) {
      v_[at].store(when);
      return;
    }
  }
}

// Does not touch kTotalVoiceSeconds, which Tick builds up from the live participant count while
// sessions run.
void StatsBuffer::RecordVoiceSessionEnd(int64_t seconds, time::TimePoint now) {
  v_[kTotalVoiceSessionCount].fetch_add(1);
  RaisePeak(kLongestVoiceSessionSeconds, kLongestVoiceSessionAt, seconds, time::unix_seconds(now));
}

void StatsBuffer::Tick(time::TimePoint now) {
  // Covers last_flush_ and last_tick_date_ as well as the flush, so two overlapping ticks cannot
  // count the same interval twice.
  std::lock_guard lk(flush_mu_);
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - last_flush_).count();
  last_flush_ = now;
  const int64_t now_unix = time::unix_seconds(now);
  v_[kTotalUptimeSeconds].fetch_add(s);
  VoiceCountFn voice;
  OnlineCountFn online;
  {
    // Copied out so that the callbacks run without this lock.
    std::lock_guard plk(providers_mu_);
    voice = voice_;
    online = online_;
  }
  if (voice) {
    auto [participants, shares] = voice();
    // Person-seconds: 60 s with 3 participants adds 180. The count at the tick stands for the
    // whole interval.
    v_[kTotalVoiceSeconds].fetch_add(s * participants);
    v_[kTotalScreenShareSeconds].fetch_add(s * shares);
    RaisePeak(kPeakVoiceParticipants, kPeakVoiceParticipantsAt, participants, now_unix);
    RaisePeak(kPeakScreenShareParticipants, kPeakScreenShareParticipantsAt, shares, now_unix);
  }
  if (online) {
    int64_t count = online();
    v_[kTotalOnlineSeconds].fetch_add(s * count);
    RaisePeak(kPeakConcurrentOnline, kPeakConcurrentOnlineAt, count, now_unix);
  }
  const time::TimePoint today = day_start(now);
  if (today > last_tick_date_) {
    // The previous day's messages, through the index on created_at; a failed count counts as 0.
    auto n = db_.scalar_int("SELECT COUNT(*) FROM messages WHERE created_at >= ? AND created_at < ?",
                            day_text(last_tick_date_), day_text(today));
    // A count of 0 cannot raise the peak, because RaisePeak needs a strictly greater value.
    int64_t count = n && *n ? **n : 0;
    RaisePeak(kPeakDailyMessages, kPeakDailyMessagesAt, count, time::unix_seconds(last_tick_date_));
  }
  last_tick_date_ = today;
  // Until the stored records were read once, a flush would write this run's partial
  // counts over them: try the load again instead.
  if (!loaded_ && !LoadFromDB()) return;
  Flush();
}

// Writes absolute values in one transaction, not increments. After a failure the atomics still
// hold everything, so the next tick simply writes again.
void StatsBuffer::Flush() {
  std::array<int64_t, kRecordCount> vals;
  for (size_t i = 0; i < kRecordCount; ++i) vals[i] = v_[i].load();
  std::string now = db::time_text(time::now());
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    for (size_t i = 0; i < kRecordCount; ++i) {
      auto r = tx.exec(
          "INSERT INTO server_settings (`key`, value, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT(`key`) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
          std::string(Keys()[i]), std::to_string(vals[i]), now);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!st) log::error("[stats] flush transaction failed: " + st.error().message);
}

void StatsBuffer::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void StatsBuffer::Run(std::stop_token st) {
  auto next = std::chrono::steady_clock::now() + timings_.tick;
  for (;;) {
    {
      std::unique_lock lk(run_mu_);
      // The predicate is constantly false, so a spurious wake-up does not cut the wait short; only
      // the deadline or a stop request ends it.
      wake_.wait_until(lk, st, next, [] { return false; });
    }
    if (st.stop_requested()) break;
    Tick(time::now());
    // Advances from the previous deadline rather than from the present, so the time a tick takes
    // does not add up as drift.
    next += timings_.tick;
  }
  // Credits the time since the last regular tick and writes it before the thread ends.
  Tick(time::now());
  log::info("StatsBuffer stopped (final flush complete)");
}

// Without a running task this returns at once, so a buffer that was never started is destroyed
// without a final flush.
void StatsBuffer::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

// The acquire pairs with the release in SetStatsBuffer: a thread that sees the pointer also sees
// the constructed buffer behind it.
StatsBuffer* GetStatsBuffer() { return g_buffer.load(std::memory_order_acquire); }
void SetStatsBuffer(StatsBuffer* b) { g_buffer.store(b, std::memory_order_release); }

std::string UnixToISO(int64_t seconds) {
  if (seconds == 0) return "";
  return time::format_rfc3339(time::from_unix_seconds(seconds));
}

}  // namespace qirova::telemetry
