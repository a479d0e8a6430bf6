/*
 * Looks up an upload's size through the error_code overload, so a failure becomes 0, not an
 * exception.
 */
#include "worker/upload_files.h"

namespace qirova::worker {

int64_t statName(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  auto size = std::filesystem::file_size(dir / name, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace qirova::worker
