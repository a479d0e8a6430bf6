/*
 * Swaps a downloaded release in for the running executable, restarts the server, and reports the
 * outcome after the next start. apply_update makes its refusals first, then renames the files and
 * ends in one of three ways: a systemd restart, a restart by hand, or a generated script that
 * waits for this process to end. The outcome travels through update_pending.json or
 * update_result.json in the data directory, which broadcast_update_result turns into
 * notifications, so the notifier has to be set before that call. restart_server shares the gate,
 * the script and the delayed self-termination, but swaps nothing.
 */
#include "update/apply.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/timeutil.h"
#include "config/build_info.h"
#include "hooks/hooks.h"
#include "update/platform.h"
#include "update/restart.h"
#include "update/staged_files.h"

namespace qirova::update {
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Taken once at process start. Together with the PID it identifies this process, since a PID alone
// can be reused by a later one.
const int64_t g_process_started_at =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
std::atomic<std::shared_ptr<const std::string>> g_pending_restart_version;
// Serialises the file swap; apply_update only tries this lock, so a second caller is refused
// rather than queued.
std::mutex g_apply_mu;
// Guards g_notify, which is copied out before use so that the callback runs without the lock.
std::mutex g_notify_mu;
NotifyFn g_notify;

const std::string kContainerApply = fmt::format(
    "Self-update is disabled in Docker \u2014 update by pulling a new image (docker pull {}).", kContainerImage);

std::string local_now_rfc3339() { return time::format_local_rfc3339(time::now()); }

// *ok tells whether the file could be opened, which separates a missing file from an empty one;
// both return an empty string.
std::string read_text(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = bool(f);
  std::stringstream ss;
  if (f) ss << f.rdbuf();
  return ss.str();
}

std::string data_file(const std::string& data_dir, std::string_view name) { return (fs::path(data_dir) / name).string(); }

// Texts that the update script writes into JSON unescaped: plain release and id characters only.
bool script_safe(std::string_view s) {
  // The cast matters because isalnum is undefined for negative char values. An empty string
  // passes.
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

// The thread is detached and outlives the caller, so fn must own everything it uses and hold no
// reference to the request. The delay lets the caller return its Answer before the process ends.
void after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::thread([delay, fn = std::move(fn)] {
    std::this_thread::sleep_for(delay);
    fn();
  }).detach();
}

// Puts the previous executable back after a failed step of the swap.
void swap_back(const StagedPaths& p) {
  (void)::rename(p.exe.c_str(), p.next.c_str());
  (void)::rename(p.bak.c_str(), p.exe.c_str());
}

// Collects what both scripts need, for an update as well as a plain restart; script_apply adds the
// update fields to its own copy.
ScriptVars script_vars(const std::string& exe, const std::string& workdir, const std::string& data_dir) {
  ScriptVars v;
  v.binary = exe;
  v.workdir = workdir;
  v.log_file = data_file(data_dir, "qiro.log");
  v.pid_file = script_pid_file(workdir, data_dir);
  v.env_unset = script_env_unset();
  v.old_pid = long(::getpid());
  std::tie(v.old_http, v.old_https) = own_ports();
  // The path is relative, so it is looked up in the current working directory, not in data_dir.
  std::tie(v.http, v.https) = launch_ports("data/.env");
  return v;
}

Result<std::string> working_dir() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return fail(ec.message());
  return p.string();
}

// The staged file must be the one the download checked: its hash equals the marker.
bool staged_matches_marker(const StagedPaths& p) {
  // The marker has to be exactly the 64 hex digits of a SHA-256, so even a trailing newline makes
  // it 65 characters and fails. An unreadable marker or a failed hash also counts as no match.
  bool ok = false;
  std::string marker = read_text(p.verified, &ok);
  if (!ok || marker.size() != 64) return false;
  auto sha = sha256_file(p.next);
  return sha && *sha == marker;
}

// Entered with the new executable already in place, so each failure has to call swap_back before
// it answers. The verified marker is removed only once the script runs; after a failure the staged
// file and its marker are both still there for another try.
Answer script_apply(const ActionRequest& req, const StagedPaths& p, const ScriptVars& base, const AuditFn& audit) {
  ScriptVars v = base;
  v.update = true;
  v.result_file = data_file(update_data_dir(), "update_result.json");
  v.from_version = std::string(build::kVersion);
  v.to_version = req.version;
  v.triggered_by = req.user_id;
  std::string script = (fs::path(p.exe).parent_path() / "update.sh").string();
  // The user id goes into the script's JSON unescaped, hence the check. req.version needs none
  // here, because is_release_version admits only letters, digits, dots and a hyphen.
  Status st = script_safe(req.user_id) ? write_script(script, render_script(v))
                                       : Status(fail("the user id holds characters a script cannot carry"));
  if (!st) {
    swap_back(p);
    return error_answer(500, "INTERNAL_ERROR", "Failed to write update script: " + st.error().message);
  }
  if (auto run = hooks().start_script(script); !run) {
    log::error("[Update] Failed to start update script: " + run.error().message);
    (void)::unlink(script.c_str());
    swap_back(p);
    return error_answer(500, "INTERNAL_ERROR", "Failed to start update script: " + run.error().message);
  }
  (void)remove_if_present(p.verified);
  audit("server_update", fmt::format("from {} to {} (skip_verify=false)", build::kVersion, req.version));
  // The script is already running and waits for this process to end, so the termination must
  // follow.
  after(apply_timings().script_apply, [] { hooks().self_terminate(); });
  return {200, json::object{{"message", "Updating to " + req.version + "..."}, {"mode", "script"}}};
}

// Relies on the supervisor to start the new executable after this process ends. The pending record
// is what the next process turns into a success report.
Answer systemd_apply(const ActionRequest& req, const StagedPaths& p, const AuditFn& audit) {
  (void)remove_if_present(p.verified);
  json::object rec{{"from_version", build::kVersion}, {"to_version", req.version}, {"triggered_by", req.user_id},
                   {"timestamp", local_now_rfc3339()}, {"mode", "systemd"}, {"skip_verify", false}};
  (void)write_file_atomic(data_file(update_data_dir(), "update_pending.json"), json::serialize(rec), 0644);
  audit("server_update", fmt::format("from {} to {} (systemd, skip_verify=false)", build::kVersion, req.version));
  // A copy for the delayed task, which runs after req may be gone.
  std::string version = req.version;
  after(apply_timings().systemd_apply, [version] {
    log::info(fmt::format("[Update] systemd mode: self-terminating for supervisor restart (to {})", version));
    hooks().self_terminate();
  });
  return {200, json::object{{"message", "Updating to " + req.version + " via systemd restart..."}, {"mode", "systemd"}}};
}

Answer manual_apply(const ActionRequest& req, const StagedPaths& p, const AuditFn& audit, const WarnFn& warn) {
  (void)remove_if_present(p.verified);
  // Kept in memory as well, so this process still knows of the pending restart when the record
  // below cannot be written.
  g_pending_restart_version.store(std::make_shared<const std::string>(req.version));
  // pid and started_at let pending_manual_restart tell this process from the one started after it.
  json::object rec{{"from_version", build::kVersion}, {"to_version", req.version}, {"triggered_by", req.user_id},
                   {"timestamp", local_now_rfc3339()}, {"mode", "manual_restart"}, {"skip_verify", false},
                   {"pid", int64_t(::getpid())}, {"started_at", g_process_started_at}};
  if (auto st = write_file_atomic(data_file(update_data_dir(), "update_pending.json"), json::serialize(rec), 0644); !st)
    warn("update apply: could not record the pending update, the .bak stays and no result is reported after the restart",
         st.error().message);
  audit("server_update", fmt::format("from {} to {} (manual restart, skip_verify=false)", build::kVersion, req.version));
  return {200, json::object{{"message", "Downloaded " + req.version + " \u2014 restart the server by hand to run it."},
                            {"mode", "manual_restart"}}};
}

// Returns the version that waits for a restart by hand, from memory first and otherwise from the
// file. A record of another process gives nullopt, which broadcast_update_result takes as a sign
// that the restart has happened.
std::optional<std::string> pending_manual_restart(const std::string& data_dir) {
  if (auto v = g_pending_restart_version.load()) return *v;
  bool ok = false;
  std::string text = read_text(data_file(data_dir, "update_pending.json"), &ok);
  if (!ok) return std::nullopt;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  auto str = [&](std::string_view k) {
    auto* x = o.if_contains(k);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  auto num = [&](std::string_view k) -> int64_t {
    auto* x = o.if_contains(k);
    // Missing or non-integer values become -1, which matches neither a PID nor the start time.
    return x && x->is_int64() ? x->get_int64() : (x && x->is_uint64() ? int64_t(x->get_uint64()) : -1);
  };
  if (str("mode") == "manual_restart" && num("pid") == int64_t(::getpid()) && num("started_at") == g_process_started_at)
    return str("to_version");
  return std::nullopt;
}

}  // namespace

// One set of delays for the whole process. A change through the reference affects the actions
// scheduled after it.
ApplyTimings& apply_timings() {
  static ApplyTimings t;
  return t;
}

void set_result_notifier(NotifyFn fn) {
  std::lock_guard lk(g_notify_mu);
  g_notify = std::move(fn);
}

// Accepts one optional leading letter, two to four dot-separated numbers and an optional hyphen
// suffix of letters, digits and dots. "v1.2.3-rc.1" passes; "1" has too few numbers, "1.2." lacks
// a number after the dot, and "1.2-" has an empty suffix.
bool is_release_version(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && std::isalpha(static_cast<unsigned char>(v[i]))) ++i;
  int numbers = 0;
  for (;;) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++numbers;
    if (i < v.size() && v[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (numbers < 2 || numbers > 4) return false;
  if (i == v.size()) return true;
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (++i; i < v.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(v[i])) && v[i] != '.') return false;
  return true;
}

std::optional<json::object> restart_pending_body() {
  auto v = pending_manual_restart(update_data_dir());
  if (!v) return std::nullopt;
  return json::object{{"version", *v}};
}

Answer apply_update(const ActionRequest& req, const AuditFn& audit, const WarnFn& warn) {
  if (container_managed()) return error_answer(409, "CONTAINER_MANAGED", kContainerApply);
  if (req.version.empty()) return error_answer(400, "BAD_REQUEST", "version is required");
  if (!is_release_version(req.version)) return error_answer(400, "BAD_REQUEST", "version is not a release version");
  GateResult gate = systemd_restart_gate("apply");
  if (!gate.log_warning.empty()) warn(gate.log_warning, gate.details.count("error") ? gate.details["error"] : "");
  if (gate.refused) {
    json::object d;
    for (const auto& [k, v] : gate.details) d[k] = v;
    return error_answer(409, gate.code, gate.message, std::move(d));
  }
  // Held until the function returns, so the marker check and both renames belong to one caller at
  // a time.
  std::unique_lock lk(g_apply_mu, std::try_to_lock);
  if (!lk.owns_lock()) return error_answer(409, "UPDATE_IN_PROGRESS", "Another update is being applied");
  auto exe = executable_path();
  if (!exe) return error_answer(500, "INTERNAL_ERROR", "Failed to resolve executable path: " + exe.error().message);
  StagedPaths p(*exe);
  if (!file_exists(p.next)) return error_answer(400, "BAD_REQUEST", "No downloaded update");
  // Hashed again right before the swap, because the file on disk may have changed since its
  // download was checked.
  if (!staged_matches_marker(p))
    return error_answer(409, "NOT_VERIFIED",
                        "Update not verified; unverified updates are never installed \u2014 discard it and download again");
  // The working directory and script values are gathered before the first rename, so a failure
  // here leaves the installed executable untouched.
  auto wd = working_dir();
  if (!wd) return error_answer(500, "INTERNAL_ERROR", "Failed to get working directory: " + wd.error().message);
  ScriptVars vars = script_vars(p.exe, *wd, update_data_dir());
  hooks::Broadcast("SERVER_UPDATING",
                   json::object{{"message", "Server is updating to " + req.version}, {"version", req.version}});
  // Renaming keeps the running process on its old file and replaces an earlier .bak. Until the
  // second rename succeeds, nothing exists at the executable's path.
  if (::rename(p.exe.c_str(), p.bak.c_str()) != 0)
    return error_answer(500, "INTERNAL_ERROR", std::string("Failed to backup current binary: ") + std::strerror(errno));
  if (::rename(p.next.c_str(), p.exe.c_str()) != 0) {
    // Saved first, because the rename that restores the backup can overwrite errno.
    int e = errno;
    (void)::rename(p.bak.c_str(), p.exe.c_str());
    return error_answer(500, "INTERNAL_ERROR", std::string("Failed to install new binary: ") + std::strerror(e));
  }
  (void)fsync_dir_of(p.exe);
  // The order decides the mode: systemd wins over a restart by hand, and the script is used when
  // neither applies.
  if (gate.systemd_mode) return systemd_apply(req, p, audit);
  if (hooks().manual_restart_required()) return manual_apply(req, p, audit, warn);
  return script_apply(req, p, vars, audit);
}

// Refuses platforms that need a restart by hand before it asks the systemd gate. Under systemd it
// only ends the process; otherwise it writes restart.sh next to the executable and starts it.
Answer restart_server(const ActionRequest& req, const AuditFn& audit, const WarnFn& warn) {
  if (container_managed())
    return error_answer(409, "CONTAINER_MANAGED",
                        "Restart is disabled in Docker \u2014 restart the container from the host (docker compose restart).");
  if (hooks().manual_restart_required())
    return error_answer(409, "MANUAL_RESTART_REQUIRED",
                        "This server cannot restart itself on this platform \u2014 stop it and start it again by hand.");
  GateResult gate = systemd_restart_gate("restart");
  if (!gate.log_warning.empty()) warn(gate.log_warning, gate.details.count("error") ? gate.details["error"] : "");
  if (gate.refused) {
    json::object d;
    for (const auto& [k, v] : gate.details) d[k] = v;
    return error_answer(409, gate.code, gate.message, std::move(d));
  }
  const json::object restarting{{"message", "Server is restarting..."}};
  if (gate.systemd_mode) {
    audit("server_restart", "restart (systemd)");
    hooks::Broadcast("SERVER_RESTARTING", restarting);
    after(apply_timings().restart, [] {
      log::info("[ServerAction] systemd mode: self-terminating for supervisor restart");
      hooks().self_terminate();
    });
    return {200, json::object{{"message", "Restart initiated"}, {"mode", "systemd"}}};
  }
  auto exe = executable_path();
  if (!exe) return error_answer(500, "INTERNAL_ERROR", "Failed to resolve executable path: " + exe.error().message);
  auto wd = working_dir();
  if (!wd) return error_answer(500, "INTERNAL_ERROR", "Failed to get working directory: " + wd.error().message);
  std::string script = (fs::path(*exe).parent_path() / "restart.sh").string();
  if (auto st = write_script(script, render_script(script_vars(*exe, *wd, update_data_dir()))); !st)
    return error_answer(500, "INTERNAL_ERROR", "Failed to write restart script: " + st.error().message);
  // The script starts before the answer (it waits for this process to end), so a
  // failure to start it is reported and the server keeps running.
  if (auto run = hooks().start_script(script); !run) {
    log::error("[ServerAction] Failed to start restart script: " + run.error().message);
    return error_answer(500, "INTERNAL_ERROR", "Failed to start restart script: " + run.error().message);
  }
  // Audit entry and broadcast come after the script has started, so a failed start announces no
  // restart to the clients.
  audit("server_restart", "restart");
  hooks::Broadcast("SERVER_RESTARTING", restarting);
  after(apply_timings().restart + apply_timings().runner, [] { hooks().self_terminate(); });
  return {200, json::object{{"message", "Restart initiated"}}};
}

// Deletes whatever lies at the staging .tmp path, so it belongs at start-up, before a new download
// can use that path. A failed unlink, the usual case of no such file included, returns silently.
void cleanup_orphan_tmp() {
  auto exe = executable_path();
  if (!exe) return;
  std::string tmp = StagedPaths(*exe).tmp;
  if (::unlink(tmp.c_str()) != 0) return;
  log::info(fmt::format("[Update] Cleaned up orphan {} from previous run", tmp));
}

// Works in two steps: a pending record left by an earlier process becomes update_result.json, then
// that file becomes one notification per user. The script's result file enters at the second step,
// so all modes share the same reporting.
void broadcast_update_result(db::Db& db, const std::string& data_dir) {
  const std::string pending = data_file(data_dir, "update_pending.json");
  const std::string result = data_file(data_dir, "update_result.json");
  bool ok = false;
  std::string text = read_text(pending, &ok);
  if (ok) {
    // This process wrote the record and has not been restarted yet, so the record and the .bak
    // stay.
    if (pending_manual_restart(data_dir)) return;
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (!ec && v.is_object()) {
      const auto& o = v.as_object();
      auto str = [&](std::string_view k) {
        auto* x = o.if_contains(k);
        return x && x->is_string() ? std::string(x->get_string()) : std::string();
      };
      // The server has started again after the swap, so the backup is no longer kept.
      if (auto exe = executable_path()) (void)remove_if_present(StagedPaths(*exe).bak);
      json::object r{{"result", "success"}, {"from_version", str("from_version")}, {"to_version", str("to_version")},
                     {"triggered_by", str("triggered_by")}, {"timestamp", local_now_rfc3339()}};
      (void)write_file_atomic(result, json::serialize(r), 0644);
    }
    (void)remove_if_present(pending);
  }
  // Read back even when it was written just above; without a result file there is nothing to
  // report.
  text = read_text(result, &ok);
  if (!ok) return;
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    // The unreadable file is removed after logging, or the same error would return on each later
    // call.
    log::error("[UPDATE] Failed to parse update_result.json: " + (ec ? ec.message() : std::string("not an object")));
    (void)remove_if_present(result);
    return;
  }
  const auto& o = v.as_object();
  auto str = [&](std::string_view k) {
    auto* x = o.if_contains(k);
    return x && x->is_string() ? std::string(x->get_string()) : std::string();
  };
  std::string res = str("result"), from = str("from_version"), to = str("to_version");
  // Only the exact value "rolled_back" selects the failure texts and the error level.
  bool rolled_back = res == "rolled_back";
  std::string title = rolled_back ? "Server update failed" : "Server update successful";
  std::string body = rolled_back ? fmt::format("Update to {} failed, rolled back to {}", to, from)
                                 : fmt::format("Updated from {} to {}", from, to);
  json::object meta{{"action", "server_update"}, {"from_version", from}, {"to_version", to},
                    {"result", res}, {"triggered_by", str("triggered_by")}, {"level", rolled_back ? "error" : "success"}};
  NotifyFn notify;
  {
    std::lock_guard lk(g_notify_mu);
    notify = g_notify;
  }
  // The ids are collected first, so the notifier runs after the query has finished and not inside
  // its row callback.
  std::vector<std::string> users;
  (void)db.query("SELECT id FROM users", [&](const db::Row& r) { users.push_back(r.text(0)); });
  for (const auto& u : users) {
    // Without a notifier nobody is told, yet the result file is still removed below. A failure for
    // one user is logged and the others still get theirs.
    if (!notify) break;
    if (auto st = notify(u, "system", title, body, meta); !st)
      log::error(fmt::format("[UPDATE] Failed to create notification for user {}: {}", u, st.error().message));
  }
  log::info(fmt::format("[UPDATE] Result: {} (from {} to {})", res, from, to));
  (void)remove_if_present(result);
}

}  // namespace qirova::update
