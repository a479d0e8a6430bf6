/*
 * Builds the HTTP handlers for listing, reading, creating, changing, deleting and cloning themes,
 * and registers their routes. Handlers that write take the theme background lock, check limits or
 * ownership, store the change, broadcast it, release the lock and only then respond. The two
 * reading handlers take no lock and rely on loadVisibleThemes to leave out what the caller may not
 * see. Each handler holds its own copy of `deps`.
 */
#include "themes/routes.h"

#include <boost/json.hpp>

#include "common/canonical_json.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/text_guard.h"

namespace qirova::themes {
namespace json = boost::json;

namespace {

// Takes the list by value because themesAsRead rewrites its elements in place before they become
// JSON.
json::array themes_array(std::vector<db::Theme> list) {
  themesAsRead(list);
  json::array out;
  for (const auto& t : list) out.push_back(themeJSON(t));
  return out;
}

}  // namespace

http::HandlerFn GetThemesHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    noStorePerCaller(ctx);
    auto list = loadVisibleThemes(*deps.db, ctx.user_id);
    if (!list) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query themes");
    ctx.json(200, json::object{{"themes", themes_array(std::move(*list))}});
  };
}

http::HandlerFn GetThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    noStorePerCaller(ctx);
    // Uses the same visibility rule as the list, narrowed to one id. A hidden theme and a missing
    // one both give an empty list, hence the same 404.
    auto list = loadVisibleThemes(*deps.db, ctx.user_id, ctx.param("id"));
    if (!list) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query theme");
    if (list->empty()) return themeNotFound(ctx);
    respondTheme(ctx, 200, list->front());
  };
}

http::HandlerFn CreateThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    ThemePayload p;
    if (!bindThemePayload(ctx, true, p)) return;
    // Held from the limit check through the insert. Without it, two requests at 2 of 3 themes
    // could both find room and store a fourth. The body is bound earlier, so a bad request never
    // takes the lock.
    auto lock = db::lockThemeBackgrounds();
    const auto limits = personalThemeLimits(*deps.db);
    if (!limits.enabled) return personalThemesDisabled(ctx);
    if (!checkPersonalThemeRoom(ctx, *deps.db, ctx.user_id, limits.maximum)) return;
    db::Theme t;
    t.id = crypto::uuid_v4();
    t.type = "user";
    t.author_id = ctx.user_id;
    if (!insertTheme(ctx, *deps.db, t, ctx.user_id, false, p)) return;
    // Sent before the lock is released, so events are issued in the order of the writes they
    // report.
    broadcastThemeUpdated(t);
    lock.release();
    respondTheme(ctx, 201, t);
  };
}

http::HandlerFn UpdateThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    ThemePayload p;
    if (!bindThemePayload(ctx, false, p)) return;
    auto lock = db::lockThemeBackgrounds();
    // Only the switch matters here; an update adds no theme, so the maximum is not checked.
    if (!personalThemeLimits(*deps.db).enabled) return personalThemesDisabled(ctx);
    auto t = loadOwnTheme(ctx, *deps.db, ctx.param("id"), ctx.user_id);
    if (!t) return;
    if (!saveThemeUpdate(ctx, deps, *t, ctx.user_id, false, p)) return;
    broadcastThemeUpdated(*t);
    lock.release();
    respondTheme(ctx, 200, *t);
  };
}

http::HandlerFn DeleteThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    // The personal theme settings are not consulted, so users can still remove their themes while
    // the feature is off.
    auto lock = db::lockThemeBackgrounds();
    auto t = loadOwnTheme(ctx, *deps.db, ctx.param("id"), ctx.user_id);
    if (!t) return;
    if (!deleteThemes(&ctx, deps, {*t})) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to delete theme");
    broadcastThemeDeleted(*t);
    lock.release();
    ctx.json(200, json::object{{"success", true}});
  };
}

namespace {

// The clone body: {"name": text}; empty is accepted. nullopt when unreadable.
std::optional<std::string> clone_name(const http::Ctx& ctx) {
  // The route passes oversized bodies on to the handler, so the overflow flag has to be tested
  // before the body is parsed.
  if (ctx.req.body_overflow || ctx.req.body.size() > kThemeBodyMax) return std::nullopt;
  if (ctx.req.body.empty()) return std::string();
  auto v = cjson::parse_strict(ctx.req.body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string name;
  for (const auto& kv : v->as_object()) {
    // Matches the key in any case and ignores other members. The last text wins and null changes
    // nothing: {"name":"A","Name":null} gives "A".
    if (cjson::fold_key(std::string_view(kv.key())) != cjson::fold_key("name")) continue;
    if (kv.value().is_null()) continue;
    if (!kv.value().is_string()) return std::nullopt;
    name = std::string(kv.value().get_string());
  }
  return name;
}

}  // namespace

http::HandlerFn CloneThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    auto body_name = clone_name(ctx);
    if (!body_name) return themeError(ctx, 400, "BAD_REQUEST", "Invalid request body");
    // Trimming comes first so that leading spaces do not use up the limit. A long name is cut
    // here, while create refuses it.
    std::string name = truncateRunes(trimSpace(*body_name), kThemeNameMax);
    if (str::has_control(name)) return themeError(ctx, 400, "BAD_REQUEST", "Name must not contain control characters");
    auto lock = db::lockThemeBackgrounds();
    const auto limits = personalThemeLimits(*deps.db);
    if (!limits.enabled) return personalThemesDisabled(ctx);
    auto src = loadVisibleThemes(*deps.db, ctx.user_id, ctx.param("id"));
    if (!src) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query theme");
    if (src->empty()) return themeNotFound(ctx);
    // Comes after the lookup, so an unknown id gives 404 even to a user who is already at the
    // maximum.
    if (!checkPersonalThemeRoom(ctx, *deps.db, ctx.user_id, limits.maximum)) return;
    // Covers a missing, null or blank name alike, since all three are empty after trimming.
    if (name.empty()) name = truncateRunes(src->front().name, kThemeNameMax);
    db::Theme t = cloneTheme("user", ctx.user_id, name, src->front());
    if (!db::insert(*deps.db, t)) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to create theme");
    broadcastThemeUpdated(t);
    lock.release();
    respondTheme(ctx, 201, t);
  };
}

void register_public_theme_routes(http::Group& pub, const Deps& deps, http::HandlerFn optional_auth) {
  pub.get("/themes", optional_auth, GetThemesHandler(deps));
  pub.get("/themes/:id", optional_auth, GetThemeHandler(deps));
}

void register_personal_theme_routes(http::Group& signed_in, const Deps& deps) {
  // Lets the handlers answer an oversized body themselves: create and update with their theme
  // error, clone with a plain 400.
  const http::BodySpec theme_body{.limit = kThemeBodyMax, .mode = http::BodySpec::Mode::OverflowToHandler};
  signed_in.post("/themes", CreateThemeHandler(deps));
  signed_in.body("POST", "/themes", theme_body);
  signed_in.put("/themes/:id", UpdateThemeHandler(deps));
  signed_in.body("PUT", "/themes/:id", theme_body);
  signed_in.del("/themes/:id", DeleteThemeHandler(deps));
  signed_in.post("/themes/:id/clone", CloneThemeHandler(deps));
  signed_in.body("POST", "/themes/:id/clone", theme_body);
  signed_in.get("/users/me/theme", GetUserThemeHandler(deps));
  signed_in.put("/users/me/theme", UpdateUserThemeHandler(deps));
}

}  // namespace qirova::themes
