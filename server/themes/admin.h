#pragma once
// Theme administration (permission manage_expressions): server themes with their
// use, and moderation of personal themes (survey, one user's themes, delete, adopt).
#include <optional>
#include <string>

#include "common/crypto.h"
#include "http/router.h"
#include "themes/themes.h"

namespace qirova::themes {

void register_theme_admin_routes(http::Group& signed_in, const Deps& deps);

// "global_theme_id" ("" when the row is missing).
Result<std::string> globalThemeID(db::Querier& q);
// A server theme for a change; nullopt when it has answered (404 personal/missing, 403 built-in).
std::optional<db::Theme> loadServerTheme(http::Ctx& ctx, db::Querier& q, std::string_view id);
// The user's personal themes (one when theme_id is given); nullopt when it has answered.
std::optional<std::vector<db::Theme>> loadPersonalThemesOf(http::Ctx& ctx, db::Querier& q, std::string_view user_id,
                                                           std::optional<std::string_view> theme_id);

http::HandlerFn AdminListThemesHandler(const Deps& deps);
http::HandlerFn AdminCreateThemeHandler(const Deps& deps);
http::HandlerFn AdminUpdateThemeHandler(const Deps& deps);
http::HandlerFn AdminDeleteThemeHandler(const Deps& deps);
http::HandlerFn ListPersonalThemesHandler(const Deps& deps);
http::HandlerFn GetPersonalThemesHandler(const Deps& deps);
http::HandlerFn DeletePersonalThemesHandler(const Deps& deps);
http::HandlerFn DeletePersonalThemeHandler(const Deps& deps);
http::HandlerFn AdoptPersonalThemeHandler(const Deps& deps);

// The survey's pure parts, for tests: clamped signed decimals and lower-casing.
int64_t parseClampedInt(std::string_view s);
std::string lowerUnicode(std::string_view s);

}  // namespace qirova::themes
