#pragma once
// What self-update needs of the platform: the running executable (resolved once at
// start) and whether a container manager owns the server's updates.
#include <string>

#include "common/result.h"

namespace qirova::update {

// QIRO_RUNTIME, trimmed, equals "docker" in any letter case.
bool container_managed();

// Resolves /proc/self/exe with links resolved; start-up calls it once.
void resolve_executable_path();
// The path resolve_executable_path found, or its failure.
Result<std::string> executable_path();

inline constexpr std::string_view kContainerImage = "qirova/server:latest";

}  // namespace qirova::update
