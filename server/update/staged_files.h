#pragma once
// The staged files beside the executable, and the durable moves between them.
#include <string>

#include "common/result.h"

namespace qirova::update {

struct StagedPaths {
  std::string exe, tmp, next, verified, unverified, bak;
  explicit StagedPaths(const std::string& e)
      : exe(e), tmp(e + ".new.tmp"), next(e + ".new"), verified(e + ".new.verified"),
        unverified(e + ".new.unverified"), bak(e + ".bak") {}
};

bool file_exists(const std::string& path);
// Removes a file; "does not exist" is success.
Status remove_if_present(const std::string& path);
// fsync(file), rename, fsync(directory): the move survives a crash whole or not at all.
Status durable_rename(const std::string& from, const std::string& to);
// Writes `text` under a temporary name, fsyncs it and renames it into place.
Status write_file_atomic(const std::string& path, std::string_view text, unsigned mode);
Status fsync_dir_of(const std::string& path);

}  // namespace qirova::update
