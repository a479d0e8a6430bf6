#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <unordered_set>
#include <variant>

#include "api/badges.h"
#include "audit/audit.h"
#include "common/crypto.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "db/schema_accounts.h"
#include "db/schema_media.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "utils/file_cleanup.h"
#include "utils/upload_gate.h"

namespace qirova::api {
namespace json = boost::json;

// The icon route lives in badge_icon.cpp.
http::HandlerFn UploadBadgeIconHandler(const BadgeRouteDeps& d);

namespace {

void serverError(http::Ctx& ctx, std::string_view message, const Error& e) {
  http::LogWithReq(&ctx, log::Level::Error, "[badges] " + std::string(message), log::Attr{"error", json::string(e.message)});
  ctx.error(500, "INTERNAL_ERROR", message);
}

// The badge, 404 "Badge not found" when missing, 500 when the read fails.
std::optional<db::Badge> requireBadge(http::Ctx& ctx, db::Querier& q, std::string_view id) {
  auto b = db::find<db::Badge>(q, id);
  if (!b) {
    serverError(ctx, "Failed to read badge", b.error());
    return std::nullopt;
  }
  if (!*b) {
    ctx.error(404, "NOT_FOUND", "Badge not found");
    return std::nullopt;
  }
  return **b;
}

void audit(db::Db& db, const http::Ctx& ctx, std::string_view action, std::string_view type, std::string_view id,
           const std::string& details) {
  (void)audit::write_audit_log(db, ctx.user_id, action, type, id, details, ctx.client_ip);
}

using FieldValue = std::variant<std::string, int64_t>;
constexpr std::string_view kTextFields[] = {"name", "icon", "color", "text_color"};
constexpr std::string_view kIntFields[] = {"show_frame", "show_name", "position", "is_active"};

FieldValue storedValue(const db::Badge& b, std::string_view key) {
  if (key == "name") return b.name;
  if (key == "icon") return b.icon;
  if (key == "color") return b.color;
  if (key == "text_color") return b.text_color;
  if (key == "show_frame") return b.show_frame;
  if (key == "show_name") return b.show_name;
  if (key == "position") return b.position;
  return b.is_active;
}

}  // namespace

// Keys whose new value differs from the stored one, in ascending byte order.
std::vector<std::string> changedBadgeFields(const std::map<std::string, FieldValue>& updates, const db::Badge& before) {
  std::vector<std::string> out;
  for (const auto& [k, v] : updates)
    if (v != storedValue(before, k)) out.push_back(k);
  return out;  // std::map keeps byte order
}

namespace {

// Reads the members of `body` that the badge routes take. False: a member has the wrong type.
bool readBadgeFields(const json::object& body, std::map<std::string, FieldValue>& out) {
  for (auto k : kTextFields) {
    auto it = body.find(k);
    if (it == body.end() || it->value().is_null()) continue;
    if (!it->value().is_string()) return false;
    out[std::string(k)] = std::string(it->value().as_string());
  }
  for (auto k : kIntFields) {
    auto it = body.find(k);
    if (it == body.end() || it->value().is_null()) continue;
    if (!it->value().is_int64()) return false;
    out[std::string(k)] = it->value().as_int64();
  }
  return true;
}

std::string text(const std::map<std::string, FieldValue>& m, const char* k, std::string def = {}) {
  auto it = m.find(k);
  if (it == m.end()) return def;
  const auto& s = std::get<std::string>(it->second);
  return s.empty() ? def : s;
}
int64_t integer(const std::map<std::string, FieldValue>& m, const char* k, int64_t def) {
  auto it = m.find(k);
  return it == m.end() ? def : std::get<int64_t>(it->second);
}

json::object badgeJSON(db::Querier& q, std::string_view id, const db::Badge& fallback) {
  auto b = db::find<db::Badge>(q, id);
  return db::to_json(b && *b ? **b : fallback);
}

http::HandlerFn ListBadgesHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    json::array list;
    auto all = db::select<db::Badge>(*d.db, "ORDER BY position ASC, created_at ASC");
    if (all)
      for (const auto& b : *all) list.push_back(db::to_json(b));
    ctx.json(200, json::object{{"badges", std::move(list)}});
  };
}

http::HandlerFn CreateBadgeHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto v = ctx.body_json();
    std::map<std::string, FieldValue> f;
    if (!v || !v->is_object() || !readBadgeFields(v->as_object(), f) || text(f, "name").empty())
      return ctx.error(400, "BAD_REQUEST", "name is required");
    const std::string icon = text(f, "icon");
    if (!utils::badge_icon_upload_allowed(icon, "")) return utils::reject_unowned_upload(ctx, "icon", icon);
    db::Badge b;
    b.id = crypto::uuid_v4();
    b.name = text(f, "name");
    b.icon = icon;
    b.color = text(f, "color", "#5865f2");
    b.text_color = text(f, "text_color", "#ffffff");
    b.show_frame = integer(f, "show_frame", 1);
    b.show_name = integer(f, "show_name", 1);
    b.type = "custom";
    b.position = integer(f, "position", 0);
    b.is_active = 1;
    b.created_by = ctx.user_id;
    b.created_at = time::now();
    // Written explicitly: a requested 0 of the switches is stored as 0.
    auto r = d.db->exec(
        "INSERT INTO badges (id, name, icon, color, text_color, show_frame, show_name, type, position, is_active, "
        "created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        b.id, b.name, b.icon, b.color, b.text_color, b.show_frame, b.show_name, b.type, b.position, b.is_active,
        b.created_by, db::time_text(b.created_at));
    if (!r) return serverError(ctx, "Failed to create badge", r.error());
    audit(*d.db, ctx, "create_badge", "badge", b.id, "name: " + b.name);
    json::object out = badgeJSON(*d.db, b.id, b);
    hooks::Broadcast("BADGE_CREATE", json::object{{"badge", out}});
    ctx.json(201, json::object{{"badge", out}});
  };
}

http::HandlerFn UpdateBadgeHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto before = requireBadge(ctx, *d.db, id);
    if (!before) return;
    auto v = ctx.body_json();
    std::map<std::string, FieldValue> f;
    if (!v || !v->is_object() || !readBadgeFields(v->as_object(), f))
      return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    std::string replaced;
    if (auto it = f.find("icon"); it != f.end()) {
      const std::string& icon = std::get<std::string>(it->second);
      if (!utils::badge_icon_upload_allowed(icon, before->icon)) return utils::reject_unowned_upload(ctx, "icon", icon);
      if (icon == before->icon) f.erase(it);
      else replaced = before->icon;
    }
    if (!f.empty()) {
      std::string sql = "UPDATE badges SET ";
      std::vector<db::Value> args;
      for (const auto& [k, val] : f) {
        if (!args.empty()) sql += ", ";
        sql += "\"" + k + "\" = ?";  // keys from the fixed field lists only
        args.push_back(std::visit([](const auto& x) { return db::to_value(x); }, val));
      }
      sql += " WHERE id = ?";
      args.push_back(db::to_value(id));
      if (f.contains("icon")) {
        sql += " AND COALESCE(icon, '') = ?";  // compare-and-set against a racing icon change
        args.push_back(db::to_value(before->icon));
      }
      auto r = d.db->exec_v(sql, args);
      if (!r) return serverError(ctx, "Failed to update badge", r.error());
      if (*r == 0) return ctx.error(409, "CONFLICT", "Badge changed or was deleted meanwhile");
      auto changed = changedBadgeFields(f, *before);
      if (!changed.empty()) {
        std::string keys;
        for (const auto& k : changed) keys += (keys.empty() ? "" : ",") + k;
        audit(*d.db, ctx, "update_badge", "badge", id, "name: " + before->name + "; fields: " + keys);
      }
    }
    if (!replaced.empty())
      utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, {utils::dropped(replaced, "", {"badge"})});
    json::object out = badgeJSON(*d.db, id, *before);
    hooks::Broadcast("BADGE_UPDATE", json::object{{"badge", out}});
    ctx.json(200, json::object{{"badge", out}});
  };
}

http::HandlerFn DeleteBadgeHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto b = requireBadge(ctx, *d.db, id);
    if (!b) return;
    if (b->type == "system") return ctx.error(400, "BAD_REQUEST", "Cannot delete system badges");
    bool gone = false;
    auto st = d.db->transaction([&](db::Tx& tx) -> Status {
      auto again = db::find<db::Badge>(tx, id);
      if (!again) return fail(again.error());
      if (!*again) {
        gone = true;
        return fail("NOT_FOUND", "badge not found");
      }
      for (const char* sql : {"DELETE FROM user_badges WHERE badge_id = ?", "DELETE FROM badge_user_groups WHERE badge_id = ?",
                              "DELETE FROM badges WHERE id = ?"})
        if (auto r = tx.exec(sql, id); !r) return fail(r.error());
      return {};
    });
    if (!st) {
      if (gone) return ctx.error(404, "NOT_FOUND", "Badge not found");
      return serverError(ctx, "Failed to delete badge", st.error());
    }
    audit(*d.db, ctx, "delete_badge", "badge", id, "name: " + b->name);
    if (!b->icon.empty()) utils::remove_dropped_uploads(*d.db, d.upload_dir, &ctx, {utils::dropped(b->icon, "", {"badge"})});
    hooks::Broadcast("BADGE_DELETE", json::object{{"badge_id", id}});
    ctx.status_only(204);
  };
}

// A required non-empty text member of a JSON object body; nullopt when absent.
std::optional<std::string> requiredText(const http::Ctx& ctx, std::string_view key) {
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->as_object().find(key);
  if (it == v->as_object().end() || !it->value().is_string() || it->value().as_string().empty()) return std::nullopt;
  return std::string(it->value().as_string());
}

http::HandlerFn GrantBadgeHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    if (!requireBadge(ctx, *d.db, id)) return;
    auto uid = requiredText(ctx, "user_id");
    if (!uid) return ctx.error(400, "BAD_REQUEST", "user_id is required");
    auto user = d.db->scalar_int("SELECT COUNT(*) FROM users WHERE id = ?", *uid);
    if (!user) return serverError(ctx, "Failed to read user", user.error());
    if (!*user || **user == 0) return ctx.error(404, "NOT_FOUND", "User not found");
    auto existing = db::find<db::UserBadge>(*d.db, *uid, id);
    if (!existing) return serverError(ctx, "Failed to grant badge", existing.error());
    if (*existing) return ctx.json(200, json::object{{"user_badge", db::to_json(**existing)}});
    db::UserBadge row{.user_id = *uid, .badge_id = id, .is_displayed = 1, .display_position = 0, .granted_by = ctx.user_id};
    if (auto st = db::insert(*d.db, row); !st) {
      // An equal grant that won the race: answer its row.
      auto won = db::find<db::UserBadge>(*d.db, *uid, id);
      if (won && *won) return ctx.json(200, json::object{{"user_badge", db::to_json(**won)}});
      return serverError(ctx, "Failed to grant badge", st.error());
    }
    audit(*d.db, ctx, "grant_badge", "user", *uid, "badge_id: " + id);
    broadcastUserBadges(*d.db, *uid);
    ctx.json(201, json::object{{"user_badge", db::to_json(row)}});
  };
}

http::HandlerFn RevokeBadgeHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id")), uid(ctx.param("user_id"));
    auto r = d.db->exec("DELETE FROM user_badges WHERE badge_id = ? AND user_id = ?", id, uid);
    if (!r) return serverError(ctx, "Failed to revoke badge", r.error());
    if (*r == 0) return ctx.error(404, "NOT_FOUND", "User badge not found");
    audit(*d.db, ctx, "revoke_badge", "user", uid, "badge_id: " + id);
    broadcastUserBadges(*d.db, uid);
    ctx.status_only(204);
  };
}

http::HandlerFn ListBadgeUsersHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto b = requireBadge(ctx, *d.db, id);
    if (!b) return;
    json::array users;
    if (b->type == "system") {
      std::vector<std::string> roles;
      for (const char* role : {"owner", "admin", "bot"})
        if (roleBadgeID(role) == std::optional<std::string_view>(id)) roles.emplace_back(role);
      for (const auto& role : roles)
        (void)d.db->query("SELECT id FROM users WHERE role = ?",
                          [&](const db::Row& r) {
                            db::UserBadge ub{.user_id = r.text(0), .badge_id = id};
                            users.push_back(db::to_json(ub));
                          },
                          role);
    } else {
      auto rows = db::select<db::UserBadge>(*d.db, "WHERE badge_id = ?", id);
      if (rows)
        for (const auto& r : *rows) users.push_back(db::to_json(r));
    }
    ctx.json(200, json::object{{"users", std::move(users)}});
  };
}

http::HandlerFn ListBadgeGroupsHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    json::array groups;
    auto rows = db::select<db::BadgeUserGroup>(*d.db, "WHERE badge_id = ?", std::string(ctx.param("id")));
    if (rows)
      for (const auto& r : *rows) groups.push_back(db::to_json(r));
    ctx.json(200, json::object{{"groups", std::move(groups)}});
  };
}

http::HandlerFn GrantBadgeGroupHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    auto b = requireBadge(ctx, *d.db, id);
    if (!b) return;
    if (b->type == "system") return ctx.error(400, "BAD_REQUEST", "Cannot modify holders of system badges");
    auto gid = requiredText(ctx, "group_id");
    if (!gid) return ctx.error(400, "BAD_REQUEST", "group_id is required");
    auto group = db::find<db::UserGroup>(*d.db, *gid);
    if (!group) return serverError(ctx, "Failed to read user group", group.error());
    if (!*group) return ctx.error(404, "NOT_FOUND", "User group not found");
    auto existing = db::find<db::BadgeUserGroup>(*d.db, id, *gid);
    if (!existing) return serverError(ctx, "Failed to grant badge to group", existing.error());
    if (*existing) return ctx.json(200, json::object{{"badge_group", db::to_json(**existing)}});
    db::BadgeUserGroup link{.badge_id = id, .user_group_id = *gid};
    if (auto st = db::insert(*d.db, link); !st) {
      auto won = db::find<db::BadgeUserGroup>(*d.db, id, *gid);
      if (won && *won) return ctx.json(200, json::object{{"badge_group", db::to_json(**won)}});
      return serverError(ctx, "Failed to grant badge to group", st.error());
    }
    audit(*d.db, ctx, "grant_badge_group", "user_group", *gid, "badge_id: " + id);
    broadcastGroupBadgeUpdate(*d.db, *gid);
    ctx.json(201, json::object{{"badge_group", db::to_json(link)}});
  };
}

http::HandlerFn RevokeBadgeGroupHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    const std::string id(ctx.param("id")), gid(ctx.param("group_id"));
    auto b = requireBadge(ctx, *d.db, id);
    if (!b) return;
    if (b->type == "system") return ctx.error(400, "BAD_REQUEST", "Cannot modify holders of system badges");
    auto r = d.db->exec("DELETE FROM badge_user_groups WHERE badge_id = ? AND user_group_id = ?", id, gid);
    if (!r) return serverError(ctx, "Failed to revoke badge from group", r.error());
    if (*r == 0) return ctx.error(404, "NOT_FOUND", "Badge group assignment not found");
    audit(*d.db, ctx, "revoke_badge_group", "user_group", gid, "badge_id: " + id);
    broadcastGroupBadgeUpdate(*d.db, gid);
    ctx.status_only(204);
  };
}

std::string callerRole(db::Querier& q, std::string_view uid) {
  auto role = q.scalar_text("SELECT role FROM users WHERE id = ?", uid);
  return role && *role ? **role : std::string();
}

http::HandlerFn GetMyBadgesHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    std::map<std::string, db::UserBadge> own;
    std::vector<std::string> ids;
    auto rows = db::select<db::UserBadge>(db, "WHERE user_id = ? ORDER BY display_position ASC", ctx.user_id);
    if (rows)
      for (auto& r : *rows) {
        ids.push_back(r.badge_id);
        own.emplace(r.badge_id, std::move(r));
      }
    std::unordered_set<std::string> listed(ids.begin(), ids.end());
    const std::string role = callerRole(db, ctx.user_id);
    if (auto rb = roleBadgeID(role); rb && listed.insert(std::string(*rb)).second) ids.emplace_back(*rb);
    auto groups = badgeGroupIDs(db, ctx.user_id, role);
    for (size_t i = 0; i < groups.size(); i += 500) {
      size_t n = std::min<size_t>(500, groups.size() - i);
      std::vector<db::Value> args(groups.begin() + i, groups.begin() + i + n);
      (void)db.query_v("SELECT badge_id FROM badge_user_groups WHERE user_group_id IN (" + db::placeholders(n) + ")", args,
                       [&](const db::Row& r) {
                         if (listed.insert(r.text(0)).second) ids.push_back(r.text(0));
                       });
    }
    json::array out;
    for (size_t i = 0; i < ids.size(); i += 500) {
      size_t n = std::min<size_t>(500, ids.size() - i);
      std::vector<db::Value> args(ids.begin() + i, ids.begin() + i + n);
      std::vector<db::Badge> list;
      (void)db.query_v("SELECT " + db::columns<db::Badge>() + " FROM badges WHERE id IN (" + db::placeholders(n) +
                           ") AND is_active = 1 ORDER BY position ASC",
                       args, [&](const db::Row& r) { list.push_back(db::scan<db::Badge>(r)); });
      for (const auto& b : list) {
        json::object o = db::to_json(b);
        auto it = own.find(b.id);
        if (it != own.end()) {
          o["is_displayed"] = it->second.is_displayed;
          o["display_position"] = it->second.display_position;
          o["granted_by"] = it->second.granted_by;
          o["granted_at"] = time::format_rfc3339(it->second.granted_at);
          o["source"] = "direct";
        } else {
          const bool system = b.id.starts_with("system_");
          o["is_displayed"] = 1;
          o["display_position"] = 0;
          o["granted_by"] = system ? "system" : "group";
          o["granted_at"] = time::format_rfc3339(b.created_at);
          o["source"] = system ? "system" : "group";
        }
        out.push_back(std::move(o));
      }
    }
    ctx.json(200, json::object{{"badges", std::move(out)}});
  };
}

http::HandlerFn ToggleMyBadgeHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    db::Db& db = *d.db;
    const std::string bid(ctx.param("badge_id"));
    auto v = ctx.body_json();
    if (!v || !v->is_object()) return ctx.error(400, "BAD_REQUEST", "Invalid request");
    int64_t shown = 0;
    if (auto it = v->as_object().find("is_displayed"); it != v->as_object().end() && !it->value().is_null()) {
      if (!it->value().is_int64()) return ctx.error(400, "BAD_REQUEST", "Invalid request");
      shown = it->value().as_int64();
    }
    // Only 0 and 1 mean something; any other value would hide a badge from one
    // list while another still shows it.
    if (shown != 0 && shown != 1) return ctx.error(400, "BAD_REQUEST", "Invalid request");
    auto row = db::find<db::UserBadge>(db, ctx.user_id, bid);
    if (!row) return serverError(ctx, "Failed to read badge", row.error());
    db::UserBadge out;
    if (*row) {
      auto r = db.exec("UPDATE user_badges SET is_displayed = ? WHERE user_id = ? AND badge_id = ?", shown, ctx.user_id, bid);
      if (!r) return serverError(ctx, "Failed to update badge display", r.error());
      out = **row;
      out.is_displayed = shown;
    } else {
      const std::string role = callerRole(db, ctx.user_id);
      std::string source;
      if (bid.starts_with("system_")) {
        if (roleBadgeID(role) == std::optional<std::string_view>(bid)) source = "system";
      } else {
        auto groups = badgeGroupIDs(db, ctx.user_id, role);
        std::vector<db::Value> args{db::Value(bid)};
        args.insert(args.end(), groups.begin(), groups.end());
        int64_t n = 0;
        if (!groups.empty())
          (void)db.query_v("SELECT COUNT(*) FROM badge_user_groups WHERE badge_id = ? AND user_group_id IN (" +
                               db::placeholders(groups.size()) + ")",
                           args, [&](const db::Row& r) { n = r.i64(0); });
        if (n > 0) source = "group";
      }
      if (source.empty()) return ctx.error(404, "NOT_FOUND", "You don't have this badge");
      out = db::UserBadge{.user_id = ctx.user_id, .badge_id = bid, .is_displayed = shown, .granted_by = source,
                          .granted_at = time::now()};
      // The record layer would store a 0 switch as its default 1: written explicitly.
      auto r = db.exec(
          "INSERT INTO user_badges (user_id, badge_id, is_displayed, display_position, granted_by, granted_at) "
          "VALUES (?, ?, ?, 0, ?, ?) ON CONFLICT(user_id, badge_id) DO UPDATE SET is_displayed = excluded.is_displayed",
          ctx.user_id, bid, shown, source, db::time_text(out.granted_at));
      if (!r) return serverError(ctx, "Failed to update badge display", r.error());
    }
    auto stored = db::find<db::UserBadge>(db, ctx.user_id, bid);
    if (stored && *stored) out = **stored;
    broadcastUserBadges(db, ctx.user_id);
    ctx.json(200, json::object{{"user_badge", db::to_json(out)}});
  };
}

http::HandlerFn ReorderMyBadgesHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto v = ctx.body_json();
    const json::value* list = nullptr;
    if (v && v->is_object())
      if (auto it = v->as_object().find("badge_ids"); it != v->as_object().end() && it->value().is_array())
        list = &it->value();
    if (!list) return ctx.error(400, "BAD_REQUEST", "badge_ids array is required");
    std::vector<std::string> ids;
    for (const auto& e : list->as_array()) {
      if (!e.is_string()) return ctx.error(400, "BAD_REQUEST", "badge_ids array is required");
      ids.emplace_back(e.as_string());
    }
    auto st = d.db->transaction([&](db::Tx& tx) -> Status {
      for (size_t i = 0; i < ids.size(); ++i)
        if (auto r = tx.exec("UPDATE user_badges SET display_position = ? WHERE user_id = ? AND badge_id = ?", int64_t(i),
                             ctx.user_id, ids[i]);
            !r)
          return fail(r.error());
      return {};
    });
    if (!st) return serverError(ctx, "Failed to reorder badges", st.error());
    broadcastUserBadges(*d.db, ctx.user_id);
    ctx.json(200, json::object{{"ok", true}});
  };
}

http::HandlerFn GetUserBadgesHandler(const BadgeRouteDeps& d) {
  return [d](http::Ctx& ctx) {
    json::array out;
    auto list = db::select<db::Badge>(*d.db,
                                      "WHERE is_active = 1 AND id IN (SELECT badge_id FROM user_badges WHERE user_id = ? AND "
                                      "is_displayed = 1) ORDER BY position ASC",
                                      std::string(ctx.param("id")));
    if (list)
      for (const auto& b : *list) out.push_back(db::to_json(b));
    ctx.json(200, json::object{{"badges", std::move(out)}});
  };
}

}  // namespace

void register_badge_routes(http::Group& api, const BadgeRouteDeps& d) {
  auto gate = perm::RequirePermission(perm::kManageRoles);
  api.get("/badges", ListBadgesHandler(d));
  api.post("/badges", gate, CreateBadgeHandler(d));
  api.patch("/badges/:id", gate, UpdateBadgeHandler(d));
  api.del("/badges/:id", gate, DeleteBadgeHandler(d));
  api.post("/badges/:id/icon", gate, UploadBadgeIconHandler(d));
  api.body("POST", "/badges/:id/icon", http::BodySpec{.limit = 0, .mode = http::BodySpec::Mode::Streamed});
  api.post("/badges/:id/grant", gate, GrantBadgeHandler(d));
  api.del("/badges/:id/revoke/:user_id", gate, RevokeBadgeHandler(d));
  api.get("/badges/:id/users", gate, ListBadgeUsersHandler(d));
  api.get("/badges/:id/groups", gate, ListBadgeGroupsHandler(d));
  api.post("/badges/:id/grant-group", gate, GrantBadgeGroupHandler(d));
  api.del("/badges/:id/revoke-group/:group_id", gate, RevokeBadgeGroupHandler(d));
  api.get("/me/badges", GetMyBadgesHandler(d));
  api.put("/me/badges/reorder", ReorderMyBadgesHandler(d));
  api.patch("/me/badges/:badge_id", ToggleMyBadgeHandler(d));
  api.get("/users/:id/badges", GetUserBadgesHandler(d));
}

}  // namespace qirova::api
