#pragma once
// The release manifest and the rules on which addresses belong to a release:
// the update source from QIRO_UPDATE_MANIFEST_URL, the manifest parser, the
// platform's file names, the download-address classes and the redirect check.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::update {

struct UpdateSource {
  bool enabled = false;
  std::string manifest_url;
  std::vector<std::string> release_origins;  // first: the default release origin
  std::string warning;
};

struct PlatformAsset {
  std::string manifest_key;  // "server-linux-amd64"
  std::string prefix;        // "server-qirova-linux-amd64-"
  std::string suffix;        // "" on Linux
  bool matches_name(std::string_view name) const;
};

struct ManifestAsset {
  std::string name, url, github_url;
  int64_t size = 0;
  std::string sha256;
};
struct ManifestRelease {
  std::string tag, release_date, release_notes;
  ManifestAsset asset;
};
struct ManifestChannel {
  std::string tag;
  std::optional<ManifestRelease> release;  // none: no file for this platform
};
struct UpdateManifest {
  std::optional<ManifestChannel> stable, pre;
};

inline constexpr size_t kManifestLimit = 1 << 20;

UpdateSource resolve_update_manifest_source();
PlatformAsset current_platform_asset();

Result<UpdateManifest> parse_update_manifest(std::string_view body, const std::vector<std::string>& origins,
                                             const PlatformAsset& pa);
// std::nullopt inside: no channel (empty or null entry).
Result<std::optional<ManifestChannel>> parse_manifest_entry(std::string_view raw, std::string_view channel,
                                                            const std::vector<std::string>& origins,
                                                            const PlatformAsset& pa);
std::optional<std::string> r2_asset_build(std::string_view url, const std::vector<std::string>& origins,
                                          std::string_view tag, std::string_view name);
// "github", "r2", or nullopt.
std::optional<std::string> classify_download_url(std::string_view url, const std::string& tag,
                                                 const std::string& name, const std::vector<std::string>& origins);
Status validate_download_target(std::string_view tag, std::string_view name, const PlatformAsset& pa);
bool redirect_allowed(std::string_view target, const std::vector<std::string>& origins);
// The check a client of this area carries; `requests_so_far` counts the first request.
Status check_redirect(const std::string& target, int requests_so_far, const std::vector<std::string>& origins);

// Fetches and parses the manifest (GET with the User-Agent, ≤ 1 MiB).
Result<UpdateManifest> fetch_update_manifest(const UpdateSource& src, const PlatformAsset& pa,
                                             std::chrono::milliseconds timeout);

// Shared small helpers.
bool is_release_tag(std::string_view tag);
bool is_hex_lower(std::string_view s, size_t len);
std::string user_agent();

}  // namespace qirova::update
