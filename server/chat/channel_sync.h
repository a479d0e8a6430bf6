#pragma once
// The history a channel subscriber receives (MSG_SYNC).
#include <boost/json/object.hpp>
#include <string>

#include "chat/service.h"
#include "db/sqlite.h"

namespace qirova::cache {
class MessageCache;
}

namespace qirova::chat {

// History length when the process runs without a message cache.
inline constexpr int kDefaultChannelHistory = 200;

// MSG_SYNC's body: {channel_id, limit, messages (the newest `limit`, oldest first, from
// the cache when it holds the channel, else read and then cached), server_time}, where
// `limit` is the cache's message limit (200 without a cache). Refusal INTERNAL_ERROR
// "Failed to retrieve messages"; the cause is logged. No sight check: the caller
// admits the subscriber first.
Outcome<boost::json::object> ChannelSync(db::Db* db, cache::MessageCache* mc, const std::string& channel_id);

}  // namespace qirova::chat
