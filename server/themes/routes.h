#pragma once
// The theme routes: thin REST adapters over the theme operations.
#include <string>

#include "http/router.h"
#include "themes/themes.h"

namespace qirova::themes {

// GET /themes and /themes/:id behind `optional_auth` (anonymous callers allowed).
void register_public_theme_routes(http::Group& pub, const Deps& deps, http::HandlerFn optional_auth);
// POST /themes, PUT/DELETE /themes/:id, POST /themes/:id/clone, GET/PUT /users/me/theme.
void register_personal_theme_routes(http::Group& signed_in, const Deps& deps);

http::HandlerFn GetThemesHandler(const Deps& deps);
http::HandlerFn GetThemeHandler(const Deps& deps);
http::HandlerFn CreateThemeHandler(const Deps& deps);
http::HandlerFn UpdateThemeHandler(const Deps& deps);
http::HandlerFn DeleteThemeHandler(const Deps& deps);
http::HandlerFn CloneThemeHandler(const Deps& deps);
http::HandlerFn GetUserThemeHandler(const Deps& deps);
http::HandlerFn UpdateUserThemeHandler(const Deps& deps);

}  // namespace qirova::themes
