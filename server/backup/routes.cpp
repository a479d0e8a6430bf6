/*
 * Puts the backup and orphan services on HTTP. A handler reads its query or JSON body, calls a
 * service with the paths and database from RouteDeps, and turns the result into a 200 JSON body, a
 * file, or the refusal's own status and code. Creating and deleting also pass the caller's
 * identity; listing, finding and downloading do not. Handlers hold no state beyond their copy of
 * RouteDeps.
 */
#include "backup/routes.h"

#include <boost/json.hpp>

#include "http/file_serve.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::backup {
namespace json = boost::json;

namespace {

admin::Actor actor_of(const http::Ctx& ctx) {
  return admin::Actor{.user_id = ctx.user_id, .client_ip = ctx.client_ip, .request_id = ctx.request_id};
}
void refuse(http::Ctx& ctx, const admin::Refusal& r) { ctx.error(r.status, r.code, r.message, r.details); }

// The text members of body[key]; nullopt when the body or the list is malformed.
std::optional<std::vector<std::string>> text_list(const http::Ctx& ctx, std::string_view key) {
  // The parsed body stays in v until the return because m points into it.
  auto v = ctx.body_json();
  if (!v || !v->is_object()) return std::nullopt;
  const json::value* m = v->get_object().if_contains(key);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : m->get_array()) {
    // One element that is not a string rejects the whole list: ["a", 1] gives nullopt, not ["a"],
    // so a delete never runs on part of what was asked. An empty array passes here and is turned
    // away by the callers.
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

void answer(http::Ctx& ctx, const admin::Outcome<json::object>& r) {
  if (!r) return refuse(ctx, r.error());
  ctx.json(200, *r);
}

// The file name as a header's quoted text: only plain characters survive.
std::string header_safe(std::string_view name) {
  std::string out;
  // The unsigned char matters: isalnum is undefined for negative values, which bytes above 127
  // could be as plain char. Each rejected byte becomes one underscore, so a b"c.zip turns into
  // a_b_c.zip and no quote or line break reaches the header.
  for (unsigned char c : name) out += (std::isalnum(c) || c == '.' || c == '-' || c == '_') ? char(c) : '_';
  return out;
}

}  // namespace

http::HandlerFn CreateBackupHandler(const RouteDeps& d) {
  // Captured by value because the handler outlives this call. The copy holds only the db pointer,
  // so the database must outlive the routes.
  return [d](http::Ctx& ctx) {
    auto r = CreateBackup(*d.db, d.paths, actor_of(ctx));
    if (!r) return refuse(ctx, r.error());
    ctx.json(200, json::object{{"backup", json::object{{"path", r->name},
                                                       {"size", int64_t(r->size)},
                                                       {"timestamp", r->timestamp}}}});
  };
}

http::HandlerFn ListBackupsHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) { ctx.json(200, json::object{{"backups", ListBackups(d.paths)}}); };
}

http::HandlerFn DownloadBackupHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    // A missing file parameter becomes an empty name, leaving the refusal to ResolveBackupFile.
    auto path = ResolveBackupFile(d.paths, ctx.query("file").value_or(""));
    if (!path) return refuse(ctx, path.error());
    std::string name = header_safe(LastElement(*path));
    // Set only once the path has resolved, so a refusal carries no attachment header, and before
    // serving, so that it goes out with the file.
    ctx.res.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    http::serve_disk_file(ctx, *path);
  };
}

http::HandlerFn DeleteBackupHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto r = DeleteBackup(*d.db, d.paths, actor_of(ctx), ctx.query("file").value_or(""));
    if (!r) return refuse(ctx, r.error());
    ctx.json(200, json::object{{"message", "Backup deleted"}});
  };
}

http::HandlerFn FindOrphanFilesHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    answer(ctx, FindOrphanFiles(*d.db, OrphanPaths{d.paths.data_dir}, d.timings));
  };
}

http::HandlerFn DeleteOrphanFilesHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto files = text_list(ctx, "files");
    // A missing, malformed or empty list gets the same 400, so the service is never called with
    // nothing to delete.
    if (!files || files->empty()) return ctx.error(400, "BAD_REQUEST", "Files list required");
    answer(ctx, DeleteOrphanFiles(*d.db, OrphanPaths{d.paths.data_dir}, d.timings, actor_of(ctx), *files));
  };
}

http::HandlerFn DeleteOrphanIOStorageHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto ids = text_list(ctx, "channel_ids");
    if (!ids || ids->empty()) return ctx.error(400, "BAD_REQUEST", "channel_ids list required");
    answer(ctx, DeleteOrphanIOStorage(*d.db, OrphanPaths{d.paths.data_dir}, actor_of(ctx), *ids));
  };
}

http::HandlerFn DeleteOrphanPageDirsHandler(const RouteDeps& d) {
  return [d](http::Ctx& ctx) {
    auto ids = text_list(ctx, "page_ids");
    if (!ids || ids->empty()) return ctx.error(400, "BAD_REQUEST", "page_ids list required");
    answer(ctx, DeleteOrphanPageDirs(*d.db, OrphanPaths{d.paths.data_dir}, d.timings, actor_of(ctx), *ids));
  };
}

void register_backup_routes(http::Group& g, const RouteDeps& d) {
  // Builds a new permission check for each route; a route added here needs its own gate() call.
  auto gate = [] { return perm::RequirePermission(perm::kManageSystem); };
  g.post("/admin/backup", gate(), CreateBackupHandler(d));
  g.get("/admin/backups", gate(), ListBackupsHandler(d));
  g.get("/admin/backup/download", gate(), DownloadBackupHandler(d));
  g.del("/admin/backup", gate(), DeleteBackupHandler(d));
  g.get("/admin/orphan-files", gate(), FindOrphanFilesHandler(d));
  g.del("/admin/orphan-files", gate(), DeleteOrphanFilesHandler(d));
  g.del("/admin/orphan-io-storage", gate(), DeleteOrphanIOStorageHandler(d));
  g.del("/admin/orphan-page-dirs", gate(), DeleteOrphanPageDirsHandler(d));
}

}  // namespace qirova::backup
