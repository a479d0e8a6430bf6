#pragma once
// The vocabulary of channel types and the helpers that read settings stored
// beside the records (default-channel rule, assistant log retention and the
// lifetime tool-call count).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace qirova::db {

// A fresh list each call: "text", "voice", "multi", "forum", "page".
std::vector<std::string> all_channel_type_strings();
// Exact, case-sensitive match against the channel types.
bool is_valid_channel_type(std::string_view type);
// A fresh list each call: "note", "monument", "io".
std::vector<std::string> all_multi_subtype_strings();
bool is_valid_multi_subtype(std::string_view subtype);
// Whether a channel may be the server's default channel; the subtype only
// matters for "multi". Unknown types and subtypes count as no.
bool can_channel_be_default(std::string_view type, std::string_view subtype);

inline constexpr int kDefaultAILogRetentionDays = 90;
// True for 30, 90, 180 and 365.
bool valid_ai_log_retention_days(int64_t days);
// The setting `ai_log_retention_days` when it holds a valid value, else 90.
int ai_log_retention_days(Querier& q);
// Rows in `ai_tool_logs` plus the setting `total_ai_tool_calls_pruned`; a
// missing or unreadable setting adds nothing, a failed count counts as 0.
int64_t total_ai_tool_calls(Querier& q);

}  // namespace qirova::db
