/*
 * Turns size and retention settings stored as text into byte limits and counts. Sizes go through
 * one strict parser, and each caller decides what a bad number means: the server limit falls back
 * to a default, a channel setting counts as unset. The channel policy starts from the server
 * limit, and channel settings can only lower it.
 */
#include "worker/channel_rules.h"

#include <cmath>
#include <cstdlib>

#include "common/encoding.h"
#include "db/message_delete.h"

namespace qirova::worker {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr double kMaxMiB = 10'000'000.0;

// A whole text as a floating-point number (no surrounding blanks).
std::optional<double> parse_float(std::string_view s) {
  // strtod skips leading blanks by itself, so they are refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // Trailing text fails the parse: "12MB" stops at "M", short of the end.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Overflow passes through as infinity for the callers to judge; an underflow that leaves a tiny
  // nonzero value is refused.
  if (errno == ERANGE && std::isfinite(v) && v != 0.0) return std::nullopt;
  return v;
}

}  // namespace

int64_t mbToBytes(double mb) {
  if (std::isnan(mb) || std::isinf(mb) || mb <= 0) return 0;
  return static_cast<int64_t>(mb * static_cast<double>(kMiB));
}

int64_t mbSettingBytes(std::string_view value) {
  auto v = parse_float(value);
  if (!v || std::isnan(*v) || std::isinf(*v) || *v <= 0 || *v > kMaxMiB) return 0;
  return mbToBytes(*v);
}

int64_t getMaxUploadSize(db::Querier& q) {
  constexpr int64_t kDefault = 20 * kMiB;
  auto row = q.scalar_text("SELECT value FROM server_settings WHERE key = ?", "max_upload_size_mb");
  if (!row || !*row) return kDefault;
  auto v = parse_float(**row);
  if (!v || std::isnan(*v) || *v <= 0) return kDefault;
  // Too large a value is clamped here, while mbSettingBytes turns it into 0.
  if (std::isinf(*v) || *v > kMaxMiB) return static_cast<int64_t>(kMaxMiB) * kMiB;
  int64_t bytes = static_cast<int64_t>(*v * static_cast<double>(kMiB));
  // A tiny value such as 0.0000001 MiB truncates to 0 bytes and gets the default, keeping the
  // limit above 0.
  return bytes > 0 ? bytes : kDefault;
}

Result<ChannelFilePolicy> LoadChannelFilePolicy(db::Querier& q, std::string_view channel_id) {
  ChannelFilePolicy p;
  p.max_file_bytes = getMaxUploadSize(q);
  auto type = q.scalar_text("SELECT type FROM channels WHERE id = ?", channel_id);
  if (!type) return fail(type.error());
  if (!*type) return fail(std::string(db::kRecordNotFoundCode), "record not found");
  if (**type != "text" && **type != "voice") return p;

  // Held until all rows are read, since they may come in any order.
  int64_t per_file = 0;
  auto st = q.query(
      "SELECT key, value FROM channel_settings WHERE channel_id = ? AND key IN ('upload_enabled', "
      "'max_file_size_mb', 'size_limit_mb', 'file_quota_policy', 'retention_days')",
      [&](const db::Row& r) {
        std::string key = r.text(0), value = r.text(1);
        if (key == "size_limit_mb") p.space_limit_bytes = mbSettingBytes(value);
        else if (key == "upload_enabled") p.upload_enabled = value != "false";
        else if (key == "max_file_size_mb") per_file = mbSettingBytes(value);
        else if (key == "file_quota_policy") p.quota_policy = value == "evict_oldest" ? "evict_oldest" : "reject";
      },
      channel_id);
  if (!st) return fail(st.error());
  if (per_file > 0 && per_file < p.max_file_bytes) p.max_file_bytes = per_file;
  // With a 20 MiB server limit, 50 MiB per file and 5 MiB of space, the result is 5 MiB.
  if (p.space_limit_bytes > 0 && p.space_limit_bytes < p.max_file_bytes) p.max_file_bytes = p.space_limit_bytes;
  return p;
}

int64_t GetDMRetentionLimit(db::Querier& q) {
  auto row = q.scalar_text("SELECT value FROM server_settings WHERE key = ?", "dm_retention_limit");
  // A failed query reads as "0" too, so it means no limit.
  std::string value = (row && *row) ? **row : "0";
  auto v = str::to_int(value);
  return (v && *v > 0) ? *v : 0;
}

}  // namespace qirova::worker
