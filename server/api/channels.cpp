#include "api/channels.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <optional>

#include "api/canonical_json.h"
#include "chat/note_locks.h"
#include "api/page_channels.h"
#include "api/page_exposure.h"
#include "audit/audit.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "common/log.h"
#include "db/channel_types.h"
#include "db/message_delete.h"
#include "db/record.h"
#include "hooks/hooks.h"
#include "http/redact.h"
#include "perm/access.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "utils/file_cleanup.h"
#include "ws/visibility.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr size_t kMaxChannelName = 20;
// Transaction outcomes that answer 400 instead of 500.
constexpr std::string_view kGroupMissingCode = "CHANNEL_GROUP_MISSING";
constexpr std::string_view kGroupMissingMessage = "group_id does not exist";

// ---- request bodies ----------------------------------------------------------
// Members are optional: absent and null both read as absent. A member of another JSON
// type refuses the whole body.

struct ChannelBody {
  std::optional<std::string> name, type, subtype, config, group_id;
  std::optional<int64_t> position, retention_limit;
  std::optional<bool> is_private;
};

bool read_text(const json::object& o, const char* key, std::optional<std::string>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool read_int(const json::object& o, const char* key, std::optional<int64_t>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) out = v->get_int64();
  else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
  else return false;
  return true;
}

bool read_bool(const json::object& o, const char* key, std::optional<bool>& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

std::optional<ChannelBody> bind_body(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body) return std::nullopt;
  ChannelBody b;
  if (body->is_null()) return b;
  if (!body->is_object()) return std::nullopt;
  const json::object& o = body->as_object();
  if (!read_text(o, "name", b.name) || !read_text(o, "type", b.type) || !read_text(o, "subtype", b.subtype) ||
      !read_text(o, "config", b.config) || !read_text(o, "group_id", b.group_id) ||
      !read_int(o, "position", b.position) || !read_int(o, "retention_limit", b.retention_limit) ||
      !read_bool(o, "is_private", b.is_private))
    return std::nullopt;
  return b;
}

bool valid_name(std::string_view name) {
  size_t n = str::utf8_length(name);
  return n >= 1 && n <= kMaxChannelName;
}

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (auto& s : v) a.emplace_back(s);
  return a;
}

void answer_page_check(http::Ctx& ctx, const PageConfigCheck& c) {
  ctx.error(PageChannelConfigStatus(c.code), c.code, c.message);
}

// Inside a change's transaction: a non-empty group id must name a channel group.
Status check_group_exists(db::Tx& tx, const std::string& group_id) {
  if (group_id.empty()) return {};
  auto n = tx.scalar_int("SELECT COUNT(*) FROM channel_groups WHERE id = ?", group_id);
  if (!n) return std::unexpected(n.error());
  if (!*n || **n == 0) return fail(std::string(kGroupMissingCode), std::string(kGroupMissingMessage));
  return {};
}

json::value err_value(const Error& e) { return json::value(e.message); }

// The management rule of PATCH and DELETE. False when the request has been answered.
bool may_manage(http::Ctx& ctx, const db::Channel& c, bool update) {
  auto sm = perm::CanSeeOrManageChannel(ctx.user_id, c.id);
  if (!sm) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to check channel access");
    return false;
  }
  if (!sm->can_see) {
    ctx.error(403, "FORBIDDEN", "Access denied");
    return false;
  }
  if (sm->can_manage) return true;
  if (c.is_private == 1) {
    auto owner = perm::IsChannelOwner(ctx.user_id, c.id);
    if (!owner) {
      ctx.error(500, "INTERNAL_ERROR", "Failed to check ownership");
      return false;
    }
    if (!*owner) {
      ctx.error(403, "FORBIDDEN",
                update ? "Only channel owner can update private channels" : "Only channel owner can delete private channels");
      return false;
    }
    return true;
  }
  if (c.created_by != ctx.user_id) {
    ctx.error(403, "FORBIDDEN",
              update ? "Only the channel creator can update this channel" : "Only the channel creator can delete this channel");
    return false;
  }
  return true;
}


void answer_page_exposure(http::Ctx& ctx) {
  ctx.error(403, "FORBIDDEN", kPageExposureMessage, json::object{{"permission", perm::kManageContent}});
}

// One collected column change of PATCH.
struct ColumnUpdate {
  std::string column;
  db::Value value;
};

// "map[col:value ...]" in ascending column order, texts unquoted.
std::string updates_text(std::vector<ColumnUpdate> ups) {
  std::sort(ups.begin(), ups.end(), [](const ColumnUpdate& a, const ColumnUpdate& b) { return a.column < b.column; });
  std::string out = "map[";
  for (size_t i = 0; i < ups.size(); ++i) {
    if (i) out += ' ';
    out += ups[i].column;
    out += ':';
    if (auto* s = std::get_if<std::string>(&ups[i].value)) out += *s;
    else if (auto* n = std::get_if<int64_t>(&ups[i].value)) out += std::to_string(*n);
  }
  out += ']';
  return out;
}

}  // namespace

bool ReadPathChannel(http::Ctx& ctx, db::Db& db, std::optional<db::Channel>& out) {
  auto c = db::find<db::Channel>(db, std::string(ctx.param("id")));
  if (!c) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to query channel");
    return false;
  }
  if (!*c) {
    ctx.error(404, "NOT_FOUND", "Channel not found");
    return false;
  }
  out = std::move(**c);
  return true;
}

// ---- list ------------------------------------------------------------------------

Result<std::vector<db::Channel>> ListVisibleChannels(db::Db& db, std::string_view user_id) {
  auto admin = perm::Has(user_id, perm::kAdministrator);
  if (!admin) return std::unexpected(admin.error());
  auto all = db::select<db::Channel>(db, "");
  if (!all) return std::unexpected(all.error());
  std::vector<db::Channel> list;
  if (*admin) {
    list = std::move(*all);
  } else {
    auto vis = ws::LoadChannelVisibility(db);
    if (!vis) return std::unexpected(vis.error());
    list = vis->Filter(user_id, false, *all);
  }
  // Exchange sort by position: ties do not keep the read order.
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (list[j].position < list[i].position) std::swap(list[i], list[j]);
  return list;
}

http::HandlerFn ListChannelsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto list = ListVisibleChannels(db, ctx.user_id);
    if (!list) return ctx.error(500, "INTERNAL_ERROR", "Failed to query channels");
    json::array out;
    out.reserve(list->size());
    for (const auto& c : *list) out.emplace_back(db::to_json(c));
    ctx.json(200, json::object{{"channels", std::move(out)}});
  };
}

// ---- create ----------------------------------------------------------------------

http::HandlerFn CreateChannelHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto body = bind_body(ctx);
    if (!body) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    const ChannelBody& b = *body;
    std::string name = b.name.value_or(""), type = b.type.value_or(""), subtype = b.subtype.value_or("");
    std::string config = b.config.value_or("");
    if (!valid_name(name)) return ctx.error(400, "BAD_REQUEST", "Channel name must be 1-20 characters");
    if (b.retention_limit.value_or(0) < 0)
      return ctx.error(400, "BAD_REQUEST", "retention_limit must be 0 (unlimited) or more");
    if (!db::is_valid_channel_type(type))
      return ctx.error(400, "BAD_REQUEST", "Invalid channel type",
                       json::object{{"valid_types", string_array(db::all_channel_type_strings())}});

    if (type == "multi") {
      if (!db::is_valid_multi_subtype(subtype))
        return ctx.error(400, "BAD_REQUEST", "Invalid multi-function channel subtype",
                         json::object{{"valid_subtypes", string_array(db::all_multi_subtype_strings())}});
      if (subtype == "io") {
        auto canon = CanonicalIOChannelConfig(config);
        if (!canon) return ctx.error(400, "BAD_REQUEST", canon.error().message);
        config = std::move(*canon);
      }
    } else if (type == "page") {
      auto check = ValidatePageChannelConfig(db, ctx.user_id, config);
      if (!check.code.empty()) return answer_page_check(ctx, check);
      subtype.clear();
      config = std::move(check.config);
    } else {
      subtype.clear();
      config.clear();
    }

    db::Channel c;
    c.id = crypto::uuid_v4();
    c.name = name;
    c.type = type;
    c.subtype = subtype;
    c.config = config;
    c.position = b.position.value_or(0);
    c.group_id = b.group_id.value_or("");
    c.is_private = b.is_private.value_or(false) ? 1 : 0;
    c.retention_limit = b.retention_limit.value_or(0);
    c.created_by = ctx.user_id;

    auto st = db.transaction([&](db::Tx& tx) -> Status {
      if (auto g = check_group_exists(tx, c.group_id); !g) return g;
      if (auto ins = db::insert(tx, c); !ins) return ins;
      if (c.is_private != 1) return {};
      db::ChannelMember m;
      m.channel_id = c.id;
      m.user_id = ctx.user_id;
      m.role = "owner";
      return db::insert(tx, m);
    });
    if (!st) {
      if (st.error().code == kGroupMissingCode) return ctx.error(400, "BAD_REQUEST", kGroupMissingMessage);
      http::LogWithReq(&ctx, log::Level::Error, "[channel] create failed", log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR",
                       c.is_private == 1 ? "Failed to create private channel" : "Failed to create channel");
    }

    ws::BroadcastChannelToViewers(db, "CHANNEL_CREATE", ws::ChannelPayload(c), c);
    (void)audit::write_audit_log(db, ctx.user_id, "create_channel", "channel", c.id,
                                 fmt::format("name: {}, type: {}", c.name, c.type), ctx.client_ip);
    ctx.json(201, json::object{{"channel", db::to_json(c)}});
  };
}

// ---- update ----------------------------------------------------------------------

http::HandlerFn UpdateChannelHandler(const ChannelRouteDeps& deps) {
  return [deps](http::Ctx& ctx) {
    db::Db& db = *deps.db;
    auto body = bind_body(ctx);
    if (!body) return ctx.error(400, "BAD_REQUEST", "Invalid request body");
    const ChannelBody& b = *body;

    std::optional<db::Channel> found;
    if (!ReadPathChannel(ctx, db, found)) return;
    const db::Channel& ch = *found;
    if (!may_manage(ctx, ch, true)) return;

    const bool exposure = b.is_private.has_value() || b.group_id.has_value();
    if (ch.type == "page" && exposure) {
      auto ok = perm::Has(ctx.user_id, perm::kManageContent);
      if (!ok) return ctx.error(500, "INTERNAL_ERROR", "Permission check failed");
      if (!*ok) return answer_page_exposure(ctx);
    }

    std::vector<ColumnUpdate> ups;
    if (b.name) {
      if (!valid_name(*b.name)) return ctx.error(400, "BAD_REQUEST", "Channel name must be 1-20 characters");
      ups.push_back({"name", *b.name});
    }
    if (b.position) ups.push_back({"position", *b.position});
    if (b.retention_limit) {
      if (*b.retention_limit < 0) return ctx.error(400, "BAD_REQUEST", "retention_limit must be 0 (unlimited) or more");
      ups.push_back({"retention_limit", *b.retention_limit});
    }
    if (b.group_id) ups.push_back({"group_id", *b.group_id});
    if (b.is_private) ups.push_back({"is_private", int64_t(*b.is_private ? 1 : 0)});
    if (b.config) {
      std::string config = *b.config;
      if (ch.type == "page") {
        auto check = ValidatePageChannelConfig(db, ctx.user_id, config);
        if (!check.code.empty()) return answer_page_check(ctx, check);
        config = std::move(check.config);
      } else if (ch.type == "multi" && ch.subtype == "io") {
        auto canon = CanonicalIOChannelConfig(config);
        if (!canon) return ctx.error(400, "BAD_REQUEST", canon.error().message);
        config = std::move(*canon);
      }
      ups.push_back({"config", std::move(config)});
    }
    const std::string details = "updates: " + updates_text(ups);

    std::optional<ws::ChannelAudience> audience;
    if (exposure) audience = ws::SnapshotChannelAudience(db, {ch});

    std::optional<db::Channel> known;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      auto cur = db::find<db::Channel>(tx, ch.id);
      if (!cur) return std::unexpected(cur.error());
      if (!*cur) return fail("channel vanished");
      if ((*cur)->type == "page" && exposure) {
        if (auto ok = requirePageExposureKey(tx, ctx.user_id); !ok) return ok;
      }
      const int64_t was_private = (*cur)->is_private;
      if (b.group_id) {
        if (auto g = check_group_exists(tx, *b.group_id); !g) return g;
      }
      if (!ups.empty()) {
        std::string sql = "UPDATE channels SET ";
        std::vector<db::Value> args;
        for (size_t i = 0; i < ups.size(); ++i) {
          if (i) sql += ", ";
          sql += ups[i].column + " = ?";  // column names come from the list above, never from the request
          args.push_back(ups[i].value);
        }
        sql += " WHERE id = ?";
        args.emplace_back(ch.id);
        if (auto r = tx.exec_v(sql, args); !r) return std::unexpected(r.error());
      }
      if (b.is_private && *b.is_private && was_private != 1) {
        auto seed = perm::OwnerSeedForPrivateChannel(tx, (*cur)->created_by, ctx.user_id);
        if (!seed) return std::unexpected(seed.error());
        if (!seed->owner_id.empty()) {
          db::ChannelMember m;
          m.channel_id = ch.id;
          m.user_id = seed->owner_id;
          m.role = "owner";
          if (auto ins = db::insert(tx, m, db::OnConflict::Ignore); !ins) return ins;
        }
      }
      if (b.is_private && !*b.is_private && was_private == 1) {
        if (auto r = tx.exec("DELETE FROM channel_members WHERE channel_id = ?", ch.id); !r)
          return std::unexpected(r.error());
      }
      if (auto a = audit::write_audit_log_tx(tx, ctx.user_id, "update_channel", "channel", ch.id, details,
                                             ctx.client_ip);
          !a)
        return a;
      auto after = db::find<db::Channel>(tx, ch.id);
      if (!after) return std::unexpected(after.error());
      if (*after) known = std::move(**after);
      return {};
    });
    if (!st) {
      if (isPageExposureRefusal(st.error())) return answer_page_exposure(ctx);
      if (st.error().code == kGroupMissingCode) return ctx.error(400, "BAD_REQUEST", kGroupMissingMessage);
      http::LogWithReq(&ctx, log::Level::Error, "[channel] update failed", log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to update channel");
    }

    if (audience) audience->RequestVoiceRecheck();

    // The change is committed with its audit row; a failed reload answers with the
    // record the transaction read back.
    db::Channel rec;
    auto reread = db::find<db::Channel>(db, ch.id);
    if (reread && *reread) {
      rec = std::move(**reread);
    } else if (known) {
      http::LogWithReq(&ctx, log::Level::Error, "[channel] reload after update failed",
                       log::Attr{"channel_id", json::value(ch.id)},
                       log::Attr{"error", json::value(reread ? std::string("record not found") : reread.error().message)});
      rec = *known;
    } else {
      return ctx.error(500, "INTERNAL_ERROR", "Failed to reload channel");
    }

    auto payload_of = [](const db::Channel& c) -> json::value { return ws::ChannelPayload(c); };
    if (audience) {
      // The voice re-check was requested above; the diff itself asks once more.
      audience->Broadcast({rec}, payload_of);
    } else {
      ws::BroadcastChannelToViewers(db, "CHANNEL_UPDATE", ws::ChannelPayload(rec), rec);
    }

    if (b.config && rec.subtype == "io" && deps.notify_settings_change) {
      json::error_code ec;
      json::value cfg = json::parse(rec.config, ec);
      if (!ec && cfg.is_object()) {
        if (auto* s = cfg.as_object().if_contains("io_settings")) deps.notify_settings_change(rec.id, json::serialize(*s));
      }
    }

    ctx.json(200, json::object{{"channel", db::to_json(rec)}});
  };
}

// ---- delete ----------------------------------------------------------------------

http::HandlerFn DeleteChannelHandler(const ChannelRouteDeps& deps) {
  return [deps](http::Ctx& ctx) {
    db::Db& db = *deps.db;
    std::optional<db::Channel> found;
    if (!ReadPathChannel(ctx, db, found)) return;
    const db::Channel& ch = *found;
    if (!may_manage(ctx, ch, false)) return;

    std::optional<ws::ChannelAudience> audience;
    if (ws::ChannelNeedsAudienceFilter(db, ch)) audience = ws::SnapshotChannelAudience(db, {ch});

    std::vector<std::string> files;
    auto st = db.transaction([&](db::Tx& tx) -> Status {
      // Every row that belongs to the channel goes with it.
      static constexpr const char* kByChannel[] = {
          "DELETE FROM channel_members WHERE channel_id = ?",
          "DELETE FROM note_contents WHERE channel_id = ?",
          "DELETE FROM note_editors WHERE channel_id = ?",
          "DELETE FROM note_editor_groups WHERE channel_id = ?",
          "DELETE FROM channel_reads WHERE channel_id = ?",
          "DELETE FROM channel_settings WHERE channel_id = ?",
          "DELETE FROM channel_user_groups WHERE channel_id = ?",
          "DELETE FROM wh_ip_publishers WHERE channel_id = ?",
          "DELETE FROM wh_ip_publisher_groups WHERE channel_id = ?",
          "DELETE FROM forum_posts WHERE channel_id = ?",
          "DELETE FROM forum_channel_settings WHERE channel_id = ?",
      };
      for (const char* sql : kByChannel)
        if (auto r = tx.exec(sql, ch.id); !r) return std::unexpected(r.error());
      auto names = db::delete_messages_for_target(tx, "channel", ch.id);
      if (!names) return std::unexpected(names.error());
      files = std::move(*names);
      if (auto r = tx.exec("DELETE FROM channels WHERE id = ?", ch.id); !r) return std::unexpected(r.error());
      if (auto r = tx.exec("UPDATE server_settings SET value = '', updated_at = ? "
                           "WHERE key = 'default_channel_id' AND value = ?",
                           db::time_text(time::now()), ch.id);
          !r)
        return std::unexpected(r.error());
      return {};
    });
    if (!st) {
      http::LogWithReq(&ctx, log::Level::Error, "[channel] delete failed", log::Attr{"error", err_value(st.error())});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to delete channel");
    }

    utils::remove_upload_files(deps.upload_dir, files);
    chat::NoteLocks().Drop(ch.id);

    if (audience) audience->Broadcast({});
    else hooks::Broadcast("CHANNEL_DELETE", json::object{{"channel_id", ch.id}});
    if (ch.type == "voice") hooks::RecheckVoiceAccess();

    (void)audit::write_audit_log(db, ctx.user_id, "delete_channel", "channel", ch.id, "name: " + ch.name,
                                 ctx.client_ip);
    ctx.status_only(204);
  };
}

void register_channel_routes(http::Group& api, const ChannelRouteDeps& deps) {
  db::Db& db = *deps.db;
  api.get("/channels", ListChannelsHandler(db));
  api.post("/channels", perm::RequirePermission(perm::kManageChannels), CreateChannelHandler(db));
  api.patch("/channels/:id", UpdateChannelHandler(deps));
  api.del("/channels/:id", DeleteChannelHandler(deps));
}

}  // namespace qirova::api
