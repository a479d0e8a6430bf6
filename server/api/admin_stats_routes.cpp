// GET /admin/stats and GET /admin/system-metrics: adapters over admin/system_figures.h.
#include <boost/json.hpp>

#include "admin/system_figures.h"
#include "api/admin_routes.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "update/platform.h"

namespace qirova::api {
namespace json = boost::json;

void register_admin_stats_routes(http::Group& signed_in, db::Db& db, std::string data_dir) {
  // The REST layer's start: both routes count uptime from here.
  static const auto started = std::chrono::steady_clock::now();
  db::Db* d = &db;
  signed_in.get("/admin/stats", perm::RequirePermission(perm::kManageServer), [d, data_dir](http::Ctx& ctx) {
    json::object body{{"stats", admin::AdminStats(*d, data_dir, started)}};
    if (update::container_managed()) body["managed"] = "docker";
    ctx.json(200, body);
  });
  signed_in.get("/admin/system-metrics", perm::RequirePermission(perm::kManageSystem),
                [](http::Ctx& ctx) { ctx.json(200, json::object{{"metrics", admin::SystemMetrics(started)}}); });
}

}  // namespace qirova::api
