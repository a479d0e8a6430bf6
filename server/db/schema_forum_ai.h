/*
 * Declares the in-memory side of the rows, with a static table() on each type that maps its
 * members to columns. The assistant records build on one another: calls and tool logs carry the
 * turn_id of an AITurn, and AIUsageDaily holds totals by day, user, provider and model. Members
 * start at zero, false, empty or null, which is not always the column's default, so a fresh struct
 * does not show what an empty insert would store. Renaming a member means changing its member
 * pointer in the table definition, while the column name there is a separate string.
 */
#pragma once
// Records of forum posts and forum settings, hosted pages and their daily
// views, and the assistant's turn, call, tool and daily usage logs.
// `date` columns hold a day as "YYYY-MM-DD".
#include <cstdint>
#include <optional>
#include <string>

#include "db/record.h"

namespace qirova::db {

using time::TimePoint;

// reply_count, reaction_count and participants_count are stored numbers that the struct does not
// compute, so code that adds or removes replies or reactions has to keep them in step.
struct ForumPost {
  std::string id;
  int64_t message_id = 0;
  std::string channel_id;
  std::string author_id;
  std::string title;
  std::string summary;
  // There is no separate pinned flag: null means not pinned, and a value gives the time of
  // pinning.
  std::optional<TimePoint> pinned_at;
  int64_t sort_order = 0;
  bool locked = false;
  bool archived = false;
  int64_t reply_count = 0;
  int64_t reaction_count = 0;
  int64_t participants_count = 0;
  TimePoint last_activity_at{};
  std::optional<std::string> thematic_id;
  std::string tag;
  std::optional<TimePoint> deleted_at;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const Table& table();
};

struct ForumChannelSettings {
  std::string channel_id;
  // The column default shows the expected shape: a "mode" string with "members" and "groups"
  // arrays. forum_admins has the two arrays but no mode.
  std::string who_can_post;   // JSON object
  std::string forum_admins;   // JSON object
  int64_t rate_limit_per_user_interval_sec = 0;
  int64_t rate_limit_per_user_daily_max = 0;
  int64_t rate_limit_per_channel_per_min_max = 0;
  bool reaction_only_when_denied = false;
  TimePoint updated_at{};
  static const Table& table();
};

struct ForumPostCountDaily {
  std::string date;
  // The channel id cannot be read back from the hash, so finding a channel's rows means hashing
  // its id in the same way first.
  std::string channel_id_hash;
  int64_t post_count = 0;
  TimePoint created_at{};
  static const Table& table();
};

struct Page {
  std::string id;
  std::string slug;
  std::string title;
  std::string description;
  std::string thumbnail_url;
  int64_t external_access = 0;
  int64_t size_bytes = 0;
  int64_t file_count = 0;
  std::string created_by;
  TimePoint created_at{};
  std::string updated_by;
  TimePoint updated_at{};
  static const Table& table();
};

struct PageViewDaily {
  std::string page_id;
  std::string date;
  int64_t pv_internal = 0;
  int64_t pv_external = 0;
  static const Table& table();
};

struct AIToolLog {
  int64_t id = 0;
  std::string user_id;
  std::string tool_name;
  std::string args;
  std::string result;
  int64_t duration_ms = 0;
  TimePoint created_at{};
  // Null when the run belongs to no turn, so a join on AITurn::id leaves such rows out.
  std::optional<int64_t> turn_id;
  static const Table& table();
};

struct AITurn {
  int64_t id = 0;
  std::string user_id;
  std::string dm_id;  // never sent
  std::string provider;
  std::string model;
  std::string status;
  int64_t error_code = 0;
  std::string error_message;
  int64_t llm_calls = 0;
  int64_t tool_calls = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  // Null keeps an unknown cost apart from a real cost of 0, so check has_value() before adding it
  // to a total.
  std::optional<double> cost_usd;
  int64_t duration_ms = 0;
  TimePoint created_at{};
  // Null until a finish time is stored, so it also marks a turn with no recorded end.
  std::optional<TimePoint> finished_at;
  static const Table& table();
};

struct AICall {
  int64_t id = 0;
  int64_t turn_id = 0;
  int64_t seq = 0;
  std::string model;
  // Kept apart from model so that a difference between the two names stays visible in the log.
  std::string model_returned;
  std::string upstream;
  std::string response_id;
  std::string status;
  int64_t error_code = 0;
  std::string error_message;
  std::string finish_reason;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t reasoning_tokens = 0;
  std::optional<double> cost_usd;
  int64_t latency_ms = 0;
  TimePoint created_at{};
  static const Table& table();
};

struct AIUsageDaily {
  std::string date;
  std::string user_id;
  std::string provider;
  std::string model;
  int64_t turns = 0;
  int64_t error_turns = 0;
  int64_t blocked_turns = 0;
  int64_t llm_calls = 0;
  int64_t tool_calls = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  double cost_usd = 0;
  int64_t cost_turns = 0;
  static const Table& table();
};

}  // namespace qirova::db
