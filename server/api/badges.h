#pragma once
// The badge routes: adapters over the badge operations (badges/service.h).
#include <string>

#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

struct BadgeRouteDeps {
  db::Db* db = nullptr;
  std::string upload_dir;
};
void register_badge_routes(http::Group& api, const BadgeRouteDeps& deps);

}  // namespace qirova::api
