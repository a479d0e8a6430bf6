#pragma once
// How many messages a channel holds and how many bytes its attachment files (with
// their derivatives) take on disk. Open to every user who may see the channel; any
// channel type.
#include <cstdint>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "db/sqlite.h"

namespace qirova::channels {

struct StorageFigures {
  std::string channel_id, channel_type;
  int64_t message_count = 0;  // every message with this target, deleted ones included
  int64_t file_count = 0;
  int64_t total_bytes = 0;
};
admin::Outcome<StorageFigures> ChannelStorage(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                              const std::string& upload_dir);

}  // namespace qirova::channels
