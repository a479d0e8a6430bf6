#pragma once
// The daily forum aggregator: posts per forum channel per UTC day, stored under a
// salted hash of the channel id; pruning after a year; the repair of each live
// post's reply count. And the two administration routes over it.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/timeutil.h"
#include "db/sqlite.h"
#include "forum/posts.h"

namespace qirova::forum {

// Used only when a salt can be neither read nor stored.
inline constexpr std::string_view kFallbackSalt = "forum-count-salt-v1-fix";

// The stored salt; a missing or empty one is generated and stored first.
std::string GetForumHashSalt(db::Db& db);
// First 16 hex digits of SHA-256(salt + channel id).
std::string HashChannelID(std::string_view channel_id, std::string_view salt);
// "YYYY-MM-DD" of a UTC day; and the strict reading of such a text.
std::string DateText(time::TimePoint t);
std::optional<time::TimePoint> ParseDate(std::string_view text);

Result<int64_t> AggregateForumPostsForDate(db::Db& db, std::string_view date);
Result<int64_t> PruneForumPostCountDaily(db::Db& db, int64_t days, time::TimePoint now);
// Each live post's reply count set from its live reply tree; the posts corrected.
Result<int64_t> RecomputeForumReplyCounters(db::Db& db);

// The next 03:30 UTC strictly after `now`.
time::TimePoint NextAggregatorRun(time::TimePoint now);
// The daily task; nothing runs at start. `clock` is injectable for tests.
std::jthread StartForumAggregator(db::Db& db, std::stop_token stop,
                                  std::function<time::TimePoint()> clock = time::now);

Answer<boost::json::object> GetForumStats(db::Db& db, const Caller& c, const std::optional<std::string>& days);
Answer<boost::json::object> RecomputeForumDate(db::Db& db, const Caller& c, const std::optional<std::string>& date);

}  // namespace qirova::forum
