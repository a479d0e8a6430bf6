#include "api/server_status.h"

#include <boost/json/object.hpp>

#include "api/version.h"
#include "config/secret.h"
#include "db/start_checks.h"

namespace qirova::api {

http::HandlerFn GetServerStatusHandler() {
  return [](http::Ctx& ctx) {
    const VersionInfo& v = version_info();
    boost::json::object o;
    // Shown only while the database check has not passed (still running after the start,
    // damage found, or it could not run).
    if (auto check = db::database_check_status(); check.state != "passed")
      o["database_check"] = boost::json::object{{"state", check.state}, {"detail", check.detail}};
    o["edition"] = v.edition;
    o["jwt_secret_origin"] = config::secret_origin_name(config::jwt_secret_origin());
    o["protocol"] = v.protocol;
    o["version"] = v.version;
    ctx.json(200, o);
  };
}

}  // namespace qirova::api
