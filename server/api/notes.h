#pragma once
// Note routes: adapters over the notes service (read and save with the version
// check, the edit lock, the editor lists).
#include "db/sqlite.h"
#include "http/router.h"

namespace qirova::api {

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
