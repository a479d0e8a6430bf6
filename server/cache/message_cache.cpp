/*
 * Holds one ring of recent messages per cached channel and drops the least recently used channel
 * when a new one exceeds the limit. channels_, lru_order_ and lru_pos_ describe the same set of
 * channels and change together under mu_, while pending_ tracks channels whose history is being
 * read. A miss in Get opens a pending entry, Append and Invalidate write into it, and Set consumes
 * it on the thread that missed. The statistics task waits on its own mutex and reads the atomic
 * counters without mu_.
 */
#include "cache/message_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/encoding.h"
#include "common/log.h"

namespace qirova::cache {

// ---- RingBuffer ----

RingBuffer::RingBuffer(size_t capacity) : items_(capacity == 0 ? 1 : capacity), capacity_(capacity == 0 ? 1 : capacity) {}

// head_ is the next slot to write and, once the ring is full, also the oldest message. With
// capacity 3, ids 1 to 4 leave the slots 4, 2, 3 and head_ at 1.
void RingBuffer::Append(const CachedMessage& m) {
  items_[head_] = m;
  head_ = (head_ + 1) % capacity_;
  if (count_ < capacity_) ++count_;
}

std::vector<CachedMessage> RingBuffer::GetAll() const {
  std::vector<CachedMessage> out;
  if (count_ == 0) return out;
  out.reserve(count_);
  if (count_ < capacity_) {
    out.assign(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(count_));
  } else {
    // Full ring: the oldest part runs from head_ to the end, the newer part from slot 0. Slots 4,
    // 2, 3 with head_ 1 give 2, 3, 4.
    out.insert(out.end(), items_.begin() + static_cast<ptrdiff_t>(head_), items_.end());
    out.insert(out.end(), items_.begin(), items_.begin() + static_cast<ptrdiff_t>(head_));
  }
  return out;
}

bool RingBuffer::Contains(int64_t id) const {
  // Newest first: a duplicate append is almost always of a recent message.
  for (size_t i = 0; i < count_; ++i) {
    // Adding capacity_ before subtracting keeps the unsigned value from wrapping below zero: with
    // head_ 1 and capacity 3 the slots visited are 0, 2, 1.
    size_t idx = (head_ + capacity_ - 1 - i) % capacity_;
    if (items_[idx].ID == id) return true;
  }
  return false;
}

// ---- configuration ----

int resolveIntEnv(const char* name, int def, int min, int max) {
  const char* raw = std::getenv(name);
  if (!raw || !*raw) return def;
  std::string_view s = str::trim(raw);
  auto parsed = s.starts_with("+-") ? std::nullopt : str::to_int(s);  // a sign after "+" is no number
  if (!parsed) {
    log::info(fmt::format("[cache] {}={} is not an integer; using default {}", name, str::quoted(raw), def));
    return def;
  }
  const int64_t v = *parsed;
  if (v >= min && v <= max) return static_cast<int>(v);
  log::info(fmt::format("[cache] {}={} is out of range [{}, {}]; using default {}", name, v, min, max, def));
  return def;
}

CacheSizes ResolveSizeFromEnv() {
  CacheSizes s;
  s.msgs_per_channel = resolveIntEnv("MSG_CACHE_MSGS_PER_CHANNEL", 200, 50, 2000);
  s.max_channels = resolveIntEnv("MSG_CACHE_MAX_CHANNELS", 256, 16, 4096);
  return s;
}

// ---- MessageCache ----

MessageCache::MessageCache(int max_channels, int msgs_per_channel, Timings t)
    : max_channels_(max_channels < 1 ? 256 : max_channels),
      buffer_size_(msgs_per_channel < 1 ? 200 : msgs_per_channel),
      timings_(t) {
  channels_.reserve(static_cast<size_t>(max_channels_));
  lru_pos_.reserve(static_cast<size_t>(max_channels_));
}

MessageCache::~MessageCache() {
  if (stats_thread_.joinable()) {
    stats_thread_.request_stop();
    stats_cv_.notify_all();
    stats_thread_.join();
  }
}

// splice relinks the node without invalidating its iterator, so lru_pos_ needs no update. The
// front of the list is the next channel to evict.
void MessageCache::moveToEnd(const std::string& channel) {
  auto it = lru_pos_.find(channel);
  if (it == lru_pos_.end()) return;
  lru_order_.splice(lru_order_.end(), lru_order_, it->second);
}

void MessageCache::purgeStalePendingLocked(std::chrono::steady_clock::time_point now) {
  std::erase_if(pending_, [&](const auto& kv) { return now - kv.second.started > timings_.fill_window; });
}

void MessageCache::notePendingLocked(const std::string& channel) {
  auto now = std::chrono::steady_clock::now();
  auto [it, inserted] = pending_.try_emplace(channel);
  if (inserted || now - it->second.started > timings_.fill_window) it->second = PendingFill{now, {}, 0, {}};
  // A further miss restarts the window: with the default 30 s, misses at 0 s and 20 s keep appends
  // remembered until 50 s.
  it->second.started = now;
  // Set compares this snapshot with the current count to tell whether an Invalidate came after
  // this thread's miss.
  it->second.fillers[std::this_thread::get_id()] = it->second.invalidations;
  // Misses whose Set never came (a failed history read) must not pile up.
  if (pending_.size() > static_cast<size_t>(max_channels_)) purgeStalePendingLocked(now);
}

std::optional<std::vector<CachedMessage>> MessageCache::Get(const std::string& channel) {
  // Exclusive even for a lookup, since a hit reorders the LRU list and a miss writes to pending_.
  std::unique_lock lk(mu_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    misses_.fetch_add(1);
    notePendingLocked(channel);
    return std::nullopt;
  }
  hits_.fetch_add(1);
  moveToEnd(channel);
  return it->second.GetAll();
}

// Expects messages oldest first, because they enter the ring in the given order.
void MessageCache::Set(const std::string& channel, std::vector<CachedMessage> messages) {
  std::unique_lock lk(mu_);
  int64_t newest = 0;
  for (const auto& m : messages) newest = std::max(newest, m.ID);

  auto pit = pending_.find(channel);
  if (pit != pending_.end()) {
    PendingFill& fill = pit->second;
    bool stale_read = false;
    if (auto f = fill.fillers.find(std::this_thread::get_id()); f != fill.fillers.end()) {
      stale_read = f->second != fill.invalidations;
      fill.fillers.erase(f);
    }
    // Messages stored after the history read have higher ids than anything it saw.
    std::vector<CachedMessage> later;
    for (const auto& m : fill.appended)
      if (m.ID > newest) later.push_back(m);
    // Other threads still filling need the remembered appends, so the last one removes the entry.
    // `later` is collected before this, as `fill` refers into the entry.
    if (fill.fillers.empty()) pending_.erase(pit);
    if (stale_read) {
      // The read may predate an edit or delete; leave the channel to the next fill.
      return;
    }
    // Appends may be remembered out of id order or twice. With newest at 10, remembered 12, 11, 12
    // sort to 11, 12, 12, and raising newest at each step adds 11 and 12 once.
    std::sort(later.begin(), later.end(), [](const CachedMessage& a, const CachedMessage& b) { return a.ID < b.ID; });
    for (auto& m : later) {
      if (m.ID > newest) {
        newest = m.ID;
        messages.push_back(std::move(m));
      }
    }
  }

  auto existing = channels_.find(channel);
  if (existing != channels_.end()) {
    // A concurrent fill already stored the channel and appends may have landed in
    // it since this caller's read; keep those.
    for (auto& m : existing->second.GetAll()) {
      if (m.ID > newest) {
        newest = m.ID;
        messages.push_back(std::move(m));
      }
    }
  }

  // When the merged list is longer than the ring, its oldest messages fall out: 203 messages in a
  // ring of 200 lose the first three.
  RingBuffer rb(static_cast<size_t>(buffer_size_));
  for (const auto& m : messages) rb.Append(m);

  if (existing != channels_.end()) {
    existing->second = std::move(rb);
    moveToEnd(channel);
    return;
  }
  channels_.emplace(channel, std::move(rb));
  lru_order_.push_back(channel);
  lru_pos_[channel] = std::prev(lru_order_.end());
  // One Set adds at most one channel, so one eviction restores the limit. The new channel sits at
  // the back and the limit is at least 1, so it is not the victim.
  if (lru_order_.size() > static_cast<size_t>(max_channels_)) {
    std::string victim = lru_order_.front();
    lru_order_.pop_front();
    lru_pos_.erase(victim);
    channels_.erase(victim);
    evictions_.fetch_add(1);
  }
}

void MessageCache::Append(const std::string& channel, const CachedMessage& m) {
  std::unique_lock lk(mu_);
  // Fills still in flight (possibly besides a cached copy) must see this message too.
  auto pit = pending_.find(channel);
  if (pit != pending_.end() && std::chrono::steady_clock::now() - pit->second.started <= timings_.fill_window) {
    auto& v = pit->second.appended;
    // Remembering more than a ring holds would be pointless, so the earliest remembered message
    // makes room.
    if (v.size() >= static_cast<size_t>(buffer_size_)) v.erase(v.begin());
    v.push_back(m);
  }
  auto it = channels_.find(channel);
  // An append does not create the channel: a ring with just this message would be served by Get as
  // the whole recent history.
  if (it == channels_.end()) return;
  // The fill's history read may already have included this message.
  if (it->second.Contains(m.ID)) {
    moveToEnd(channel);
    return;
  }
  it->second.Append(m);
  moveToEnd(channel);
}

void MessageCache::Invalidate(const std::string& channel) {
  std::unique_lock lk(mu_);
  // Counted even when the channel is not cached, because a fill in flight may already have read
  // the old content.
  if (auto pit = pending_.find(channel); pit != pending_.end()) ++pit->second.invalidations;
  auto it = lru_pos_.find(channel);
  if (it == lru_pos_.end()) return;
  lru_order_.erase(it->second);
  lru_pos_.erase(it);
  channels_.erase(channel);
}

size_t MessageCache::channel_count() const {
  std::shared_lock lk(mu_);
  return channels_.size();
}

// Takes mu_ through channel_count, so it must not be called with mu_ held. 30 hits and 10 misses
// show as 75.0%.
void MessageCache::logStats(uint64_t h, uint64_t m, uint64_t e) const {
  size_t n = channel_count();
  double rate = (h + m) >= 1 ? static_cast<double>(h) / static_cast<double>(h + m) * 100.0 : 0.0;
  log::info(fmt::format("[cache] msg: hits={} misses={} hit_rate={:.1f}% evicted={} channels={}/{}", h, m, rate, e, n,
                        max_channels_));
}

void MessageCache::StartStatsLogger(std::stop_token stop, std::chrono::milliseconds interval) {
  if (interval.count() <= 0) interval = timings_.stats_interval;
  if (stats_thread_.joinable()) return;  // one statistics task per cache
  stats_thread_ = std::jthread([this, stop, interval](std::stop_token own) {
    uint64_t last_h = 0, last_m = 0, last_e = 0;
    auto next = std::chrono::steady_clock::now() + interval;
    // Wake on the ticker, the caller's stop, or the cache's own shutdown.
    std::stop_callback cb(stop, [this] {
      { std::lock_guard g(stats_mu_); }
      // Passing through stats_mu_ first means the task is either before its stop check or already
      // waiting; otherwise the wake-up could fall between the two and be lost until the next tick.
      stats_cv_.notify_all();
    });
    // Declared after cb so that it unlocks first on return: destroying cb waits for a callback
    // running on another thread, and that callback needs stats_mu_.
    std::unique_lock lk(stats_mu_);
    while (true) {
      stats_cv_.wait_until(lk, own, next, [&] { return stop.stop_requested(); });
      if (own.stop_requested() || stop.stop_requested()) return;
      if (std::chrono::steady_clock::now() < next) continue;
      // Advances from the planned time, not from now, so a late wake-up does not shift later
      // ticks.
      next += interval;
      uint64_t h = hits_.load(), m = misses_.load(), e = evictions_.load();
      if (h != last_h || m != last_m || e != last_e) {
        // The line shows the counters just compared: read again, a call landing in between
        // would be logged now and a second time, unchanged, on the next tick.
        lk.unlock();
        logStats(h, m, e);
        lk.lock();
        last_h = h;
        last_m = m;
        last_e = e;
      }
    }
  });
}

}  // namespace qirova::cache
