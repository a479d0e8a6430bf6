// Moderation of personal themes: the survey of every author, one user's themes,
// deletion and adoption as a server theme.
#include <unicode/uchar.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "audit/audit.h"
#include "common/canonical_json.h"
#include "common/timeutil.h"
#include "db/attachments.h"
#include "db/record.h"
#include "db/upload_refs.h"
#include "db/uploads.h"
#include "themes/admin.h"
#include "themes/notify.h"

namespace qirova::themes {
namespace json = boost::json;

// Handlers here let a moderator survey the authors of personal themes, view one user's themes,
// delete them, or copy one into a server theme. The survey loads all personal themes, groups them
// by author, and filters, sorts and pages in memory, so its totals do not depend on the page. The
// handlers that change data share one order: take the background lock, load through
// loadPersonalThemesOf, write, broadcast, release the lock, then audit and notify. That loader
// sends its own error reply, so a caller that gets nothing back must return without answering
// again.
int64_t parseClampedInt(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') negative = s[0] == '-', i = 1;
  if (i == s.size()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    // One bad character makes the whole value 0, so "12a" gives 0 and not 12. The scan goes on
    // after an overflow for the same reason: a long run of digits ending in a letter is still 0.
    if (s[i] < '0' || s[i] > '9') return 0;
    const int d = s[i] - '0';
    // The test is made before multiplying, because signed overflow is undefined. With v =
    // 922337203685477580, a next digit of 7 gives exactly the maximum, while 8 sets the flag.
    if (!overflow && v > (kMax - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  // The digits are gathered as a positive number, so the smallest int64 also counts as an overflow
  // when read, and comes out right because the result is clamped to that same value.
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : kMax;
  return negative ? -v : v;
}

// Each code point is mapped to exactly one other by ICU's simple, locale-independent mapping.
// Search text and searched names must both pass through here, since contains_text compares plain
// bytes.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) cjson::append_utf8(out, char32_t(u_tolower(UChar32(cjson::next_code_point(s, i)))));
  return out;
}

// Type and author are part of the query, so a server theme or another user's theme is answered as
// not found even when its id exists. An empty result is also a 404, which means a returned list
// has at least one entry and callers may use front().
std::optional<std::vector<db::Theme>> loadPersonalThemesOf(http::Ctx& ctx, db::Querier& q, std::string_view user_id,
                                                           std::optional<std::string_view> theme_id) {
  auto list = theme_id ? db::select<db::Theme>(q, "WHERE type = 'user' AND author_id = ? AND id = ?", user_id, *theme_id)
                       : db::select<db::Theme>(q, "WHERE type = 'user' AND author_id = ?", user_id);
  if (!list) {
    themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query themes");
    return std::nullopt;
  }
  if (list->empty()) {
    themeNotFound(ctx);
    return std::nullopt;
  }
  return std::move(*list);
}

namespace {

struct Author {
  std::string username, nickname;
};

struct SurveyRow {
  std::string user_id, username, display_name;
  int64_t theme_count = 0, background_bytes = 0;
  bool over_limit = false;
  time::TimePoint updated_at{};
};

// Bytes of a plain upload on disk, by stat only (never opened); 0 otherwise.
int64_t upload_file_bytes(const std::string& upload_dir, std::string_view url) {
  // The name is checked before it is joined to the upload directory, so a URL that is not a plain
  // upload never reaches the file system.
  auto name = db::upload_filename(url);
  if (!name || !db::is_plain_upload_name(*name)) return 0;
  std::error_code ec;
  auto st = std::filesystem::status(std::filesystem::path(upload_dir) / *name, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return 0;
  auto n = std::filesystem::file_size(std::filesystem::path(upload_dir) / *name, ec);
  // The file can disappear between the two calls; the error then gives 0 instead of an exception.
  return ec ? 0 : int64_t(n);
}

bool contains_text(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The rows hold only authors that match the search, while both totals cover every author found in
// the users table.
struct Survey {
  std::vector<SurveyRow> rows;
  int64_t total_themes = 0, total_bytes = 0;
};

// Expects q already in lower case and authors loaded for the ids in by_author. A failed ownership
// query ends the whole survey, so partial totals are never returned.
Result<Survey> build_survey(const Deps& deps, const std::map<std::string, std::vector<db::Theme>>& by_author,
                            const std::map<std::string, Author>& authors, const std::string& q, int64_t limit) {
  Survey out;
  std::set<std::string> counted;  // files counted in the grand total
  for (const auto& [uid, themes] : by_author) {  // ascending user id
    auto a = authors.find(uid);
    // Themes whose author has no user row are left out of the rows and of the totals.
    if (a == authors.end()) continue;
    SurveyRow row{uid, a->second.username, a->second.nickname};
    row.theme_count = int64_t(themes.size());
    bool matches = q.empty() || contains_text(lowerUnicode(row.username), q) ||
                   contains_text(lowerUnicode(row.display_name), q);
    // Keeps one author's repeated background from being added twice: three themes sharing a
    // 1,000-byte image add 1,000 bytes, not 3,000. The outer set does the same for the grand total
    // across authors.
    std::set<std::string> seen;
    for (const auto& t : themes) {
      row.updated_at = std::max(row.updated_at, t.updated_at);
      auto img = db::theme_background_image(t.background);
      if (img && !img->empty() && seen.insert(*img).second) {
        // An image counts only if this author owns the upload, so pointing a theme at someone
        // else's file adds nothing to the row.
        auto own = db::upload_owned_by(*deps.db, *img, uid, {"theme"});
        if (!own) return std::unexpected(own.error());
        if (*own) {
          const int64_t bytes = upload_file_bytes(deps.upload_dir, *img);
          row.background_bytes += bytes;
          if (counted.insert(*img).second) out.total_bytes += bytes;
        }
      }
      // The loop does not stop at the first match, because the bytes and the latest update time
      // need all of the author's themes.
      if (!matches && contains_text(lowerUnicode(t.name), q)) matches = true;
    }
    // Strictly greater: with a limit of 10, an author with 10 themes is not over it and one with
    // 11 is.
    row.over_limit = row.theme_count > limit;
    out.total_themes += row.theme_count;
    // The move comes last because the row's count is still needed for the total above.
    if (matches) out.rows.push_back(std::move(row));
  }
  return out;
}

// Rows arrive in ascending user id, and the stable sort keeps that order for ties, so equal rows
// do not change places between page requests. An unknown or empty sort value falls to the last
// branch: most themes first, then the name in lower case.
void sort_survey(std::vector<SurveyRow>& rows, std::string_view sort) {
  auto lower_name = [](const SurveyRow& r) { return lowerUnicode(r.username); };
  if (sort == "bytes")
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.background_bytes > b.background_bytes; });
  else if (sort == "updated")
    std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.updated_at > b.updated_at; });
  else if (sort == "username")
    std::stable_sort(rows.begin(), rows.end(), [&](auto& a, auto& b) { return lower_name(a) < lower_name(b); });
  else
    std::stable_sort(rows.begin(), rows.end(), [&](auto& a, auto& b) {
      if (a.theme_count != b.theme_count) return a.theme_count > b.theme_count;
      return lower_name(a) < lower_name(b);
    });
}

json::object row_json(const SurveyRow& r) {
  return json::object{{"user_id", r.user_id},
                      {"username", r.username},
                      {"display_name", r.display_name},
                      {"theme_count", r.theme_count},
                      {"background_bytes", r.background_bytes},
                      {"over_limit", r.over_limit},
                      {"updated_at", time::format_rfc3339_nano(r.updated_at)}};
}

Result<std::map<std::string, Author>> load_authors(db::Querier& q, const std::vector<std::string>& ids) {
  std::map<std::string, Author> out;
  // Ids are bound in batches of at most 500 to bound the number of parameters in a statement:
  // 1,200 ids take three queries of 500, 500 and 200. An empty list runs no query, and ids without
  // a user are simply missing from the map.
  for (size_t at = 0; at < ids.size(); at += 500) {
    const size_t n = std::min<size_t>(500, ids.size() - at);
    std::vector<db::Value> args(ids.begin() + at, ids.begin() + at + n);
    auto st = q.query_v("SELECT id, username, nickname FROM users WHERE id IN (" + db::placeholders(n) + ")", args,
                        [&](const db::Row& r) { out[r.text(0)] = Author{r.text(1), r.text(2)}; });
    if (!st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

http::HandlerFn ListPersonalThemesHandler(const Deps& deps) {
  // The dependencies are captured by value, since the handler runs long after the reference passed
  // in may have ended.
  return [deps](http::Ctx& ctx) {
    const std::string q = lowerUnicode(trimSpace(ctx.query("q").value_or("")));
    int64_t limit = parseClampedInt(ctx.query("limit").value_or(""));
    int64_t offset = parseClampedInt(ctx.query("offset").value_or(""));
    std::map<std::string, std::vector<db::Theme>> by_author;
    auto all = db::select<db::Theme>(*deps.db, "WHERE type = 'user'");
    if (all)
      for (auto& t : *all) by_author[t.author_id].push_back(std::move(t));
    auto st = all ? Status{} : Status(std::unexpected(all.error()));
    if (!st) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query themes");
    std::vector<std::string> ids;
    for (const auto& [uid, _] : by_author) ids.push_back(uid);
    auto authors = load_authors(*deps.db, ids);
    if (!authors) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query users");
    const int64_t max_themes = personalThemeLimits(*deps.db).maximum;
    auto survey = build_survey(deps, by_author, *authors, q, max_themes);
    if (!survey) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query themes");
    sort_survey(survey->rows, ctx.query("sort").value_or(""));
    // A missing or unreadable limit was parsed as 0 and becomes 50, as does a negative one; 500 is
    // cut to 200.
    if (limit < 1) limit = 50;
    if (limit > 200) limit = 200;
    // Counts the authors left after the search, unlike total_themes, which ignores it.
    const int64_t total = int64_t(survey->rows.size());
    // Clamping also keeps offset + limit below from overflowing when a huge offset was parsed as
    // the int64 maximum. An offset at or past the end gives an empty page, and the reply reports
    // the clamped value. With 100 rows, offset 95 and limit 50, five items are returned.
    offset = std::clamp<int64_t>(offset, 0, total);
    json::array items;
    for (int64_t i = offset; i < total && i < offset + limit; ++i) items.push_back(row_json(survey->rows[size_t(i)]));
    ctx.json(200, json::object{{"total_users", total},
                               {"total_themes", survey->total_themes},
                               {"total_background_bytes", survey->total_bytes},
                               {"max_personal_themes", max_themes},
                               {"limit", limit},
                               {"offset", offset},
                               {"items", std::move(items)}});
  };
}

http::HandlerFn GetPersonalThemesHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    const std::string uid(ctx.param("user_id"));
    auto found = load_authors(*deps.db, {uid});
    if (!found) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query users");
    auto a = found->find(uid);
    // The user is looked up separately so that an unknown id gives 404, while a known user without
    // themes gets 200 and an empty list. The delete handlers differ: there, no themes is a 404.
    if (a == found->end()) return themeError(ctx, 404, "NOT_FOUND", "User not found");
    auto list = db::select<db::Theme>(*deps.db, "WHERE type = 'user' AND author_id = ? ORDER BY updated_at DESC", uid);
    if (!list) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to query themes");
    themesAsRead(*list);
    json::array themes;
    for (const auto& t : *list) themes.push_back(themeJSON(t));
    ctx.json(200, json::object{
                      {"user", json::object{{"id", uid}, {"username", a->second.username},
                                            {"display_name", a->second.nickname}}},
                      {"themes", std::move(themes)}});
  };
}

http::HandlerFn DeletePersonalThemesHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    const std::string uid(ctx.param("user_id"));
    // Taken before the themes are read, so the list being deleted is loaded and removed under the
    // same lock.
    auto lock = db::lockThemeBackgrounds();
    auto list = loadPersonalThemesOf(ctx, *deps.db, uid, std::nullopt);
    if (!list) return;
    if (!deleteThemes(&ctx, deps, *list)) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to delete themes");
    for (const auto& t : *list) broadcastThemeDeleted(t);
    // The list stays in memory, so the count and the audit entry can be made without holding up
    // others who wait for the lock. The audit result is ignored: a failed entry does not turn a
    // finished deletion into an error.
    lock.release();
    const int64_t n = int64_t(list->size());
    (void)audit::write_audit_log(*deps.db, ctx.user_id, "delete_personal_themes", "user", uid,
                                 fmt::format("theme_count: {}", n), ctx.client_ip);
    notifyPersonalThemeAction(*deps.db, uid, "delete_all", "", n);
    ctx.json(200, json::object{{"success", true}, {"deleted", n}});
  };
}

http::HandlerFn DeletePersonalThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    const std::string uid(ctx.param("user_id"));
    auto lock = db::lockThemeBackgrounds();
    auto list = loadPersonalThemesOf(ctx, *deps.db, uid, ctx.param("theme_id"));
    if (!list) return;
    // Copied out because the name and id are still needed for the broadcast, audit and notice once
    // the row is gone.
    const db::Theme t = list->front();
    if (!deleteThemes(&ctx, deps, {t})) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to delete theme");
    broadcastThemeDeleted(t);
    lock.release();
    (void)audit::write_audit_log(*deps.db, ctx.user_id, "delete_personal_theme", "theme", t.id,
                                 fmt::format("owner: {}, name: {}", uid, t.name), ctx.client_ip);
    notifyPersonalThemeAction(*deps.db, uid, "delete", t.name, 0);
    ctx.json(200, json::object{{"success", true}});
  };
}

http::HandlerFn AdoptPersonalThemeHandler(const Deps& deps) {
  return [deps](http::Ctx& ctx) {
    const std::string uid(ctx.param("user_id"));
    auto lock = db::lockThemeBackgrounds();
    auto list = loadPersonalThemesOf(ctx, *deps.db, uid, ctx.param("theme_id"));
    if (!list) return;
    db::Theme source = list->front();
    // Stored fonts are checked again before they become part of a server theme, and the canonical
    // form replaces them in the local copy only. It must happen before cloneTheme, which takes its
    // content from that copy. A theme without fonts skips the check.
    if (!nullToEmpty(source.fonts).empty()) {
      auto check = checkThemeFontsChange(source.fonts, "");
      if (!check.message.empty())
        return themeError(ctx, 400, "INVALID_THEME", "This theme cannot be adopted: " + check.message);
      source.fonts = check.canonical;
    }
    // Adoption is a copy: the new theme is created with type "server" and the moderator's user id,
    // and the personal theme stays with its owner. The audit entry therefore records both ids.
    db::Theme t = cloneTheme("server", ctx.user_id, source.name, source);
    if (!db::insert(*deps.db, t)) return themeError(ctx, 500, "INTERNAL_ERROR", "Failed to create theme");
    broadcastThemeUpdated(t);
    lock.release();
    (void)audit::write_audit_log(*deps.db, ctx.user_id, "adopt_personal_theme", "theme", t.id,
                                 fmt::format("from: {} (owner: {}), name: {}", source.id, uid, t.name), ctx.client_ip);
    notifyPersonalThemeAction(*deps.db, uid, "adopt", t.name, 0);
    respondTheme(ctx, 201, t);
  };
}

}  // namespace qirova::themes
