/*
 * Builds a channel's history answer from a cache-first read: a hit skips the message query, while
 * a miss goes to the database and fills the cache for the next subscriber. The rows then pass
 * through HistoryPayload, which also needs the database, so a null db is refused even when the
 * cache could supply the rows.
 */
#include "chat/channel_sync.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>
#include <vector>

#include "cache/message_cache.h"
#include "chat/message_payload.h"
#include "chat/ops_common.h"
#include "common/log.h"

namespace qirova::chat {
namespace json = boost::json;
namespace {

// The channel's recent messages, from the cache or else the database (then cached).
std::optional<std::vector<cache::CachedMessage>> recentHistory(db::Db& db, cache::MessageCache* mc,
                                                                const std::string& channel_id, int limit) {
  if (mc) {
    if (auto hit = mc->Get(channel_id)) return std::move(*hit);
  }
  Result<std::vector<cache::CachedMessage>> rows = ReadRecentMessages(db, "channel", channel_id, limit);
  if (!rows) {
    log::error(fmt::format("Failed to query messages for channel {}: {}", channel_id, rows.error().message));
    return std::nullopt;
  }
  // Set has to run before the return, which moves the rows out. An empty history is stored too.
  if (mc) mc->Set(channel_id, *rows);
  return std::move(*rows);
}

}  // namespace

Outcome<json::object> ChannelSync(db::Db* db, cache::MessageCache* mc, const std::string& channel_id) {
  if (!db) {
    log::error(fmt::format("Failed to query messages for channel {}: {}", channel_id, "no database"));
    return refusal("INTERNAL_ERROR", "Failed to retrieve messages");
  }
  // One number serves as query limit and reported `limit`, so the answer states the bound used on
  // a miss.
  const int limit = mc ? mc->MessageLimit() : kDefaultChannelHistory;
  auto recent = recentHistory(*db, mc, channel_id, limit);
  if (!recent) return refusal("INTERNAL_ERROR", "Failed to retrieve messages");
  auto messages = HistoryPayload(*db, *recent);
  if (!messages) return refusal("INTERNAL_ERROR", "Failed to retrieve messages");
  json::object p;
  p.reserve(4);
  p.emplace("channel_id", channel_id);
  p.emplace("limit", limit);
  p.emplace("messages", std::move(*messages));
  p.emplace("server_time", LocalTimeText(time::now()));
  return p;
}

}  // namespace qirova::chat
