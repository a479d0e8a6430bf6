#pragma once
// The build identity as the REST layer reports it (GET /api/version, server status,
// self-update). Start-up sets it once before the routes are built.
#include <string>
#include <string_view>

#include "http/context.h"

namespace qirova::api {

struct VersionInfo {
  std::string version, protocol, edition;
};

void SetVersionInfo(std::string_view version, std::string_view protocol, std::string_view edition);
const VersionInfo& version_info();

// 200 {"edition":...,"protocol":...,"version":...}
http::HandlerFn GetVersionHandler();

}  // namespace qirova::api
