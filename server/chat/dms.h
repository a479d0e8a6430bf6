#pragma once
// Direct-message conversations: one per unordered pair of users, opened on first
// use, listed newest activity first.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "chat/service.h"
#include "db/sqlite.h"

namespace qirova::chat {

struct Conversation {
  std::string id;
  std::string user1_id;  // the byte-wise smaller id
  std::string user2_id;
  std::string created_at;  // RFC 3339 to the second
};
boost::json::object to_json(const Conversation& c);  // {id, user1_id, user2_id, created_at}

struct Opened {
  Conversation conversation;
  bool created = false;
};
// Refusals: BAD_REQUEST "target_user_id is required" / "Cannot create DM with
// yourself", NOT_FOUND "Target user not found", INTERNAL_ERROR "Failed to create DM
// conversation". Two callers opening one new pair at once both succeed with the
// same conversation (one of them creates it).
Outcome<Opened> OpenConversation(db::Db& d, std::string_view caller, std::string_view target);

// The caller's conversations with other_user and last_message, newest activity
// first; a conversation whose other participant is gone is left out.
Result<boost::json::array> ListConversations(db::Db& d, std::string_view caller);

// The conversation; a missing one is an error with perm::kNotFoundCode.
Result<Conversation> ReadConversation(db::Querier& q, std::string_view id);

}  // namespace qirova::chat
