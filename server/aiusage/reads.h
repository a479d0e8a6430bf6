#pragma once
// The turn list (keyset pages by id), one turn with its calls and tool calls, and the
// tool-call log. Inputs are the query texts as sent.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "aiusage/filter.h"

namespace qirova::aiusage {

struct TurnPage {
  std::string limit;      // 1..100, else 50
  std::string before_id;  // empty: the newest page
};
// {"turns", "users", "next_before_id"}; 400 for a bad filter or before_id.
admin::Outcome<boost::json::object> ListTurns(db::Db& db, const admin::Actor& actor, const Filter& f,
                                              const TurnPage& page);
// {"turn", "calls", "tools", "users"}; 400 for an id that is no number, 404 for an unknown one.
admin::Outcome<boost::json::object> GetTurn(db::Db& db, const admin::Actor& actor, std::string_view id);

struct ToolLogQuery {
  std::string limit;  // 1..200, else 50
  std::string tool;   // exact tool name; empty: all
  bool legacy = false;  // only rows of no turn
};
// {"logs", "users"}, newest first.
admin::Outcome<boost::json::object> ListToolLogs(db::Db& db, const admin::Actor& actor, const ToolLogQuery& q);

}  // namespace qirova::aiusage
