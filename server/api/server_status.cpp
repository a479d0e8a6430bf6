#include "api/server_status.h"

#include <boost/json/object.hpp>

#include "api/version.h"
#include "config/secret.h"

namespace qirova::api {

http::HandlerFn GetServerStatusHandler() {
  return [](http::Ctx& ctx) {
    const VersionInfo& v = version_info();
    boost::json::object o;
    o["edition"] = v.edition;
    o["jwt_secret_origin"] = config::secret_origin_name(config::jwt_secret_origin());
    o["protocol"] = v.protocol;
    o["version"] = v.version;
    ctx.json(200, o);
  };
}

}  // namespace qirova::api
