#pragma once
// The forum settings routes' services: read a forum channel's settings with the
// server-wide caps, change who may post / the forum admins / the reactions flag,
// and change the three limiter numbers within the caps.
#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>

#include "db/sqlite.h"
#include "forum/posts.h"

namespace qirova::forum {

struct ServerCaps {
  int64_t floor_interval_sec = 30;
  int64_t ceiling_daily_max = 100;
  int64_t ceiling_per_min_max = 30;
};
// The three caps from the server settings; a missing or non-numeric value is its default.
ServerCaps ReadServerCaps(db::Querier& q);
// A server setting as a decimal integer (optional sign), or the default.
int64_t ServerSettingInt(db::Querier& q, std::string_view key, int64_t dflt);

Answer<boost::json::object> GetForumSettings(db::Db& db, const Caller& c, std::string_view channel_id);
Answer<boost::json::object> UpdateForumSettings(db::Db& db, const Caller& c, std::string_view channel_id,
                                                std::string_view body);
Answer<boost::json::object> UpdateForumRateLimit(db::Db& db, const Caller& c, std::string_view channel_id,
                                                 std::string_view body);

}  // namespace qirova::forum
