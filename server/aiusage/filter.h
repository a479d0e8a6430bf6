#pragma once
// The filter every usage read shares, and the helpers of its answers.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/service.h"
#include "db/sqlite.h"

namespace qirova::aiusage {

struct Filter {
  std::string from, to, user_id, provider, model, status;  // as sent; empty: not applied
};
// 400 BAD_REQUEST for dates that are not YYYY-MM-DD, `from` after `to`, an unknown status.
admin::Outcome<void> CheckFilter(const Filter& f);

// A whole decimal number (sign allowed), nothing else.
std::optional<int64_t> WholeNumber(std::string_view s);

// "ok", "running", "blocked" or "error": the class a stored turn status counts in.
std::string StatusClass(std::string_view status);

// Conditions of a checked filter on ai_turns / ai_usage_dailies; the SQL text holds only
// fixed fragments, every value is a bound parameter.
void ApplyToTurns(const Filter& f, std::string& where, std::vector<db::Value>& args);
void ApplyToDaily(const Filter& f, std::string& where, std::vector<db::Value>& args);

// Username, nickname and avatar of each id that names a user.
boost::json::object UsersByID(db::Db& db, const std::vector<std::string>& ids);
// Appends `id` unless it is there already.
void NoteUser(std::vector<std::string>& ids, std::string id);
// A stored time as RFC 3339 text.
std::string StoredTime(std::string_view stored);

// 500 "Failed to query AI usage", the store's error logged with the request id.
admin::Refusal QueryFailed(const admin::Actor& a, const Error& e);

}  // namespace qirova::aiusage
