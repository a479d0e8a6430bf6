/*
 * Turns HTTP requests on a channel's note into calls of the notes service, and its results into
 * replies. Each factory returns a handler that captures the database by reference, so the database
 * has to outlive the routes. A handler passes on the caller and the channel id; where the service
 * refuses, AnswerRefusal writes the reply. No rights are checked here. Adding and removing editors
 * goes through two shared helpers that take the kind and the key name.
 */
#include "api/notes.h"

#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "notes/notes.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// The save body: {content (text or null), version (integer or null)}; a body that
// cannot be read is refused once the edit right has been checked.
std::expected<notes::NoteSave, notes::Refusal> readSave(http::Ctx& ctx) {
  auto bad = [] { return std::unexpected(admin::refuse(400, "BAD_REQUEST", "content is required")); };
  // Tested before parsing, so that an oversized body is answered with 413 and not judged by its
  // content.
  if (ctx.req.body_overflow) return std::unexpected(admin::refuse(413, "PAYLOAD_TOO_LARGE", "Note is too large"));
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return bad();
  const auto& o = body->as_object();
  notes::NoteSave s;
  // A missing key and a null both leave the field at its default, so an empty object is a valid
  // save.
  if (auto* m = o.if_contains("content"); m && !m->is_null()) {
    if (!m->is_string()) return bad();
    s.content = m->get_string();
  }
  if (auto* m = o.if_contains("version"); m && !m->is_null()) {
    // A number such as 1.0, or one beyond the int64 range, is refused like a string.
    if (!m->is_int64()) return bad();
    s.version = m->get_int64();
  }
  return s;
}

http::HandlerFn addEditor(db::Db& db, notes::EditorKind kind, std::string_view body_key) {
  // body_key is a view, so its text must outlive the handler; the callers below pass string
  // literals.
  return [&db, kind, body_key](http::Ctx& ctx) {
    auto r = notes::AddNoteEditor(db, AdminActor(ctx), ctx.param("id"), kind, BodyText(ctx, body_key));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, *r);
  };
}

http::HandlerFn removeEditor(db::Db& db, notes::EditorKind kind, std::string_view param) {
  return [&db, kind, param](http::Ctx& ctx) {
    auto r = notes::RemoveNoteEditor(db, AdminActor(ctx), ctx.param("id"), kind, ctx.param(param));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.status_only(204);
  };
}

}  // namespace

http::HandlerFn GetNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = notes::ReadNote(db, AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, notes::NoteJSON(*r));
  };
}

http::HandlerFn SaveNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = notes::SaveNote(db, AdminActor(ctx), ctx.param("id"), readSave(ctx));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, notes::NoteJSON(*r));
  };
}

http::HandlerFn LockNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (auto r = notes::LockNote(db, AdminActor(ctx), ctx.param("id")); !r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"locked_by", ctx.user_id}});
  };
}

http::HandlerFn UnlockNoteHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // No result is looked at: the caller gets 204 whether or not a lock was released.
    notes::UnlockNote(db, AdminActor(ctx), ctx.param("id"));
    ctx.status_only(204);
  };
}

http::HandlerFn ListNoteEditorsHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    auto r = notes::ListNoteEditors(db, AdminActor(ctx), ctx.param("id"));
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, *r);
  };
}

http::HandlerFn AddNoteEditorHandler(db::Db& db) { return addEditor(db, notes::EditorKind::User, "user_id"); }
http::HandlerFn RemoveNoteEditorHandler(db::Db& db) { return removeEditor(db, notes::EditorKind::User, "user_id"); }
http::HandlerFn AddNoteEditorGroupHandler(db::Db& db) {
  return addEditor(db, notes::EditorKind::Group, "user_group_id");
}
http::HandlerFn RemoveNoteEditorGroupHandler(db::Db& db) {
  // The name must match :group_id in the route, while adding reads user_group_id from the body.
  return removeEditor(db, notes::EditorKind::Group, "group_id");
}

void register_note_routes(http::Group& api, db::Db& db) {
  api.get("/channels/:id/note", GetNoteHandler(db));
  api.put("/channels/:id/note", SaveNoteHandler(db));
  // Without this mode an oversized save would not reach the body_overflow check in readSave.
  api.body("PUT", "/channels/:id/note",
           http::BodySpec{.limit = notes::kMaxNoteBody, .mode = http::BodySpec::Mode::OverflowToHandler});
  api.post("/channels/:id/note/lock", LockNoteHandler(db));
  api.del("/channels/:id/note/lock", UnlockNoteHandler(db));
  api.get("/channels/:id/note/editors", ListNoteEditorsHandler(db));
  api.post("/channels/:id/note/editors", AddNoteEditorHandler(db));
  api.del("/channels/:id/note/editors/:user_id", RemoveNoteEditorHandler(db));
  api.post("/channels/:id/note/editor-groups", AddNoteEditorGroupHandler(db));
  api.del("/channels/:id/note/editor-groups/:group_id", RemoveNoteEditorGroupHandler(db));
}

}  // namespace qirova::api
