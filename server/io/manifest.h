#pragma once
// App ids, locale tags, containment of paths, the app manifest record and the
// content hash by which clients notice that an app's files changed.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qirova::io {

inline constexpr std::string_view kErrInvalidAppID = "invalid app id";

struct AppSettingDef {
  std::string type;
  boost::json::value default_value;  // as parsed
  std::string label;
};

struct AppManifest {
  std::string id, name, version, description, author, entry, thumbnail, mode;
  int64_t max_players = 0, min_players = 0;
  std::optional<std::vector<std::string>> permissions;                         // absent: null
  std::optional<std::vector<std::pair<std::string, AppSettingDef>>> settings;  // absent: null; key order kept
  bool enabled = false, builtin = false;
  std::string content_hash;
};

bool ValidAppID(std::string_view id);
bool ValidLocale(std::string_view tag);

// Lexical join: base + "/" + rel, cleaned ("." and ".." elements resolved, no double "/").
std::string JoinClean(std::string_view base, std::string_view rel);
// Lexical containment: true only for a target strictly below base.
bool PathWithin(std::string_view base, std::string_view target);
// Containment after resolving symbolic links (both must exist).
bool ResolvedWithin(std::string_view base, std::string_view target);

// Why a manifest could not be used. `author_fault`: the author can mend it in
// manifest.json (a refusal); otherwise a server fault.
struct ManifestError {
  std::string reason;
  bool author_fault = true;
};
std::expected<AppManifest, ManifestError> ReadAppManifest(const std::string& folder, std::string_view expected_id);
// Parses manifest bytes (members matched without regard to case, exact match preferred).
std::expected<AppManifest, std::string> ParseManifest(std::string_view bytes);

// The fifteen members in declared order.
boost::json::object ManifestJSON(const AppManifest& m);

// 16 lower-case hex digits over every non-folder entry of the tree; never fails.
std::string ComputeContentHash(const std::string& folder);

// "%q": double quotes, backslash escapes for quotes, backslashes and non-printables.
std::string Quote(std::string_view s);

}  // namespace qirova::io
