/*
 * Decides whether a message's attachments may go into a channel, by comparing the channel's policy
 * with file sizes read from disk at the time of the check. CheckSendAttachments applies the switch
 * and the per-file limit, then hands the summed size to CheckQuotaFits, which measures what the
 * channel already holds. A refusal travels as a value and a failed read as an error, so callers
 * must look at both. The checks take no lock themselves; the caller holds the one from
 * LockChannelFileSpace around check and store.
 */
#include "chat/channel_file_space.h"

#include <array>
#include <filesystem>
#include <unordered_map>

#include "db/message_delete.h"
#include "utils/file_cleanup.h"
#include "worker/upload_files.h"

namespace qirova::chat {
namespace {

constexpr std::array<std::string_view, 2> kSpaceTypes = {"text", "voice"};
constexpr std::array<std::string_view, 5> kSpaceKeys = {"upload_enabled", "max_file_size_mb", "size_limit_mb",
                                                        "file_quota_policy", "retention_days"};

// mu guards only the map. The mutexes in it are shared pointers, so a pass keeps its own alive
// independently of the table.
struct LockTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks;
};
LockTable& lockTable() {
  static LockTable* t = new LockTable();  // outlives every caller, also at exit
  return *t;
}

}  // namespace

std::span<const std::string_view> SpaceChannelTypes() { return kSpaceTypes; }

bool isSpaceChannelType(std::string_view type) {
  for (auto t : kSpaceTypes)
    if (t == type) return true;
  return false;
}

std::span<const std::string_view> channelSpaceSettingKeys() { return kSpaceKeys; }

SpaceError uploadsDisabledError() {
  return SpaceError{"UPLOADS_DISABLED", "uploading files is disabled in this channel", {}};
}

SpaceError fileTooLargeError(int64_t max_bytes) {
  return SpaceError{"FILE_TOO_LARGE", "file exceeds this channel's per-file limit", {{"max_bytes", max_bytes}}};
}

SpaceError storageFullError(int64_t used_bytes, int64_t limit) {
  return SpaceError{"CHANNEL_STORAGE_FULL",
                    "this channel's file space is full",
                    {{"limit_bytes", limit}, {"used_bytes", used_bytes}}};
}

// Blocks until the mutex is free. mu_ is declared before lock_, so it is set before *mu_ is locked
// here and destroyed after lock_, which refers to it.
ChannelFileSpaceLock::ChannelFileSpaceLock(std::shared_ptr<std::mutex> m) : mu_(std::move(m)), lock_(*mu_) {}

ChannelFileSpaceLock& ChannelFileSpaceLock::operator=(ChannelFileSpaceLock&& o) noexcept {
  if (this != &o) {
    // The old mutex is unlocked while mu_ still keeps it alive; overwriting mu_ first could drop
    // its last reference while locked.
    release();
    lock_ = std::move(o.lock_);
    mu_ = std::move(o.mu_);
  }
  return *this;
}

void ChannelFileSpaceLock::release() {
  // The test makes a second release, or one on an empty or moved-from pass, do nothing; unlocking
  // a unique_lock that owns nothing throws.
  if (lock_.owns_lock()) lock_.unlock();
}

ChannelFileSpaceLock LockChannelFileSpace(std::string_view channel_id) {
  std::shared_ptr<std::mutex> m;
  {
    LockTable& t = lockTable();
    std::lock_guard lk(t.mu);
    auto& slot = t.locks[std::string(channel_id)];
    if (!slot) slot = std::make_shared<std::mutex>();
    m = slot;
  }
  // The channel's mutex is locked only after the block above has let go of the table, so waiting
  // for one busy channel does not hold up the others.
  return ChannelFileSpaceLock(std::move(m));
}

UploadUsage measureUploadTargets(const std::string& dir, const std::vector<std::string>& names) {
  UploadUsage u;
  for (const auto& t : utils::upload_file_targets(names)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(std::filesystem::path(dir) / t, ec);
    // The error_code overload reports a missing file here instead of throwing, and the file adds
    // neither to the count nor to the bytes.
    if (ec) continue;
    ++u.file_count;
    u.total_bytes += static_cast<int64_t>(size);
  }
  return u;
}

int64_t statUploadTargets(const std::string& dir, const std::vector<std::string>& names) {
  return measureUploadTargets(dir, names).total_bytes;
}

Result<int64_t> ChannelFileUsageBytes(db::Querier& q, const std::string& upload_dir, std::string_view channel_id) {
  auto names = db::attachment_file_paths_for_target(q, "channel", channel_id);
  if (!names) return std::unexpected(names.error());
  return statUploadTargets(upload_dir, *names);
}

// Without the channel's lock held until the store, two sends could both see 60 of 100 bytes used,
// both be admitted with 40 more, and end at 140.
SpaceCheck CheckQuotaFits(db::Querier& q, const std::string& upload_dir, std::string_view channel_id,
                          const ChannelFilePolicy& policy, int64_t add_bytes) {
  if (policy.space_limit_bytes <= 0) return std::optional<SpaceError>{};
  int64_t used = 0;
  if (policy.quota_policy == "evict_oldest") {
    // The retention job evicts the oldest unpinned files, so only pinned ones stay.
    auto names = db::attachment_file_paths_for_target_pinned_only(q, "channel", channel_id);
    if (!names) return std::unexpected(names.error());
    used = statUploadTargets(upload_dir, *names);
  } else {
    auto u = ChannelFileUsageBytes(q, upload_dir, channel_id);
    if (!u) return std::unexpected(u.error());
    used = *u;
  }
  // Filling the space exactly is allowed: with a limit of 100 and 60 used, 40 more fit and 41 are
  // refused. The refusal reports the 60, without the new bytes.
  if (policy.space_limit_bytes < used + add_bytes) return storageFullError(used, policy.space_limit_bytes);
  return std::optional<SpaceError>{};
}

SpaceCheck CheckSendAttachments(db::Querier& q, const std::string& upload_dir, std::string_view channel_id,
                                const std::vector<db::AttachmentDTO>& attachments, bool allow_when_disabled) {
  // A message without attachments passes before the policy is read, so plain text goes through
  // even where uploads are switched off.
  if (attachments.empty()) return std::optional<SpaceError>{};
  auto policy = LoadChannelFilePolicy(q, channel_id);
  if (!policy) return std::unexpected(policy.error());
  if (!policy->upload_enabled && !allow_when_disabled) return uploadsDisabledError();

  std::vector<std::string> names;
  names.reserve(attachments.size());
  for (const auto& a : attachments) {
    auto name = db::upload_filename(a.url);
    if (!name) continue;
    // The per-file limit looks at the attached file alone; a missing file passes.
    if (worker::statName(upload_dir, *name) > policy->max_file_bytes) return fileTooLargeError(policy->max_file_bytes);
    names.push_back(std::move(*name));
  }
  // Derivatives enter only in this sum, so a file just within the per-file limit can still be
  // refused because its thumbnail and preview no longer fit.
  return CheckQuotaFits(q, upload_dir, channel_id, *policy, statUploadTargets(upload_dir, names));
}

}  // namespace qirova::chat
