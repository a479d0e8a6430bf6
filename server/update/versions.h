#pragma once
// The order of release versions and the choice of the newest eligible release,
// from the manifest or from the code host's release list; checksum-file look-ups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "update/source.h"

namespace qirova::update {

std::string version_key(std::string_view tag);
// 1: a newer, 0: equal, -1: older.
int compare_release_versions(std::string_view a, std::string_view b);
std::optional<ManifestRelease> pick_manifest_release(const UpdateManifest& m, bool include_pre);

struct GithubAsset {
  std::string name;
  int64_t size = 0;
  std::string browser_download_url;
};
struct GithubRelease {
  std::string tag_name, name, body, published_at;
  bool prerelease = false, draft = false;
  std::vector<GithubAsset> assets;
};
// The JSON list of releases; wrong types are an error.
Result<std::vector<GithubRelease>> parse_github_releases(std::string_view body);

struct SelectedRelease {
  GithubRelease release;
  GithubAsset asset;
};
std::optional<SelectedRelease> select_best_release(const std::vector<GithubRelease>& list, bool include_pre,
                                                   std::string_view prefix, std::string_view suffix);

// The first field of the first line whose second field (or its last path element)
// is `name`; "" when none. Letter case is kept.
std::string sha256_sums_lookup(std::string_view file, std::string_view name);

}  // namespace qirova::update
