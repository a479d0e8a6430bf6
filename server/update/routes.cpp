/*
 * Maps administrators' HTTP requests onto the update code and sends the outcome back as JSON. The
 * registration function at the end puts the routes behind the manage_system permission, and the
 * handlers for apply and restart then also check that the caller is the owner. Handlers refuse
 * early with an error answer and otherwise hand over to the check, download or apply functions,
 * passing callbacks that write audit entries and warnings for the current request. Progress and
 * discard both work on the shared download state and on the staged files whose paths come from the
 * executable's path. Discard does so only while it holds the download lock.
 */
#include "update/routes.h"

#include <ctime>
#include <string>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "audit/audit.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "http/outbound_slots.h"
#include "http/redact.h"
#include "update/apply.h"
#include "update/check.h"
#include "update/download.h"
#include "update/endpoints.h"
#include "update/platform.h"
#include "update/staged_files.h"

namespace qirova::update {
namespace json = boost::json;
namespace {

void answer(http::Ctx& ctx, const Answer& a) { ctx.json(a.status, a.body); }

const std::string kContainerMessage =
    fmt::format("Self-update is disabled in Docker \u2014 update by pulling a new image (docker pull {}).", kContainerImage);


// An empty string becomes JSON null, so a client can test for the absence of an error without
// comparing text.
json::value text_or_null(const std::string& s) { return s.empty() ? json::value(nullptr) : json::value(json::string(s)); }

json::object progress_body(const DownloadState& s) {
  json::object o;
  o["in_progress"] = s.in_progress;
  o["phase"] = s.phase;
  o["written"] = s.written;
  o["total"] = s.total;
  // 50 of 200 bytes gives 25.0. The cap keeps the figure at 100 when more is written than
  // announced, and -1 tells the client that the total is unknown, which also avoids a division by
  // zero.
  o["percent"] = s.total > 0 ? std::min(100.0, double(s.written) * 100.0 / double(s.total)) : -1.0;
  o["started_at"] = s.started_at == time::TimePoint{} ? std::string() : time::format_local_rfc3339(s.started_at);
  int64_t elapsed = 0;
  if (s.started_at != time::TimePoint{}) {
    // The clock stops at finished_at: a download that ran for 42 seconds keeps reporting 42, while
    // a running one is measured against the current time. Without a start time the value stays 0.
    auto end = s.finished_at != time::TimePoint{} ? s.finished_at : time::now();
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - s.started_at).count();
  }
  o["elapsed_sec"] = elapsed;
  o["error_code"] = text_or_null(s.error_code);
  o["error_message"] = text_or_null(s.last_error);
  o["version"] = s.version;
  json::object files{{"new", false}, {"verified_marker", false}, {"unverified", false}};
  // If the executable path cannot be resolved, the three flags keep their false defaults and the
  // progress answer is still sent.
  if (auto exe = executable_path()) {
    StagedPaths p(*exe);
    files["new"] = file_exists(p.next);
    files["verified_marker"] = file_exists(p.verified);
    files["unverified"] = file_exists(p.unverified);
  }
  o["pending_files"] = std::move(files);
  if (auto pending = restart_pending_body()) o["restart_pending"] = std::move(*pending);
  else o["restart_pending"] = nullptr;
  return o;
}

// A body that is not an object, a missing key and a value of another type all give an empty
// string, so callers need only one test for a required field.
std::string text_field(const json::value& body, std::string_view key) {
  if (!body.is_object()) return "";
  const auto* v = body.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

// Replacing the executable is the owner's alone, like the terminal: an administrator
// holding manage_system is not enough.
bool require_owner(http::Ctx& ctx, db::Db& db) {
  // The role is read from the users table on each call, so a changed role counts from the next
  // request. A failed query or a missing value ends in the same 403 as a wrong role. On false the
  // response has already been written, and the caller must return without answering again.
  auto role = db.scalar_text("SELECT role FROM users WHERE id = ?", ctx.user_id);
  if (role && *role && **role == "owner") return true;
  ctx.error(403, "FORBIDDEN", "Owner only");
  return false;
}

ActionRequest action_request(http::Ctx& ctx) {
  ActionRequest r;
  r.user_id = ctx.user_id;
  r.client_ip = ctx.client_ip;
  return r;
}

AuditFn audit_for(http::Ctx& ctx, db::Db& db) {
  // Both references are captured, so the callback must not be kept beyond the request. The result
  // of the audit write is dropped, which means a failed entry does not stop the action.
  return [&ctx, &db](std::string_view action, const std::string& details) {
    (void)audit::write_audit_log(db, ctx.user_id, action, "server", "", details, ctx.client_ip);
  };
}
WarnFn warn_for(http::Ctx& ctx) {
  return [&ctx](const std::string& msg, const std::string& error) {
    http::LogWithReq(&ctx, log::Level::Warn, msg, log::Attr{"error", boost::json::string(error)});
  };
}

}  // namespace

http::HandlerFn ApplyUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (!require_owner(ctx, db)) return;
    ActionRequest req = action_request(ctx);
    // The body is optional: without one the version keeps its default and the call still goes
    // ahead.
    if (auto body = ctx.body_json()) {
      req.version = text_field(*body, "version");
      // skip_verify is read and ignored: only verified files are installed.
      if (body->is_object())
        if (auto* v = body->as_object().if_contains("skip_verify"); v && v->is_bool()) req.skip_verify = v->get_bool();
    }
    answer(ctx, apply_update(req, audit_for(ctx, db), warn_for(ctx)));
  };
}

http::HandlerFn ServerActionHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (!require_owner(ctx, db)) return;
    auto body = ctx.body_json();
    // A missing body, a missing action and an action that is not text all end up empty here and
    // get the same 400 answer.
    std::string action = body ? text_field(*body, "action") : "";
    if (action.empty()) return answer(ctx, error_answer(400, "BAD_REQUEST", "Action is required"));
    if (action != "restart") return answer(ctx, error_answer(400, "BAD_REQUEST", "Unknown action"));
    answer(ctx, restart_server(action_request(ctx), audit_for(ctx, db), warn_for(ctx)));
  };
}

http::HandlerFn CheckUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, check_update(db)); };
}

http::HandlerFn DownloadUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // These two refusals come before the body is read, so a server that cannot update itself gives
    // the same answer whatever the request holds.
    if (container_managed()) return answer(ctx, error_answer(409, "CONTAINER_MANAGED", kContainerMessage));
    if (!self_update_configured()) return answer(ctx, error_answer(503, "UPDATE_NOT_CONFIGURED", kNotConfiguredMessage));
    auto body = ctx.body_json();
    DownloadRequest req;
    if (body) {
      req.download_url = text_field(*body, "download_url");
      req.asset_name = text_field(*body, "asset_name");
      req.tag = text_field(*body, "tag");
    }
    if (req.download_url.empty() || req.asset_name.empty() || req.tag.empty())
      return answer(ctx, error_answer(400, "BAD_REQUEST", "download_url, asset_name, and tag are required"));
    auto exe = executable_path();
    if (!exe) return answer(ctx, error_answer(500, "INTERNAL_ERROR", "Failed to resolve executable path: " + exe.error().message));
    // Captures by reference, so it is valid only during this call. The action name is fixed here,
    // and the download code supplies just the details.
    auto audit = [&](const std::string& details) {
      (void)audit::write_audit_log(db, ctx.user_id, "download_update", "server", "", details, ctx.client_ip);
    };
    answer(ctx, download_update(req, *exe, audit));
  };
}

http::HandlerFn GetUpdateProgressHandler() {
  return [](http::Ctx& ctx) {
    // Expiry must run before the snapshot, otherwise a finished download that is due to expire
    // would be reported once more.
    expire_finished_download_state();
    ctx.json(200, progress_body(snapshot_download_state()));
  };
}

http::HandlerFn DiscardPendingUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    // The lock is tried, not waited for, so the request gets a 409 at once when it is taken. Once
    // held, it stays held until the handler returns, covering the file removal and the state reset
    // together.
    std::unique_lock lk(download_lock(), std::try_to_lock);
    if (!lk.owns_lock())
      return answer(ctx, error_answer(409, "DOWNLOAD_IN_PROGRESS", "Download in progress, cannot discard now"));
    auto exe = executable_path();
    if (!exe) return answer(ctx, error_answer(500, "INTERNAL_ERROR", "Failed to resolve executable path: " + exe.error().message));
    StagedPaths p(*exe);
    json::array labels;
    std::string list;
    // The verified marker is removed first, so an interruption after that step leaves a new file
    // without its marker, not a marker without its file.
    for (auto [path, label] : {std::pair{p.verified, "verified"}, {p.next, "new"}, {p.unverified, "unverified"},
                               {p.tmp, "tmp"}}) {
      // A path that cannot be unlinked, for example because it does not exist, is skipped. The
      // response and the audit entry therefore name only what was removed.
      if (::unlink(path.c_str()) != 0) continue;
      labels.push_back(json::string(label));
      // Removing the marker and the new file builds "verified new", logged as "discarded:
      // [verified new]". With nothing to remove the list is empty and the answer is still 200.
      list += list.empty() ? label : std::string(" ") + label;
    }
    (void)remove_if_present(p.verified + ".tmp");
    (void)fsync_dir_of(p.exe);
    // Clears the remembered download as well, so that progress does not go on describing files
    // that were just discarded.
    reset_download_state();
    (void)audit::write_audit_log(db, ctx.user_id, "discard_pending_update", "server", "", "discarded: [" + list + "]",
                                 ctx.client_ip);
    ctx.json(200, json::object{{"discarded", std::move(labels)}});
  };
}

// Both branches answer 409 and no file is touched. The error code tells the client whether the
// container or the rule on unverified files is the reason.
http::HandlerFn PromoteUnverifiedHandler() {
  return [](http::Ctx& ctx) {
    if (container_managed()) return answer(ctx, error_answer(409, "CONTAINER_MANAGED", kContainerMessage));
    // A file that failed its checks is never installed, whatever the administrator asks.
    answer(ctx, error_answer(409, "UNVERIFIED_INSTALL_DISABLED",
                             "Unverified downloads are never installed; discard it and download a signed release."));
  };
}

void register_update_routes(http::Group& signed_in, db::Db& db) {
  // Builds a separate permission handler for each route. The paths below are relative to the
  // signed-in group, and only check and download also take an outbound slot.
  auto gate = [] { return perm::RequirePermission(perm::kManageSystem); };
  signed_in.get("/admin/update/check", gate(), http::OutboundSlot(), CheckUpdateHandler(db));
  signed_in.post("/admin/update/download", gate(), http::OutboundSlot(), DownloadUpdateHandler(db));
  signed_in.get("/admin/update/progress", gate(), GetUpdateProgressHandler());
  signed_in.del("/admin/update/download", gate(), DiscardPendingUpdateHandler(db));
  signed_in.post("/admin/update/promote-unverified", gate(), PromoteUnverifiedHandler());
  signed_in.post("/admin/update/apply", gate(), ApplyUpdateHandler(db));
  signed_in.post("/admin/server-action", gate(), ServerActionHandler(db));
}

}  // namespace qirova::update
