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

// The codes of the errors below when the marker's channel or conversation, or its
// reader's account, is gone.
inline constexpr std::string_view kReadTargetGoneCode = "READ_TARGET_GONE";
inline constexpr std::string_view kReadReaderGoneCode = "READ_READER_GONE";
// The same, written only while a channel or a conversation of that id and the reader's
// account exist, checked in the one statement that writes: a marker racing its
// channel's deletion or its reader's removal is not written (an error with
// kReadTargetGoneCode or kReadReaderGoneCode).
Status upsert_live_channel_read(Querier& q, std::string_view channel_id, std::string_view user_id,
                                int64_t last_read_id);

}  // namespace qirova::db
