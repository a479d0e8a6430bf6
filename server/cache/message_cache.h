#pragma once
// Recent messages of recently used channels, kept in memory so that a client
// subscribing to a channel gets its history without a database query.
//
// Fill protocol: a subscriber calls Get; on a miss it reads the channel's newest
// messages from the database and hands them to Set on the same thread. Messages
// appended while that read is in flight are remembered and merged into the Set,
// so a message stored between the read and the fill never goes missing from the
// cached history; a fill whose read started before an Invalidate is dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qirova::cache {

// A flat copy of a channel message, times already as RFC 3339 text.
struct CachedMessage {
  int64_t ID = 0;
  std::string ChannelID;
  std::string AuthorID;
  std::string ClientMsgID;
  std::string Content;
  std::string AttachmentURL;
  std::string URLPreview;
  std::string Mentions;
  std::optional<int64_t> ReplyToID;
  int IsSpoiler = 0;
  int IsPinned = 0;
  std::string PinnedBy;
  std::string PinnedAt;
  std::string CreatedAt;
};

// Fixed-capacity ring of messages; the oldest is overwritten when full.
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity);
  void Append(const CachedMessage& m);
  std::vector<CachedMessage> GetAll() const;  // oldest first
  size_t Len() const { return count_; }
  bool Contains(int64_t id) const;

 private:
  std::vector<CachedMessage> items_;
  size_t capacity_;
  size_t head_ = 0;
  size_t count_ = 0;
};

struct Timings {
  // Period of the statistics line when StartStatsLogger is given 0 or less.
  std::chrono::milliseconds stats_interval{60'000};
  // How long a miss waits for its Set before appends stop being remembered for it.
  std::chrono::milliseconds fill_window{30'000};
};

struct CacheSizes {
  int msgs_per_channel = 200;
  int max_channels = 256;
};

// Reads MSG_CACHE_MSGS_PER_CHANNEL (50..2000, default 200) and
// MSG_CACHE_MAX_CHANNELS (16..4096, default 256); a bad value is logged and
// replaced by its default.
CacheSizes ResolveSizeFromEnv();
// One variable: unset or empty gives the default silently.
int resolveIntEnv(const char* name, int def, int min, int max);

class MessageCache {
 public:
  // Values below 1 become 256 channels and 200 messages.
  MessageCache(int max_channels, int msgs_per_channel, Timings t = {});
  ~MessageCache();
  MessageCache(const MessageCache&) = delete;
  MessageCache& operator=(const MessageCache&) = delete;

  // Copy of the channel's messages oldest first; nullopt on a miss.
  std::optional<std::vector<CachedMessage>> Get(const std::string& channel);
  void Set(const std::string& channel, std::vector<CachedMessage> messages);
  void Append(const std::string& channel, const CachedMessage& m);
  void Invalidate(const std::string& channel);
  int MessageLimit() const { return buffer_size_; }
  int MaxChannels() const { return max_channels_; }

  // Starts the statistics task; it ends when `stop` is requested or the cache is
  // destroyed. An interval of 0 or less means the default (60 s).
  void StartStatsLogger(std::stop_token stop, std::chrono::milliseconds interval = {});

  uint64_t hits() const { return hits_.load(); }
  uint64_t misses() const { return misses_.load(); }
  uint64_t evictions() const { return evictions_.load(); }
  size_t channel_count() const;
  // Writes the statistics line for these counters (the task calls it when one changed).
  void logStats(uint64_t hits, uint64_t misses, uint64_t evictions) const;

 private:
  // Fills in flight for one uncached channel: what was appended meanwhile, and
  // for each filling thread the invalidation count its history read started from.
  struct PendingFill {
    std::chrono::steady_clock::time_point started;
    std::vector<CachedMessage> appended;
    uint64_t invalidations = 0;
    std::unordered_map<std::thread::id, uint64_t> fillers;
  };
  void moveToEnd(const std::string& channel);
  void notePendingLocked(const std::string& channel);
  void purgeStalePendingLocked(std::chrono::steady_clock::time_point now);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, RingBuffer> channels_;
  std::list<std::string> lru_order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> lru_pos_;
  std::unordered_map<std::string, PendingFill> pending_;
  int max_channels_;
  int buffer_size_;
  Timings timings_;
  std::atomic<uint64_t> hits_{0}, misses_{0}, evictions_{0};

  std::mutex stats_mu_;
  std::condition_variable_any stats_cv_;
  std::jthread stats_thread_;
};

}  // namespace qirova::cache
