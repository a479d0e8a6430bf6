/*
 * Answers GET /settings for signed-in and signed-out callers and changes one setting per PUT
 * /settings. A read resolves the caller's permissions and hands them to admin::ReadServerSettings;
 * a write parses the body and passes it, with the acting user, to admin::UpdateServerSetting. The
 * follow-up work of a write, such as the TURN reload, hangs on callbacks that
 * SettingsOperationDeps puts together once, when the write route is registered.
 */
#include "api/server_settings.h"

#include <boost/json.hpp>

#include "admin/server_settings.h"
#include "api/admin_routes.h"
#include "admin/turn_control.h"
#include "auth/middleware.h"
#include "hub/admin.h"
#include "hub/icon.h"
#include "hub/keys.h"
#include "common/log.h"
#include "perm/perm.h"

#include <thread>

namespace qirova::api {
namespace json = boost::json;
namespace {

void getSettings(http::Ctx& ctx, db::Db& db) {
  // The answer depends on who asks, so it must not be stored and reused for another caller.
  ctx.res.headers.set("Cache-Control", "no-store");
  ctx.res.headers.add("Vary", "Authorization");
  std::optional<perm::Resolved> who;
  if (!ctx.user_id.empty()) {
    auto r = perm::Resolve(ctx.user_id);
    // A user id that perm doesn't know is treated like a signed-out caller: who stays empty and
    // the read goes on. Other failures end in a 500 rather than in an answer with fewer rights.
    if (r) who = std::move(*r);
    else if (!perm::IsUnknownUser(r.error())) return ctx.error(500, "INTERNAL_ERROR", "Failed to resolve permissions");
  }
  auto out = admin::ReadServerSettings(db, who);
  if (!out) return AnswerRefusal(ctx, out.error());
  ctx.json(200, json::object{{"settings", std::move(*out)}});
}

struct Body {
  std::string key, value;
};

// Both members must be texts when present; anything else reads as no body.
std::optional<Body> readBody(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  Body b;
  for (auto [name, out] : {std::pair{"key", &b.key}, std::pair{"value", &b.value}}) {
    const json::value* m = o.if_contains(name);
    // A missing or null member stays an empty text: {"key":"a","value":null} gives "a" and "", and
    // {} gives two empty texts. Both count as a body and go on to UpdateServerSetting, while
    // {"key":5} is refused with 400.
    if (!m || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *out = std::string(m->get_string());
  }
  return b;
}

void putSetting(http::Ctx& ctx, const admin::SettingsDeps& deps) {
  auto b = readBody(ctx.req.body);
  if (!b) return ctx.error(400, "BAD_REQUEST", "Key and value are required");
  auto r = admin::UpdateServerSetting(deps, AdminActor(ctx), std::move(b->key), std::move(b->value));
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(200, json::object{{"setting", admin::SettingRowJSON(*r)}});
}

}  // namespace

admin::SettingsDeps SettingsOperationDeps(const ServerSettingsDeps& deps) {
  // The directory card shows the server's name, icon and registration mode.
  return admin::SettingsDeps{.db = deps.db,
                             .upload_dir = deps.upload_dir,
                             .box = deps.box,
                             .on_written = [](std::string_view key) { hub::OnSettingWritten(key); },
                             .on_icon_written = [](const std::string& dir) { hub::OnServerIconWritten(dir); },
                             .reload_ai = deps.ai_reload,
                             // Each on a thread of its own: a restart may open listeners and the
                             // registration may wait for a name lookup. Reloads queue on TURNMu and
                             // each reads the settings anew, so the last applies the latest values.
                             .reload_turn =
                                 [] {
                                   // Detached, so the PUT doesn't wait for the reload and a
                                   // failure shows up only in the log.
                                   std::thread([] {
                                     if (auto st = admin::ReloadTURN(); !st)
                                       log::warn("[turn] reload after a settings change failed",
                                                 {{"error", json::string(st.error().message)}});
                                   }).detach();
                                 },
                             .register_self_addrs = [db = deps.db, box = deps.box] {
                               // Copies the two pointers into the thread, which may still run
                               // after the request has ended.
                               std::thread([db, box] { admin::RegisterConfiguredSelfAddrs(*db, box); }).detach();
                             }};
}

void register_server_settings_read_route(http::Group& pub, const ServerSettingsDeps& deps) {
  // Copies the pointer out, because the caller passes a temporary struct that is gone when
  // requests arrive.
  db::Db* db = deps.db;
  pub.get("/settings", auth::OptionalAuth(*db, deps.jwt_secret), [db](http::Ctx& ctx) { getSettings(ctx, *db); });
}

void register_server_settings_write_route(http::Group& signed_in, const ServerSettingsDeps& deps) {
  signed_in.put("/settings", [op = SettingsOperationDeps(deps)](http::Ctx& ctx) { putSetting(ctx, op); });
}

}  // namespace qirova::api
