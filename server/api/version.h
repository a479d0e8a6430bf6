#pragma once
// The build identity as the REST layer reports it (GET /api/version, server status,
// self-update). Start-up sets it once before the routes are built.
#include <string>
#include <string_view>

#include "http/context.h"

namespace qirova::api {

struct VersionInfo {
  std::string version, protocol, edition;
  // Which build runs (empty until start-up sets them): the commit it was built from and the
  // linker's build id (config/build_info.h).
  std::string commit, build_id;
};

void SetVersionInfo(std::string_view version, std::string_view protocol, std::string_view edition);
void SetBuildInfo(std::string_view commit, std::string_view build_id);
const VersionInfo& version_info();

// 200 {"edition":...,"protocol":...,"version":...}, and "commit" and "build_id" once set.
http::HandlerFn GetVersionHandler();

}  // namespace qirova::api
