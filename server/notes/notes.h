#pragma once
// Shared notes: one text document per note channel (type "multi", subtype "note"),
// saved with an optimistic version check; the in-memory edit lock that shows who is
// editing (chat's lock store); and the per-note lists of editor users and editor
// user groups that open a restricted note to them.
//
// Transport-free: each operation takes the actor and plain inputs, runs its checks
// and writes, sends its events to the channel's viewers and answers an outcome or a
// refusal (REST status, code, text). The REST routes (api/notes) only translate.
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/service.h"
#include "common/result.h"
#include "common/timeutil.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"

namespace qirova::notes {

using admin::Actor;
using admin::Outcome;
using admin::Refusal;

// The largest save body read into memory.
inline constexpr uint64_t kMaxNoteBody = 1024 * 1024;

struct NoteConfig {
  std::string edit_mode, edit_role;
};
// The channel's config read as JSON; decoding errors leave both members empty. An
// empty mode becomes "restricted" when the older role setting is "admin" or "owner",
// otherwise "all".
NoteConfig parseNoteConfig(std::string_view config);

// The edit right: manage_channels, the channel's creator, edit mode "all", an editor
// row, or membership of a listed user group. Visibility is checked separately.
Result<bool> canEditNote(db::Querier& q, std::string_view user_id, const db::Channel& c);

// A note as read or just saved. `locked_by` is set on a read while someone holds the lock.
struct NoteView {
  std::string channel_id, content, edited_by;
  std::optional<time::TimePoint> edited_at;
  int64_t version = 0;
  bool can_edit = false;
  std::optional<std::string> locked_by;
};
// {channel_id, content, edited_by, edited_at, version, can_edit[, locked_by]}
boost::json::object NoteJSON(const NoteView& v);

// The note of a channel the actor sees (an unsaved one reads empty at version 0).
Outcome<NoteView> ReadNote(db::Db& db, const Actor& actor, std::string_view channel_id);

// What a save carries: the text and the version it was based on (below 1: no check).
struct NoteSave {
  std::string content;
  int64_t version = 0;
};
// Stores the text when the version still matches (409 VERSION_CONFLICT otherwise),
// releases the saver's own lock (NOTE_UNLOCK) and sends NOTE_UPDATE. `input` is the
// request as the adapter read it; its refusal is answered once the edit right has
// been checked. The write re-checks the channel: a save racing its deletion stores
// nothing and answers 404 "Channel not found".
Outcome<NoteView> SaveNote(db::Db& db, const Actor& actor, std::string_view channel_id,
                           const std::expected<NoteSave, Refusal>& input);

// Takes the edit lock (409 LOCKED {locked_by} while another holds it); NOTE_LOCK.
Outcome<void> LockNote(db::Db& db, const Actor& actor, std::string_view channel_id);
// Lets go of the actor's own lock, if held; NOTE_UNLOCK. Never refused.
void UnlockNote(db::Db& db, const Actor& actor, std::string_view channel_id);

// The two editor lists of a note.
enum class EditorKind { User, Group };
// {editors, editor_groups}
Outcome<boost::json::object> ListNoteEditors(db::Db& db, const Actor& actor, std::string_view channel_id);
// Adds a user or user group (`id`; empty: 400) to a list: the stored row. Only holders
// of manage_channels and the channel's creator change the lists; audited when added.
Outcome<boost::json::object> AddNoteEditor(db::Db& db, const Actor& actor, std::string_view channel_id,
                                           EditorKind kind, std::string_view id);
Outcome<void> RemoveNoteEditor(db::Db& db, const Actor& actor, std::string_view channel_id, EditorKind kind,
                               std::string_view id);

}  // namespace qirova::notes
