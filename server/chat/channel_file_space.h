#pragma once
// A channel's file space: whether a message's attachments may be stored in the
// channel (uploads switch, per-file limit, quota with its policy), the usage
// measured from the files on disk, and the per-channel lock that serialises
// quota checks with the stores they admit.
//
// Sizes are read in the uploads folder; a file that cannot be read counts 0
// bytes. A stored name counts together with its _thumb.jpg and _preview.jpg.
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/attachments.h"
#include "db/sqlite.h"
#include "worker/channel_rules.h"

namespace qirova::chat {

using worker::ChannelFilePolicy;
using worker::LoadChannelFilePolicy;

// A refusal callers turn into their own answer (gateway ERROR, HTTP status). It is
// returned beside an error; at most one of the two is set.
struct SpaceError {
  std::string Code;
  std::string Message;
  boost::json::object Details;
};
using SpaceCheck = Result<std::optional<SpaceError>>;

// "text", "voice": the channel types that carry file-space settings.
std::span<const std::string_view> SpaceChannelTypes();
bool isSpaceChannelType(std::string_view type);
// upload_enabled, max_file_size_mb, size_limit_mb, file_quota_policy, retention_days.
std::span<const std::string_view> channelSpaceSettingKeys();

SpaceError uploadsDisabledError();                                // UPLOADS_DISABLED
SpaceError fileTooLargeError(int64_t max_bytes);                  // FILE_TOO_LARGE {max_bytes}
SpaceError storageFullError(int64_t used_bytes, int64_t limit);  // CHANNEL_STORAGE_FULL {used_bytes, limit_bytes}

// Held from before a quota check until the store it admitted has been answered.
// Releases once: on release() or at destruction, whichever comes first.
class ChannelFileSpaceLock {
 public:
  ChannelFileSpaceLock() = default;
  explicit ChannelFileSpaceLock(std::shared_ptr<std::mutex> m);
  ChannelFileSpaceLock(ChannelFileSpaceLock&&) noexcept = default;
  ChannelFileSpaceLock& operator=(ChannelFileSpaceLock&&) noexcept;
  ~ChannelFileSpaceLock() { release(); }
  void release();
  bool held() const { return lock_.owns_lock(); }

 private:
  std::shared_ptr<std::mutex> mu_;
  std::unique_lock<std::mutex> lock_;
};
// One lock per channel id for the whole process, made on first use, never removed.
ChannelFileSpaceLock LockChannelFileSpace(std::string_view channel_id);

struct UploadUsage {
  int64_t file_count = 0;   // files that exist
  int64_t total_bytes = 0;  // their sizes
};
// The names expanded with their derivatives (plain names only), measured in `dir`.
UploadUsage measureUploadTargets(const std::string& dir, const std::vector<std::string>& names);
int64_t statUploadTargets(const std::string& dir, const std::vector<std::string>& names);

// Bytes of every attachment file of the channel's messages that is not evicted
// (deleted messages included).
Result<int64_t> ChannelFileUsageBytes(db::Querier& q, const std::string& upload_dir, std::string_view channel_id);

// Whether `add_bytes` more fit into the channel's file space. No space limit: fits
// without reads. Under "evict_oldest" only the files of pinned messages count.
SpaceCheck CheckQuotaFits(db::Querier& q, const std::string& upload_dir, std::string_view channel_id,
                          const ChannelFilePolicy& policy, int64_t add_bytes);

// Whether a message with these attachments may be stored in the channel: uploads
// switched on (or `allow_when_disabled`), each uploads file within the per-file
// limit, and all of them with their derivatives within the file space. URLs that
// do not name an uploads file are neither checked nor counted.
SpaceCheck CheckSendAttachments(db::Querier& q, const std::string& upload_dir, std::string_view channel_id,
                                const std::vector<db::AttachmentDTO>& attachments, bool allow_when_disabled);

}  // namespace qirova::chat
