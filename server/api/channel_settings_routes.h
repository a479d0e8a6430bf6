#pragma once
// GET and PUT /channels/:id/settings: every setting with its value, and the
// write of one key, checked by the key's value class and the cross-key rules
// (per-file limit against file space, token against the ingest switch).
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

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

http::HandlerFn GetChannelSettingsHandler(db::Db& db);
http::HandlerFn UpdateChannelSettingHandler(db::Db& db);
void register_channel_settings_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
