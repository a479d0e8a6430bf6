/*
 * Reads, saves and locks the one shared text a note channel holds, and keeps the lists of users
 * and groups who may edit it. Reading, saving and locking go through openNote, which checks that
 * the channel exists, is a note and is visible, then works out the edit right. Changes to the
 * editor lists pass mayChangeEditors instead. Content and editor lists live in the database, while
 * edit locks are kept by chat::NoteLocks. Saves and lock changes are broadcast to the channel's
 * viewers, and changes to the lists are audited. Failures come back as a Refusal with a status, a
 * code and a message.
 */
#include "notes/notes.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "chat/note_locks.h"
#include "common/log.h"
#include "db/record.h"
#include "perm/access.h"
#include "perm/perm.h"
#include "ws/visibility.h"

namespace qirova::notes {
namespace json = boost::json;

namespace {

constexpr std::string_view kConflictMessage = "Note was modified by another user. Please refresh and try again.";

std::unexpected<Refusal> refused(int status, std::string_view code, std::string_view message,
                                 json::object details = {}) {
  return std::unexpected(Refusal{status, std::string(code), std::string(message), std::move(details), {}});
}

// An absent key and a value that is not a string both give an empty string, so callers handle them
// alike.
std::string member_text(const json::object& o, std::string_view key) {
  auto* m = o.if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The lookup has two layers: an outer failure means the query itself failed (500), an empty inner
// value means there is no such row (404).
Outcome<db::Channel> readChannel(db::Querier& q, std::string_view channel_id) {
  auto c = db::find<db::Channel>(q, std::string(channel_id));
  if (!c) return refused(500, "INTERNAL_ERROR", "Failed to query channel");
  if (!*c) return refused(404, "NOT_FOUND", "Channel not found");
  return std::move(**c);
}

// An access check found no row: the channel, or the acting account itself, went
// meanwhile. An account whose removal committed is answered as its token now would
// be (401); otherwise the channel is missing.
std::unexpected<Refusal> missingRow(db::Querier& q, const Actor& actor) {
  // Any other outcome of this check, its own failure included, falls through to the 404.
  if (auto live = admin::RequireLiveActor(q, actor); !live && admin::IsActorGone(live.error()))
    return std::unexpected(admin::ActorGone());
  return refused(404, "NOT_FOUND", "Channel not found");
}

// The channel, when the actor sees it.
Outcome<db::Channel> visibleChannel(db::Querier& q, const Actor& actor, std::string_view channel_id) {
  auto c = readChannel(q, channel_id);
  if (!c) return c;
  // The error and the answer are separate: a not-found error means a row vanished after
  // readChannel, another error is a 500, and only a successful "no" is a 403.
  auto can = perm::CanSeeChannel(actor.user_id, c->id);
  if (!can && can.error().code == perm::kNotFoundCode) return missingRow(q, actor);
  if (!can) return refused(500, "INTERNAL_ERROR", "Failed to check channel access");
  if (!*can) return refused(403, "FORBIDDEN", "Access denied");
  return c;
}

// The checks every note operation shares: the channel exists, is a note, the actor
// sees it; then the edit right.
struct OpenNote {
  db::Channel channel;
  // False is not a refusal here: ReadNote passes it on to the client, while SaveNote and LockNote
  // turn it into a 403.
  bool can_edit = false;
};
Outcome<OpenNote> openNote(db::Db& db, const Actor& actor, std::string_view channel_id) {
  auto c = readChannel(db, channel_id);
  if (!c) return std::unexpected(c.error());
  // Tested before visibility, so a channel of another type answers 400 whether or not the actor
  // sees it.
  if (c->type != "multi" || c->subtype != "note") return refused(400, "BAD_REQUEST", "Channel is not a note channel");
  // Reads the channel a second time; this later copy is the one the edit check uses and the caller
  // receives.
  auto seen = visibleChannel(db, actor, channel_id);
  if (!seen) return std::unexpected(seen.error());
  auto can = canEditNote(db, actor.user_id, *seen);
  if (!can && perm::IsUnknownUser(can.error())) return missingRow(db, actor);
  if (!can) return refused(500, "INTERNAL_ERROR", "Failed to check edit permission");
  return OpenNote{std::move(*seen), *can};
}

void toViewers(db::Db& db, const db::Channel& c, std::string_view op, json::object payload) {
  ws::BroadcastChannelToViewers(db, op, payload, c);
}

// What storeNote found. Both flags travel in a successful result, so SaveNote can answer 404 or
// 409 and keep 500 for database errors. The version means something only when both flags are
// false.
struct Stored {
  bool gone = false;  // the channel was deleted (or stopped being a note) meanwhile
  bool conflict = false;
  int64_t version = 0;
};

// The channel check, the version check and the write in one write transaction: a
// version below 1 skips the comparison; the first save of a channel never conflicts
// and stores version 1.
Result<Stored> storeNote(db::Db& db, const std::string& channel_id, const NoteSave& s, const std::string& user_id,
                         time::TimePoint now) {
  Stored out;
  const std::string at = db::time_text(now);
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // openNote checked this too, but outside the transaction; the channel may have been deleted
    // since, and then nothing must be written.
    auto note = tx.scalar_int("SELECT COUNT(*) FROM channels WHERE id = ? AND type = 'multi' AND subtype = 'note'",
                              channel_id);
    if (!note) return std::unexpected(note.error());
    if (note->value_or(0) == 0) {
      out.gone = true;
      return {};
    }
    // The comparison sits in the WHERE clause, so test and increment are one statement. With
    // version 4 stored, a save carrying 4 stores 5, a save carrying 3 changes no row, and a save
    // carrying 0 overwrites and also stores 5.
    auto changed = tx.exec(
        "UPDATE note_contents SET content = ?, edited_by = ?, edited_at = ?, version = version + 1 "
        "WHERE channel_id = ? AND (? < 1 OR version = ?)",
        s.content, user_id, at, channel_id, s.version, s.version);
    if (!changed) return std::unexpected(changed.error());
    // No row changed means either a stale version or a note never saved. Reading the version tells
    // them apart: a value is a conflict, none leads to the insert, whatever version the client
    // sent.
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
          channel_id, s.content, user_id, at);
      if (!ins) return std::unexpected(ins.error());
    }
    // Read back inside the transaction, so the number returned belongs to this write and not to a
    // later save.
    auto v = tx.scalar_int("SELECT version FROM note_contents WHERE channel_id = ?", channel_id);
    if (!v) return std::unexpected(v.error());
    out.version = v->value_or(1);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// Only holders of manage_channels and the channel's creator change the lists.
Outcome<void> mayChangeEditors(db::Db& db, const Actor& actor, std::string_view channel_id) {
  auto c = readChannel(db, channel_id);
  if (!c) return std::unexpected(c.error());
  auto sm = perm::CanSeeOrManageChannel(actor.user_id, c->id);
  // Deleted since it was read: missing, as the read would now answer.
  if (!sm && sm.error().code == perm::kNotFoundCode) return missingRow(db, actor);
  if (!sm) return refused(500, "INTERNAL_ERROR", "Failed to check channel access");
  // Managing is enough without seeing. The creator, however, needs to see the channel: one who
  // lost sight of it and cannot manage is refused here, before the creator test below.
  if (!sm->can_see && !sm->can_manage) return refused(403, "FORBIDDEN", "Access denied");
  if (!sm->can_manage && c->created_by != actor.user_id)
    return refused(403, "FORBIDDEN", "Only channel managers or the channel creator can manage editors");
  return {};
}

// One of the two editor lists and its texts.
struct EditorList {
  // The table and column are formatted into SQL text, so they must stay constants from this code;
  // the other three go to the audit entry.
  std::string_view table, column, target_type, add_action, remove_action;
  std::string_view required, add_failed, remove_failed;
};
// Filled by position, and every member is a string_view: two swapped values would still compile.
constexpr EditorList kUsers{"note_editors", "user_id", "user", "add_note_editor", "remove_note_editor",
                            "user_id is required", "Failed to add editor", "Failed to remove editor"};
constexpr EditorList kGroups{"note_editor_groups", "user_group_id", "user_group", "add_note_editor_group",
                             "remove_note_editor_group", "user_group_id is required", "Failed to add editor group",
                             "Failed to remove editor group"};
const EditorList& listOf(EditorKind k) { return k == EditorKind::User ? kUsers : kGroups; }

// An error means the query failed, an empty optional that there is no such row. The generic lambda
// serves both record types.
Result<std::optional<json::object>> editorRow(db::Querier& q, EditorKind kind, const std::string& channel_id,
                                              const std::string& id) {
  auto as_json = [](const auto& row) -> Result<std::optional<json::object>> {
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<json::object>();
    return std::optional<json::object>(db::to_json(**row));
  };
  if (kind == EditorKind::User) return as_json(db::find<db::NoteEditor>(q, channel_id, id));
  return as_json(db::find<db::NoteEditorGroup>(q, channel_id, id));
}

}  // namespace

// Never fails: an empty, malformed or non-object config gives the same result as one with neither
// key.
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
  // An explicit edit_mode wins; the role counts only without one. So {"edit_role":"admin"} gives
  // "restricted", while {"edit_role":"member"} or an empty config gives "all".
  if (cfg.edit_mode.empty())
    cfg.edit_mode = (cfg.edit_role == "admin" || cfg.edit_role == "owner") ? "restricted" : "all";
  return cfg;
}

// Grants are tried in turn and the first that holds decides: manager, creator, open mode, listed
// user, member of a listed group. Visibility is not tested, and in "all" mode everybody passes, so
// callers check it first as openNote does.
Result<bool> canEditNote(db::Querier& q, std::string_view user_id, const db::Channel& c) {
  auto manager = perm::Has(user_id, perm::kManageChannels);
  if (!manager) return std::unexpected(manager.error());
  if (*manager) return true;
  // The empty test keeps a channel without a recorded creator from matching an empty user id.
  if (!c.created_by.empty() && c.created_by == user_id) return true;
  // Any mode other than "all", even an unknown one, falls through to the editor lists.
  if (parseNoteConfig(c.config).edit_mode == "all") return true;
  auto editor = q.scalar_int("SELECT COUNT(*) FROM note_editors WHERE channel_id = ? AND user_id = ?", c.id,
                             std::string(user_id));
  if (!editor) return std::unexpected(editor.error());
  if (editor->value_or(0) > 0) return true;
  auto grouped = q.scalar_int(
      "SELECT COUNT(*) FROM note_editor_groups g JOIN user_group_members m ON m.group_id = g.user_group_id "
      "WHERE g.channel_id = ? AND m.user_id = ?",
      c.id, std::string(user_id));
  if (!grouped) return std::unexpected(grouped.error());
  return grouped->value_or(0) > 0;
}

// edited_at is always present, null when unset, whereas locked_by is left out altogether when
// nobody holds the lock.
json::object NoteJSON(const NoteView& v) {
  json::object o;
  o["channel_id"] = v.channel_id;
  o["content"] = v.content;
  o["edited_by"] = v.edited_by;
  o["edited_at"] = v.edited_at ? json::value(db::time_json(*v.edited_at)) : json::value(nullptr);
  o["version"] = v.version;
  o["can_edit"] = v.can_edit;
  if (v.locked_by) o["locked_by"] = *v.locked_by;
  return o;
}

Outcome<NoteView> ReadNote(db::Db& db, const Actor& actor, std::string_view channel_id) {
  auto n = openNote(db, actor, channel_id);
  if (!n) return std::unexpected(n.error());
  NoteView v;
  v.channel_id = n->channel.id;
  v.can_edit = n->can_edit;
  // An unreadable row reads as an unsaved note.
  if (auto row = db::find<db::NoteContent>(db, n->channel.id); row && *row) {
    v.content = (*row)->content;
    v.edited_by = (*row)->edited_by;
    v.edited_at = (*row)->edited_at;
    v.version = (*row)->version;
  }
  if (auto lock = chat::NoteLocks().Get(n->channel.id)) v.locked_by = lock->user_id;
  return v;
}

Outcome<NoteView> SaveNote(db::Db& db, const Actor& actor, std::string_view channel_id,
                           const std::expected<NoteSave, Refusal>& input) {
  auto n = openNote(db, actor, channel_id);
  if (!n) return std::unexpected(n.error());
  if (!n->can_edit) return refused(403, "FORBIDDEN", "You do not have edit permission for this note");
  // The input arrives already parsed or refused. Its error is reported only now, so an actor
  // without the right gets 403 even for a bad body.
  if (!input) return std::unexpected(input.error());
  const db::Channel& c = n->channel;
  const auto now = time::now();
  auto saved = storeNote(db, c.id, *input, actor.user_id, now);
  if (!saved) {
    log::error("[note] save failed",
               {{"req_id", json::value(actor.request_id)}, {"error", json::value(saved.error().message)}});
    return refused(500, "INTERNAL_ERROR", "Failed to save note: " + saved.error().message);
  }
  if (saved->gone) return refused(404, "NOT_FOUND", "Channel not found");
  if (saved->conflict) return refused(409, "VERSION_CONFLICT", kConflictMessage);
  // Only the saver's own lock goes; another editor's lock indicator stays.
  if (chat::NoteLocks().Release(c.id, actor.user_id))
    toViewers(db, c, "NOTE_UNLOCK", json::object{{"channel_id", c.id}, {"user_id", actor.user_id}});
  // The notice carries the new version but not the text.
  toViewers(db, c, "NOTE_UPDATE",
            json::object{{"channel_id", c.id}, {"edited_by", actor.user_id}, {"version", saved->version}});
  // Built from the input and the stored version, without reading the row again; locked_by is not
  // filled in.
  NoteView v;
  v.channel_id = c.id;
  v.content = input->content;
  v.edited_by = actor.user_id;
  v.edited_at = now;
  v.version = saved->version;
  v.can_edit = true;
  return v;
}

// A refusal names the current holder in its details, so the client can show who is editing.
Outcome<void> LockNote(db::Db& db, const Actor& actor, std::string_view channel_id) {
  auto n = openNote(db, actor, channel_id);
  if (!n) return std::unexpected(n.error());
  if (!n->can_edit) return refused(403, "FORBIDDEN", "You do not have edit permission");
  auto r = chat::NoteLocks().Acquire(n->channel.id, actor.user_id);
  if (!r.acquired)
    return refused(409, "LOCKED", "Note is being edited by another user", json::object{{"locked_by", r.lock.user_id}});
  toViewers(db, n->channel, "NOTE_LOCK", json::object{{"channel_id", n->channel.id}, {"user_id", actor.user_id}});
  return {};
}

// Needs no edit right: the release is tied to the actor's own id. When nothing was released,
// nobody is notified.
void UnlockNote(db::Db& db, const Actor& actor, std::string_view channel_id) {
  if (chat::NoteLocks().Release(channel_id, actor.user_id))
    ws::BroadcastChannelToViewersByID(db, "NOTE_UNLOCK", channel_id,
                                      json::object{{"channel_id", channel_id}, {"user_id", actor.user_id}});
}

// Seeing the channel is enough; neither the edit right nor the right to change the lists is asked
// for.
Outcome<json::object> ListNoteEditors(db::Db& db, const Actor& actor, std::string_view channel_id) {
  auto c = visibleChannel(db, actor, channel_id);
  if (!c) return std::unexpected(c.error());
  auto users = db::select<db::NoteEditor>(db, "WHERE channel_id = ?", c->id);
  auto groups = db::select<db::NoteEditorGroup>(db, "WHERE channel_id = ?", c->id);
  if (!users || !groups) return refused(500, "INTERNAL_ERROR", "Failed to list note editors");
  json::array eds, grs;
  for (const auto& e : *users) eds.emplace_back(db::to_json(e));
  for (const auto& g : *groups) grs.emplace_back(db::to_json(g));
  return json::object{{"editors", std::move(eds)}, {"editor_groups", std::move(grs)}};
}

Outcome<json::object> AddNoteEditor(db::Db& db, const Actor& actor, std::string_view channel_id, EditorKind kind,
                                    std::string_view id) {
  const EditorList& l = listOf(kind);
  if (auto ok = mayChangeEditors(db, actor, channel_id); !ok) return std::unexpected(ok.error());
  if (id.empty()) return refused(400, "BAD_REQUEST", l.required);
  const std::string ch(channel_id), who(id);
  // The row goes in only while its channel is there, and the answer is the row this
  // transaction stored or found: an add racing the channel's deletion leaves nothing,
  // and one the deletion follows still answers the row it stored.
  int64_t inserted = 0;
  std::optional<json::object> row;
  auto st = db.transaction([&](db::Tx& tx) -> Status {
    // Only the list's table and column names are formatted in; the ids and the time are bound.
    auto ins = tx.exec(fmt::format("INSERT INTO {} (channel_id, {}, created_at) SELECT ?, ?, ? "
                                   "WHERE EXISTS (SELECT 1 FROM channels WHERE id = ?) ON CONFLICT DO NOTHING",
                                   l.table, l.column),
                       ch, who, db::time_text(time::now()), ch);
    if (!ins) return std::unexpected(ins.error());
    inserted = *ins;
    auto back = editorRow(tx, kind, ch, who);
    if (!back) return std::unexpected(back.error());
    row = std::move(*back);
    return {};
  });
  if (!st) {
    log::error("[note] editor insert failed",
               {{"req_id", json::value(actor.request_id)}, {"error", json::value(st.error().message)}});
    return refused(500, "INTERNAL_ERROR", l.add_failed);
  }
  // Neither inserted nor found: the EXISTS test failed because the channel is gone. A duplicate
  // add does find its row and returns it.
  if (!row) return refused(404, "NOT_FOUND", "Channel not found");
  // Adding an editor already listed inserts nothing and so leaves no audit entry.
  if (inserted > 0) admin::audit(db, actor, l.add_action, l.target_type, who, "channel_id: " + ch);
  return std::move(*row);
}

Outcome<void> RemoveNoteEditor(db::Db& db, const Actor& actor, std::string_view channel_id, EditorKind kind,
                               std::string_view id) {
  const EditorList& l = listOf(kind);
  if (auto ok = mayChangeEditors(db, actor, channel_id); !ok) return std::unexpected(ok.error());
  auto del = db.exec(fmt::format("DELETE FROM {} WHERE channel_id = ? AND {} = ?", l.table, l.column),
                     std::string(channel_id), std::string(id));
  if (!del) return refused(500, "INTERNAL_ERROR", l.remove_failed);
  // Removing an id that is not listed succeeds as well, but is not audited.
  if (*del > 0) admin::audit(db, actor, l.remove_action, l.target_type, id, "channel_id: " + std::string(channel_id));
  return {};
}

}  // namespace qirova::notes
