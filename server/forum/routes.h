#pragma once
// The forum's REST routes: thin adapters over the forum services.
#include <string>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::cache {
class MessageCache;
}

namespace qirova::forum {

struct RouteDeps {
  db::Db* db = nullptr;
  std::string upload_dir;
  cache::MessageCache* cache = nullptr;  // the gateway's history cache, dropped per channel after forum writes
};

void register_forum_routes(http::Group& api, const RouteDeps& deps);
// /admin/forum/stats and /admin/forum/recompute (with the administration routes).
void register_forum_admin_routes(http::Group& api, const RouteDeps& deps);

}  // namespace qirova::forum
