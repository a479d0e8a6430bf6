/*
 * Reads and changes one forum channel's settings row and turns what goes wrong into refusals the
 * routes can answer with. The three route services start by loading the row, which checks the
 * channel and creates the row when there is none. An update then parses the body, checks it
 * against the known modes or the server caps, changes a copy of the loaded record and writes the
 * columns the request named. The loaded values are kept for comparison, so the audit entry names
 * the fields that really changed.
 */
#include "forum/settings.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <charconv>

#include "audit/audit.h"
#include "db/changed.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "forum/payload.h"

namespace qirova::forum {
namespace json = boost::json;
namespace {

json::object capsJson(const ServerCaps& caps) {
  return {{"floor_interval_sec", caps.floor_interval_sec},
          {"ceiling_daily_max", caps.ceiling_daily_max},
          {"ceiling_per_min_max", caps.ceiling_per_min_max}};
}

json::object settingsJson(const db::ForumChannelSettings& s) { return db::to_json(s); }

// The channel's refusal when it is missing or no forum; nothing when it is one.
std::optional<ApiError> forumChannelRefusal(db::Db& db, const Caller& c, std::string_view channel_id) {
  auto ch = RequireForumChannel(db, channel_id);
  if (ch) return std::nullopt;
  ApiError e = ForumChannelLookupError(ch.error());
  // A store failure is rebuilt with the caller and the underlying error, which the plain lookup
  // answer does not carry; the 422 and 404 answers go back as they are.
  if (e.status == 500) return InternalError(c, e.message, ch.error());
  return e;
}

// The channel must be a forum; its settings row is created on first use. A channel
// deleted meanwhile answers as a missing one, never as a failure.
Answer<db::ForumChannelSettings> loadSettings(db::Db& db, const Caller& c, std::string_view channel_id) {
  if (auto e = forumChannelRefusal(db, c, channel_id)) return std::unexpected(std::move(*e));
  auto s = GetOrCreateForumSettings(db, channel_id);
  if (!s) {
    // The channel can vanish between the check above and the row's creation. Asking a second time
    // tells that case, which ends as the lookup's own refusal, from a real store failure, which
    // falls through to the 500 below.
    if (auto e = forumChannelRefusal(db, c, channel_id)) return std::unexpected(std::move(*e));
    return std::unexpected(InternalError(c, "Failed to read forum settings", s.error()));
  }
  return std::move(*s);
}

// A store that found no settings row: the channel was deleted meanwhile (404).
ApiError storeFailure(db::Db& db, const Caller& c, std::string_view channel_id, std::string_view message,
                      const Error& e) {
  if (db::is_row_gone(e)) {
    if (auto gone = forumChannelRefusal(db, c, channel_id)) return *gone;
    return api_error(404, "NOT_FOUND", "forum channel not found");
  }
  return InternalError(c, message, e);
}

// A list member of a settings object: absent or null is empty; anything but a list of texts is unreadable.
bool idList(const json::object& o, std::string_view key, std::vector<std::string>& out) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_array()) return false;
  // Items are appended as they are checked, so ["a", 5] returns false with "a" already in out; the
  // callers drop the whole config then. Order and duplicates are kept.
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return false;
    out.emplace_back(item.get_string());
  }
  return true;
}

struct SettingsRequest {
  std::optional<json::object> who_can_post, forum_admins;
  std::optional<bool> reaction_only_when_denied;
  std::string if_unmodified_since;
};

std::optional<SettingsRequest> readSettings(std::string_view body) {
  auto o = ReadBody(body);
  if (!o) return std::nullopt;
  SettingsRequest r;
  for (auto [key, out] : {std::pair{"who_can_post", &r.who_can_post}, std::pair{"forum_admins", &r.forum_admins}}) {
    const json::value* v = o->if_contains(key);
    if (!v || v->is_null()) continue;
    if (!v->is_object()) return std::nullopt;
    *out = v->get_object();
  }
  bool flag = false;
  // The presence test comes first because flag alone cannot tell an absent member from an explicit
  // false, and false has to be stored when it is sent.
  if (const json::value* v = o->if_contains("reaction_only_when_denied"); v && !v->is_null()) {
    if (!BodyBool(*o, "reaction_only_when_denied", flag)) return std::nullopt;
    r.reaction_only_when_denied = flag;
  }
  if (!BodyText(*o, "if_unmodified_since", r.if_unmodified_since)) return std::nullopt;
  return r;
}

// Applies the request to the record; a refusal, or nothing.
std::optional<ApiError> applySettings(const SettingsRequest& r, db::ForumChannelSettings& s) {
  // s may already carry the new who_can_post when a bad forum_admins is refused further down, so
  // the caller must pass a copy and discard it on a refusal.
  if (r.who_can_post) {
    WhoCanPostConfig w;
    const json::value* mode = r.who_can_post->if_contains("mode");
    // m stays empty when the mode is absent or null, which the word check refuses with 422, as it
    // does "ALL"; a mode that is not text, such as 5, gets 400.
    std::string m;
    if (mode && mode->is_string()) m = std::string(mode->get_string());
    else if (mode && !mode->is_null()) return api_error(400, "INVALID", "bad request");
    if (m != "all" && m != "allow" && m != "deny")
      return api_error(422, "INVALID", "invalid mode", {{"reason", "mode_invalid"}});
    w.mode = m;
    if (!idList(*r.who_can_post, "members", w.members) || !idList(*r.who_can_post, "groups", w.groups))
      return api_error(400, "INVALID", "bad request");
    // The rule is replaced as a whole, not merged: {"mode":"allow"} without lists stores empty
    // members and groups, whatever was listed before.
    s.who_can_post = WhoCanPostText(w);
  }
  if (r.forum_admins) {
    ForumAdminsConfig a;
    if (!idList(*r.forum_admins, "members", a.members) || !idList(*r.forum_admins, "groups", a.groups))
      return api_error(400, "INVALID", "bad request");
    s.forum_admins = ForumAdminsText(a);
  }
  if (r.reaction_only_when_denied) s.reaction_only_when_denied = *r.reaction_only_when_denied;
  return std::nullopt;
}

std::string changedNames(std::initializer_list<std::pair<const char*, bool>> fields) {
  std::string out;
  for (auto [name, changed] : fields) {
    if (!changed) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Writes only the named columns and updated_at, so a settings change and a rate-limit
// change of one channel at the same moment keep each other's values; db::is_row_gone
// when the channel went meanwhile.
Status storeColumns(db::Db& db, db::ForumChannelSettings& s, const std::vector<const char*>& columns) {
  // The stamp is set on the caller's record too, so the answer built from it shows the updated_at
  // of this write.
  s.updated_at = time::now();
  std::string sql = "UPDATE forum_channel_settings SET ";
  std::vector<db::Value> args;
  for (const char* col : columns) {
    // Each column leaves a trailing comma, which updated_at closes after the loop: forum_admins
    // alone gives "SET forum_admins = ?, updated_at = ?". An empty list is therefore valid and
    // just moves updated_at.
    sql += std::string(col) + " = ?, ";
    // The names go into the SQL text and the column lookup is used unchecked, so they must be real
    // columns of the record and come from code, not from the request. The values are bound in the
    // order of their placeholders.
    const db::Column* c = db::ForumChannelSettings::table().column(col);
    args.push_back(c->get(&s));
  }
  // Only while the channel is there: a channel deleted meanwhile leaves nothing to change.
  sql += "updated_at = ? WHERE channel_id = ? AND EXISTS (SELECT 1 FROM channels c WHERE c.id = forum_channel_settings.channel_id)";
  args.emplace_back(db::time_text(s.updated_at));
  args.emplace_back(s.channel_id);
  return db::require_changed(db.exec_v(sql, args), "forum settings");
}

}  // namespace

int64_t ServerSettingInt(db::Querier& q, std::string_view key, int64_t dflt) {
  auto v = db::get_server_setting(q, key);
  if (!v || !*v) return dflt;
  std::string_view text = **v;
  // from_chars takes a minus sign but no plus, so a leading plus is dropped by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be the number: "30" gives 30, while "30s", " 30", an empty text or a value
  // beyond int64 gives the default.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return dflt;
  return n;
}

ServerCaps ReadServerCaps(db::Querier& q) {
  return ServerCaps{ServerSettingInt(q, "forum_rate_limit_max_per_user_interval_sec_floor", 30),
                    ServerSettingInt(q, "forum_rate_limit_max_per_user_daily_ceiling", 100),
                    ServerSettingInt(q, "forum_rate_limit_max_per_channel_per_min_ceiling", 30)};
}

Answer<json::object> GetForumSettings(db::Db& db, const Caller& c, std::string_view channel_id) {
  auto s = loadSettings(db, c, channel_id);
  if (!s) return std::unexpected(s.error());
  return json::object{{"settings", settingsJson(*s)}, {"server_wide_caps", capsJson(ReadServerCaps(db))}};
}

Answer<json::object> UpdateForumSettings(db::Db& db, const Caller& c, std::string_view channel_id,
                                         std::string_view body) {
  // The channel is judged before the body, so a broken body sent to a channel that is no forum
  // gets the channel's refusal, not a 400.
  auto loaded = loadSettings(db, c, channel_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto req = readSettings(body);
  if (!req) return std::unexpected(api_error(400, "INVALID", "bad request"));
  if (!req->if_unmodified_since.empty()) {
    // The stamps are compared as text, so the client has to send the form format_rfc3339 gives;
    // the same instant written differently is a conflict.
    const std::string server = time::format_rfc3339(loaded->updated_at);
    if (server != req->if_unmodified_since)
      return std::unexpected(api_error(409, "CONFLICT", "settings modified by another admin",
                                       {{"reason", "stale_settings"},
                                        {"server_updated_at", server},
                                        {"client_seen", req->if_unmodified_since}}));
  }
  const db::ForumChannelSettings before = *loaded;
  db::ForumChannelSettings s = *loaded;
  if (auto e = applySettings(*req, s)) return std::unexpected(std::move(*e));
  // Columns are chosen by what was sent, not by what differs: sending the present value again
  // writes it and moves updated_at, but leaves no audit entry.
  std::vector<const char*> sent;
  if (req->who_can_post) sent.push_back("who_can_post");
  if (req->forum_admins) sent.push_back("forum_admins");
  if (req->reaction_only_when_denied) sent.push_back("reaction_only_when_denied");
  if (auto st = storeColumns(db, s, sent); !st)
    return std::unexpected(storeFailure(db, c, channel_id, "Failed to update forum settings", st.error()));
  std::string fields = changedNames({{"who_can_post", s.who_can_post != before.who_can_post},
                                     {"forum_admins", s.forum_admins != before.forum_admins},
                                     {"reaction_only_when_denied", s.reaction_only_when_denied != before.reaction_only_when_denied}});
  if (!fields.empty())
    (void)audit::write_audit_log(db, c.user_id, "update_forum_settings", "channel", channel_id, "fields: " + fields,
                                 c.client_ip);
  return json::object{{"settings", settingsJson(s)}};
}

Answer<json::object> UpdateForumRateLimit(db::Db& db, const Caller& c, std::string_view channel_id,
                                          std::string_view body) {
  auto loaded = loadSettings(db, c, channel_id);
  if (!loaded) return std::unexpected(loaded.error());
  auto o = ReadBody(body);
  std::optional<int64_t> interval, daily, per_min;
  if (!o || !BodyOptInt(*o, "per_user_interval_sec", interval) || !BodyOptInt(*o, "per_user_daily_max", daily) ||
      !BodyOptInt(*o, "per_channel_per_min_max", per_min))
    return std::unexpected(api_error(400, "INVALID", "bad request"));
  const ServerCaps caps = ReadServerCaps(db);
  // Limits are checked only when sent. With a floor of 30, 29 is refused and 30 passes; the first
  // failing field decides the answer, and nothing is stored from a partly valid request.
  if (interval && *interval < caps.floor_interval_sec)
    return std::unexpected(api_error(422, "INVALID", "below server floor",
                                     {{"reason", "below_server_floor"}, {"field", "per_user_interval_sec"}, {"min", caps.floor_interval_sec}}));
  for (auto [value, field, cap] : {std::tuple{&daily, "per_user_daily_max", caps.ceiling_daily_max},
                                   std::tuple{&per_min, "per_channel_per_min_max", caps.ceiling_per_min_max}}) {
    if (*value && **value > cap)
      return std::unexpected(api_error(422, "INVALID", "above server ceiling",
                                       {{"reason", "above_server_ceiling"}, {"field", field}, {"max", cap}}));
  }
  const db::ForumChannelSettings before = *loaded;
  db::ForumChannelSettings s = *loaded;
  if (interval) s.rate_limit_per_user_interval_sec = *interval;
  if (daily) s.rate_limit_per_user_daily_max = *daily;
  if (per_min) s.rate_limit_per_channel_per_min_max = *per_min;
  std::vector<const char*> sent;
  if (interval) sent.push_back("rate_limit_per_user_interval_sec");
  if (daily) sent.push_back("rate_limit_per_user_daily_max");
  if (per_min) sent.push_back("rate_limit_per_channel_per_min_max");
  if (auto st = storeColumns(db, s, sent); !st)
    return std::unexpected(storeFailure(db, c, channel_id, "Failed to update forum rate limit", st.error()));
  // The audit entry uses the request's field names, not the longer column names used for the
  // write.
  std::string fields =
      changedNames({{"per_user_interval_sec", s.rate_limit_per_user_interval_sec != before.rate_limit_per_user_interval_sec},
                    {"per_user_daily_max", s.rate_limit_per_user_daily_max != before.rate_limit_per_user_daily_max},
                    {"per_channel_per_min_max", s.rate_limit_per_channel_per_min_max != before.rate_limit_per_channel_per_min_max}});
  if (!fields.empty())
    (void)audit::write_audit_log(db, c.user_id, "update_forum_rate_limit", "channel", channel_id, "fields: " + fields,
                                 c.client_ip);
  return json::object{{"settings", settingsJson(s)}, {"server_wide_caps", capsJson(caps)}};
}

}  // namespace qirova::forum
