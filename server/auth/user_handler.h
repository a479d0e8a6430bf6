#pragma once
// Read-only profile routes: the user directory, one user's public profile and the
// caller's own account. They sit behind AuthMiddleware and Gate.
#include "db/sqlite.h"
#include "http/context.h"
#include "http/router.h"

namespace qirova::auth {

http::HandlerFn ListUsersHandler(db::Db& db);       // GET /users
http::HandlerFn GetUserProfileHandler(db::Db& db);  // GET /users/:id
http::HandlerFn GetMeHandler(db::Db& db);           // GET /me

// Registers /users and /users/:id (the route table places /me separately).
void register_user_routes(http::Group& signed_in, db::Db& db);
void register_me_route(http::Group& signed_in, db::Db& db);

}  // namespace qirova::auth
