#pragma once
// The history and file-space rules the retention job reads: a channel's file
// policy (from its settings) and the direct-message count limit (a server setting).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::worker {

struct ChannelFilePolicy {
  bool upload_enabled = true;
  int64_t max_file_bytes = 0;     // per-file limit, always above 0
  int64_t space_limit_bytes = 0;  // the channel's file space; 0 means none
  std::string quota_policy = "reject";  // "reject" or "evict_oldest"
};

// The server-wide upload limit from `max_upload_size_mb` (MiB, 20 MiB default,
// at most 10,000,000 MiB).
int64_t getMaxUploadSize(db::Querier& q);
// MiB to bytes: 0 for NaN, infinity or a value not above 0; else truncated.
int64_t mbToBytes(double mb);
// A MiB setting in bytes: 0 unless it parses as a number above 0 and at most 10,000,000.
int64_t mbSettingBytes(std::string_view value);

// Text and voice channels read upload_enabled, max_file_size_mb, size_limit_mb and
// file_quota_policy; other types get uploads on, the server-wide limit, no space
// limit and "reject". A missing channel fails with the record-not-found error.
Result<ChannelFilePolicy> LoadChannelFilePolicy(db::Querier& q, std::string_view channel_id);

// Messages kept per direct-message conversation (`dm_retention_limit`); 0 means
// no limit, and so does a missing, malformed or negative value. Never fails.
int64_t GetDMRetentionLimit(db::Querier& q);

}  // namespace qirova::worker
