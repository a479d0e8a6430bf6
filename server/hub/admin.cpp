/*
 * Lets administrators read the directory status, change what the card shows and create or replace
 * the key. Each handler checks its input, calls a function that works on the database and returns
 * a Result, then turns error codes into HTTP answers. A successful change is written to the audit
 * log and answered with a freshly read status, so the client sees what is stored and not what it
 * sent. The credential row with id 1 is the state they share; settings can be changed only once it
 * exists.
 */
#include "hub/admin.h"
#include "hub/icon.h"

#include "audit/audit.h"
#include "common/log.h"
#include "db/record.h"
#include "http/redact.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::hub {
namespace json = boost::json;
namespace {

void admin_error(http::Ctx& ctx, int status, std::string_view code, std::string_view message) {
  ctx.error(status, code, message);
}

// A member that is absent or null is left alone; one of another type fails.
template <class T>
bool take(const json::object& o, std::string_view key, std::optional<T>& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_bool()) return false;
    out = v->as_bool();
  } else {
    if (!v->is_string()) return false;
    out = std::string(v->as_string());
  }
  return true;
}

// All or nothing: {"enabled": true, "description": 5} yields nullopt, so the valid member is not
// applied either. Members with other names are ignored.
std::optional<UpdateRequest> parse_update(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  const auto& o = body->as_object();
  UpdateRequest r;
  if (!take(o, "enabled", r.enabled) || !take(o, "show_members", r.show_members) ||
      !take(o, "show_online", r.show_online) || !take(o, "description", r.description))
    return std::nullopt;
  return r;
}

// The handlers call this before anything else, so the header is in place for errors too. It
// matters most for the reply that carries a new key.
void no_store(http::Ctx& ctx) { ctx.res.headers.set("Cache-Control", "no-store"); }

void answer_status(http::Ctx& ctx, const AdminDeps& d) {
  auto st = GetAdminStatus(*d.db, d.online_ids);
  if (!st) {
    http::LogWithReq(&ctx, log::Level::Error, "qirohub: admin status", log::Attr{"err", st.error().message});
    return admin_error(ctx, 500, "INTERNAL_ERROR", "Failed to load hub status");
  }
  ctx.json(200, *st);
}

}  // namespace


// Without a stored credential the reply is built from a default Credential, so it has the same
// members either way, with "configured" and the three switches false. A failed query fails the
// whole status.
Result<json::object> GetAdminStatus(db::Db& db, const OnlineIDsFn& online_ids) {
  json::object o;
  o["env_disabled"] = Disabled();
  auto name = ServerName(db);
  if (!name) return std::unexpected(name.error());
  // The two counts start as null, which means "not shown" and stays distinct from the bucket "0".
  json::object preview{{"name", *name}, {"registration_mode", effectiveRegistrationMode(db)},
                       {"members", nullptr}, {"online", nullptr}};
  auto cred = LoadCredential(db);
  if (!cred) return std::unexpected(cred.error());
  Credential c;
  bool configured = cred->has_value();
  if (configured) c = **cred;
  o["configured"] = configured;
  o["enabled"] = configured && c.enabled;
  o["key_id"] = c.key_id;
  o["key_id_display"] = DisplayKeyID(c.key_id);
  o["show_members"] = configured && c.show_members;
  o["show_online"] = configured && c.show_online;
  o["description"] = c.description;
  bool icon_ok = ValidIconPath(c.icon_path);
  // A stored path that fails ValidIconPath is reported as empty, together with the stored reason.
  o["icon_path"] = icon_ok ? c.icon_path : std::string();
  o["icon_unavailable_reason"] = icon_ok ? std::string() : c.icon_reason;
  // A time that is missing or still at its default becomes null, so it does not appear as a real
  // date.
  o["last_read_at"] = c.last_read_at && *c.last_read_at != time::TimePoint{}
                          ? json::value(db::time_json(*c.last_read_at))
                          : json::value(nullptr);
  o["last_state"] = c.last_state;
  if (configured && c.show_members) {
    auto n = CountMembers(db);
    if (!n) return std::unexpected(n.error());
    // Uses the same counting and buckets as buildServer, so the preview matches the card: 12
    // members show as "5-19".
    preview["members"] = Bucket(*n);
  }
  if (configured && c.show_online) {
    auto n = CountOnline(db, online_ids ? online_ids() : std::vector<std::string>{});
    if (!n) return std::unexpected(n.error());
    preview["online"] = Bucket(*n);
  }
  o["preview"] = std::move(preview);
  return o;
}

// Checks the description first, then that a credential exists, and writes all given fields in one
// UPDATE, so they change together or not at all.
Result<std::vector<std::string>> ApplyAdminUpdate(db::Db& db, const UpdateRequest& req) {
  if (req.description && !ValidDescription(*req.description)) return std::unexpected(ErrInvalidDescription());
  auto cred = LoadCredential(db);
  if (!cred) return std::unexpected(cred.error());
  if (!*cred) return std::unexpected(ErrNotConfigured());
  std::vector<std::string> changes;
  std::string sets;
  std::vector<db::Value> args;
  // The name becomes part of the SQL text, so pass only fixed column names; the value is bound.
  // Each call must add one "?" and one argument together, as they are matched by position.
  auto flag = [&](const char* name, const std::optional<bool>& v) {
    if (!v) return;
    changes.push_back(std::string(name) + "=" + (*v ? "true" : "false"));
    sets += std::string(name) + " = ?, ";
    args.emplace_back(int64_t(*v ? 1 : 0));
  };
  flag("enabled", req.enabled);
  flag("show_members", req.show_members);
  flag("show_online", req.show_online);
  if (req.description) {
    // Only the field's name is listed, which keeps its text out of the audit entry.
    changes.push_back("description");
    sets += "description = ?, ";
    args.emplace_back(*req.description);
  }
  // A request without fields stops here, so updated_at and the cache stay untouched.
  if (changes.empty()) return changes;
  args.emplace_back(db::time_text(time::now()));
  // Every piece of sets ends in ", ", so a last column must follow. With enabled true and
  // show_online false the text is "enabled = ?, show_online = ?, updated_at = ?" and the arguments
  // are 1, 0 and the time.
  auto n = db.exec_v("UPDATE hub_credentials SET " + sets + "updated_at = ? WHERE id = 1", args);
  if (!n) return std::unexpected(n.error());
  // The row can disappear between the load and this write; that is reported like a credential that
  // never existed.
  if (*n == 0) return std::unexpected(ErrNotConfigured());
  // Must follow the write: a cache dropped earlier could be filled again from the old row.
  InvalidateCache();
  return changes;
}

// The handler keeps its own copy of d, but d.db is only a pointer, so the database must outlive
// the routes.
http::HandlerFn GetHubAdminHandler(const AdminDeps& d) {
  return [d](http::Ctx& ctx) {
    no_store(ctx);
    answer_status(ctx, d);
  };
}

http::HandlerFn UpdateHubAdminHandler(const AdminDeps& d) {
  return [d](http::Ctx& ctx) {
    no_store(ctx);
    auto req = parse_update(ctx);
    if (!req) return admin_error(ctx, 400, "BAD_REQUEST", "Invalid request body");
    auto changes = ApplyAdminUpdate(*d.db, *req);
    if (!changes) {
      const auto& code = changes.error().code;
      if (code == kErrNotConfigured) return admin_error(ctx, 409, "HUB_KEY_REQUIRED", "Generate a key first");
      if (code == kErrInvalidDescription)
        return admin_error(ctx, 400, "BAD_REQUEST",
                           "Description must be at most 200 characters with no control characters or line breaks");
      http::LogWithReq(&ctx, log::Level::Error, "qirohub: admin update", log::Attr{"err", changes.error().message});
      return admin_error(ctx, 500, "INTERNAL_ERROR", "Failed to update hub settings");
    }
    // Runs whenever the request sets enabled to true, even if it was true before.
    if (req->enabled && *req->enabled) OnServerIconWritten(d.upload_dir);
    if (!changes->empty()) {
      std::string details = "fields:";
      for (const auto& c : *changes) details += " " + c;
      (void)audit::write_audit_log(*d.db, ctx.user_id, "update_hub", "hub", "1", details, ctx.client_ip);
    }
    answer_status(ctx, d);
  };
}

// The client sends the key id it believes is current, empty for a first key. If RotateCredential
// finds another one, the answer is 409, so a stale page cannot replace a newer key unnoticed.
http::HandlerFn GenerateHubKeyHandler(const AdminDeps& d) {
  return [d](http::Ctx& ctx) {
    no_store(ctx);
    auto body = ctx.body_json();
    const json::value* expected = body && body->is_object() ? body->as_object().if_contains("expected_key_id") : nullptr;
    if (!expected || !expected->is_string())
      return admin_error(ctx, 400, "BAD_REQUEST", "expected_key_id is required");
    std::string previous(expected->as_string());
    // Checked before the rotation, so a host that is turned off keeps its present key.
    if (Disabled())
      return admin_error(ctx, 409, "HUB_DISABLED_BY_ENV", "qiroHub is turned off on this host (QIRO_HUB=off)");
    auto rot = RotateCredential(*d.db, previous);
    if (!rot) {
      if (rot.error().code == kErrKeyChanged)
        return admin_error(ctx, 409, "HUB_KEY_CHANGED", "The key was changed elsewhere; reload and try again");
      http::LogWithReq(&ctx, log::Level::Error, "qirohub: generate credential", log::Attr{"err", rot.error().message});
      return admin_error(ctx, 500, "INTERNAL_ERROR", "Failed to generate key");
    }
    // Records only key ids; the key itself goes nowhere but into the reply.
    std::string details = previous.empty() ? "first key_id: " + rot->key_id
                                           : "regenerate key_id: " + rot->key_id + " previous: " + previous;
    (void)audit::write_audit_log(*d.db, ctx.user_id, "generate_hub_key", "hub", "1", details, ctx.client_ip);
    OnServerIconWritten(d.upload_dir);
    auto status = GetAdminStatus(*d.db, d.online_ids);
    json::object st;
    if (status) {
      st = std::move(*status);
    } else {
      // The new key is already stored and this reply is where it is shown, so a failed status read
      // must not lose it. A short status with the three known members is sent instead.
      log::warn("qirohub: status after generate", {log::Attr{"err", status.error().message}});
      st = json::object{{"configured", true}, {"key_id", rot->key_id}, {"key_id_display", DisplayKeyID(rot->key_id)}};
    }
    ctx.json(200, json::object{{"key", rot->key},
                               {"key_id", rot->key_id},
                               {"key_id_display", DisplayKeyID(rot->key_id)},
                               {"status", std::move(st)}});
  };
}

void register_hub_admin_routes(http::Group& signed_in, const AdminDeps& d) {
  auto gate = [] { return perm::RequirePermission(perm::kManageSystem); };
  signed_in.get("/admin/hub", gate(), GetHubAdminHandler(d));
  signed_in.put("/admin/hub", gate(), UpdateHubAdminHandler(d));
  signed_in.post("/admin/hub/key", gate(), GenerateHubKeyHandler(d));
}

}  // namespace qirova::hub
