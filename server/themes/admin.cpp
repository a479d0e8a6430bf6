// Server themes administered by holders of manage_expressions.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "audit/audit.h"
#include "db/schema_accounts.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "themes/admin.h"

namespace qirova::themes {
namespace json = boost::json;

// A failed read stays an error instead of turning into the empty id, so the delete handler cannot
// take an unreadable setting for "this theme is not global".
Result<std::string> globalThemeID(db::Querier& q) {
  auto v = db::get_server_setting(q, "global_theme_id");
  if (!v) return std::unexpected(v.error());
  return v->value_or("");
}

// Every nullopt path has already written the response, so a caller must return at once and write
// nothing more.
std::optional<db::Theme> loadServerTheme(http::Ctx& ctx, db::Querier& q, std::string_view id) {
  auto t = db::find<db::Theme>(q, std::string(id));
  if (!t) {
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query theme");
    return std::nullopt;
  }
  // The empty row is tested before its type is read. A personal theme gets the same reply as an
  // unknown id, so the answer does not tell that the id exists.
  if (!*t || (*t)->type == "user") {
    themeNotFound(ctx);
    return std::nullopt;
  }
  if ((*t)->type == "builtin") {
    themeError(ctx, 403, "FORBIDDEN", "Built-in themes cannot be changed");
    return std::nullopt;
  }
  return std::move(**t);
}

namespace {

using Counts = std::map<std::string, int64_t>;

// The SQL must select the key first and the count second, and group by the key: a repeated key
// would overwrite the earlier count, not add to it.
Result<Counts> count_rows(db::Querier& q, std::string_view sql) {
  Counts out;
  auto st = q.query(sql, [&](const db::Row& r) { out[r.text(0)] = r.i64(1); });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The grouped queries return no row for a theme nobody uses, so a missing key means 0.
int64_t count_of(const Counts& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// The write's result is dropped on purpose: the handlers call this after the change is stored, and
// a failed audit entry does not alter their reply.
void audit_theme(const http::Ctx& ctx, const Deps& deps, std::string_view action, std::string_view target_type,
                 std::string_view target_id, std::string_view details) {
  (void)audit::write_audit_log(*deps.db, ctx.user_id, action, target_type, target_id, details, ctx.client_ip);
}

}  // namespace

// Usage comes from two grouped queries merged in memory, so the number of queries does not grow
// with the number of themes. If one read fails the whole request answers 500; no list goes out
// with partial counts.
http::HandlerFn AdminListThemesHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    auto list = db::select<db::Theme>(*deps.db, "WHERE type = 'server' ORDER BY name ASC");
    if (!list) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query themes");
    auto global = globalThemeID(*deps.db);
    if (!global) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to read the global theme");
    auto users = count_rows(*deps.db,
                            "SELECT theme_id, COUNT(*) FROM users WHERE theme_mode = 'custom' AND theme_id IS NOT NULL "
                            "AND theme_id != '' GROUP BY theme_id");
    if (!users) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to count theme users");
    // Channel settings are key/value rows, so the table is joined to itself: t holds the theme id
    // and m the mode of the same channel. A channel with a theme_id row but a mode other than
    // 'custom' drops out, and the join to channels drops settings whose channel no longer exists.
    auto channels = count_rows(
        *deps.db,
        "SELECT t.value, COUNT(*) FROM channel_settings t JOIN channel_settings m "
        "ON m.channel_id = t.channel_id AND m.key = 'theme_mode' AND m.value = 'custom' "
        "JOIN channels c ON c.id = t.channel_id WHERE t.key = 'theme_id' AND t.value IS NOT NULL AND t.value != '' "
        "GROUP BY t.value");
    if (!channels) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to count theme channels");
    json::array rows;
    for (const auto& t : *list) {
      json::object row = themeJSON(themeAsRead(t));
      row["usage"] = json::object{{"is_global", t.id == *global},
                                  {"channel_count", count_of(*channels, t.id)},
                                  {"user_count", count_of(*users, t.id)}};
      rows.push_back(std::move(row));
    }
    ctx.json(200, json::object{{"themes", std::move(rows)}});
  };
}

// Deps is copied into the handler, which runs long after registration; the database it points to
// must outlive the routes.
http::HandlerFn AdminCreateThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    ThemePayload p;
    if (!bindThemePayload(ctx, true, p)) return;
    // Taken after the payload is bound, so a refused payload never holds it, and released before
    // the audit write and the reply.
    auto lock = db::lockThemeBackgrounds();
    db::Theme t;
    t.id = crypto::uuid_v4();
    t.type = "server";
    t.author_id = ctx.user_id;
    // Only id, type and author are set above; the name used by the audit entry below is filled in
    // from the payload here.
    if (!insertTheme(ctx, *deps.db, t, ctx.user_id, true, p)) return;
    broadcastThemeUpdated(t);
    lock.release();
    audit_theme(ctx, deps, "create_theme", "theme", t.id, "name: " + t.name);
    respondTheme(ctx, 201, t);
  };
}

http::HandlerFn AdminUpdateThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    ThemePayload p;
    if (!bindThemePayload(ctx, false, p)) return;
    // The load, the type check and the save run under one hold of the lock, so the theme that was
    // checked is the one saved.
    auto lock = db::lockThemeBackgrounds();
    auto t = loadServerTheme(ctx, *deps.db, ctx.param("id"));
    if (!t) return;
    // Changes the loaded theme in place, so the event, the audit entry and the reply carry the new
    // values: renaming Team to Crew is audited as "name: Crew".
    if (!saveThemeUpdate(ctx, deps, *t, ctx.user_id, true, p)) return;
    broadcastThemeUpdated(*t);
    lock.release();
    audit_theme(ctx, deps, "update_theme", "theme", t->id, "name: " + t->name);
    respondTheme(ctx, 200, *t);
  };
}

http::HandlerFn AdminDeleteThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    auto lock = db::lockThemeBackgrounds();
    auto t = loadServerTheme(ctx, *deps.db, ctx.param("id"));
    if (!t) return;
    auto global = globalThemeID(*deps.db);
    if (!global) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to read the global theme");
    // Checked before anything is removed, so a refusal leaves the row and everyone's theme choice
    // as they were.
    if (*global == t->id)
      return themeError(ctx, 409, "THEME_IN_USE",
                        "This theme is currently set as the server global theme. Change the global theme before "
                        "deleting.",
                        json::object{{"used_by", "server_global"}});
    // The counts tell how many users and channels were reset and feed both the audit entry and the
    // reply, e.g. "reset_users: 3, reset_channels: 2".
    auto counts = deleteThemes(&ctx, deps, {*t});
    if (!counts) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to delete theme");
    broadcastThemeDeleted(*t);
    lock.release();
    audit_theme(ctx, deps, "delete_theme", "theme", t->id,
                fmt::format("name: {}, reset_users: {}, reset_channels: {}", t->name, counts->users,
                            counts->channels));
    ctx.json(200, json::object{{"success", true}, {"reset_users", counts->users}, {"reset_channels", counts->channels}});
  };
}

void register_theme_admin_routes(http::Group& signed_in, const Deps& deps) {
  // Body rules are registered by method and path, apart from the handlers, so a changed path must
  // be changed in both calls.
  const http::BodySpec theme_body{.limit = kThemeBodyMax, .mode = http::BodySpec::Mode::OverflowToHandler};
  auto gate = [] { return perm::RequirePermission(perm::kManageExpressions); };
  signed_in.get("/admin/themes", gate(), AdminListThemesHandler(deps));
  signed_in.post("/admin/themes", gate(), AdminCreateThemeHandler(deps));
  signed_in.body("POST", "/admin/themes", theme_body);
  signed_in.put("/admin/themes/:id", gate(), AdminUpdateThemeHandler(deps));
  signed_in.body("PUT", "/admin/themes/:id", theme_body);
  signed_in.del("/admin/themes/:id", gate(), AdminDeleteThemeHandler(deps));
  signed_in.get("/admin/personal-themes", gate(), ListPersonalThemesHandler(deps));
  signed_in.get("/admin/personal-themes/:user_id", gate(), GetPersonalThemesHandler(deps));
  signed_in.del("/admin/personal-themes/:user_id", gate(), DeletePersonalThemesHandler(deps));
  signed_in.del("/admin/personal-themes/:user_id/:theme_id", gate(), DeletePersonalThemeHandler(deps));
  signed_in.post("/admin/personal-themes/:user_id/:theme_id/adopt", gate(), AdoptPersonalThemeHandler(deps));
}

}  // namespace qirova::themes
