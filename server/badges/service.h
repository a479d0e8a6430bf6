#pragma once
// Badge operations without a transport: administration (create, change, delete,
// icon), grants to users and user groups, and a member's own display choices. Each
// takes the actor and plain inputs, checks, writes, sends its BADGE_* events and
// writes its audit row; refusals carry the status, code, message and details the
// routes answer. An input the caller could not read is passed as nullopt, so the
// checks keep their order whatever the transport.
#include <boost/json/array.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "admin/service.h"
#include "db/schema_media.h"
#include "db/sqlite.h"

namespace qirova::badges {

using admin::Actor;
using admin::Outcome;
using admin::Refusal;

struct Deps {
  db::Db* db = nullptr;
  std::string upload_dir;  // where a replaced or dropped icon is removed
};

// The members of a create or change request, by key: "name", "icon", "color",
// "text_color" (text) and "show_frame", "show_name", "position", "is_active" (integers).
using FieldValue = std::variant<std::string, int64_t>;
using BadgeFields = std::map<std::string, FieldValue>;
// Keys whose new value differs from the stored one, in ascending byte order.
std::vector<std::string> changedBadgeFields(const BadgeFields& updates, const db::Badge& before);

// The badge, 404 "Badge not found" when missing.
Outcome<db::Badge> FindBadge(const Deps& d, const Actor& a, std::string_view id);
// Every badge by position, then age (a failed read lists none).
std::vector<db::Badge> ListBadges(const Deps& d);

// A custom badge (name required; an uploaded icon only through SetBadgeIcon); BADGE_CREATE.
Outcome<db::Badge> CreateBadge(const Deps& d, const Actor& a, const std::optional<BadgeFields>& f);
// The changed members (the icon compared-and-set against a racing change); BADGE_UPDATE.
Outcome<db::Badge> UpdateBadge(const Deps& d, const Actor& a, std::string_view id, std::optional<BadgeFields> f);
// The badge and every row naming it; the icon file after; BADGE_DELETE. System badges stay.
Outcome<void> DeleteBadge(const Deps& d, const Actor& a, std::string_view id);
// Points the icon at a file stored under `url` if the icon is still `before.icon`
// (409 otherwise); the replaced file goes; BADGE_UPDATE.
Outcome<db::Badge> SetBadgeIcon(const Deps& d, const Actor& a, const db::Badge& before, const std::string& url);

// A grant row and whether this call created it (an existing one is answered as is).
template <class Row>
struct Granted {
  Row row;
  bool created = false;
};
Outcome<Granted<db::UserBadge>> GrantBadge(const Deps& d, const Actor& a, std::string_view badge_id,
                                           const std::optional<std::string>& user_id);
Outcome<void> RevokeBadge(const Deps& d, const Actor& a, std::string_view badge_id, std::string_view user_id);
// Holders: system badges list the users of their roles.
Outcome<std::vector<db::UserBadge>> ListBadgeUsers(const Deps& d, const Actor& a, std::string_view badge_id);
std::vector<db::BadgeUserGroup> ListBadgeGroups(const Deps& d, std::string_view badge_id);
Outcome<Granted<db::BadgeUserGroup>> GrantBadgeGroup(const Deps& d, const Actor& a, std::string_view badge_id,
                                                     const std::optional<std::string>& group_id);
Outcome<void> RevokeBadgeGroup(const Deps& d, const Actor& a, std::string_view badge_id, std::string_view group_id);

// The actor's badges (own rows, role, groups) with their display state and source.
boost::json::array MyBadges(const Deps& d, const Actor& a);
// Shows (1) or hides (0) one of the actor's badges; nullopt or another value is refused.
Outcome<db::UserBadge> SetBadgeDisplay(const Deps& d, const Actor& a, std::string_view badge_id,
                                       std::optional<int64_t> shown);
// The actor's own rows take the positions of their place in `ids`.
Outcome<void> ReorderMyBadges(const Deps& d, const Actor& a, const std::vector<std::string>& ids);
// The active badges the user shows through own rows.
std::vector<db::Badge> UserShownBadges(const Deps& d, std::string_view user_id);

}  // namespace qirova::badges
