#pragma once
// The per-channel settings: the one table of keys with their built-in defaults
// and value classes, and the two readers. A missing row always means the default.
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::db {

struct ChannelSettingDefault {
  std::string_view key;
  std::string_view value;
};

// The 39 keys in table order with their defaults.
std::span<const ChannelSettingDefault> channelSettingDefaults();
// The default of a key in `out`; false when the key is not in the table.
bool channelSettingDefault(std::string_view key, std::string_view& out);
// Keys the settings write route accepts (exactly the table's keys).
bool isChannelSettingKey(std::string_view key);

// Value classes; every key in none of the first three is boolean.
bool isChannelSettingFreeText(std::string_view key);   // whip_token, whip_display_name, theme_mode, theme_id
bool isChannelSettingNumeric(std::string_view key);    // size_limit_mb, max_file_size_mb, retention_days, voice_bitrate
// Allowed values of an enumerated key; empty span when the key is not enumerated.
std::span<const std::string_view> channelSettingEnumValues(std::string_view key);  // file_quota_policy
bool isChannelSettingEnum(std::string_view key);
bool isChannelSettingBoolValue(std::string_view value);  // "true" or "false"
bool isChannelSettingSecret(std::string_view key);       // whip_token

// The stored value (even when empty); when no row can be read, the key's
// default; for a key outside the table, empty. Never fails.
std::string GetChannelSettingOrDefault(Querier& q, std::string_view channel_id, std::string_view key);

// Inside a transaction: the stored value, empty when there is no row (no
// default applied); an error only for a failed read.
Result<std::string> txChannelSetting(Tx& tx, std::string_view channel_id, std::string_view key);

}  // namespace qirova::db
