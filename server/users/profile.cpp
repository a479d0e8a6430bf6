// A user's own profile: each field is checked and turned into a column change, the
// changes are written in one transaction that re-checks uniqueness, then the dropped
// images go and USER_UPDATE tells everyone.
#include <boost/json.hpp>
#include <cctype>

#include "admin/upload_gate.h"
#include "auth/auth_handler.h"
#include "auth/links.h"
#include "auth/mail.h"
#include "auth/mail_limits.h"
#include "common/encoding.h"
#include "common/text_guard.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "db/record.h"
#include "email/message.h"
#include "hooks/hooks.h"
#include "users/accounts.h"
#include "utils/file_cleanup.h"

namespace qirova::users {
namespace json = boost::json;

namespace {

constexpr size_t kMaxNickname = 20;
constexpr size_t kMaxBio = 200;
constexpr std::string_view kErrNicknameTaken = "NICKNAME_TAKEN";
constexpr std::string_view kErrEmailInUse = "EMAIL_IN_USE";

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
    if (*n == 0) return fail(std::string(kErrUserGone), "user not found");  // removed meanwhile
    return {};
  });
}

using admin::refuse;

// One profile update: each step checks its fields and adds column changes; the
// first refusal ends the update.
struct ProfileUpdate {
  const AccountDeps& d;
  const Actor& a;
  ProfilePatch p;
  const db::User& cur;
  Changes ch{};
  std::vector<utils::DroppedUpload> drops{};
  bool unchanged_image = false, needs_verification = false;

  Outcome<void> nickname();
  Outcome<void> images();
  Outcome<void> plainFields();
  Outcome<void> emailField();
  Outcome<void> store();
  Outcome<ProfileChange> finish();
};

Outcome<void> ProfileUpdate::nickname() {
  if (!p.nickname) return {};
  std::string nick(str::trim(*p.nickname));
  size_t n = str::utf8_length(nick);
  if (n < 1 || n > kMaxNickname) return std::unexpected(refuse(400, "BAD_REQUEST", "Nickname must be 1-20 characters"));
  if (str::has_control(nick))
    return std::unexpected(refuse(400, "BAD_REQUEST", "Nickname must not contain control characters"));
  auto t = taken(*d.db, "nickname", nick, cur.id);
  if (!t) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update user"));
  if (*t) return std::unexpected(refuse(409, "CONFLICT", "Nickname is already taken"));
  p.nickname = nick;
  return {};
}

// A new avatar or banner must be the caller's own upload; the file it replaces goes
// once the change is stored. Naming the current image again is a valid no-op.
Outcome<void> ProfileUpdate::images() {
  if (p.avatar_url)
    if (auto g = admin::RequireOwnedUpload(*d.db, a, "avatar_url", *p.avatar_url, cur.avatar_url, cur.id, {"avatar"},
                                           admin::UploadMatch::FileOrDerivative);
        !g)
      return g;
  if (p.banner_url)
    if (auto g = admin::RequireOwnedUpload(*d.db, a, "banner_url", *p.banner_url, cur.banner_url, cur.id, {"banner"}); !g)
      return g;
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
  return {};
}

Outcome<void> ProfileUpdate::plainFields() {
  if (p.nickname) ch.set("nickname", *p.nickname);
  if (p.bio) {
    if (str::utf8_length(*p.bio) > kMaxBio)
      return std::unexpected(refuse(400, "BAD_REQUEST", "Bio must be at most 200 characters"));
    ch.set("bio", *p.bio);
  }
  if (p.avatar_border_color) {
    if (!valid_border_color(*p.avatar_border_color))
      return std::unexpected(
          refuse(400, "BAD_REQUEST", "Avatar border color must be empty or a hex colour such as #5865f2"));
    ch.set("avatar_border_color", *p.avatar_border_color);
  }
  if (p.status) {
    if (!valid_status(*p.status))
      return std::unexpected(refuse(400, "BAD_REQUEST", "Status must be one of: online, dnd, idle, invisible"));
    ch.set("status", *p.status);
  }
  return {};
}

// A new address is unverified until its link is used; an empty one clears it.
Outcome<void> ProfileUpdate::emailField() {
  if (!p.email) return {};
  std::string e(str::trim(str::lower(*p.email)));
  if (e.empty()) {
    p.email = std::string();
    ch.set("verified", int64_t(1));
    ch.set("email", *p.email);
    return {};
  }
  auto addr = email::parse_mailbox(e);
  if (!addr) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid email format"));
  e = *addr;
  auto t = taken(*d.db, "email", e, cur.id);
  if (!t) return std::unexpected(refuse(500, "INTERNAL_ERROR", "Failed to update user"));
  if (*t) return std::unexpected(refuse(409, "CONFLICT", "Email is already in use"));
  if (e != cur.email) {
    // An address that can never receive its link would lock the account out.
    if (!d.mail || !d.mail->configured())
      return std::unexpected(refuse(400, "EMAIL_NOT_CONFIGURED", "Email is not configured on this server"));
    // The new address gets a mail: within the limits of mails one user and one address may cause.
    if (auto wait = auth::mail_flood().take(cur.id, e)) {
      Refusal r = refuse(429, auth::kMailFloodCode, auth::kMailFloodMessage);
      r.details = json::object{{"retry_after_seconds", *wait}};
      return std::unexpected(std::move(r));
    }
    needs_verification = true;
    ch.set("verified", int64_t(0));
  }
  p.email = e;
  ch.set("email", *p.email);
  return {};
}

Outcome<void> ProfileUpdate::store() {
  if (ch.cols.empty()) return {};
  auto st = write_changes(*d.db, cur.id, p, ch);
  if (!st) {
    if (st.error().code == kErrNicknameTaken) return std::unexpected(refuse(409, "CONFLICT", "Nickname is already taken"));
    if (st.error().code == kErrEmailInUse) return std::unexpected(refuse(409, "CONFLICT", "Email is already in use"));
    if (st.error().code == kErrUserGone) {
      // Removed meanwhile: the images it asked for are named by no kept row and go too.
      std::vector<utils::DroppedUpload> asked;
      if (p.avatar_url) asked.push_back(utils::dropped(*p.avatar_url, cur.id, {"avatar"}));
      if (p.banner_url) asked.push_back(utils::dropped(*p.banner_url, cur.id, {"banner"}));
      utils::remove_dropped_uploads(*d.db, d.upload_dir, nullptr, asked);
      return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
    }
    return std::unexpected(admin::internal(a, "Failed to update user", st.error()));
  }
  utils::remove_dropped_uploads(*d.db, d.upload_dir, nullptr, drops);
  return {};
}

// The stored record, the verification link of a new address, USER_UPDATE; an account
// removed meanwhile is not found (nothing of it is announced).
Outcome<ProfileChange> ProfileUpdate::finish() {
  auto fresh = db::find<db::User>(*d.db, cur.id);
  if (fresh && !*fresh) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  ProfileChange out{fresh ? **fresh : cur, false};
  if (needs_verification) {
    auto token = auth::make_link(*d.db, out.user.id, auth::kLinkVerify);
    if (token) {
      out.email_pending = true;
      auth::queue_verification_mail(d.mail, a.request_id, out.user.email, *token, "[auth] send email verification error");
    } else {
      log::error("[auth] create token error", {{"req_id", json::value(a.request_id)}, {"err", json::value(token.error().message)}});
    }
  }
  hooks::Broadcast("USER_UPDATE", user_update_payload(out.user));
  return out;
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

Outcome<ProfileChange> UpdateProfile(const AccountDeps& d, const Actor& a, const std::optional<ProfilePatch>& patch) {
  if (!patch) return std::unexpected(refuse(400, "BAD_REQUEST", "Invalid request body"));
  auto found = db::find<db::User>(*d.db, a.user_id);
  if (!found || !*found) return std::unexpected(refuse(404, "NOT_FOUND", "User not found"));
  const db::User cur = **found;
  ProfileUpdate up{d, a, *patch, cur, {}, {}};
  for (auto step : {&ProfileUpdate::nickname, &ProfileUpdate::images, &ProfileUpdate::plainFields,
                    &ProfileUpdate::emailField})
    if (auto r = (up.*step)(); !r) return std::unexpected(r.error());
  if (up.ch.cols.empty() && !up.unchanged_image) return std::unexpected(refuse(400, "BAD_REQUEST", "No fields to update"));
  // The removal holds the account's lock too: the write and its USER_UPDATE come
  // wholly before it or find the account gone.
  std::lock_guard row(common::RowLock(common::RowKind::User, cur.id));
  if (auto r = up.store(); !r) return std::unexpected(r.error());
  return up.finish();
}

}  // namespace qirova::users
