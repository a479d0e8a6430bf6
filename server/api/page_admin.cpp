// The page administration routes (the operations are pages/admin.h): create from an
// archive, describe, replace the archive, open to the outside, inspect references and
// views, delete. The routes receive the form or body, call and answer.
#include <boost/json.hpp>

#include "api/admin_routes.h"
#include "api/form_intake.h"
#include "api/page_routes.h"
#include "common/log.h"
#include "db/record.h"
#include "pages/admin.h"
#include "pages/site.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "http/upload_slots.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

const std::string kTooLarge = "zip too large (max 30 MB)";

void bad(http::Ctx& ctx, std::string_view text) { ctx.error(400, "BAD_REQUEST", text); }

pages::AdminDeps service(const PageRouteDeps& d) {
  return pages::AdminDeps{.db = d.db, .pages_dir = d.pages_dir, .upload_dir = d.upload_dir, .views = d.views};
}

// The archive part of a form streamed into `tmp`; false when the answer is written.
bool receiveArchive(http::Ctx& ctx, const PageRouteDeps& d, TempFile& tmp, std::vector<std::string> fields,
                    ReceivedForm& out) {
  // Refuses an oversized upload by its declared length, before reading any of it. A request that
  // declares none goes on and is held by the caps below. The overhead leaves room for the rest of
  // the form, so an archive of exactly the permitted size is not refused for its wrapping.
  if (auto declared = DeclaredBodyLength(ctx); declared && *declared > pages::kMaxArchiveBytes + pages::kFormOverhead) {
    bad(ctx, kTooLarge);
    return false;
  }
  auto form = ReceiveForm(ctx, tmp, d.tmp_dir,
                          FormSpec{.file_field = "zip",
                                   .body_cap = pages::kMaxArchiveBytes + pages::kFormOverhead,
                                   .file_cap = pages::kMaxArchiveBytes,
                                   .keep_fields = std::move(fields)});
  if (!form) {
    // Failures fall in three groups: too large is the client's fault and gives 400, a failed write
    // to the temporary file is the server's and gives a logged 500, and the rest counts as an
    // empty form.
    const auto& code = form.error().code;
    if (code == kBodyTooLarge || code == kFileTooLarge) {
      bad(ctx, kTooLarge);
      return false;
    }
    if (code == kTempWrite) {
      log::error("[page] writing the received archive failed: " + form.error().message);
      ctx.error(500, "INTERNAL_ERROR", "failed to read zip");
      return false;
    }
    // Returning true lets the caller decide: replaceZip answers that the zip is required, while
    // createPage passes on empty fields and no archive.
    out = {};  // not a readable form: no fields and no archive
    return true;
  }
  out = std::move(*form);
  return true;
}

// A missing field and an empty one look the same to the caller.
std::string field(const ReceivedForm& f, const std::string& name) {
  auto it = f.fields.find(name);
  return it == f.fields.end() ? std::string() : it->second;
}

// Shared ending for operations that return either a value or a refusal; the status applies only to
// success.
template <class T>
void answer(http::Ctx& ctx, const admin::Outcome<T>& r, int status) {
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(status, *r);
}

void createPage(http::Ctx& ctx, const PageRouteDeps& d) {
  TempFile tmp;
  ReceivedForm form;
  if (!receiveArchive(ctx, d, tmp, {"title", "description", "slug", "thumbnail_url"}, form)) return;
  // The path is handed over only if an archive arrived, since tmp exists as an object either way.
  // The values are positional and must keep the member order of NewPage.
  pages::NewPage in{field(form, "title"), field(form, "description"), field(form, "slug"),
                    field(form, "thumbnail_url"), form.file ? std::optional(tmp.path()) : std::nullopt};
  auto r = pages::CreatePage(service(d), AdminActor(ctx), in);
  // Must come after the call above, which is given the file by its path.
  tmp.discard();
  answer(ctx, r, 201);
}

void replaceZip(http::Ctx& ctx, const PageRouteDeps& d) {
  // The page is looked up before the body is received, so an unknown id is refused without taking
  // in an upload. The record found is then passed on to the replacement.
  auto page = pages::FindPage(*d.db, AdminActor(ctx), std::string(ctx.param("id")));
  if (!page) return AnswerRefusal(ctx, page.error());
  TempFile tmp;
  ReceivedForm form;
  if (!receiveArchive(ctx, d, tmp, {}, form)) return;
  if (!form.file) return bad(ctx, "zip file required (field name: zip)");
  auto r = pages::ReplacePageArchive(service(d), AdminActor(ctx), *page, tmp.path());
  tmp.discard();
  answer(ctx, r, 200);
}

// The text members of the body; nullopt when the body is no object or a member is
// neither text nor null.
std::optional<pages::PageChanges> readChanges(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  pages::PageChanges c;
  // Pairs each JSON name with the member it fills. An absent or null name leaves its member as it
  // was, which is how an untouched value differs from one set to empty text. One wrong type
  // rejects the whole body: {"title":"A","slug":5} gives nullopt, and the title already read is
  // dropped.
  for (auto [k, out] : {std::pair{"title", &c.title}, std::pair{"description", &c.description},
                        std::pair{"slug", &c.slug}, std::pair{"thumbnail_url", &c.thumbnail_url}}) {
    auto* v = body->as_object().if_contains(k);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return std::nullopt;
    *out = std::string(v->get_string());
  }
  return c;
}

// "enabled": a boolean, or absent/null (false); nullopt for any other body.
std::optional<bool> readEnabled(const http::Ctx& ctx) {
  auto body = ctx.body_json();
  if (!body || !body->is_object()) return std::nullopt;
  auto* v = body->as_object().if_contains("enabled");
  // An empty object therefore means switching off, not leaving the setting alone.
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return std::nullopt;
  return v->get_bool();
}

void deletePage(http::Ctx& ctx, const PageRouteDeps& d) {
  auto r = pages::DeletePage(service(d), AdminActor(ctx), std::string(ctx.param("id")));
  if (!r) return AnswerRefusal(ctx, r.error());
  // Being referenced is not a refusal but a successful result that lists the blocking channels.
  // The 409 is built by hand because that list stands beside the error object, not inside its
  // details.
  if (!r->blocking.empty())
    return ctx.json(409, json::object{{"error", json::object{{"code", "CONFLICT"},
                                                             {"message", "page is referenced by channels — detach them first"},
                                                             {"details", json::object{}}}},
                                      {"channels", pages::PageRefsJSON(r->blocking)}});
  ctx.json(200, json::object{{"deleted", true}});
}

}  // namespace

void register_page_admin_routes(http::Group& api, const PageRouteDeps& deps) {
  auto gate = [] { return perm::RequirePermission(perm::kManageContent); };
  // Turns a plain function into a route handler. Each closure holds its own copy of deps, as the
  // reference passed in need not outlast registration; what the pointers in it refer to must live
  // as long as the routes.
  auto h = [deps](void (*fn)(http::Ctx&, const PageRouteDeps&)) {
    return [deps, fn](http::Ctx& ctx) { fn(ctx, deps); };
  };
  // Used for the two archive routes, whose bodies go through receiveArchive and are bound by the
  // caps given there. A route that takes an archive needs this entry besides its handler, under
  // the same method and path.
  const http::BodySpec streamed{.limit = 0, .mode = http::BodySpec::Mode::Streamed};
  db::Db* db = deps.db;
  auto id = [](const http::Ctx& ctx) { return std::string(ctx.param("id")); };
  api.get("/admin/pages", gate(), [db](http::Ctx& ctx) {
    auto pages = pages::ListPages(*db, AdminActor(ctx));
    if (!pages) return AnswerRefusal(ctx, pages.error());
    ctx.json(200, json::object{{"pages", std::move(*pages)}});
  });
  api.post("/admin/pages", gate(), http::UploadSlot(), h(createPage));
  api.body("POST", "/admin/pages", streamed);
  api.get("/admin/pages/:id", gate(), [db, id](http::Ctx& ctx) {
    auto p = pages::FindPage(*db, AdminActor(ctx), id(ctx));
    if (!p) return AnswerRefusal(ctx, p.error());
    ctx.json(200, json::object{{"page", db::to_json(*p)}});
  });
  api.put("/admin/pages/:id", gate(), [deps, id](http::Ctx& ctx) {
    // An unusable body travels on as nullopt, so the operation itself decides on the refusal and
    // answer() writes it.
    answer(ctx, pages::UpdatePage(service(deps), AdminActor(ctx), id(ctx), readChanges(ctx)), 200);
  });
  api.put("/admin/pages/:id/zip", gate(), http::UploadSlot(), h(replaceZip));
  api.body("PUT", "/admin/pages/:id/zip", streamed);
  api.put("/admin/pages/:id/external", gate(), [deps, id](http::Ctx& ctx) {
    answer(ctx, pages::SetPageExternal(service(deps), AdminActor(ctx), id(ctx), readEnabled(ctx)), 200);
  });
  api.del("/admin/pages/:id", gate(), h(deletePage));
  api.get("/admin/pages/:id/refs", gate(), [db](http::Ctx& ctx) {
    auto refs = pages::ChannelsReferencingPage(*db, ctx.param("id"));
    // Failure here is answered with a fixed 500, not through AnswerRefusal as in the neighbouring
    // routes.
    if (!refs) return ctx.error(500, "INTERNAL_ERROR", "Failed to query references");
    ctx.json(200, json::object{{"channels", pages::PageRefsJSON(*refs)}});
  });
  api.get("/admin/pages/:id/stats", gate(), [db, id](http::Ctx& ctx) {
    // A missing range is passed as empty text, leaving its meaning to PageStats.
    answer(ctx, pages::PageStats(*db, AdminActor(ctx), id(ctx), ctx.query("range").value_or("")), 200);
  });
}

}  // namespace qirova::api
