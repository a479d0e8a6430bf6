#include "api/user_handler.h"

#include <boost/json.hpp>

#include "api/permission_push.h"
#include "audit/audit.h"
#include "auth/auth_handler.h"
#include "auth/links.h"
#include "auth/mail.h"
#include "common/encoding.h"
#include "db/record.h"
#include "email/message.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "api/badges.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr size_t kMaxNickname = 20;
constexpr size_t kMaxBio = 200;
constexpr std::string_view kErrNicknameTaken = "NICKNAME_TAKEN";
constexpr std::string_view kErrEmailInUse = "EMAIL_IN_USE";

// The members of a PATCH body: absent or null leaves a field alone.
struct ProfilePatch {
  std::optional<std::string> nickname, avatar_url, banner_url, bio, status, avatar_border_color, email;
};

bool read_patch(const http::Ctx& ctx, ProfilePatch& p) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return false;
  const json::object& o = body->as_object();
  std::pair<const char*, std::optional<std::string>*> fields[] = {
      {"nickname", &p.nickname}, {"avatar_url", &p.avatar_url}, {"banner_url", &p.banner_url},
      {"bio", &p.bio},           {"status", &p.status},         {"avatar_border_color", &p.avatar_border_color},
      {"email", &p.email}};
  for (auto& [key, dst] : fields) {
    auto* v = o.if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return false;
    *dst = std::string(v->get_string());
  }
  return true;
}

// Empty, or "#" and 3, 6 or 8 hex digits in any case.
bool valid_border_color(std::string_view c) {
  if (c.empty()) return true;
  if (c[0] != '#' || (c.size() != 4 && c.size() != 7 && c.size() != 9)) return false;
  for (char ch : c.substr(1))
    if (!std::isxdigit((unsigned char)ch)) return false;
  return true;
}

bool valid_status(std::string_view s) { return s == "online" || s == "dnd" || s == "idle" || s == "invisible"; }

Result<bool> taken(db::Querier& q, const char* column, const std::string& value, const std::string& self) {
  auto n = q.scalar_int(std::string("SELECT COUNT(*) FROM users WHERE ") + column + " = ? AND id <> ?", value, self);
  if (!n) return fail(n.error());
  return n->value_or(0) > 0;
}

// The columns to write, in order, with their values.
struct Changes {
  std::vector<std::pair<std::string, db::Value>> cols;
  void set(const char* col, db::Value v) { cols.emplace_back(col, std::move(v)); }
};

// Writes the changed columns; the uniqueness checks run again inside the write's own
// transaction, so two requests can never both take one nickname or address.
Status write_changes(db::Db& db, const std::string& uid, const ProfilePatch& p, const Changes& ch) {
  return db.transaction([&](db::Tx& tx) -> Status {
    if (p.nickname) {
      auto t = taken(tx, "nickname", *p.nickname, uid);
      if (!t) return fail(t.error());
      if (*t) return fail(std::string(kErrNicknameTaken), "nickname taken");
    }
    if (p.email && !p.email->empty()) {
      auto t = taken(tx, "email", *p.email, uid);
      if (!t) return fail(t.error());
      if (*t) return fail(std::string(kErrEmailInUse), "email in use");
    }
    std::string sql = "UPDATE users SET ";
    std::vector<db::Value> args;
    for (size_t i = 0; i < ch.cols.size(); ++i) {
      sql += (i ? ", " : "") + ch.cols[i].first + " = ?";
      args.push_back(ch.cols[i].second);
    }
    sql += " WHERE id = ?";
    args.push_back(uid);
    auto n = tx.exec_v(sql, args);
    if (!n) return fail(n.error());
    return {};
  });
}

}  // namespace

json::object user_update_payload(const db::User& u) {
  return json::object{{"id", u.id},
                      {"username", u.username},
                      {"nickname", u.nickname},
                      {"avatar_url", u.avatar_url},
                      {"banner_url", u.banner_url},
                      {"bio", u.bio},
                      {"avatar_border_color", u.avatar_border_color},
                      {"role", u.role},
                      {"status", u.status},
                      {"is_online", true}};
}

namespace {

// The caller's own view: the public payload less presence, plus the address and its state.
json::object answer_user(const db::User& u, bool email_pending) {
  json::object o = user_update_payload(u);
  o.erase("is_online");
  o["email"] = u.email;
  if (u.verified) o["verified"] = *u.verified;
  else o["verified"] = nullptr;
  o["email_pending"] = email_pending;
  return o;
}

}  // namespace

namespace {

// One profile update: each field is checked and turned into a column change; the
// first refusal is answered at once and ends the update (false).
struct ProfileUpdate {
  http::Ctx& ctx;
  db::Db& db;
  const UserRouteDeps& d;
  ProfilePatch& p;
  const db::User& cur;
  Changes ch;
  std::vector<utils::DroppedUpload> drops;
  bool unchanged_image = false, needs_verification = false;

  bool refuse(int status, std::string_view code, std::string_view message) {
    ctx.error(status, code, message);
    return false;
  }
  bool nickname();
  bool images();
  bool plainFields();
  bool emailField();
  bool store();
  void answer();
};

bool ProfileUpdate::nickname() {
  if (!p.nickname) return true;
  std::string nick(str::trim(*p.nickname));
  size_t n = str::utf8_length(nick);
  if (n < 1 || n > kMaxNickname) return refuse(400, "BAD_REQUEST", "Nickname must be 1-20 characters");
  auto t = taken(db, "nickname", nick, cur.id);
  if (!t) return refuse(500, "INTERNAL_ERROR", "Failed to update user");
  if (*t) return refuse(409, "CONFLICT", "Nickname is already taken");
  p.nickname = nick;
  return true;
}

// A new avatar or banner must be the caller's own upload; the file it replaces goes
// once the change is stored. Naming the current image again is a valid no-op.
bool ProfileUpdate::images() {
  if (p.avatar_url && !utils::require_owned_upload_or_derivative(ctx, db, "avatar_url", *p.avatar_url, cur.avatar_url,
                                                                 cur.id, {"avatar"}))
    return false;
  if (p.banner_url &&
      !utils::require_owned_upload(ctx, db, "banner_url", *p.banner_url, cur.banner_url, cur.id, {"banner"}))
    return false;
  auto take = [&](const std::optional<std::string>& asked, const std::string& now, const char* column,
                  const char* kind) {
    if (!asked) return;
    if (*asked == now) {
      unchanged_image = true;
      return;
    }
    drops.push_back(utils::dropped(now, cur.id, {kind}));
    ch.set(column, *asked);
  };
  take(p.avatar_url, cur.avatar_url, "avatar_url", "avatar");
  take(p.banner_url, cur.banner_url, "banner_url", "banner");
  return true;
}

bool ProfileUpdate::plainFields() {
  if (p.nickname) ch.set("nickname", *p.nickname);
  if (p.bio) {
    if (str::utf8_length(*p.bio) > kMaxBio) return refuse(400, "BAD_REQUEST", "Bio must be at most 200 characters");
    ch.set("bio", *p.bio);
  }
  if (p.avatar_border_color) {
    if (!valid_border_color(*p.avatar_border_color))
      return refuse(400, "BAD_REQUEST", "Avatar border color must be empty or a hex colour such as #5865f2");
    ch.set("avatar_border_color", *p.avatar_border_color);
  }
  if (p.status) {
    if (!valid_status(*p.status)) return refuse(400, "BAD_REQUEST", "Status must be one of: online, dnd, idle, invisible");
    ch.set("status", *p.status);
  }
  return true;
}

// A new address is unverified until its link is used; an empty one clears it.
bool ProfileUpdate::emailField() {
  if (!p.email) return true;
  std::string e(str::trim(str::lower(*p.email)));
  if (!e.empty()) {
    auto addr = email::parse_mailbox(e);
    if (!addr) return refuse(400, "BAD_REQUEST", "Invalid email format");
    e = *addr;
    auto t = taken(db, "email", e, cur.id);
    if (!t) return refuse(500, "INTERNAL_ERROR", "Failed to update user");
    if (*t) return refuse(409, "CONFLICT", "Email is already in use");
    if (e != cur.email) {
      // An address that can never receive its link would lock the account out.
      if (!d.mail || !d.mail->configured())
        return refuse(400, "EMAIL_NOT_CONFIGURED", "Email is not configured on this server");
      needs_verification = true;
      ch.set("verified", int64_t(0));
    }
    p.email = e;
  } else {
    p.email = std::string();
    ch.set("verified", int64_t(1));
  }
  ch.set("email", *p.email);
  return true;
}

bool ProfileUpdate::store() {
  if (ch.cols.empty()) return true;
  auto st = write_changes(db, cur.id, p, ch);
  if (!st) {
    if (st.error().code == kErrNicknameTaken) return refuse(409, "CONFLICT", "Nickname is already taken");
    if (st.error().code == kErrEmailInUse) return refuse(409, "CONFLICT", "Email is already in use");
    http::LogWithReq(&ctx, log::Level::Error, "[users] update profile error",
                     log::Attr{"err", json::value(st.error().message)});
    return refuse(500, "INTERNAL_ERROR", "Failed to update user");
  }
  utils::remove_dropped_uploads(db, d.upload_dir, &ctx, drops);
  return true;
}

void ProfileUpdate::answer() {
  auto fresh = db::find<db::User>(db, cur.id);
  db::User u = fresh && *fresh ? **fresh : cur;
  bool email_pending = false;
  if (needs_verification) {
    auto token = auth::make_link(db, u.id, auth::kLinkVerify);
    if (token) {
      email_pending = true;
      auth::queue_verification_mail(d.mail, ctx, u.email, *token, "[auth] send email verification error");
    } else {
      http::LogWithReq(&ctx, log::Level::Error, "[auth] create token error",
                       log::Attr{"err", json::value(token.error().message)});
    }
  }
  hooks::Broadcast("USER_UPDATE", user_update_payload(u));
  ctx.json(200, json::object{{"user", answer_user(u, email_pending)}});
}

}  // namespace

http::HandlerFn UpdateUserHandler(const UserRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    ProfilePatch p;
    if (!read_patch(ctx, p)) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    auto found = db::find<db::User>(db, ctx.user_id);
    if (!found || !*found) return ctx.error(404, "NOT_FOUND", "User not found");
    const db::User cur = **found;
    ProfileUpdate up{ctx, db, d, p, cur};
    if (!up.nickname() || !up.images() || !up.plainFields() || !up.emailField()) return;
    if (up.ch.cols.empty() && !up.unchanged_image) return ctx.error(400, "BAD_REQUEST", "No fields to update");
    if (up.store()) up.answer();
  };
}

http::HandlerFn UpdateUserRoleHandler(const UserRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    const std::string target_id(ctx.param("id"));
    if (target_id == ctx.user_id) return ctx.error(400, "BAD_REQUEST", "Cannot change your own role");
    std::string role;
    if (!auth::read_text_fields(ctx, {{"role", &role}}) || role.empty())
      return ctx.error(400, "BAD_REQUEST", "Role is required");
    if (role != "admin" && role != "member") return ctx.error(400, "BAD_REQUEST", "Role must be 'admin' or 'member'");
    auto caller = db::find<db::User>(db, ctx.user_id);
    if (!caller || !*caller) return ctx.error(403, "FORBIDDEN", "Permission denied");
    auto target = db::find<db::User>(db, target_id);
    if (!target || !*target) return ctx.error(404, "NOT_FOUND", "User not found");
    db::User t = **target;
    if ((*caller)->role != "owner" && t.role != "member")
      return ctx.error(403, "FORBIDDEN", "Only the owner can change a non-member's role");
    if (t.role == "owner") return ctx.error(403, "FORBIDDEN", "Cannot change owner's role");
    if (t.role == "bot") return ctx.error(403, "FORBIDDEN", "Cannot change bot's role");
    auto n = db.exec("UPDATE users SET role = ? WHERE id = ?", role, t.id);
    if (!n) return ctx.error(500, "INTERNAL_ERROR", "Failed to update role");
    const std::string old_role = t.role;
    t.role = role;
    perm::Flush();
    pushPermissions(t.id);
    (void)audit::write_audit_log(db, ctx.user_id, "change_role", "user", t.id, old_role + " -> " + role,
                                 ctx.client_ip);
    hooks::Broadcast("USER_UPDATE", user_update_payload(t));
    broadcastUserBadges(db, t.id);
    ctx.json(200, json::object{{"user", json::object{{"id", t.id},
                                                     {"username", t.username},
                                                     {"nickname", t.nickname},
                                                     {"role", t.role}}}});
  };
}

http::HandlerFn DeleteUserHandler(const UserRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    const std::string target_id(ctx.param("id"));
    if (target_id == ctx.user_id) return ctx.error(400, "BAD_REQUEST", "Cannot delete yourself");
    auto caller = db::find<db::User>(db, ctx.user_id);
    if (!caller || !*caller) return ctx.error(403, "FORBIDDEN", "Permission denied");
    auto target = db::find<db::User>(db, target_id);
    if (!target || !*target) return ctx.error(404, "NOT_FOUND", "User not found");
    const db::User& t = **target;
    if ((*caller)->role != "owner" && t.role != "member")
      return ctx.error(403, "FORBIDDEN", "Only the owner can remove a non-member");
    if (t.role == "bot") return ctx.error(403, "FORBIDDEN", "Cannot remove bot user");
    if (t.role == "owner") return ctx.error(403, "FORBIDDEN", "Cannot remove an owner");
    auto st = DeleteUserCascade(db, d.upload_dir, t, &ctx, ctx.user_id, ctx.client_ip);
    if (!st) {
      if (st.error().code == kErrUserGone) return ctx.error(404, "NOT_FOUND", "User not found");
      http::LogWithReq(&ctx, log::Level::Error, "[users] delete user error",
                       log::Attr{"err", json::value(st.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to delete user");
    }
    ctx.json(200, json::object{{"message", "User removed"}});
  };
}

void register_user_change_routes(http::Group& signed_in, const UserRouteDeps& d) {
  signed_in.patch("/users/me", UpdateUserHandler(d));
  signed_in.patch("/users/:id/role", perm::RequirePermission(perm::kAdministrator), UpdateUserRoleHandler(d));
  signed_in.del("/users/:id", perm::RequirePermission(perm::kModerateMembers), DeleteUserHandler(d));
}

}  // namespace qirova::api
