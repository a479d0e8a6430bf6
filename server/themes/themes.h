#pragma once
// What every writer of themes shares: which themes a user sees, the background
// ownership rule, insert / save / delete / clone, the personal-theme limits, the
// error body of the theme routes and the THEME_UPDATED / THEME_DELETED events.
// The theme lock and the shared-theme test are db::lockThemeBackgrounds and
// db::isSharedTheme (db/themes.h), so the settings and user routes reach them too.
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema_media.h"
#include "db/sqlite.h"
#include "db/themes.h"
#include "http/context.h"
#include "themes/theme_json.h"

namespace qirova::themes {

struct Deps {
  db::Db* db = nullptr;
  std::string upload_dir;
};

// SQL condition restricting `themes` (alias-free) to what the user sees; anonymous
// callers (empty id) see built-in and server themes only. Binds one ? when signed in.
std::string visibleThemesWhere(std::string_view user_id);
// The visible themes, "type ASC, name ASC"; with `id` at most that one.
Result<std::vector<db::Theme>> loadVisibleThemes(db::Querier& q, std::string_view user_id,
                                                 std::optional<std::string_view> id = std::nullopt);

Result<bool> themeBackgroundInUse(db::Querier& q, std::string_view image, std::string_view exclude_id,
                                  std::string_view user_id, bool admin);
// The ownership rule for a background image; false when it has answered.
bool requireThemeBackground(http::Ctx& ctx, db::Querier& q, std::string_view new_image,
                            std::string_view current_image, std::string_view user_id, std::string_view exclude_id,
                            bool admin);
// Background check, apply, insert; false when it has answered.
bool insertTheme(http::Ctx& ctx, db::Querier& q, db::Theme& theme, std::string_view user_id, bool admin,
                 const ThemePayload& p);
// Validate, check, save, clean up; on success `theme` becomes the saved read form.
bool saveThemeUpdate(http::Ctx& ctx, const Deps& deps, db::Theme& theme, std::string_view user_id, bool admin,
                     ThemePayload& p);
// Resets references and deletes the rows in one transaction, then removes the
// dropped backgrounds. Answers nothing.
Result<db::ThemeResetCounts> deleteThemes(const http::Ctx* ctx, const Deps& deps,
                                          const std::vector<db::Theme>& list);
db::Theme cloneTheme(std::string_view type, std::string_view author_id, std::string_view name,
                     const db::Theme& source);

void broadcastThemeUpdated(const db::Theme& theme);
void broadcastThemeDeleted(const db::Theme& theme);
void respondTheme(http::Ctx& ctx, int status, const db::Theme& theme);
void themeError(http::Ctx& ctx, int status, std::string_view code, std::string_view message,
                const boost::json::object& details = {});
void themeNotFound(http::Ctx& ctx);
void noStorePerCaller(http::Ctx& ctx);

struct PersonalLimits {
  bool enabled = true;
  int64_t maximum = 10;
};
PersonalLimits personalThemeLimits(db::Querier& q);
void personalThemesDisabled(http::Ctx& ctx);
// True when the user may own one more; otherwise it has answered.
bool checkPersonalThemeRoom(http::Ctx& ctx, db::Querier& q, std::string_view user_id, int64_t maximum);
// The user's own personal theme; nullopt when it has answered.
std::optional<db::Theme> loadOwnTheme(http::Ctx& ctx, db::Querier& q, std::string_view id, std::string_view user_id);

// Reads and (on create) validates the body; false when it has answered.
bool bindThemePayload(http::Ctx& ctx, bool validate_now, ThemePayload& out);

}  // namespace qirova::themes
