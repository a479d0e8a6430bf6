#include "worker/upload_files.h"

#include <unordered_set>

#include "db/attachments.h"
#include "db/uploads.h"

namespace qirova::worker {

std::vector<std::string> UploadFileTargets(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string n) {
    if (!db::is_plain_upload_name(n) || seen.contains(n)) return;
    seen.insert(n);
    out.push_back(std::move(n));
  };
  for (const auto& n : names) {
    if (!db::is_plain_upload_name(n)) continue;
    add(n);
    add(db::conventional_thumb_name(n));
    add(db::conventional_preview_name(n));
  }
  return out;
}

void RemoveUploadFiles(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  if (dir.empty()) return;
  for (const auto& n : UploadFileTargets(names)) {
    std::error_code ec;
    std::filesystem::remove(dir / n, ec);
  }
}

int64_t statName(const std::filesystem::path& dir, const std::string& name) {
  std::error_code ec;
  auto size = std::filesystem::file_size(dir / name, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace qirova::worker
