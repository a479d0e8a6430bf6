#pragma once
// Shared notes: one text document per note channel (type "multi", subtype "note"),
// saved with an optimistic version check; the in-memory edit lock that shows who is
// editing; and the per-note lists of editor users and editor user groups that open a
// restricted note to them.
#include <string>
#include <string_view>

#include "common/result.h"
#include "db/schema_channels.h"
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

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
Result<bool> canEditNote(db::Db& db, std::string_view user_id, const db::Channel& c);

http::HandlerFn GetNoteHandler(db::Db& db);
http::HandlerFn SaveNoteHandler(db::Db& db);
http::HandlerFn LockNoteHandler(db::Db& db);
http::HandlerFn UnlockNoteHandler(db::Db& db);
http::HandlerFn ListNoteEditorsHandler(db::Db& db);
http::HandlerFn AddNoteEditorHandler(db::Db& db);
http::HandlerFn RemoveNoteEditorHandler(db::Db& db);
http::HandlerFn AddNoteEditorGroupHandler(db::Db& db);
http::HandlerFn RemoveNoteEditorGroupHandler(db::Db& db);
void register_note_routes(http::Group& api, db::Db& db);

}  // namespace qirova::api
