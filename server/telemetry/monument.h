#pragma once
// The statistics board of a monument channel: its figures, computed afresh (one
// statement per figure) beside the statistics buffer's records.
#include <boost/json/object.hpp>
#include <span>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "db/sqlite.h"

namespace qirova::telemetry {

// The 35 figures and `visibility` for a user who can see the channel; 400 for a
// channel that is no board, 404 for an unknown one, 403 when the actor cannot see it.
admin::Outcome<boost::json::object> ReadMonument(db::Db& db, const admin::Actor& actor, const std::string& channel_id);

// The 24 display keys of a board, in answer order.
std::span<const std::string_view> MonumentVisibilityKeys();

}  // namespace qirova::telemetry
