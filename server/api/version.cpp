#include "api/version.h"

#include <boost/json/object.hpp>

namespace qirova::api {
namespace {
VersionInfo& info() {
  static VersionInfo v{"dev", "dev", "Torvane"};
  return v;
}
}  // namespace

void SetVersionInfo(std::string_view version, std::string_view protocol, std::string_view edition) {
  info() = VersionInfo{std::string(version), std::string(protocol), std::string(edition)};
}

const VersionInfo& version_info() { return info(); }

http::HandlerFn GetVersionHandler() {
  return [](http::Ctx& ctx) {
    const VersionInfo& v = version_info();
    boost::json::object o;
    o["edition"] = v.edition;
    o["protocol"] = v.protocol;
    o["version"] = v.version;
    ctx.json(200, o);
  };
}

}  // namespace qirova::api
