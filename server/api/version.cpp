/*
 * Keeps one process-wide version record, which the two setters fill and the route handler turns
 * into JSON. Nothing here locks, so the setters have to finish before requests are served.
 */
#include "api/version.h"

#include <boost/json/object.hpp>

namespace qirova::api {
namespace {
VersionInfo& info() {
  static VersionInfo v{"dev", "dev", "Torvane", "", ""};
  return v;
}
}  // namespace

// The text is copied into the record, so the caller's views need to last only for the call.
void SetVersionInfo(std::string_view version, std::string_view protocol, std::string_view edition) {
  VersionInfo& v = info();
  v.version = version;
  v.protocol = protocol;
  v.edition = edition;
}

void SetBuildInfo(std::string_view commit, std::string_view build_id) {
  info().commit = commit;
  info().build_id = build_id;
}

const VersionInfo& version_info() { return info(); }

http::HandlerFn GetVersionHandler() {
  return [](http::Ctx& ctx) {
    const VersionInfo& v = version_info();
    boost::json::object o;
    o["edition"] = v.edition;
    o["protocol"] = v.protocol;
    o["version"] = v.version;
    if (!v.commit.empty()) o["commit"] = v.commit;
    if (!v.build_id.empty()) o["build_id"] = v.build_id;
    ctx.json(200, o);
  };
}

}  // namespace qirova::api
