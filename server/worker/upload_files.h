#pragma once
// Sizes of upload files on disk, for the retention job's file-space measure.
#include <cstdint>
#include <filesystem>
#include <string>

namespace qirova::worker {

// Size of one file in `dir`, 0 when it cannot be read.
int64_t statName(const std::filesystem::path& dir, const std::string& name);

}  // namespace qirova::worker
