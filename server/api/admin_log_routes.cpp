// The server-log viewer and the log switches: adapters over admin/server_logs.h.
#include <sys/stat.h>

#include <boost/json.hpp>

#include "admin/server_logs.h"
#include "api/admin_routes.h"
#include "http/file_serve.h"
#include "perm/gate.h"
#include "perm/perm.h"

namespace qirova::api {
namespace json = boost::json;
namespace {

void updateLogConfig(http::Ctx& ctx, db::Db& db) {
  auto body = ctx.body_json();
  // Each pointer stays null when the step before it failed, so one test below covers an absent
  // body, a non-object and a missing member.
  const json::object* o = body && body->is_object() ? &body->get_object() : nullptr;
  const json::value* key = o ? o->if_contains("key") : nullptr;
  const json::value* value = o ? o->if_contains("value") : nullptr;
  // The value must be a JSON boolean; 1 or "true" gets the 400. Whether the key is acceptable is
  // left to UpdateLogConfig, whose refusal is passed on.
  if (!key || !key->is_string() || !value || !value->is_bool())
    return ctx.error(400, "BAD_REQUEST", "Invalid request");
  auto r = admin::UpdateLogConfig(db, AdminActor(ctx), key->get_string(), value->get_bool());
  if (!r) return AnswerRefusal(ctx, r.error());
  ctx.json(200, json::object{{"ok", true}});
}

}  // namespace

// Handlers run after this function has returned, so they hold copies of the path and of the
// database pointer; the database itself must outlive the routes.
void register_admin_log_routes(http::Group& signed_in, db::Db& db, std::string data_dir) {
  db::Db* d = &db;
  const std::string path = admin::LiveLogPath(data_dir);
  auto gate = perm::RequirePermission(perm::kManageSystem);
  signed_in.get("/admin/logs", gate, [path](http::Ctx& ctx) {
    // An absent parameter becomes an empty text, so ListServerLogs sees no difference between
    // absent and empty.
    admin::LogQuery q{.lines = ctx.query("lines").value_or(""),
                      .grep = ctx.query("grep").value_or(""),
                      .level = ctx.query("level").value_or(""),
                      .since = ctx.query("since").value_or("")};
    ctx.json(200, admin::ListServerLogs(path, q, std::chrono::system_clock::now()));
  });
  signed_in.get("/admin/logs/download", gate, [path](http::Ctx& ctx) {
    struct stat st {};
    // Checked before the download headers are set, so the 404 does not carry an attachment name. A
    // directory at this path also counts as not found.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return ctx.error(404, "NOT_FOUND", "Log file not found");
    const std::string name = admin::LogDownloadName(std::chrono::system_clock::now());
    ctx.res.headers.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    ctx.res.headers.set("Content-Type", "text/plain; charset=utf-8");
    http::serve_disk_file(ctx, path);
  });
  signed_in.post("/admin/log-clear", gate, [d, path](http::Ctx& ctx) {
    auto r = admin::ClearLogFile(*d, AdminActor(ctx), path);
    if (!r) return AnswerRefusal(ctx, r.error());
    ctx.json(200, json::object{{"ok", true}});
  });
  signed_in.get("/admin/log-config", gate,
                [path](http::Ctx& ctx) { ctx.json(200, admin::LogConfigJSON(path)); });
  signed_in.put("/admin/log-config", gate, [d](http::Ctx& ctx) { updateLogConfig(ctx, *d); });
}

}  // namespace qirova::api
