#include "update/routes.h"

#include <ctime>
#include <string>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "audit/audit.h"
#include "perm/gate.h"
#include "perm/perm.h"
#include "update/check.h"
#include "update/download.h"
#include "update/platform.h"
#include "update/staged_files.h"

namespace qirova::update {
namespace json = boost::json;
namespace {

void answer(http::Ctx& ctx, const Answer& a) { ctx.json(a.status, a.body); }

const std::string kContainerMessage =
    fmt::format("Self-update is disabled in Docker \u2014 update by pulling a new image (docker pull {}).", kContainerImage);

// RFC 3339 in the server's local time with its offset ("Z" when the offset is 0); "" for zero.
std::string local_rfc3339(time::TimePoint t) {
  if (t == time::TimePoint{}) return "";
  std::time_t secs = std::time_t(time::unix_seconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

json::value text_or_null(const std::string& s) { return s.empty() ? json::value(nullptr) : json::value(json::string(s)); }

json::object progress_body(const DownloadState& s) {
  json::object o;
  o["in_progress"] = s.in_progress;
  o["phase"] = s.phase;
  o["written"] = s.written;
  o["total"] = s.total;
  o["percent"] = s.total > 0 ? std::min(100.0, double(s.written) * 100.0 / double(s.total)) : -1.0;
  o["started_at"] = local_rfc3339(s.started_at);
  int64_t elapsed = 0;
  if (s.started_at != time::TimePoint{}) {
    auto end = s.finished_at != time::TimePoint{} ? s.finished_at : time::now();
    elapsed = std::chrono::duration_cast<std::chrono::seconds>(end - s.started_at).count();
  }
  o["elapsed_sec"] = elapsed;
  o["error_code"] = text_or_null(s.error_code);
  o["error_message"] = text_or_null(s.last_error);
  o["version"] = s.version;
  json::object files{{"new", false}, {"verified_marker", false}, {"unverified", false}};
  if (auto exe = executable_path()) {
    StagedPaths p(*exe);
    files["new"] = file_exists(p.next);
    files["verified_marker"] = file_exists(p.verified);
    files["unverified"] = file_exists(p.unverified);
  }
  o["pending_files"] = std::move(files);
  o["restart_pending"] = nullptr;  // set once applied updates can wait for a manual restart
  return o;
}

std::string text_field(const json::value& body, std::string_view key) {
  if (!body.is_object()) return "";
  const auto* v = body.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

http::HandlerFn CheckUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) { answer(ctx, check_update(db)); };
}

http::HandlerFn DownloadUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    if (container_managed()) return answer(ctx, error_answer(409, "CONTAINER_MANAGED", kContainerMessage));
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
    auto audit = [&](const std::string& details) {
      (void)audit::write_audit_log(db, ctx.user_id, "download_update", "server", "", details, ctx.client_ip);
    };
    answer(ctx, download_update(req, *exe, audit));
  };
}

http::HandlerFn GetUpdateProgressHandler() {
  return [](http::Ctx& ctx) {
    expire_finished_download_state();
    ctx.json(200, progress_body(snapshot_download_state()));
  };
}

http::HandlerFn DiscardPendingUpdateHandler(db::Db& db) {
  return [&db](http::Ctx& ctx) {
    std::unique_lock lk(download_lock(), std::try_to_lock);
    if (!lk.owns_lock())
      return answer(ctx, error_answer(409, "DOWNLOAD_IN_PROGRESS", "Download in progress, cannot discard now"));
    auto exe = executable_path();
    if (!exe) return answer(ctx, error_answer(500, "INTERNAL_ERROR", "Failed to resolve executable path: " + exe.error().message));
    StagedPaths p(*exe);
    json::array labels;
    std::string list;
    for (auto [path, label] : {std::pair{p.verified, "verified"}, {p.next, "new"}, {p.unverified, "unverified"},
                               {p.tmp, "tmp"}}) {
      if (::unlink(path.c_str()) != 0) continue;
      labels.push_back(json::string(label));
      list += list.empty() ? label : std::string(" ") + label;
    }
    (void)remove_if_present(p.verified + ".tmp");
    (void)fsync_dir_of(p.exe);
    reset_download_state();
    (void)audit::write_audit_log(db, ctx.user_id, "discard_pending_update", "server", "", "discarded: [" + list + "]",
                                 ctx.client_ip);
    ctx.json(200, json::object{{"discarded", std::move(labels)}});
  };
}

http::HandlerFn PromoteUnverifiedHandler() {
  return [](http::Ctx& ctx) {
    if (container_managed()) return answer(ctx, error_answer(409, "CONTAINER_MANAGED", kContainerMessage));
    // A file that failed its checks is never installed, whatever the administrator asks.
    answer(ctx, error_answer(409, "UNVERIFIED_INSTALL_DISABLED",
                             "Unverified downloads are never installed; discard it and download a signed release."));
  };
}

void register_update_routes(http::Group& signed_in, db::Db& db) {
  auto gate = [] { return perm::RequirePermission(perm::kManageSystem); };
  signed_in.get("/admin/update/check", gate(), CheckUpdateHandler(db));
  signed_in.post("/admin/update/download", gate(), DownloadUpdateHandler(db));
  signed_in.get("/admin/update/progress", gate(), GetUpdateProgressHandler());
  signed_in.del("/admin/update/download", gate(), DiscardPendingUpdateHandler(db));
  signed_in.post("/admin/update/promote-unverified", gate(), PromoteUnverifiedHandler());
}

}  // namespace qirova::update
