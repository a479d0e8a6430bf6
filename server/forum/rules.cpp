/*
 * Answers who may post in a forum channel and who administers it, and turns failures into API
 * errors. The rules are JSON texts in the channel's settings row, which GetOrCreateForumSettings
 * creates with defaults on first use; the parsers turn them into configurations that the
 * permission checks match against the user's id and groups. Unreadable rules travel up as errors
 * and are never taken for a yes or a no. Database reads of settings, bans and groups run on the
 * caller's Querier, which must also be able to write, since a missing settings row is inserted.
 */
#include "forum/rules.h"

#include <boost/json.hpp>

#include <algorithm>

#include "db/relations.h"
#include "db/record.h"
#include "perm/perm.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

// Reads a member that must be a list of texts when present; null or absent is empty.
Status readList(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  // Items are appended as they are checked, so a failure halfway leaves `out` partly filled; the
  // parsers then discard the whole configuration.
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(std::string(key) + " is not a list");
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return fail(std::string(key) + " holds a value that is not a text");
    out.emplace_back(item.get_string());
  }
  return {};
}

// The object of a stored configuration; nullptr for the default (empty text or null).
Result<std::optional<json::object>> readObject(std::string_view text) {
  // Callers see three outcomes: an error, an empty optional that means "use the defaults", and an
  // object. Only empty text and a JSON null count as default; damaged text such as "{not json" or
  // a list "[]" is an error, so it cannot silently open a restricted forum.
  if (text.empty()) return std::optional<json::object>{};
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return fail("unreadable forum configuration: " + ec.message());
  if (v.is_null()) return std::optional<json::object>{};
  if (!v.is_object()) return fail("forum configuration is not an object");
  return std::optional<json::object>(std::move(v.get_object()));
}

json::array listJson(const std::vector<std::string>& xs) {
  json::array a;
  for (const auto& x : xs) a.emplace_back(x);
  return a;
}

bool listed(const std::vector<std::string>& xs, std::string_view id) {
  return std::find(xs.begin(), xs.end(), id) != xs.end();
}

// Looks only at the channel's own admin lists, leaving ban and permission to the callers. Direct
// members are tried first, which saves the group query when the user is named.
Result<bool> assignedByLists(db::Querier& q, std::string_view user_id, std::string_view channel_id) {
  auto settings = GetOrCreateForumSettings(q, channel_id);
  if (!settings) return std::unexpected(settings.error());
  auto admins = ParseForumAdmins(settings->forum_admins);
  if (!admins) return std::unexpected(admins.error());
  if (listed(admins->members, user_id)) return true;
  return UserInGroup(q, user_id, admins->groups);
}

// The user's ban state; an unknown user is an error.
Result<bool> isBanned(db::Querier& q, std::string_view user_id) {
  auto rb = perm::ReadRoleAndBan(q, user_id);
  if (!rb) return std::unexpected(rb.error());
  return rb->banned;
}

}  // namespace

// The result is doubly wrapped: `*o` is the optional and `**o` the object inside it.
Result<WhoCanPostConfig> ParseWhoCanPost(std::string_view text) {
  auto o = readObject(text);
  if (!o) return std::unexpected(o.error());
  WhoCanPostConfig c;
  if (!*o) return c;
  if (const json::value* m = (*o)->if_contains("mode"); m && !m->is_null()) {
    if (!m->is_string()) return fail("mode is not a text");
    std::string_view mode = m->get_string();
    // Other texts keep the default mode, so "ALL" reads as "all". A mode that is not a text, such
    // as 3, is an error instead.
    if (mode == "allow" || mode == "deny") c.mode = std::string(mode);
  }
  if (auto st = readList(**o, "members", c.members); !st) return std::unexpected(st.error());
  if (auto st = readList(**o, "groups", c.groups); !st) return std::unexpected(st.error());
  return c;
}

// Has no mode; a stray "mode" member is ignored, so {"mode":3} is accepted here although
// ParseWhoCanPost refuses it.
Result<ForumAdminsConfig> ParseForumAdmins(std::string_view text) {
  auto o = readObject(text);
  if (!o) return std::unexpected(o.error());
  ForumAdminsConfig c;
  if (!*o) return c;
  if (auto st = readList(**o, "members", c.members); !st) return std::unexpected(st.error());
  if (auto st = readList(**o, "groups", c.groups); !st) return std::unexpected(st.error());
  return c;
}

// The members are written in a fixed order because the text for an empty configuration has to
// equal kDefaultWhoCanPost exactly.
std::string WhoCanPostText(const WhoCanPostConfig& c) {
  json::object o;
  o["mode"] = c.mode;
  o["members"] = listJson(c.members);
  o["groups"] = listJson(c.groups);
  return json::serialize(o);
}

std::string ForumAdminsText(const ForumAdminsConfig& c) {
  json::object o;
  o["members"] = listJson(c.members);
  o["groups"] = listJson(c.groups);
  return json::serialize(o);
}

// Finds the row, or inserts the defaults and reads again. A deleted channel is reported under
// kChannelNotFoundCode, which ForumRLCheck and IsChannelGone tell apart from other failures.
Result<db::ForumChannelSettings> GetOrCreateForumSettings(db::Querier& q, std::string_view channel_id) {
  auto found = db::find<db::ForumChannelSettings>(q, channel_id);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  db::ForumChannelSettings s;
  s.channel_id = std::string(channel_id);
  s.who_can_post = std::string(kDefaultWhoCanPost);
  s.forum_admins = std::string(kDefaultForumAdmins);
  // The same 60, 50 and 10 are the defaults of RateLimits in ratelimit.h; keep the two in step.
  s.rate_limit_per_user_interval_sec = 60;
  s.rate_limit_per_user_daily_max = 50;
  s.rate_limit_per_channel_per_min_max = 10;
  // With Ignore, a row that another writer stored since the first read is kept, and the second
  // find returns that row rather than the defaults built here.
  if (auto st = db::insert(q, s, db::OnConflict::Ignore); !st) {
    // The channel was deleted meanwhile: no settings row outlives it.
    if (db::is_named_row_gone(st.error())) return fail(std::string(kChannelNotFoundCode), "forum channel not found");
    return std::unexpected(st.error());
  }
  found = db::find<db::ForumChannelSettings>(q, channel_id);
  if (!found) return std::unexpected(found.error());
  // Stored, then gone: only the channel's delete removes it.
  if (!*found) return fail(std::string(kChannelNotFoundCode), "forum channel not found");
  return std::move(**found);
}

Result<bool> UserInGroup(db::Querier& q, std::string_view user_id, const std::vector<std::string>& groups) {
  // Batches hold each statement to at most 501 bound values: 1,200 groups take queries of 500, 500
  // and 200. The first hit ends the search, and an empty list returns false without a query.
  for (size_t i = 0; i < groups.size(); i += 500) {
    size_t n = std::min<size_t>(500, groups.size() - i);
    std::vector<db::Value> args;
    args.reserve(n + 1);
    // The user id goes first because its placeholder comes before the IN list.
    args.emplace_back(std::string(user_id));
    for (size_t j = 0; j < n; ++j) args.emplace_back(groups[i + j]);
    int64_t count = 0;
    auto st = q.query_v("SELECT COUNT(*) FROM user_group_members WHERE user_id = ? AND group_id IN (" +
                            db::placeholders(n) + ")",
                        args, [&](const db::Row& r) { count = r.i64(0); });
    if (!st) return std::unexpected(st.error());
    if (count > 0) return true;
  }
  return false;
}

// The ban is tested first, so a banned moderator is not an admin. After that either the moderation
// permission or the channel's lists suffice, and the settings are read only when the permission is
// missing.
Result<bool> IsForumAdmin(db::Querier& q, std::string_view user_id, std::string_view channel_id) {
  auto banned = isBanned(q, user_id);
  if (!banned) return std::unexpected(banned.error());
  if (*banned) return false;
  auto mod = perm::Has(user_id, perm::kModerateMessages);
  if (!mod) return std::unexpected(mod.error());
  if (*mod) return true;
  return assignedByLists(q, user_id, channel_id);
}

// Leaves out the moderation permission, so a moderator who is on neither list gets false here but
// true from IsForumAdmin.
Result<bool> AssignedForumAdminFor(db::Querier& q, std::string_view user_id, std::string_view channel_id) {
  auto banned = isBanned(q, user_id);
  if (!banned) return std::unexpected(banned.error());
  if (*banned) return false;
  return assignedByLists(q, user_id, channel_id);
}

bool IsChannelGone(const Error& e) { return e.code == kChannelNotFoundCode || e.code == perm::kNotFoundCode; }

Result<bool> CanPostForum(db::Querier& q, std::string_view user_id, std::string_view channel_id) {
  auto admin = IsForumAdmin(q, user_id, channel_id);  // also answers the ban and the permission
  if (!admin) return std::unexpected(admin.error());
  // Admins pass before the posting rule is read, so a deny list does not hold them back.
  if (*admin) return true;
  // A false from IsForumAdmin can mean banned or simply not an admin. Without this second look, a
  // banned user would go on to the rule and pass under mode "all".
  auto banned = isBanned(q, user_id);
  if (!banned) return std::unexpected(banned.error());
  if (*banned) return false;
  auto settings = GetOrCreateForumSettings(q, channel_id);
  if (!settings) return std::unexpected(settings.error());
  auto who = ParseWhoCanPost(settings->who_can_post);
  if (!who) return std::unexpected(who.error());
  if (who->mode == "all") return true;
  bool in = listed(who->members, user_id);
  if (!in) {
    auto g = UserInGroup(q, user_id, who->groups);
    if (!g) return std::unexpected(g.error());
    in = *g;
  }
  // Under "allow" only listed users pass, so empty lists leave just the admins. Under "deny" the
  // listed are refused, so empty lists let everyone who is not banned post.
  return who->mode == "allow" ? in : !in;
}

// A missing channel and one of another type fail with different codes, which
// ForumChannelLookupError turns into 404 and 422.
Result<db::Channel> RequireForumChannel(db::Querier& q, std::string_view channel_id) {
  auto ch = db::find<db::Channel>(q, channel_id);
  if (!ch) return std::unexpected(ch.error());
  if (!*ch) return fail(std::string(kChannelNotFoundCode), "forum channel not found");
  if ((*ch)->type != "forum") return fail(std::string(kNotForumChannelCode), std::string(kNotForumChannelText));
  return std::move(**ch);
}

ApiError api_error(int status, std::string_view code, std::string_view message, json::object details) {
  return ApiError{status, std::string(code), std::string(message), std::move(details)};
}

ApiError ForumChannelLookupError(const Error& e) {
  if (e.code == kNotForumChannelCode)
    return api_error(422, "INVALID_TYPE", "channel exists but is not a forum channel", {{"reason", "not_forum_channel"}});
  if (e.code == kChannelNotFoundCode) return api_error(404, "NOT_FOUND", "forum channel not found");
  // The underlying error text is not passed on to the client; callers who need it must log it
  // before converting.
  return api_error(500, "INTERNAL_ERROR", "Failed to read channel");
}

ApiError ChannelAccessError(const Error& e) {
  if (e.code == perm::kNotFoundCode) return api_error(404, "NOT_FOUND", "forum channel not found");
  return api_error(500, "INTERNAL_ERROR", "Failed to check channel access");
}

// An empty result means the writer may go on; a value is the response to send.
std::optional<ApiError> RefuseBannedForumWriter(db::Querier& q, std::string_view user_id) {
  auto banned = isBanned(q, user_id);
  if (!banned) {
    // The same code becomes a missing channel in ChannelAccessError. Here the lookup was for the
    // user, so it means the account is gone and the answer is 401.
    if (banned.error().code == perm::kNotFoundCode)
      return api_error(401, "UNAUTHORIZED", "account not found", {{"reason", "account_not_found"}});
    return api_error(500, "INTERNAL_ERROR", "Failed to check account status");
  }
  if (*banned) return api_error(403, "FORBIDDEN", "account is banned", {{"reason", "banned"}});
  return std::nullopt;
}

}  // namespace qirova::forum
