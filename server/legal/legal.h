#pragma once
// The two legal documents ("eula", "privacy"): their compiled-in versions, the test
// of which ones a user still has to sign, and the URLs clients read them at.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::legal {

// Oldest signed version that still counts, and the version users sign now.
inline constexpr std::string_view kEulaRequiredVersion = "2026-10-16";
inline constexpr std::string_view kEulaCurrentVersion = "2026-10-16";
inline constexpr std::string_view kPrivacyRequiredVersion = "2026-10-16";
inline constexpr std::string_view kPrivacyCurrentVersion = "2026-10-16";

inline constexpr std::string_view kDocEula = "eula";
inline constexpr std::string_view kDocPrivacy = "privacy";

// "YYYY-MM-DD" with an optional "-a".."-z", the date part a real calendar date.
bool well_formed_version(std::string_view v);

// Checks a set of version constants; the compiled-in ones by default.
struct VersionSet {
  std::string_view eula_required, eula_current, privacy_required, privacy_current;
};
VersionSet compiled_versions();
Status ValidateVersions(const VersionSet& v);
Status ValidateVersions();

// Documents still to sign, "eula" before "privacy".
std::vector<std::string> CheckMissing(const std::optional<std::string>& signed_eula,
                                      const std::optional<std::string>& signed_privacy);
std::vector<std::string> CheckMissing(const std::optional<std::string>& signed_eula,
                                      const std::optional<std::string>& signed_privacy, const VersionSet& v);

// Current version of "eula" or "privacy"; empty for anything else.
std::string_view docVersion(std::string_view doc);
std::string_view requiredVersion(std::string_view doc);

// "/api/legal/embed/<doc>/{lang}?v=<current version>".
std::string EmbedURL(std::string_view doc);
// The front-site base joined with path (a leading "/" added when missing).
std::string BuildCanonicalURL(std::string_view path);
// Archived copy of the current version on the front site.
std::string CanonicalURL(std::string_view doc);
// Live copy on the front site.
std::string LiveURL(std::string_view doc);

// Trims white space and every trailing "/"; an empty result keeps the current base.
void SetDovezuzirBaseURL(std::string_view base);
std::string DovezuzirBaseURL();

// The server version written into consent records ("dev" until start-up sets it).
void SetServerVersion(std::string_view v);
std::string ServerVersion();

// Text helpers.
std::string truncate(std::string_view s, size_t n);  // first n bytes
std::string strOrEmpty(const std::optional<std::string>& s);

}  // namespace qirova::legal
