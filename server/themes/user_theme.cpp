// Each user's theme choice: follow the server's theme, or one theme he can see.
#include <boost/json.hpp>

#include "common/canonical_json.h"
#include "db/relations.h"
#include "themes/routes.h"
#include "utils/refused_write.h"

namespace qirova::themes {
namespace json = boost::json;

namespace {

// The mode and theme id as a users row holds them. The id is stored under either mode, so a user
// who goes back to custom finds his earlier theme.
struct Choice {
  std::string mode, theme_id;
};

// Tells two misses apart: an error means the query failed, an empty inner optional means no users
// row has this id. The update handler answers the second as a removed account.
Result<std::optional<Choice>> read_choice(db::Querier& q, std::string_view user_id) {
  std::optional<Choice> out;
  auto st = q.query("SELECT theme_mode, theme_id FROM users WHERE id = ?",
                    [&](const db::Row& r) { out = Choice{r.text(0), r.text(1)}; }, user_id);
  if (!st) return std::unexpected(st.error());
  return out;
}

void answer_choice(http::Ctx& ctx, const Choice& c) {
  ctx.json(200, json::object{{"mode", c.mode.empty() ? "follow_server" : c.mode}, {"theme_id", c.theme_id}});
}

// The account's removal committed after the request passed the sign-in gate.
void answer_removed(http::Ctx& ctx) {
  utils::answer_refused_writer(ctx, Error{std::string(db::kWriterRemovedCode), "account removed"});
}

struct ChoiceBody {
  std::string mode;
  std::optional<std::string> theme_id;  // absent or null: keep the stored one
};

// Matches keys after folding, skips unknown keys and nulls, and refuses the whole body when a
// known key holds anything but a string. So {"mode":"custom","theme_id":null} gives mode custom
// and no theme_id, while a missing mode stays empty and is turned down by the handler's mode
// check.
std::optional<ChoiceBody> parse_choice(std::string_view body) {
  auto v = cjson::parse_strict(body);
  if (!v || !v->is_object()) return std::nullopt;
  ChoiceBody out;
  for (const auto& kv : v->as_object()) {
    const std::string fold = cjson::fold_key(std::string_view(kv.key()));
    const bool is_mode = fold == cjson::fold_key("mode"), is_theme = fold == cjson::fold_key("theme_id");
    if ((!is_mode && !is_theme) || kv.value().is_null()) continue;
    if (!kv.value().is_string()) return std::nullopt;
    (is_mode ? out.mode : out.theme_id.emplace()) = std::string(kv.value().get_string());
  }
  return out;
}

}  // namespace

http::HandlerFn GetUserThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    auto c = read_choice(*deps.db, ctx.user_id);
    if (!c || !*c) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query user");
    answer_choice(ctx, **c);
  };
}

http::HandlerFn UpdateUserThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    auto body = parse_choice(ctx.req.body);
    if (!body) return themeError(ctx, 400, "BAD_REQUEST", "Invalid request body");
    if (body->mode != "follow_server" && body->mode != "custom")
      return themeError(ctx, 400, "BAD_REQUEST", "Mode must be 'follow_server' or 'custom'");
    // Held from before the stored id is read until the UPDATE is done, so another holder of this
    // lock cannot change the themes between the visibility check and the write.
    auto lock = db::lockThemeBackgrounds();
    std::string theme_id;
    if (body->theme_id) {
      theme_id = *body->theme_id;
    } else {
      auto stored = read_choice(*deps.db, ctx.user_id);
      if (!stored) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query user");
      if (!*stored) return answer_removed(ctx);
      theme_id = (*stored)->theme_id;
    }
    if (!theme_id.empty()) {
      auto seen = loadVisibleThemes(*deps.db, ctx.user_id, theme_id);
      if (!seen) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query theme");
      if (seen->empty()) {
        // Only custom needs the theme to be visible: following the server with an id the user no
        // longer sees stores an empty id instead of failing.
        if (body->mode == "custom") return themeError(ctx, 400, "BAD_REQUEST", "Theme not found: " + theme_id);
        theme_id.clear();
      }
    }
    auto upd = deps.db->exec("UPDATE users SET theme_mode = ?, theme_id = ? WHERE id = ?", body->mode, theme_id,
                             ctx.user_id);
    // Comes before the general 500: when this returns true the request has been answered, and a
    // second answer must not follow.
    if (!upd && utils::answer_refused_writer(ctx, upd.error())) return;
    if (!upd) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to update user theme");
    if (*upd == 0) return answer_removed(ctx);
    lock.release();
    // What was stored: a read after the lock could find the account removed meanwhile.
    answer_choice(ctx, Choice{body->mode, theme_id});
  };
}

}  // namespace qirova::themes
