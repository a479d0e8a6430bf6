#pragma once
// The administrators' directory routes (manage_system): the status, what the card
// shows and whether the directory may read it, and the key (shown once, on creation).
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/result.h"
#include "db/sqlite.h"
#include "http/router.h"
#include "hub/card.h"

namespace qirova::hub {

struct UpdateRequest {
  std::optional<bool> enabled, show_members, show_online;
  std::optional<std::string> description;
};

// AdminStatus as JSON (members in order).
Result<boost::json::object> GetAdminStatus(db::Db& db, const OnlineIDsFn& online_ids);
// The change list ("enabled=true", "description", ...); empty: nothing was written.
Result<std::vector<std::string>> ApplyAdminUpdate(db::Db& db, const UpdateRequest& req);


struct AdminDeps {
  db::Db* db = nullptr;
  OnlineIDsFn online_ids;
  std::string upload_dir;
};
http::HandlerFn GetHubAdminHandler(const AdminDeps& d);
http::HandlerFn UpdateHubAdminHandler(const AdminDeps& d);
http::HandlerFn GenerateHubKeyHandler(const AdminDeps& d);
void register_hub_admin_routes(http::Group& signed_in, const AdminDeps& d);

}  // namespace qirova::hub
