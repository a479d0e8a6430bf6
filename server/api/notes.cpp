#include "api/notes.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <optional>

#include "api/channels.h"
#include "audit/audit.h"
#include "chat/note_locks.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "db/record.h"
#include "http/redact.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

constexpr std::string_view kConflictMessage = "Note was modified by another user. Please refresh and try again.";

std::string member_text(const json::object& o, std::string_view key) {
  auto* m = o.if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The channel of the path; false when answered.
bool read_channel(http::Ctx& ctx, db::Db& db, db::Channel& out) {
  std::optional<db::Channel> c;
  if (!ReadPathChannel(ctx, db, c)) return false;
  out = std::move(*c);
  return true;
}

bool check_visible(http::Ctx& ctx, const db::Channel& c) {
  auto can = perm::CanSeeChannel(ctx.user_id, c.id);
  if (!can) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to check channel access");
    return false;
  }
  if (!*can) {
    ctx.error(403, "FORBIDDEN", "Access denied");
    return false;
  }
  return true;
}

// The checks every note route shares: the channel exists, is a note, the caller sees
// it; then the edit right. Empty when the request has been answered.
std::optional<bool> open_note(http::Ctx& ctx, db::Db& db, db::Channel& c) {
  if (!read_channel(ctx, db, c)) return std::nullopt;
  if (c.type != "multi" || c.subtype != "note") {
    ctx.error(400, "BAD_REQUEST", "Channel is not a note channel");
    return std::nullopt;
  }
  if (!check_visible(ctx, c)) return std::nullopt;
  auto can = canEditNote(db, ctx.user_id, c);
  if (!can) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to check edit permission");
    return std::nullopt;
  }
  return *can;
}

json::object note_body(const std::string& channel_id, const std::string& content, const std::string& edited_by,
                       std::optional<time::TimePoint> edited_at, int64_t version, bool can_edit) {
  json::object o;
  o["channel_id"] = channel_id;
  o["content"] = content;
  o["edited_by"] = edited_by;
  o["edited_at"] = edited_at ? json::value(db::time_json(*edited_at)) : json::value(nullptr);
  o["version"] = version;
  o["can_edit"] = can_edit;
  return o;
}

struct SaveOutcome {
  bool conflict = false;
  int64_t version = 0;
};

// The version check and the write in one write transaction: a version below 1 skips
// the comparison; the first save of a channel never conflicts and stores version 1.
Result<SaveOutcome> store_note(db::Db& db, const std::string& channel_id, const std::string& content,
                               const std::string& user_id, int64_t sent_version, time::TimePoint now) {
  SaveOutcome out;
  const std::string at = db::time_text(now);
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    auto changed = tx.exec(
        "UPDATE note_contents SET content = ?, edited_by = ?, edited_at = ?, version = version + 1 "
        "WHERE channel_id = ? AND (? < 1 OR version = ?)",
        content, user_id, at, channel_id, sent_version, sent_version);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) {
      auto cur = tx.scalar_int("SELECT version FROM note_contents WHERE channel_id = ?", channel_id);
      if (!cur) return std::unexpected(cur.error());
      if (*cur) {
        out.conflict = true;
        return {};
      }
      auto ins = tx.exec(
          "INSERT INTO note_contents (channel_id, content, edited_by, edited_at, version) VALUES (?, ?, ?, ?, 1) "
          "ON CONFLICT DO NOTHING",
          channel_id, content, user_id, at);
      if (!ins) return std::unexpected(ins.error());
    }
    auto v = tx.scalar_int("SELECT version FROM note_contents WHERE channel_id = ?", channel_id);
    if (!v) return std::unexpected(v.error());
    out.version = v->value_or(1);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

void broadcast(db::Db& db, const db::Channel& c, std::string_view op, json::object payload) {
  ws::BroadcastChannelToViewers(db, op, payload, c);
}

}  // namespace

NoteConfig parseNoteConfig(std::string_view config) {
  NoteConfig cfg;
  if (!config.empty()) {
    json::error_code ec;
    auto v = json::parse(config, ec);
    if (!ec && v.is_object()) {
      cfg.edit_mode = member_text(v.as_object(), "edit_mode");
      cfg.edit_role = member_text(v.as_object(), "edit_role");
    }
  }
  if (cfg.edit_mode.empty())
    cfg.edit_mode = (cfg.edit_role == "admin" || cfg.edit_role == "owner") ? "restricted" : "all";
  return cfg;
}

Result<bool> canEditNote(db::Db& db, std::string_view user_id, const db::Channel& c) {
  auto manager = perm::Has(user_id, perm::kManageChannels);
  if (!manager) return std::unexpected(manager.error());
  if (*manager) return true;
  if (!c.created_by.empty() && c.created_by == user_id) return true;
  if (parseNoteConfig(c.config).edit_mode == "all") return true;
  auto editor = db.scalar_int("SELECT COUNT(*) FROM note_editors WHERE channel_id = ? AND user_id = ?", c.id,
                              std::string(user_id));
  if (!editor) return std::unexpected(editor.error());
  if (editor->value_or(0) > 0) return true;
  auto grouped = db.scalar_int(
      "SELECT COUNT(*) FROM note_editor_groups g JOIN user_group_members m ON m.group_id = g.user_group_id "
      "WHERE g.channel_id = ? AND m.user_id = ?",
      c.id, std::string(user_id));
  if (!grouped) return std::unexpected(grouped.error());
  return grouped->value_or(0) > 0;
}

http::HandlerFn GetNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::Channel c;
    auto can_edit = open_note(ctx, db, c);
    if (!can_edit) return;
    auto row = db::find<db::NoteContent>(db, c.id);
    json::object body = row && *row ? note_body(c.id, (*row)->content, (*row)->edited_by, (*row)->edited_at,
                                                (*row)->version, *can_edit)
                                    : note_body(c.id, "", "", std::nullopt, 0, *can_edit);
    if (auto lock = chat::NoteLocks().Get(c.id)) body["locked_by"] = lock->user_id;
    ctx.json(200, body);
  };
}

http::HandlerFn SaveNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::Channel c;
    auto can_edit = open_note(ctx, db, c);
    if (!can_edit) return;
    if (!*can_edit) return ctx.error(403, "FORBIDDEN", "You do not have edit permission for this note");
    if (ctx.req.body_overflow) return ctx.error(413, "PAYLOAD_TOO_LARGE", "Note is too large");
    auto body = ctx.body_json();
    if (!body || !body->is_object()) return ctx.error(400, "BAD_REQUEST", "content is required");
    const auto& o = body->as_object();
    std::string content;
    int64_t version = 0;
    if (auto* m = o.if_contains("content"); m && !m->is_null()) {
      if (!m->is_string()) return ctx.error(400, "BAD_REQUEST", "content is required");
      content = m->get_string();
    }
    if (auto* m = o.if_contains("version"); m && !m->is_null()) {
      if (!m->is_int64()) return ctx.error(400, "BAD_REQUEST", "content is required");
      version = m->get_int64();
    }
    auto now = time::now();
    auto saved = store_note(db, c.id, content, ctx.user_id, version, now);
    if (!saved) {
      http::LogWithReq(&ctx, log::Level::Error, "[note] save failed", log::Attr{"error", json::value(saved.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", "Failed to save note: " + saved.error().message);
    }
    if (saved->conflict) return ctx.error(409, "VERSION_CONFLICT", kConflictMessage);
    // Only the saver's own lock goes; another editor's lock indicator stays.
    if (chat::NoteLocks().Release(c.id, ctx.user_id))
      broadcast(db, c, "NOTE_UNLOCK", json::object{{"channel_id", c.id}, {"user_id", ctx.user_id}});
    broadcast(db, c, "NOTE_UPDATE",
              json::object{{"channel_id", c.id}, {"edited_by", ctx.user_id}, {"version", saved->version}});
    ctx.json(200, note_body(c.id, content, ctx.user_id, now, saved->version, true));
  };
}

http::HandlerFn LockNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::Channel c;
    auto can_edit = open_note(ctx, db, c);
    if (!can_edit) return;
    if (!*can_edit) return ctx.error(403, "FORBIDDEN", "You do not have edit permission");
    auto r = chat::NoteLocks().Acquire(c.id, ctx.user_id);
    if (!r.acquired)
      return ctx.error(409, "LOCKED", "Note is being edited by another user", json::object{{"locked_by", r.lock.user_id}});
    broadcast(db, c, "NOTE_LOCK", json::object{{"channel_id", c.id}, {"user_id", ctx.user_id}});
    ctx.json(200, json::object{{"locked_by", ctx.user_id}});
  };
}

http::HandlerFn UnlockNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    const std::string id(ctx.param("id"));
    if (chat::NoteLocks().Release(id, ctx.user_id))
      ws::BroadcastChannelToViewersByID(db, "NOTE_UNLOCK", id, json::object{{"channel_id", id}, {"user_id", ctx.user_id}});
    ctx.status_only(204);
  };
}

http::HandlerFn ListNoteEditorsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    db::Channel c;
    if (!read_channel(ctx, db, c) || !check_visible(ctx, c)) return;
    auto users = db::select<db::NoteEditor>(db, "WHERE channel_id = ?", c.id);
    auto groups = db::select<db::NoteEditorGroup>(db, "WHERE channel_id = ?", c.id);
    if (!users || !groups) return ctx.error(500, "INTERNAL_ERROR", "Failed to list note editors");
    json::array eds, grs;
    for (const auto& e : *users) eds.emplace_back(db::to_json(e));
    for (const auto& g : *groups) grs.emplace_back(db::to_json(g));
    ctx.json(200, json::object{{"editors", std::move(eds)}, {"editor_groups", std::move(grs)}});
  };
}

namespace {

// One of the two editor lists and its texts.
struct EditorList {
  std::string_view table, column, body_key, target_type, add_action, remove_action;
  std::string_view required, add_failed, remove_failed;
};

constexpr EditorList kUsers{"note_editors", "user_id", "user_id", "user",
                            "add_note_editor", "remove_note_editor", "user_id is required",
                            "Failed to add editor", "Failed to remove editor"};
constexpr EditorList kGroups{"note_editor_groups", "user_group_id", "user_group_id", "user_group",
                             "add_note_editor_group", "remove_note_editor_group", "user_group_id is required",
                             "Failed to add editor group", "Failed to remove editor group"};

// Only holders of manage_channels and the channel's creator change the lists.
bool may_change_editors(http::Ctx& ctx, db::Db& db) {
  db::Channel c;
  if (!read_channel(ctx, db, c)) return false;
  auto sm = perm::CanSeeOrManageChannel(ctx.user_id, c.id);
  if (!sm) {
    ctx.error(500, "INTERNAL_ERROR", "Failed to check channel access");
    return false;
  }
  if (!sm->can_see && !sm->can_manage) {
    ctx.error(403, "FORBIDDEN", "Access denied");
    return false;
  }
  if (!sm->can_manage && c.created_by != ctx.user_id) {
    ctx.error(403, "FORBIDDEN", "Only channel managers or the channel creator can manage editors");
    return false;
  }
  return true;
}

template <class Row>
http::HandlerFn add_editor(db::Db& db, const EditorList& l) {
  return [&db, &l](http::Ctx& ctx) {
    if (!may_change_editors(ctx, db)) return;
    auto body = ctx.body_json();
    std::string id = body && body->is_object() ? member_text(body->as_object(), l.body_key) : std::string();
    if (id.empty()) return ctx.error(400, "BAD_REQUEST", l.required);
    const std::string channel_id(ctx.param("id"));
    auto ins = db.exec(fmt::format("INSERT INTO {} (channel_id, {}, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                                   l.table, l.column),
                       channel_id, id, db::time_text(time::now()));
    if (!ins) {
      http::LogWithReq(&ctx, log::Level::Error, "[note] editor insert failed", log::Attr{"error", json::value(ins.error().message)});
      return ctx.error(500, "INTERNAL_ERROR", l.add_failed);
    }
    auto row = db::find<Row>(db, channel_id, id);
    if (!row || !*row) return ctx.error(500, "INTERNAL_ERROR", l.add_failed);
    if (*ins > 0)
      (void)audit::write_audit_log(db, ctx.user_id, l.add_action, l.target_type, id, "channel_id: " + channel_id,
                                   ctx.client_ip);
    ctx.json(200, db::to_json(**row));
  };
}

http::HandlerFn remove_editor(db::Db& db, const EditorList& l, std::string_view param) {
  return [&db, &l, param](http::Ctx& ctx) {
    if (!may_change_editors(ctx, db)) return;
    const std::string channel_id(ctx.param("id"));
    const std::string id(ctx.param(param));
    auto del = db.exec(fmt::format("DELETE FROM {} WHERE channel_id = ? AND {} = ?", l.table, l.column), channel_id, id);
    if (!del) return ctx.error(500, "INTERNAL_ERROR", l.remove_failed);
    if (*del > 0)
      (void)audit::write_audit_log(db, ctx.user_id, l.remove_action, l.target_type, id, "channel_id: " + channel_id,
                                   ctx.client_ip);
    ctx.status_only(204);
  };
}

}  // namespace

http::HandlerFn AddNoteEditorHandler(db::Db& db) { return add_editor<db::NoteEditor>(db, kUsers); }
http::HandlerFn RemoveNoteEditorHandler(db::Db& db) { return remove_editor(db, kUsers, "user_id"); }
http::HandlerFn AddNoteEditorGroupHandler(db::Db& db) { return add_editor<db::NoteEditorGroup>(db, kGroups); }
http::HandlerFn RemoveNoteEditorGroupHandler(db::Db& db) { return remove_editor(db, kGroups, "group_id"); }

void register_note_routes(http::Group& api, db::Db& db) {
  api.get("/channels/:id/note", GetNoteHandler(db));
  api.put("/channels/:id/note", SaveNoteHandler(db));
  api.body("PUT", "/channels/:id/note",
           http::BodySpec{.limit = kMaxNoteBody, .mode = http::BodySpec::Mode::OverflowToHandler});
  api.post("/channels/:id/note/lock", LockNoteHandler(db));
  api.del("/channels/:id/note/lock", UnlockNoteHandler(db));
  api.get("/channels/:id/note/editors", ListNoteEditorsHandler(db));
  api.post("/channels/:id/note/editors", AddNoteEditorHandler(db));
  api.del("/channels/:id/note/editors/:user_id", RemoveNoteEditorHandler(db));
  api.post("/channels/:id/note/editor-groups", AddNoteEditorGroupHandler(db));
  api.del("/channels/:id/note/editor-groups/:group_id", RemoveNoteEditorGroupHandler(db));
}

}  // namespace qirova::api
