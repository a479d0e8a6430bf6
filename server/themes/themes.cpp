/*
 * Does the database work and the answers behind the theme routes: which themes a caller may see,
 * saving, copying and deleting them, and telling clients about changes. A request body is bound
 * first, then validated, then its background image is checked, and only then is a row written.
 * Functions that take the request context send the error answer themselves and return false or
 * nothing, so the caller must simply stop. Image files are removed after the database change has
 * succeeded, so a failed write never costs a theme its picture. Answers and events are built from
 * the read form, not from the stored text.
 */
#include "themes/themes.h"

#include <boost/json.hpp>

#include "common/crypto.h"
#include "common/encoding.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/upload_refs.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"
#include "utils/refused_write.h"

namespace qirova::themes {
namespace json = boost::json;

// The clause holds one placeholder exactly when user_id is not empty, and callers must bind the id
// under the same condition. The outer parentheses matter because callers append " AND ...", which
// would otherwise bind only to the last half of the OR.
std::string visibleThemesWhere(std::string_view user_id) {
  if (user_id.empty()) return "type IN ('builtin', 'server')";
  return "(type IN ('builtin', 'server') OR (type = 'user' AND author_id = ?))";
}

Result<std::vector<db::Theme>> loadVisibleThemes(db::Querier& q, std::string_view user_id,
                                                 std::optional<std::string_view> id) {
  std::string tail = "WHERE " + visibleThemesWhere(user_id);
  if (id) tail += " AND id = ?";
  // Sorting on the type text puts builtin before server before user, then by name within each
  // type.
  tail += id ? " LIMIT 1" : " ORDER BY type ASC, name ASC";
  if (user_id.empty()) {
    if (id) return db::select<db::Theme>(q, tail, *id);
    return db::select<db::Theme>(q, tail);
  }
  // Arguments follow the order of the placeholders: the visibility clause comes first in the text,
  // so user_id goes before id.
  if (id) return db::select<db::Theme>(q, tail, user_id, *id);
  return db::select<db::Theme>(q, tail, user_id);
}

// Tells whether a theme the caller can see already shows this image. An admin is not held to the
// visibility clause, and exclude_id leaves out the theme being edited so that it cannot vouch for
// itself.
Result<bool> themeBackgroundInUse(db::Querier& q, std::string_view image, std::string_view exclude_id,
                                  std::string_view user_id, bool admin) {
  std::string sql = "SELECT id, background FROM themes WHERE background IS NOT NULL AND background != '' "
                    "AND background != '{}'";
  std::vector<db::Value> args;
  if (!admin) {
    sql += " AND " + visibleThemesWhere(user_id);
    if (!user_id.empty()) args.emplace_back(std::string(user_id));
  }
  if (!exclude_id.empty()) {
    sql += " AND id != ?";
    args.emplace_back(std::string(exclude_id));
  }
  bool found = false;
  auto st = q.query_v(sql, args, [&](const db::Row& r) {
    // The background is JSON text, so the address is compared here and not in SQL. Rows keep
    // arriving after a match, and testing found first spares parsing them.
    if (!found && shownThemeBackgroundImage(r.text_view(1)) == image) found = true;
  });
  if (!st) return std::unexpected(st.error());
  return found;
}

// Decides whether a theme may point at an image, cheapest test first: unchanged, then already in
// use by a visible theme, and last an upload owned by the user.
bool requireThemeBackground(http::Ctx& ctx, db::Querier& q, std::string_view new_image,
                            std::string_view current_image, std::string_view user_id, std::string_view exclude_id,
                            bool admin) {
  // Sending the current image back needs no ownership, so an editor can change the opacity of a
  // background someone else uploaded.
  if (new_image.empty() || new_image == current_image) return true;
  auto used = themeBackgroundInUse(q, new_image, exclude_id, user_id, admin);
  if (!used) {
    http::LogWithReq(&ctx, log::Level::Error, "[theme] background lookup failed",
                     log::Attr{"error", json::value(used.error().message)});
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to verify the background image");
    return false;
  }
  if (*used) return true;
  return utils::require_owned_upload(ctx, q, "background.image_url", new_image, current_image, user_id, {"theme"});
}

// Needs a payload that validate has accepted, because background_image is only set there. A new
// theme has no current image and no row to exclude, hence the two empty strings.
bool insertTheme(http::Ctx& ctx, db::Querier& q, db::Theme& theme, std::string_view user_id, bool admin,
                 const ThemePayload& p) {
  if (!requireThemeBackground(ctx, q, p.background_image, "", user_id, "", admin)) return false;
  apply(p, theme);
  if (auto st = db::insert(q, theme); !st) {
    // The author was removed or banned after the sign-in gate let the request in.
    if (utils::answer_refused_writer(ctx, st.error())) return false;
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to create theme");
    return false;
  }
  return true;
}

namespace {

std::vector<std::string> owner_purposes() { return {"theme"}; }

utils::DroppedUpload dropped_background(const db::Theme& t, std::string image) {
  // Only a user theme names its author as the owner of the file; builtin and server themes pass an
  // empty owner.
  return utils::dropped(std::move(image), t.type == "user" ? t.author_id : std::string(), owner_purposes());
}

}  // namespace

// Expects theme in stored form and, on success, leaves it in read form holding the saved values.
// On failure theme is untouched, but p may already have been rewritten by validate.
bool saveThemeUpdate(http::Ctx& ctx, const Deps& deps, db::Theme& theme, std::string_view user_id, bool admin,
                     ThemePayload& p) {
  db::Querier& q = *deps.db;
  const db::Theme current = themeAsRead(theme);
  if (auto msg = validate(p, &current); !msg.empty()) {
    themeError(ctx, 400, "BAD_REQUEST", msg);
    return false;
  }
  std::string dropped_image;
  // Empty text means the request left the background out, so the stored image is neither checked
  // nor dropped.
  if (!p.background.empty()) {
    const std::string shown = shownThemeBackgroundImage(theme.background);
    if (!requireThemeBackground(ctx, q, p.background_image, shown, user_id, theme.id, admin)) return false;
    // Read from the stored text, not the shown form. Going from /uploads/a.png to /uploads/b.png
    // marks a.png as dropped; sending a.png again marks nothing.
    auto stored = db::theme_background_image(theme.background);
    if (stored && !stored->empty() && *stored != p.background_image) dropped_image = *stored;
  }
  db::Theme next = theme;
  apply(p, next);
  auto saved = db::update(q, next);
  // Zero updated rows means the theme no longer exists, for example because it was deleted after
  // being loaded. That counts as a failure too, and the old image is kept.
  if (!saved || *saved == 0) {
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to update theme");
    return false;
  }
  if (!dropped_image.empty())
    utils::remove_dropped_uploads(q, deps.upload_dir, &ctx, {dropped_background(next, dropped_image)});
  theme = themeAsRead(next);
  return true;
}

// References to the themes are reset and the rows deleted in one transaction. Image addresses come
// from the passed list, so an entry whose background was blanked contributes no file to remove.
Result<db::ThemeResetCounts> deleteThemes(const http::Ctx* ctx, const Deps& deps,
                                          const std::vector<db::Theme>& list) {
  if (list.empty()) return db::ThemeResetCounts{};
  std::vector<std::string> ids;
  std::vector<utils::DroppedUpload> drops;
  for (const auto& t : list) {
    ids.push_back(t.id);
    auto img = db::theme_background_image(t.background);
    if (img && !img->empty()) drops.push_back(dropped_background(t, *img));
  }
  db::ThemeResetCounts counts;
  auto st = deps.db->transaction([&](db::Tx& tx) -> Status {
    auto reset = db::reset_theme_references(tx, ids);
    if (!reset) return std::unexpected(reset.error());
    counts = *reset;
    // Deletes in batches to bound the placeholders in one statement. With 1200 ids, at takes 0,
    // 500 and 1000, and n is 500, 500 and 200.
    for (size_t at = 0; at < ids.size(); at += 500) {
      const size_t n = std::min<size_t>(500, ids.size() - at);
      std::vector<db::Value> args(ids.begin() + at, ids.begin() + at + n);
      auto del = tx.exec_v("DELETE FROM themes WHERE id IN (" + db::placeholders(n) + ")", args);
      if (!del) return std::unexpected(del.error());
    }
    return {};
  });
  if (!st) return std::unexpected(st.error());
  utils::remove_dropped_uploads(*deps.db, deps.upload_dir, ctx, drops);
  return counts;
}

// Builds the copy in memory only; the caller has to insert it. Texts come from the read form, so
// unreadable JSON is not carried over, and the copy names the same image file as its source.
db::Theme cloneTheme(std::string_view type, std::string_view author_id, std::string_view name,
                     const db::Theme& source) {
  const db::Theme read = themeAsRead(source);
  db::Theme t;
  t.id = crypto::uuid_v4();
  t.name = std::string(name);
  t.type = std::string(type);
  t.author_id = std::string(author_id);
  t.colors = read.colors;
  t.color_alphas = read.color_alphas;
  t.fonts = read.fonts;
  t.background = read.background;
  t.inherit_background = source.inherit_background;
  t.inherit_colors = source.inherit_colors;
  t.inherit_fonts = source.inherit_fonts;
  return t;
}

namespace {
// Events about a user theme go to its author alone, since nobody else is shown it in their list.
void send_theme_event(const db::Theme& theme, std::string_view op, const json::value& payload) {
  if (theme.type == "user") hooks::SendToUser(theme.author_id, op, payload);
  else hooks::Broadcast(op, payload);
}
}  // namespace

void broadcastThemeUpdated(const db::Theme& theme) {
  const db::Theme read = themeAsRead(theme);
  send_theme_event(theme, "THEME_UPDATED", json::object{{"theme_id", theme.id}, {"theme", themeJSON(read)}});
}

void broadcastThemeDeleted(const db::Theme& theme) {
  // Uses only the object in memory, so it still works once the row is gone.
  send_theme_event(theme, "THEME_DELETED", json::object{{"theme_id", theme.id}});
}

void respondTheme(http::Ctx& ctx, int status, const db::Theme& theme) {
  ctx.json(status, json::object{{"theme", themeJSON(themeAsRead(theme))}});
}

void themeError(http::Ctx& ctx, int status, std::string_view code, std::string_view message,
                const json::object& details) {
  ctx.error(status, code, message, details);
}

void themeNotFound(http::Ctx& ctx) { themeError(ctx, 404, "NOT_FOUND", "Theme not found"); }

// The list of visible themes depends on who is signed in, so a cached answer must not be reused
// for another caller.
void noStorePerCaller(http::Ctx& ctx) {
  ctx.res.headers.set("Cache-Control", "no-store");
  ctx.res.headers.set("Vary", "Authorization");
}

// A failed lookup or a missing setting keeps the defaults of PersonalLimits. Only the exact text
// "false" turns the feature off, and a maximum must parse to a number above zero: "25" is used,
// "0" and "abc" are ignored.
PersonalLimits personalThemeLimits(db::Querier& q) {
  PersonalLimits out;
  auto enabled = db::get_server_setting(q, "personal_themes_enabled");
  if (enabled && *enabled && **enabled == "false") out.enabled = false;
  auto max = db::get_server_setting(q, "max_personal_themes");
  if (max && *max)
    if (auto n = str::to_int(**max); n && *n > 0) out.maximum = *n;
  return out;
}

void personalThemesDisabled(http::Ctx& ctx) {
  themeError(ctx, 403, "PERSONAL_THEMES_DISABLED", "Personal themes are turned off on this server");
}

bool checkPersonalThemeRoom(http::Ctx& ctx, db::Querier& q, std::string_view user_id, int64_t maximum) {
  auto n = q.scalar_int("SELECT COUNT(*) FROM themes WHERE type = 'user' AND author_id = ?", user_id);
  if (!n) {
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to count themes");
    return false;
  }
  const int64_t count = n->value_or(0);
  // There must be room for one more: with a maximum of 5, a count of 4 passes and a count of 5 is
  // answered with 409.
  if (count < maximum) return true;
  themeError(ctx, 409, "PERSONAL_THEME_LIMIT",
             "You have reached the maximum of " + std::to_string(maximum) + " personal themes",
             json::object{{"limit", maximum}, {"count", count}});
  return false;
}

// An unknown id, a shared theme and another user's theme all get the same 404, so the answer does
// not reveal that the theme exists.
std::optional<db::Theme> loadOwnTheme(http::Ctx& ctx, db::Querier& q, std::string_view id,
                                      std::string_view user_id) {
  auto t = db::select_one<db::Theme>(q, "WHERE id = ? AND type = 'user' AND author_id = ? LIMIT 1", id, user_id);
  if (!t) {
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query theme");
    return std::nullopt;
  }
  if (!*t) {
    themeNotFound(ctx);
    return std::nullopt;
  }
  return std::move(**t);
}

// Pass validate_now as false for an update: its rules need the stored theme, and saveThemeUpdate
// runs them. The check here passes nullptr and so applies the create rules, under which name and
// colours are required.
bool bindThemePayload(http::Ctx& ctx, bool validate_now, ThemePayload& out) {
  switch (parseThemePayload(ctx.req.body, ctx.req.body_overflow, out)) {
    case BindError::TooLarge:
      themeError(ctx, 413, "PAYLOAD_TOO_LARGE", "Theme is too large");
      return false;
    case BindError::Invalid:
      themeError(ctx, 400, "BAD_REQUEST", "Invalid request body");
      return false;
    case BindError::None: break;
  }
  if (!validate_now) return true;
  if (auto msg = validate(out, nullptr); !msg.empty()) {
    themeError(ctx, 400, "BAD_REQUEST", msg);
    return false;
  }
  return true;
}

}  // namespace qirova::themes
