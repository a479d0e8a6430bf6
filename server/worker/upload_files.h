#pragma once
// Upload files on disk: the names a stored upload stands for (itself and its two
// image derivatives) and their removal after a commit that freed them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qirova::worker {

// For each plain upload name: the name, then "<stem>_thumb.jpg", then
// "<stem>_preview.jpg", each once and only when plain; other names are skipped.
std::vector<std::string> UploadFileTargets(const std::vector<std::string>& names);

// Removes every target of the names from `dir`; failures are ignored. Nothing
// happens when `dir` is empty.
void RemoveUploadFiles(const std::filesystem::path& dir, const std::vector<std::string>& names);

// Size of one file in `dir`, 0 when it cannot be read.
int64_t statName(const std::filesystem::path& dir, const std::string& name);

}  // namespace qirova::worker
