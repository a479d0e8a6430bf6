#pragma once
// The commit this binary was built from (12 hex digits, "-dirty" when built from a modified
// tree), or "unknown" when the source had no git metadata.
#include <string_view>

namespace qirova {

std::string_view build_commit();

}  // namespace qirova
