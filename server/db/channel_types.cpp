/*
 * Holds the channel types and the subtypes of "multi" as two rule tables, from which the name
 * lists, the name checks and the default-channel rule are all answered. It also reads two server
 * settings stored as text; a value that cannot be read or parsed is passed over, so neither reader
 * reports an error to its caller.
 */
#include "db/channel_types.h"

#include <algorithm>
#include <array>

#include "common/encoding.h"

namespace qirova::db {
namespace {

struct TypeRule {
  std::string_view name;
  bool can_be_default;
};

// "multi" is decided by its subtype; the flag here is not consulted for it.
constexpr std::array<TypeRule, 5> kChannelTypes{{
    {"text", true}, {"voice", false}, {"multi", false}, {"forum", true}, {"page", true}}};
constexpr std::array<TypeRule, 3> kMultiSubtypes{{{"note", true}, {"monument", true}, {"io", false}}};

template <size_t N>
const TypeRule* find_rule(const std::array<TypeRule, N>& table, std::string_view name) {
  // The pointer leads into a constant table with static lifetime, so it stays valid after the
  // return; null means the name is unknown.
  auto it = std::find_if(table.begin(), table.end(), [&](const TypeRule& r) { return r.name == name; });
  return it == table.end() ? nullptr : &*it;
}

template <size_t N>
std::vector<std::string> names(const std::array<TypeRule, N>& table) {
  std::vector<std::string> out;
  out.reserve(N);
  for (const auto& r : table) out.emplace_back(r.name);
  return out;
}

}  // namespace

std::vector<std::string> all_channel_type_strings() { return names(kChannelTypes); }
bool is_valid_channel_type(std::string_view type) { return find_rule(kChannelTypes, type) != nullptr; }
std::vector<std::string> all_multi_subtype_strings() { return names(kMultiSubtypes); }
bool is_valid_multi_subtype(std::string_view subtype) { return find_rule(kMultiSubtypes, subtype) != nullptr; }

bool can_channel_be_default(std::string_view type, std::string_view subtype) {
  // "multi" with "note" gives true and with "io" false, while "text" gives true whatever the
  // subtype says.
  if (type == "multi") {
    auto sub = find_rule(kMultiSubtypes, subtype);
    return sub && sub->can_be_default;
  }
  auto rule = find_rule(kChannelTypes, type);
  return rule && rule->can_be_default;
}

bool valid_ai_log_retention_days(int64_t days) {
  return days == 30 || days == 90 || days == 180 || days == 365;
}

int ai_log_retention_days(Querier& q) {
  auto v = q.scalar_text("SELECT value FROM server_settings WHERE `key` = ?", "ai_log_retention_days");
  // The first test catches a failed read, the second a missing row.
  if (!v || !*v) return kDefaultAILogRetentionDays;
  auto n = str::to_int(**v);
  // A stored "45" parses but is not an accepted period, so the answer is 90. Past this check the
  // number is at most 365, so the cast to int loses nothing.
  if (!n || !valid_ai_log_retention_days(*n)) return kDefaultAILogRetentionDays;
  return static_cast<int>(*n);
}

int64_t total_ai_tool_calls(Querier& q) {
  int64_t total = 0;
  // With 120 rows and a stored "80" the total is 200; if the count fails, the stored 80 is still
  // returned.
  if (auto c = q.scalar_int("SELECT COUNT(*) FROM ai_tool_logs"); c && *c) total = **c;
  auto pruned = q.scalar_text("SELECT value FROM server_settings WHERE `key` = ?", "total_ai_tool_calls_pruned");
  if (pruned && *pruned) {
    if (auto n = str::to_int(**pruned)) total += *n;
  }
  return total;
}

}  // namespace qirova::db
