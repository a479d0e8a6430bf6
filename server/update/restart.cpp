/*
 * Decides how the server may be restarted and carries out the parts that touch the system.
 * systemd_restart_gate finds the server's unit from its cgroup, asks systemctl for the restart
 * policy, and answers with systemd mode, a refusal, or neither, which leaves the restart to a
 * script. For the script path, other functions quote values, pick ports, list variables to unset,
 * write the file and start it detached. Platform calls used by the gate go through the
 * process-wide hooks() object, so replacing a hook changes later gate calls too.
 */
#include "update/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/file_modes.h"
#include "config/dotenv.h"

extern char** environ;

namespace qirova::update {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Returns views into the input, so that text must outlive the result. There is at least one part,
// empty for empty input. With max_parts the last part keeps its separators: "0::/a:b" split on ':'
// with a limit of 3 gives "0", "" and "/a:b".
std::vector<std::string_view> split(std::string_view s, char sep, size_t max_parts = 0) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    if (i == std::string_view::npos || (max_parts && out.size() + 1 == max_parts)) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

std::optional<std::string> env_lookup(const std::string& k) {
  const char* v = std::getenv(k.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Falls back to the default for an unset, empty or non-numeric value. The nine-digit limit keeps
// the sum at 999999999 or below, so it cannot overflow an int.
int port_value(const std::optional<std::string>& v, int def) {
  if (!v || v->empty() || v->size() > 9) return def;
  int n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return def;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Reads all of a descriptor until EOF.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Runs systemctl without a shell and returns its standard output. A non-zero exit becomes an error
// with code "exit" and the trimmed standard error, for example "exit status 1: some text".
Result<std::string> run_systemctl_default(std::chrono::milliseconds deadline, const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::strerror(errno));
  }
  std::vector<std::string> argv_s{"systemctl"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // File actions run in the order they were added, so the pipe ends are already on 1 and 2 when
  // the rest, including the server's own descriptors, is closed.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked signal mask and ignored signals are inherited across exec, so both are reset;
  // otherwise systemctl would run with whatever the server's calling thread had set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "systemctl", &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return fail(std::string("exec: systemctl: ") + std::strerror(rc));
  }
  // Killed at the deadline; its pipes then close and the reads below end.
  std::atomic<bool> done{false};
  std::jthread killer([&](std::stop_token st) {
    auto until = std::chrono::steady_clock::now() + deadline;
    while (!st.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!done.load()) ::kill(pid, SIGKILL);
  });
  std::string errtext;
  // Both pipes are read at the same time. Reading them one after the other could hang: systemctl
  // would block on a full error pipe while this side waits for the end of its output.
  std::thread errreader([&] { errtext = drain(err[0]); });
  std::string outtext = drain(out[0]);
  errreader.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Must come before the stop request: the killer leaves its loop on a stop as well as at the
  // deadline, and then sends SIGKILL unless done is set. It notices the stop within about 20 ms.
  done = true;
  killer.request_stop();
  ::close(out[0]);
  ::close(err[0]);
  if (WIFSIGNALED(status)) return fail("signal: killed");
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    std::string e = fmt::format("exit status {}", WEXITSTATUS(status));
    std::string_view se = trim(errtext);
    return fail("exit", se.empty() ? e : e + ": " + std::string(se));
  }
  return outtext;
}

Result<std::string> read_self_cgroup_default() {
  std::ifstream f("/proc/self/cgroup");
  if (!f) return fail(std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Hooks default_hooks() {
  Hooks h;
  h.self_terminate = [] { ::kill(::getpid(), SIGINT); };
  h.start_script = spawn_detached_script;
  h.manual_restart_required = [] { return false; };
  h.is_under_systemd = [] {
    const char* v = std::getenv("INVOCATION_ID");
    return v && *v;
  };
  h.read_self_cgroup = read_self_cgroup_default;
  h.run_systemctl = run_systemctl_default;
  return h;
}

std::string restart_refusal(std::string_view op, const SystemdLookup& l) {
  std::string reload = l.user_manager ? "systemctl --user daemon-reload" : "systemctl daemon-reload";
  if (op == "restart")
    return fmt::format(
        "This server runs as systemd unit {} with Restart={}. Restarting ends the server process first, and that "
        "setting does not guarantee systemd starts it again, so the server was not restarted and keeps running. Set "
        "Restart=always in the unit, reload systemd ({}), then restart again.",
        l.unit, l.restart, reload);
  return fmt::format(
      "This server runs as systemd unit {} with Restart={}. Applying the update ends the server process first, and "
      "that setting does not guarantee systemd starts it again, so the update was not applied and the current version "
      "keeps running. Set Restart=always in the unit, reload systemd ({}), then apply the update again.",
      l.unit, l.restart, reload);
}

}  // namespace

// One shared, mutable object, built on first use. Callers get a reference and no lock guards
// changes, so hooks should be replaced only while nothing else uses them.
Hooks& hooks() {
  static Hooks h = default_hooks();
  return h;
}

// Picks the cgroup path, then the innermost service unit in it. The "0::" line of cgroup v2 wins
// and ends the search; a v1 "name=systemd" line is used only when no such line exists, whatever
// the order of the two.
Result<std::pair<std::string, bool>> systemd_unit_from_cgroup(std::string_view text) {
  std::optional<std::string> path;
  for (std::string_view raw : split(text, '\n')) {
    // The limit of three leaves any ':' inside the cgroup path untouched.
    auto f = split(trim(raw), ':', 3);
    if (f.size() < 3) continue;
    if (f[0] == "0" && f[1].empty()) {
      path = std::string(f[2]);
      break;
    }
    if (f[1] == "name=systemd") path = std::string(f[2]);
  }
  if (!path) return fail("no systemd cgroup in /proc/self/cgroup");
  std::string_view p = *path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto segs = split(p, '/');
  // Walks from the innermost segment outwards. For "/system.slice/qiro.service/worker", "worker"
  // has no dot and is skipped, then "qiro.service" is returned.
  for (size_t i = segs.size(); i-- > 0;) {
    std::string_view s = segs[i];
    auto dot = s.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string_view kind = s.substr(dot);
    // Meeting one of these before any service means the process belongs to that unit. A session
    // scope, for instance, has no restart policy that could bring the server back, so the search
    // must not go on to an outer service.
    if (kind == ".swap" || kind == ".mount" || kind == ".scope" || kind == ".slice" || kind == ".socket")
      return fail(fmt::format("cgroup {}: the process runs in {}, not in a service", *path, s));
    if (kind != ".service") continue;
    if (s.starts_with("user@")) return fail(fmt::format("cgroup {} belongs to a user manager, not to a service", *path));
    bool user = false;
    for (size_t j = 0; j < i; ++j) user |= segs[j].starts_with("user@") && segs[j].ends_with(".service");
    return std::pair{std::string(s), user};
  }
  return fail(fmt::format("no service unit in cgroup {}", *path));
}

// Accepts the properties in any order and ignores other lines. A missing property stays empty and
// is rejected by the checks below, so a caller gets either a complete pair or an error.
Result<std::pair<std::string, long>> parse_systemctl_restart(std::string_view text) {
  std::string load, restart, main_pid;
  for (std::string_view raw : split(text, '\n')) {
    std::string_view l = trim(raw);
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = l.substr(0, eq), v = l.substr(eq + 1);
    if (k == "LoadState") load = v;
    else if (k == "Restart") restart = v;
    else if (k == "MainPID") main_pid = v;
  }
  auto quote = [](const std::string& s) { return "\"" + s + "\""; };
  if (load != "loaded") return fail(fmt::format("unit LoadState is {}, not loaded", quote(load)));
  static const char* kValues[] = {"no", "always", "on-success", "on-failure", "on-abnormal", "on-abort", "on-watchdog"};
  bool known = false;
  for (const char* k : kValues) known |= restart == k;
  if (!known) return fail(fmt::format("unrecognised Restart value {}", quote(restart)));
  // Checking for one to ten digits first matters because std::stol throws on text without a
  // number; ten digits fit a 64-bit long.
  if (main_pid.empty() || main_pid.size() > 10 || main_pid.find_first_not_of("0123456789") != std::string::npos)
    return fail(fmt::format("unrecognised MainPID {}", quote(main_pid)));
  return std::pair{restart, std::stol(main_pid)};
}

Result<SystemdLookup> lookup_systemd_restart() {
  auto cg = hooks().read_self_cgroup();
  if (!cg) return fail("read /proc/self/cgroup: " + cg.error().message);
  auto unit = systemd_unit_from_cgroup(*cg);
  if (!unit) return std::unexpected(unit.error());
  std::vector<std::string> args;
  if (unit->second) args.push_back("--user");
  // The closing "--" ends option parsing, so a unit name that begins with a dash is still read as
  // a name.
  for (const char* a : {"show", "--property=LoadState", "--property=Restart", "--property=MainPID", "--"}) args.push_back(a);
  args.push_back(unit->first);
  auto out = hooks().run_systemctl(std::chrono::seconds(5), args);
  if (!out) return fail(fmt::format("systemctl show {}: {}", unit->first, out.error().message));
  auto parsed = parse_systemctl_restart(*out);
  if (!parsed) return fail(fmt::format("systemctl show {}: {}", unit->first, parsed.error().message));
  long own = long(::getpid());
  // Restart= acts when the unit's main process ends. If that is a wrapper or another process, the
  // policy says nothing about this server, so the lookup fails and the gate falls back to the
  // script.
  if (parsed->second != own)
    return fail(fmt::format(
        "unit {}'s main process is {}, not this server ({}), so its Restart={} does not decide whether the server comes back",
        unit->first, parsed->second, own, parsed->first));
  return SystemdLookup{unit->first, parsed->first, unit->second};
}

// Has three outcomes: systemd_mode when the unit has Restart=always, refused when the policy is
// known but differs, and neither flag when systemd is not in charge or could not be asked.
GateResult systemd_restart_gate(std::string_view operation) {
  GateResult g;
  if (!hooks().is_under_systemd()) return g;
  std::string label = operation == "restart" ? "server restart" : "update " + std::string(operation);
  auto l = lookup_systemd_restart();
  // An unconfirmed policy is not a refusal. The caller gets a warning to log and the reason under
  // "error", and both flags stay false.
  if (!l) {
    g.log_warning = label + ": could not confirm that systemd restarts this server, using the script";
    g.details["error"] = l.error().message;
    return g;
  }
  // Only "always" will do, because the server ends itself with SIGINT. systemd counts that signal,
  // like exit code 0, as a clean end, after which policies such as on-failure do not start the
  // service again.
  if (l->restart == "always") {
    g.systemd_mode = true;
    return g;
  }
  g.refused = true;
  g.log_warning = label + " refused: systemd would not restart the server";
  g.code = "SYSTEMD_RESTART_NOT_ALWAYS";
  g.message = restart_refusal(operation, *l);
  g.details = {{"unit", l->unit}, {"restart", l->restart}, {"manager", l->user_manager ? "user" : "system"}};
  return g;
}

// Nothing is special inside single quotes in a shell except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty value
// becomes '' and stays one argument.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A relative data directory is taken from the given workdir, not from the caller's current
// directory: "/w" and "data" give "/w/data/qiro.pid".
std::string script_pid_file(const std::string& workdir, const std::string& data_dir) {
  std::filesystem::path p = std::filesystem::path(data_dir) / "qiro.pid";
  if (p.is_relative()) p = std::filesystem::path(workdir) / p;
  return p.string();
}

void remove_own_pid_file(const std::string& data_dir) {
  const std::string p = (std::filesystem::path(data_dir) / "qiro.pid").string();
  std::ifstream f(p);
  std::string text;
  if (!f || !std::getline(f, text)) return;
  // Compares the first line with this process's id, so a file already rewritten by a successor
  // server is left in place.
  if (trim(text) == std::to_string(::getpid())) ::unlink(p.c_str());
}

// Builds the text of a bash array of "-u NAME" options, such as ( -u 'PORT' -u 'INVOCATION_ID' ).
// Dropping the variables that came from .env lets the new server read the file's current values.
// The systemd ones describe the old process; an inherited INVOCATION_ID would make
// is_under_systemd true for a server the script started.
std::string script_env_unset() {
  std::vector<std::string> keys = config::dot_env_loaded_keys();
  for (const char* k : {"INVOCATION_ID", "JOURNAL_STREAM", "NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES",
                        "WATCHDOG_PID", "WATCHDOG_USEC"})
    keys.emplace_back(k);
  std::string out = "(";
  for (const auto& k : keys) {
    // Names that are not plain shell identifiers are left out, so "BAD-KEY" never reaches the
    // script.
    bool ok = !k.empty() && (std::isalpha(static_cast<unsigned char>(k[0])) || k[0] == '_');
    for (char c : k) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (ok) out += " -u " + shell_quote(k);
  }
  return out + " )";
}

std::pair<int, int> resolve_launch_ports(const std::function<std::optional<std::string>(const std::string&)>& lookup,
                                         const std::vector<std::string>& ignored,
                                         const std::map<std::string, std::string>& dot_env) {
  auto pick = [&](const std::string& key, int def) {
    std::optional<std::string> v;
    bool skip = std::find(ignored.begin(), ignored.end(), key) != ignored.end();
    if (!skip) v = lookup(key);
    // The .env map is asked only when the variable is unset or ignored. A variable set to an empty
    // or malformed value still hides the map's entry and ends in the default port.
    if (!v) {
      if (auto it = dot_env.find(key); it != dot_env.end()) v = it->second;
    }
    return port_value(v, def);
  };
  return {pick("PORT", 8080), pick("TLS_PORT", 8443)};
}

// Gives the ports the next server will use. Variables this process loaded from .env are ignored in
// favour of the file as it is now, so an edited port takes effect, while one set by the operator
// still wins.
std::pair<int, int> launch_ports(const std::string& dot_env_path) {
  return resolve_launch_ports(env_lookup, config::dot_env_loaded_keys(), config::read_dot_env(dot_env_path));
}
// Uses this process's environment as it stands, with neither ignored keys nor a fresh look at
// .env.
std::pair<int, int> own_ports() { return resolve_launch_ports(env_lookup, {}, {}); }

std::string update_data_dir() {
  const char* v = std::getenv("DATA_DIR");
  return v && *v ? std::string(v) : std::string("data");
}

Status write_script(const std::string& path, const std::string& text) {
  auto dir = std::filesystem::path(path).parent_path();
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return fail(std::strerror(errno));
  // Anyone who can write to the folder could swap the script before bash opens it. A sticky folder
  // is accepted, because there only the owner of an entry, the folder's owner or root may replace
  // it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return fail(dir.string() + " is writable by other accounts");
  // The old entry goes first since O_EXCL below refuses an existing name. Removing a symbolic link
  // removes the link and leaves its target alone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(std::strerror(errno));
  // fchmod is needed because the umask can strip bits from the mode given to open. A failure here
  // or in close removes the file, so no partial script is left behind.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fchmod(fd, 0700) == 0;
  std::string e = ok ? "" : std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(path.c_str());
    return fail(e);
  }
  return {};
}

// Starts the script in a session of its own, out of reach of the server's end, and still reports a
// failed exec. The pipe carries an errno if execve fails; if it succeeds, close-on-exec shuts the
// write end and the parent reads end of file.
Status spawn_detached_script(const std::string& script) {
  // Everything the children need is made before fork: after it only system calls run.
  const char* bash = "/bin/bash";
  std::string arg0 = "bash", arg1 = script;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  sigset_t none;
  sigemptyset(&none);
  const mode_t child_umask = files::inherited_umask();
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(std::strerror(e));
  }
  if (mid == 0) {
    ::setsid();
    // The second fork leaves the script without session leadership, so it cannot gain a
    // controlling terminal, and its parent exits at once, so the server never has to reap it.
    pid_t leaf = ::fork();
    if (leaf != 0) ::_exit(leaf < 0 ? 1 : 0);
    // The exec-failure report rides on descriptor 3 (closed by a successful exec).
    if (report[1] != 3) {
      ::dup2(report[1], 3);
      ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::close_range(4, ~0U, 0);  // no socket, database or log descriptor reaches the script
    // Signals the server ignores would stay ignored across exec; handlers would be reset by exec
    // anyway.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(child_umask);
    ::execve(bash, argv, environ);
    int e = errno;
    (void)!::write(3, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Returns quickly, because the middle child exits right after its fork rather than waiting for
  // the script.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  // Ends only once every write end is closed, which is why the parent closed its own copy above.
  // Zero bytes mean bash was started; a whole int is the errno from execve.
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("could not start the script process");
  if (n == ssize_t(sizeof child_errno)) return fail(std::string("exec /bin/bash: ") + std::strerror(child_errno));
  return {};
}

}  // namespace qirova::update
