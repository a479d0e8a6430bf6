#pragma once
// Account change routes: a user's own profile (PATCH /users/me), an administrator's
// role change (PATCH /users/:id/role) and the removal of an account (DELETE
// /users/:id). Adapters over the account operations (users/accounts.h).
#include <string>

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

// PATCH /users/me, PATCH /users/:id/role (administrator), DELETE /users/:id (moderate_members).
void register_user_change_routes(http::Group& signed_in, const UserRouteDeps& d);

}  // namespace qirova::api
