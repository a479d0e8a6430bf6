#pragma once
// Account changes: a user's own profile (PATCH /users/me), an administrator's role
// change (PATCH /users/:id/role) and the removal of an account (DELETE /users/:id).
#include <boost/json/object.hpp>
#include <string>

#include "db/schema_accounts.h"
#include "db/sqlite.h"
#include "http/context.h"
#include "http/router.h"

namespace qirova::auth {
class Mail;
}

namespace qirova::api {

struct UserRouteDeps {
  db::Db* db = nullptr;
  std::string upload_dir;      // where dropped profile images are removed
  auth::Mail* mail = nullptr;  // verification mail of an address change; unset: no provider
};

http::HandlerFn UpdateUserHandler(const UserRouteDeps& d);      // PATCH /users/me
http::HandlerFn UpdateUserRoleHandler(const UserRouteDeps& d);  // PATCH /users/:id/role
http::HandlerFn DeleteUserHandler(const UserRouteDeps& d);      // DELETE /users/:id

// Removes the account's own records in one transaction (404-style error
// "USER_NOT_FOUND" when the row was already gone), then closes its sessions,
// removes files only it used and announces its lost grants. ctx may be null. The audit
// row "kick_user" names `actor_id`, its details start with `details_prefix`.
Status DeleteUserCascade(db::Db& db, const std::string& upload_dir, const db::User& u, const http::Ctx* ctx,
                         std::string_view actor_id, std::string_view ip, std::string_view details_prefix = {});
inline constexpr std::string_view kErrUserGone = "USER_NOT_FOUND";

// The USER_UPDATE payload of a stored account.
boost::json::object user_update_payload(const db::User& u);

// PATCH /users/me, PATCH /users/:id/role (administrator), DELETE /users/:id (moderate_members).
void register_user_change_routes(http::Group& signed_in, const UserRouteDeps& d);

}  // namespace qirova::api
