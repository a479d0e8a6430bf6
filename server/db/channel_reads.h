#pragma once
// Read markers: one row per (channel or conversation id, user) whose
// last_read_message_id only grows.
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

// Creates the marker with the id, or raises it when the id is higher; one statement,
// so marks racing each other never fail and never move it back.
Status upsert_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id, int64_t last_read_id);

// The code of the error below when the marker's channel or conversation is gone.
inline constexpr std::string_view kReadTargetGoneCode = "READ_TARGET_GONE";
// The same inside a transaction that first checks a channel or a conversation of that
// id still exists: a marker racing its channel's deletion is not written (an error
// with kReadTargetGoneCode).
Status upsert_live_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id,
                                int64_t last_read_id);

}  // namespace qirova::db
