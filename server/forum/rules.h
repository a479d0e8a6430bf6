#pragma once
// The forum's shared rules: each forum channel's settings row, who may post,
// who the channel's forum admins are, and the forum-channel lookup. Every forum
// route and the gateway's forum paths decide through these, on the caller's handle.
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"

namespace qirova::forum {

inline constexpr std::string_view kDefaultWhoCanPost = R"({"mode":"all","members":[],"groups":[]})";
inline constexpr std::string_view kDefaultForumAdmins = R"({"members":[],"groups":[]})";

struct WhoCanPostConfig {
  std::string mode = "all";  // "all", "allow" or "deny"
  std::vector<std::string> members;
  std::vector<std::string> groups;
};

struct ForumAdminsConfig {
  std::vector<std::string> members;
  std::vector<std::string> groups;
};

// An empty text (or JSON null) is the default. A text that is not a readable
// object of the expected member types is an error: the rules fail closed rather
// than reading a damaged row as "everyone". An unknown mode word reads as "all".
Result<WhoCanPostConfig> ParseWhoCanPost(std::string_view text);
Result<ForumAdminsConfig> ParseForumAdmins(std::string_view text);
// The canonical stored texts.
std::string WhoCanPostText(const WhoCanPostConfig& c);
std::string ForumAdminsText(const ForumAdminsConfig& c);

// The channel's settings row, created with the defaults on first use (insert-or-
// ignore, then read, so two first uses never fail). The channel is not checked.
Result<db::ForumChannelSettings> GetOrCreateForumSettings(db::Querier& q, std::string_view channel_id);

// Whether the user belongs to one of the groups (membership rows). An empty list
// is false without a query; a failed count is an error.
Result<bool> UserInGroup(db::Querier& q, std::string_view user_id, const std::vector<std::string>& groups);

// "moderate_messages" holders plus the channel's listed forum admins; a banned
// user never. An unknown user is an error.
Result<bool> IsForumAdmin(db::Querier& q, std::string_view user_id, std::string_view channel_id);
// Forum admin by the channel's own lists only (the permission is not asked).
Result<bool> AssignedForumAdminFor(db::Querier& q, std::string_view user_id, std::string_view channel_id);
// Whether the user may open posts and reply in the channel.
Result<bool> CanPostForum(db::Querier& q, std::string_view user_id, std::string_view channel_id);

// The lookup's refusal codes (Error::code); other errors are store failures.
inline constexpr std::string_view kNotForumChannelCode = "NOT_FORUM_CHANNEL";
inline constexpr std::string_view kChannelNotFoundCode = "FORUM_CHANNEL_NOT_FOUND";
// A rule check that failed because the channel was deleted meanwhile (by the forum's own
// lookups or by permission resolution).
bool IsChannelGone(const Error& e);
inline constexpr std::string_view kNotForumChannelText = "channel is not a forum channel";
Result<db::Channel> RequireForumChannel(db::Querier& q, std::string_view channel_id);

// A refusal of a forum operation as the REST adapters answer it.
struct ApiError {
  int status = 500;
  std::string code;
  std::string message;
  boost::json::object details;
};
ApiError api_error(int status, std::string_view code, std::string_view message, boost::json::object details = {});
// The answer to a failed RequireForumChannel: 422 for another type, 404 for a
// missing channel, 500 for a store failure (logged with the request id by the caller).
ApiError ForumChannelLookupError(const Error& e);
// The answer to a failed channel-sight check: 404 for an unknown channel, else 500.
ApiError ChannelAccessError(const Error& e);

// A banned, missing or unreadable writer's refusal; nothing when the user may go on.
std::optional<ApiError> RefuseBannedForumWriter(db::Querier& q, std::string_view user_id);

}  // namespace qirova::forum
