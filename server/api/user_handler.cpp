/*
 * Serves the requests that change an account: editing one's own profile, changing a user's role
 * and removing a user. Each handler turns the body or path into plain values and hands them, with
 * the acting user, to an operation in users/accounts.h. It then answers with that operation's
 * refusal or a small JSON result. Input that cannot be read travels on as nullopt, so the
 * operation decides how to refuse it.
 */
#include "api/user_handler.h"

#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "auth/auth_handler.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "users/accounts.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

users::AccountDeps accountDeps(const UserRouteDeps& d) {
  return users::AccountDeps{.db = d.db, .upload_dir = d.upload_dir, .mail = d.mail};
}

// The members of a PATCH body: absent or null leaves a field alone; nullopt when unreadable.
std::optional<users::ProfilePatch> profilePatch(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  const json::object& o = body->as_object();
  users::ProfilePatch p;
  // Maps each JSON member to its slot in the patch. An empty string counts as a value and is
  // stored, unlike null, so the operation can tell the two apart.
  std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"nickname", &p.nickname}, {"avatar_url", &p.avatar_url}, {"banner_url", &p.banner_url},
      {"bio", &p.bio},           {"status", &p.status},         {"avatar_border_color", &p.avatar_border_color},
      {"email", &p.email}};
  for (auto& [key, dst] : fields) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    // One wrong type rejects the whole patch: {"nickname":"Ann","bio":7} gives nullopt, and the
    // nickname is not applied either.
    if (!v->is_string()) return std::nullopt;
    *dst = std::string(v->get_string());
  }
  return p;
}

// The caller's own view: the public payload less presence, plus the address and its state.
json::object ownView(const db::User& u, bool email_pending) {
  json::object o = users::user_update_payload(u);
  o.erase("is_online");
  o["email"] = u.email;
  // Verified has three states, and an unset value must be sent as null and not as false.
  if (u.verified) o["verified"] = *u.verified;
  else o["verified"] = nullptr;
  o["email_pending"] = email_pending;
  return o;
}

}  // namespace

http::HandlerFn UpdateUserHandler(const UserRouteDeps& d) {
  // Copies the dependencies into the handler, because d is a reference to the caller's object and
  // the handler runs long after this function returns.
  return [d](http::Ctx& ctx) {
    auto r = users::UpdateProfile(accountDeps(d), AdminActor(ctx), profilePatch(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"user", ownView(r->user, r->email_pending)}});
  };
}

http::HandlerFn UpdateUserRoleHandler(const UserRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    std::optional<std::string> role;
    // The role stays unset unless the field could be read, so the operation can tell a missing
    // role from a supplied one.
    if (std::string text; auth::read_text_fields(ctx, {{"role", &text}})) role = std::move(text);
    auto t = users::ChangeRole(accountDeps(d), AdminActor(ctx), ctx.param("id"), role);
    if (!t) return AnswerRefusal(ctx, t.error());
    ctx.json(200, json::object{{"user", json::object{{"id", t->id},
                                                     {"username", t->username},
                                                     {"nickname", t->nickname},
                                                     {"role", t->role}}}});
  };
}

http::HandlerFn DeleteUserHandler(const UserRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto r = users::RemoveUser(accountDeps(d), AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"message", "User removed"}});
  };
}

void register_user_change_routes(http::Group& signed_in, const UserRouteDeps& d) {
  // Needs no gate because the path carries no user id: the change applies to the acting user. The
  // two routes below name another account and each require a permission of their own.
  signed_in.patch("/users/me", UpdateUserHandler(d));
  signed_in.patch("/users/:id/role", perm::RequirePermission(perm::kAdministrator), UpdateUserRoleHandler(d));
  signed_in.del("/users/:id", perm::RequirePermission(perm::kModerateMembers), DeleteUserHandler(d));
}

}  // namespace qirova::api
