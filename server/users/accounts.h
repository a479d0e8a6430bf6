#pragma once
// Account changes without a transport: a user's own profile, an administrator's
// role change and the removal of an account. Each takes the actor and plain inputs,
// checks, writes, sends its events and writes its audit row; refusals carry the
// status, code and message the routes answer. An input the caller could not read is
// passed as nullopt, so the checks keep their order whatever the transport.
#include <boost/json/object.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "db/schema_accounts.h"
#include "db/sqlite.h"

namespace qirova::auth {
class Mail;
}

namespace qirova::users {

using admin::Actor;
using admin::Outcome;
using admin::Refusal;

struct AccountDeps {
  db::Db* db = nullptr;
  std::string upload_dir;      // where dropped profile images are removed
  auth::Mail* mail = nullptr;  // verification mail of an address change; unset: no provider
};

// The members of a profile change: absent leaves a field alone.
struct ProfilePatch {
  std::optional<std::string> nickname, avatar_url, banner_url, bio, status, avatar_border_color, email;
};
struct ProfileChange {
  db::User user;               // as stored after the change
  bool email_pending = false;  // a verification link went out for a new address
};
// The actor's own profile (nullopt: unreadable request). Nickname and address stay
// unique: both are checked again inside the write's transaction. USER_UPDATE to all.
Outcome<ProfileChange> UpdateProfile(const AccountDeps& d, const Actor& a, const std::optional<ProfilePatch>& patch);

// Makes the target "admin" or "member" (nullopt: unreadable request). Flush, the
// target's permissions and, when the administrator key moved, the channels he gains
// or loses; audit "change_role", USER_UPDATE, the target's badges. The record after.
Outcome<db::User> ChangeRole(const AccountDeps& d, const Actor& a, std::string_view target_id,
                             const std::optional<std::string>& role);

// The removal rules, then DeleteUserCascade.
Outcome<void> RemoveUser(const AccountDeps& d, const Actor& a, std::string_view target_id);

// Run first inside the removal's transaction; an error rolls the removal back and is returned.
using RemovalRecheck = std::function<Status(db::Tx&)>;
// Removes the account's own records in one transaction (404-style error
// "USER_NOT_FOUND" when the row was already gone), then closes its sessions,
// removes files only it used and announces its lost grants. The audit row
// "kick_user" names the actor as admin::audit does. The account's row lock is held
// from the transaction through its events, so a role change never interleaves.
Status DeleteUserCascade(db::Db& db, const std::string& upload_dir, const db::User& u, const Actor& a,
                         const RemovalRecheck& recheck = {});
inline constexpr std::string_view kErrUserGone = "USER_NOT_FOUND";

// The USER_UPDATE payload of a stored account.
boost::json::object user_update_payload(const db::User& u);

}  // namespace qirova::users
