#pragma once
// The stored status of an account as its sessions come and go, and the card of a user
// that presence events and the READY snapshot show.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/sqlite.h"

namespace qirova::presence {

// A stored "offline" becomes "online" for an account that is not banned (one
// statement, so a ban meanwhile wins); dnd and idle are never passed here.
Status MarkOnline(db::Db& db, std::string_view user_id);
// A stored "online" goes back to "offline"; dnd and idle stay.
Status MarkOffline(db::Db& db, std::string_view user_id);

struct UserCard {
  std::string id, username, nickname, avatar_url, avatar_border_color, role, status;
};
// nullopt: no such account.
Result<std::optional<UserCard>> ReadUserCard(db::Querier& q, std::string_view user_id);

}  // namespace qirova::presence
