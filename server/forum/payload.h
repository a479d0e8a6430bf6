#pragma once
// The payloads every forum route shares: a message with its attachments
// ("forumMessage"), the channel message payload of MSG_NEW, and request bodies
// read the way the routes accept them.
#include <boost/json/object.hpp>
#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "db/attachments.h"
#include "db/schema_channels.h"
#include "db/schema_forum_ai.h"
#include "db/sqlite.h"

namespace qirova::forum {

// Every member of the message record, then "attachments" ([] when none); the
// attachment_url member mirrors the first attachment's URL.
boost::json::object ForumMessageWith(const std::vector<db::AttachmentDTO>& atts, const db::Message& m);
Result<boost::json::object> ForumMessageFor(db::Querier& q, const db::Message& m);
// One batch read of the attachments; the list keeps the messages' order.
Result<boost::json::array> ForumMessagesFor(db::Querier& q, const std::vector<db::Message>& ms);
// The 14-member channel message payload of MSG_NEW.
boost::json::object ChannelMessagePayload(const std::vector<db::AttachmentDTO>& atts, const db::Message& m);

boost::json::object PostJson(const db::ForumPost& p);

// A request body as a JSON object: "null" reads as an empty object; anything
// else that is not an object (also an empty body) is unreadable.
std::optional<boost::json::object> ReadBody(std::string_view body);
// Typed members: absent or null keep `out`; a member of another type answers false.
bool BodyText(const boost::json::object& o, std::string_view key, std::string& out);
bool BodyOptText(const boost::json::object& o, std::string_view key, std::optional<std::string>& out);
bool BodyBool(const boost::json::object& o, std::string_view key, bool& out);
bool BodyInt(const boost::json::object& o, std::string_view key, int64_t& out);
bool BodyOptInt(const boost::json::object& o, std::string_view key, std::optional<int64_t>& out);

}  // namespace qirova::forum
