#pragma once
// How the server ends and restarts itself: the platform hooks, the systemd gate,
// the generated restart and update scripts and the helpers that fill them.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qirova::update {

// Replaceable for tests; start-up keeps the defaults.
struct Hooks {
  std::function<void()> self_terminate;               // SIGINT to this process
  std::function<Status(const std::string&)> start_script;  // bash <script>, detached
  std::function<bool()> manual_restart_required;      // false on Linux
  std::function<bool()> is_under_systemd;             // INVOCATION_ID non-empty
  std::function<Result<std::string>()> read_self_cgroup;
  // systemctl <args>; killed at the deadline. Error code "exit" carries standard error.
  std::function<Result<std::string>(std::chrono::milliseconds, const std::vector<std::string>&)> run_systemctl;
};
Hooks& hooks();

struct SystemdLookup {
  std::string unit, restart;
  bool user_manager = false;
};
Result<std::pair<std::string, bool>> systemd_unit_from_cgroup(std::string_view text);  // unit, user manager
Result<std::pair<std::string, long>> parse_systemctl_restart(std::string_view text);    // Restart=, MainPID
Result<SystemdLookup> lookup_systemd_restart();

// The gate's outcome: refused (with the 409 body), or whether systemd restarts this server.
struct GateResult {
  bool refused = false;
  bool systemd_mode = false;
  std::string code, message;
  std::map<std::string, std::string> details;
  std::string log_warning;  // for the caller's request log: what it could not confirm
};
GateResult systemd_restart_gate(std::string_view operation);

std::string shell_quote(std::string_view s);
std::string script_pid_file(const std::string& workdir, const std::string& data_dir);
// Removes <data_dir>/qiro.pid when it names this process (a stopping server the scripts
// started), so the file never names a server that is gone.
void remove_own_pid_file(const std::string& data_dir);
std::string script_env_unset();
// HTTP and HTTPS ports: an operator-set variable (not among `ignored`) wins, else the .env map.
std::pair<int, int> resolve_launch_ports(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                         const std::vector<std::string>& ignored,
                                         const std::map<std::string, std::string>& dot_env);
std::pair<int, int> launch_ports(const std::string& dot_env_path);
std::pair<int, int> own_ports();

// What both scripts assign, in order; `update` adds the result-file variables.
struct ScriptVars {
  std::string binary, workdir, log_file, pid_file, env_unset;
  long old_pid = 0;
  int old_http = 0, old_https = 0, http = 0, https = 0;
  bool update = false;
  std::string result_file, from_version, to_version, triggered_by;
};
std::string render_script(const ScriptVars& v);
// The executable's folder must not be writable by group or others (unless sticky);
// the script is made fresh (O_EXCL|O_NOFOLLOW, 0700) after removing a stale one.
Status write_script(const std::string& path, const std::string& text);

// fork -> setsid -> fork -> close every descriptor above 2 -> exec /bin/bash <script>,
// stdin and stdout/stderr on /dev/null, an empty signal mask; the middle child is reaped.
Status spawn_detached_script(const std::string& script);

// Which data directory the scripts and records use: DATA_DIR or "data".
std::string update_data_dir();

}  // namespace qirova::update
