/*
 * Serves the user list, a single profile and the caller's own account as JSON. Each handler loads
 * rows from the database and passes them through user_json, which blanks the columns its view must
 * not show. The handlers keep a reference to the database, which must outlive the routes.
 */
#include "auth/user_handler.h"

#include <boost/json.hpp>

#include "db/record.h"
#include "db/schema_accounts.h"

namespace qirova::auth {
namespace json = boost::json;

namespace {

// Each route shows only some columns; the others keep their keys with empty values.
enum class View { Directory, Profile, Self };

// Takes the row by value, so blanking changes only this copy. The directory shows ban data but no
// email, the caller's own view shows the email but no ban data, and a profile shows neither.
json::object user_json(db::User u, View v) {
  u.theme_mode.clear();
  u.theme_id.clear();
  if (v != View::Self) {
    u.email.clear();
    u.status.clear();
    u.verified.reset();
  }
  if (v != View::Directory) {
    u.banned_at.reset();
    u.ban_reason.clear();
  }
  json::object o = db::to_json(u);
  // An absent flag is shown as null, not as the column default.
  if (!u.verified) o["verified"] = nullptr;
  return o;
}

}  // namespace

http::HandlerFn ListUsersHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto users = db::select<db::User>(db, "");
    if (!users) return ctx.error(500, "INTERNAL_ERROR", "Failed to query users");
    json::array list;
    list.reserve(users->size());
    for (auto& u : *users) list.push_back(user_json(std::move(u), View::Directory));
    ctx.json(200, json::object{{"users", std::move(list)}});
  };
}

http::HandlerFn GetUserProfileHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto u = db::find<db::User>(db, std::string(ctx.param("id")));
    // A failed query and an unknown id get the same 404.
    if (!u || !*u) return ctx.error(404, "NOT_FOUND", "User not found");
    ctx.json(200, json::object{{"user", user_json(std::move(**u), View::Profile)}});
  };
}

http::HandlerFn GetMeHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto u = db::find<db::User>(db, ctx.user_id);
    if (!u || !*u) return ctx.error(404, "NOT_FOUND", "User not found");
    ctx.json(200, json::object{{"user", user_json(std::move(**u), View::Self)}});
  };
}

void register_user_routes(http::Group& signed_in, db::Db& db) {
  signed_in.get("/users", ListUsersHandler(db));
  signed_in.get("/users/:id", GetUserProfileHandler(db));
}

void register_me_route(http::Group& signed_in, db::Db& db) { signed_in.get("/me", GetMeHandler(db)); }

}  // namespace qirova::auth
