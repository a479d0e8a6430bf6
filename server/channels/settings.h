#pragma once
// A channel's settings: every key with its value (defaults under the stored rows),
// and the write of one key, checked by the key's value class and the cross-key
// rules (per-file limit against file space, token against the ingest switch).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::channels {

// Numbers the settings accept: optional sign, digits with an optional fraction,
// optional exponent; no spaces, hex, words or values beyond the double range.
std::optional<double> parseSettingNumber(std::string_view text);
// The shortest text that reads back as the same number, without exponent.
std::string plainDecimal(double x);

struct SpaceValue {
  std::string normalised, code, message;  // all empty: the key has no rule
};
SpaceValue validateSpaceValue(std::string_view key, double x);
// The refusal message when the new value would put the per-file limit above the space.
Result<std::string> spaceLimitConflict(db::Tx& tx, std::string_view channel_id, std::string_view key,
                                       std::string_view value);

// Every setting in ascending key order with "effective_max_file_bytes"; secrets are
// left out unless the actor manages channels. For users who may see the channel.
admin::Outcome<std::map<std::string, std::string>> ChannelSettings(db::Db& db, const admin::Actor& actor,
                                                                   std::string_view channel_id);

// The stored value (normalised where the key says) after a write of one key; the
// viewers get CHANNEL_UPDATE "settings_change" (without the value of a secret) and a
// real change its audit row "update_channel_setting".
admin::Outcome<std::string> UpdateChannelSetting(db::Db& db, const admin::Actor& actor, std::string_view channel_id,
                                                 const std::string& key, std::string value);

}  // namespace qirova::channels
