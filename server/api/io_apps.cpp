/*
 * Answers the HTTP requests for the app catalogue: the list, manifests, translations, app files
 * and the gated changes. The register functions bind handlers that hold the io::Manager (and, for
 * changes, the database) by reference, so both must outlive the routes. Handlers with an app id in
 * their path check its form before the lookup: a malformed id gets 400, an unknown one 404. A
 * reset or delete takes the app's row lock, changes the app through the manager, and then
 * announces it to connected clients. Files are handed to the network layer as a path and a length,
 * while translations are read here and parsed.
 */
#include "api/io_apps.h"

#include "api/io_app_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cerrno>
#include <utility>

#include "audit/audit.h"
#include "common/encoding.h"
#include "common/fd_read.h"
#include "common/log.h"
#include "common/row_lock.h"
#include "hooks/hooks.h"
#include "http/file_serve.h"
#include "io/manifest.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "common/text_guard.h"

namespace qirova::api {
namespace json = boost::json;

namespace {

// 1 MiB, that is 1048576 bytes. A file of exactly that size passes the check in read_app_file; one
// byte more is refused.
constexpr size_t kMaxI18nBytes = 1 << 20;

// Keys are lower case and keep their dot, because ioContentType lowers the extension before it
// compares. The array size has to grow with each new row, or the initializer no longer compiles.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kTypes = {{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "application/javascript; charset=utf-8"},
    {".mjs", "application/javascript; charset=utf-8"},
    {".cjs", "application/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".map", "application/json; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".xml", "application/xml; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".bmp", "image/bmp"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".opus", "audio/ogg; codecs=opus"},
    {".flac", "audio/flac"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".webmanifest", "application/manifest+json"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
}};

void app_error(http::Ctx& ctx, int status, std::string_view text) { ctx.json(status, json::object{{"error", text}}); }
void bad_app_id(http::Ctx& ctx) { app_error(ctx, 400, io::kErrInvalidAppID); }

// Gives for example "name: Snake.io; version: 1.1.0", or an empty string when there is no
// manifest.
std::string audit_details(const std::shared_ptr<const io::AppManifest>& m) {
  return m ? "name: " + m->name + "; version: " + m->version : std::string();
}

void announce(std::string_view id, std::string_view hash, std::string_view action) {
  hooks::Broadcast("IO_APP_UPDATED", json::object{{"app_id", id}, {"content_hash", hash}, {"action", action}});
}

// A small file of the app, read whole only within the app folder (no link out of it).
std::optional<std::string> read_app_file(const std::string& app_dir, const std::string& path) {
  // Links are resolved before the open, so a link in the folder that leads outside counts as an
  // absent file.
  if (!io::ResolvedWithin(app_dir, path)) return std::nullopt;
  // O_NONBLOCK matters for a FIFO: a plain read-only open would wait for a writer and hold the
  // request. The S_ISREG check below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Type and size are taken from the open descriptor, so they describe the file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxI18nBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // The limit is passed again because the file can grow after fstat.
  auto out = read_to_end(fd, kMaxI18nBytes);
  ::close(fd);
  return out;
}

void list_apps(io::Manager& mgr, http::Ctx& ctx) {
  // Counts are fetched once for the whole list. An app without an entry in the map is shown with 0
  // players.
  auto players = mgr.GetActivePlayersByApp();
  json::array out;
  for (auto& m : mgr.GetApps()) {
    json::object o = io::ManifestJSON(*m);
    auto it = players.find(m->id);
    o["active_players"] = it == players.end() ? 0 : it->second;
    out.emplace_back(std::move(o));
  }
  ctx.json(200, out);
}

// Once the app is found, translation trouble is not an error: a missing, oversized or broken file
// ends in 200 with an object, empty at worst.
void get_i18n(io::Manager& mgr, http::Ctx& ctx) {
  std::string id(ctx.param("appId"));
  if (!io::ValidAppID(id)) return bad_app_id(ctx);
  if (!mgr.GetApp(id)) return app_error(ctx, 404, "app not found");
  auto dir = mgr.AppDir(id);
  if (!dir) return bad_app_id(ctx);
  std::string locale(ctx.param("locale"));
  // A tag that fails its check never becomes part of a path.
  if (!io::ValidLocale(locale)) locale = "en";
  auto bytes = read_app_file(*dir, *dir + "/i18n/" + locale + ".json");
  // English steps in only when the wanted file could not be read. A file that is there but holds
  // bad JSON gives {} and not the English text.
  if (!bytes && locale != "en") bytes = read_app_file(*dir, *dir + "/i18n/en.json");
  json::value parsed;
  if (bytes) {
    boost::system::error_code ec;
    json::parse_options opt;
    // Bounds the nesting, so a deeply nested file fails to parse and is answered as {}.
    opt.max_depth = 64;
    parsed = json::parse(*bytes, ec, {}, opt);
    if (ec) parsed = nullptr;
  }
  // Also catches valid JSON of another kind, such as an array, so clients can rely on getting an
  // object.
  if (!parsed.is_object()) parsed = json::object{};
  ctx.json(200, parsed);
}

void serve_asset(io::Manager& mgr, http::Ctx& ctx) {
  // Set before the first return, so refusals carry the headers as well.
  setAppAssetHeaders(ctx);
  if (str::path_has_control(ctx.req.path)) return ctx.status_only(404);
  std::string id(ctx.param("appId"));
  if (!io::ValidAppID(id)) return bad_app_id(ctx);
  if (!mgr.GetApp(id)) return app_error(ctx, 404, "app not found");
  auto dir = mgr.AppDir(id);
  if (!dir) return bad_app_id(ctx);
  // Joined lexically: an absolute or climbing file path cannot replace the base.
  std::string target = io::JoinClean(*dir, ctx.param("filepath"));
  // Purely a comparison of paths. The app folder itself, asked for with an empty file path, is
  // refused here with 403 and not as a directory below.
  if (!io::PathWithin(*dir, target)) return ctx.status_only(403);
  struct stat st{};
  // stat follows links, so a dangling link is a 404, while a link to an existing file outside goes
  // on to the 403 of the next check.
  if (::stat(target.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ctx.status_only(404);
  if (!io::ResolvedWithin(*dir, target)) return ctx.status_only(403);
  if (!S_ISREG(st.st_mode) || ::access(target.c_str(), R_OK) != 0) return ctx.status_only(500);
  ctx.res.status = 200;
  ctx.res.body.clear();
  // Only the part after the last slash is passed, so a dot in a folder name is not taken for an
  // extension: "v1.2/LICENSE" is looked up as "LICENSE".
  ctx.res.headers.set("Content-Type", ioContentType(target.substr(target.rfind('/') + 1)));
  // Streamed by the network layer, never read whole.
  ctx.res.file_path = target;
  ctx.res.file_offset = 0;
  ctx.res.file_length = uint64_t(st.st_size);
}

}  // namespace

std::string ioContentType(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Cut at the last dot and lowered: "logo.PNG" gives ".png", "a.min.js" gives ".js".
  std::string ext = str::lower(name.substr(dot));
  for (auto& [e, t] : kTypes)
    if (e == ext) return std::string(t);
  return "application/octet-stream";
}

void setAppAssetHeaders(http::Ctx& ctx) {
  // Leaving out allow-same-origin is what makes the origin opaque. With it, app scripts would run
  // with the origin of the server that serves them.
  ctx.res.headers.set("Content-Security-Policy", "sandbox allow-scripts");
  // Keeps browsers from guessing a type, so a file sent as application/octet-stream is not run as
  // a script or shown as a page.
  ctx.res.headers.set("X-Content-Type-Options", "nosniff");
}

void register_io_app_public_routes(http::Group& pub, io::Manager& mgr) {
  pub.get("/io-apps", [&mgr](http::Ctx& ctx) { list_apps(mgr, ctx); });
  pub.get("/io-apps/:appId/manifest", [&mgr](http::Ctx& ctx) {
    std::string id(ctx.param("appId"));
    if (!io::ValidAppID(id)) return bad_app_id(ctx);
    auto m = mgr.GetApp(id);
    if (!m) return app_error(ctx, 404, "app not found");
    ctx.json(200, io::ManifestJSON(*m));
  });
  pub.get("/io-apps/:appId/i18n/:locale", [&mgr](http::Ctx& ctx) { get_i18n(mgr, ctx); });
}

void register_io_app_asset_routes(http::Group& root, io::Manager& mgr) {
  // HEAD shares the GET handler, so both come to the same status and headers.
  auto h = [&mgr](http::Ctx& ctx) { serve_asset(mgr, ctx); };
  root.get("/io-app-assets/:appId/*filepath", h);
  root.head("/io-app-assets/:appId/*filepath", h);
}

namespace {

// The answer is the catalogue as it stands after the reload, as plain manifests without the player
// counts that list_apps adds.
void reloadApps(http::Ctx& ctx, io::Manager& mgr) {
  mgr.ReloadApps();
  json::array out;
  for (auto& m : mgr.GetApps()) out.emplace_back(io::ManifestJSON(*m));
  ctx.json(200, out);
}

// One app at a time, each under its own lock through its announcement as a single
// reset holds it, so an upload or delete of that app is announced wholly before or after.
void resetAllBuiltins(http::Ctx& ctx, io::Manager& mgr, db::Db& db) {
  std::string errors;
  // A failure does not stop the loop: the remaining apps are still reset, and the errors are
  // gathered one per line.
  for (const auto& id : io::GetBuiltinAppIDs()) {
    std::lock_guard row(common::RowLock(common::RowKind::App, id));
    if (auto r = mgr.ResetBuiltinApp(id); !r.ok()) {
      log::error("[IO] failed to reset app " + id + ": " + r.text);
      errors += (errors.empty() ? "" : "\n") + ("reset " + id + ": " + r.text);
    }
    // A failed reset may have changed the app too: its current state is announced.
    if (auto m = mgr.GetApp(id)) announce(id, m->content_hash, "reset");
  }
  // One failure makes the whole answer a 500 and skips the audit row, though apps that were reset
  // stay so and have been announced. The client gets a general text; the details go to the log.
  if (!errors.empty()) {
    log::error("[IO] reset all built-in apps: " + errors);
    return app_error(ctx, 500, "could not restore all built-in apps (see the server log)");
  }
  (void)audit::write_audit_log(db, ctx.user_id, "reset_io_apps", "io_app", "", "", ctx.client_ip);
  ctx.json(200, json::object{{"message", "all built-in apps reset"}});
}

void resetBuiltin(http::Ctx& ctx, io::Manager& mgr, db::Db& db) {
  std::string id(ctx.param("appId"));
  if (!io::ValidAppID(id)) return bad_app_id(ctx);
  // Taken once the id is known to be well formed, and held until the handler returns, so the hash
  // read below belongs to this reset.
  std::lock_guard row(common::RowLock(common::RowKind::App, id));
  auto r = mgr.ResetBuiltinApp(id);
  if (r.kind == io::ChangeError::InvalidID) return bad_app_id(ctx);
  if (r.kind == io::ChangeError::NotExist) return app_error(ctx, 404, "not a built-in app");
  if (!r.ok()) return app_error(ctx, 500, r.text);
  // Read again after the reset, so the audit row, the event and the answer describe the restored
  // app.
  auto m = mgr.GetApp(id);
  std::string hash = m ? m->content_hash : "";
  (void)audit::write_audit_log(db, ctx.user_id, "reset_io_app", "io_app", id, audit_details(m), ctx.client_ip);
  announce(id, hash, "reset");
  ctx.json(200, json::object{{"message", "app reset"}, {"content_hash", hash}});
}

void deleteApp(http::Ctx& ctx, io::Manager& mgr, db::Db& db) {
  std::string id(ctx.param("appId"));
  if (!io::ValidAppID(id)) return bad_app_id(ctx);
  // Held through the announcement, as the upload and the reset hold it.
  std::lock_guard row(common::RowLock(common::RowKind::App, id));
  // Fetched before the deletion, since afterwards the manager no longer has the name and version
  // for the audit row.
  auto before = mgr.GetApp(id);
  auto r = mgr.DeleteApp(id);
  if (r.kind == io::ChangeError::InvalidID) return bad_app_id(ctx);
  if (r.kind == io::ChangeError::NotExist) return app_error(ctx, 404, "app not found");
  if (!r.ok()) return app_error(ctx, 500, r.text);
  (void)audit::write_audit_log(db, ctx.user_id, "delete_io_app", "io_app", id, audit_details(before), ctx.client_ip);
  // No content is left to identify, so the hash is empty.
  announce(id, "", "delete");
  ctx.json(200, json::object{{"message", "app deleted"}});
}

}  // namespace

void register_io_app_admin_routes(http::Group& g, io::Manager& mgr, db::Db& db, const std::string& tmp_dir) {
  // Builds a separate permission check for each route; a new route here needs its own gate()
  // argument.
  auto gate = [] { return perm::RequirePermission(perm::kManageContent); };
  register_io_app_upload_route(g, gate(), IOUploadDeps{.mgr = &mgr, .db = &db, .tmp_dir = tmp_dir});
  g.post("/io-apps/reload", gate(), [&mgr](http::Ctx& ctx) { reloadApps(ctx, mgr); });
  // Cannot be mistaken for the reset of one app below, whose path has one more segment.
  g.post("/io-apps/reset-builtin", gate(), [&mgr, &db](http::Ctx& ctx) { resetAllBuiltins(ctx, mgr, db); });
  g.post("/io-apps/:appId/reset", gate(), [&mgr, &db](http::Ctx& ctx) { resetBuiltin(ctx, mgr, db); });
  g.del("/io-apps/:appId", gate(), [&mgr, &db](http::Ctx& ctx) { deleteApp(ctx, mgr, db); });
}

}  // namespace qirova::api
