/*
 * Chooses the shell and its environment, forks it onto a new pseudo-terminal, and later finds and
 * ends what still runs in its session. ShellPath and ShellEnvironment prepare the input of
 * StartShell, whose Shell value carries the pid and descriptors until EndShellSession closes and
 * resets them. Because the child leads a session of its own, its pid is also the session id that
 * SessionMembers looks for in /proc.
 */
#include "terminal/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/fd_read.h"
#include "common/file_modes.h"

namespace qirova::terminal {

namespace {

// The whole name before the first '=' must match, so "TERM_PROGRAM=x" and "LCX=1" are both
// refused, and so is an entry without '='.
bool allowed_name(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view name = entry.substr(0, eq);
  for (std::string_view n : {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "TZ"})
    if (name == n) return true;
  return name.starts_with("LC_");
}

// The session id of a process from /proc/<pid>/stat (the field after the parent and group).
std::optional<pid_t> session_of(pid_t pid) {
  auto line = ReadProcFile(pid, "stat");
  if (!line) return std::nullopt;
  // The command name in parentheses may itself contain ')' or spaces, so the last ')' marks where
  // the plain fields start: "7 (a) b) S 1 7 7" is scanned from " S 1 7 7" and gives session 7.
  auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") ": state ppid pgrp session ...
  std::string rest = line->substr(close + 1);
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0;
  if (std::sscanf(rest.c_str(), " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) return std::nullopt;
  if (state == 'Z') return std::nullopt;  // already gone, only waiting to be reaped
  return pid_t(session);
}

void signal_session(pid_t sid, int sig) {
  for (pid_t p : SessionMembers(sid)) ::kill(p, sig);
}

}  // namespace

std::vector<std::string> ShellEnvironment(char** env, std::string_view shell) {
  std::vector<std::string> out;
  for (char** e = env; e && *e; ++e)
    if (allowed_name(*e) && (shell.empty() || !std::string_view(*e).starts_with("SHELL="))) out.emplace_back(*e);
  if (!shell.empty()) out.emplace_back("SHELL=" + std::string(shell));
  out.emplace_back("TERM=xterm-256color");
  return out;
}

std::string ShellPath(char** env, const std::string& shells_file) {
  std::string wanted;
  for (char** e = env; e && *e; ++e) {
    std::string_view s(*e);
    // With several SHELL entries the last one counts; an empty value ends in the /bin/bash
    // fallback.
    if (s.starts_with("SHELL=")) wanted = std::string(s.substr(6));
  }
  if (wanted.empty()) return "/bin/bash";
  // The list of login shells: one absolute path a line, "#" starts a comment line.
  const int fd = ::open(shells_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "/bin/bash";
  auto text = read_to_end(fd, size_t(1) << 16);
  ::close(fd);
  // A failed read counts as an empty list, which also gives /bin/bash.
  std::string_view rest = text ? std::string_view(*text) : std::string_view{};
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline was taken whole by the substr above, so it is still compared
    // before the empty `rest` ends the loop.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.front() != '#' && line == wanted) return wanted;
  }
  return "/bin/bash";
}

Result<Shell> StartShell(const std::string& path, const std::vector<std::string>& env) {
  // Everything the child needs is built before the fork: only async-signal-safe calls follow it.
  std::vector<char*> envp;
  // These pointers borrow from `env` and `path`; the child execs with its own copy of that memory.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  struct winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  const mode_t child_umask = files::inherited_umask();  // not the server's private one
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return fail(std::strerror(errno));
  if (pid == 0) {
    ::close_range(3, ~0u, 0);
    // Blocked and ignored signals survive execve, so without this reset the shell would inherit
    // the server's signal set-up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    ::umask(child_umask);
    ::execve(argv[0], argv, envp.data());
    // Reached only when execve failed; _exit skips the exit handlers and stdio buffers copied from
    // the server.
    _exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  Shell s{.pid = pid, .master = master};
  // The shell has not been waited for yet, so its pid cannot have been reused, even if it has
  // already ended.
  s.pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (s.pidfd >= 0) ::fcntl(s.pidfd, F_SETFD, FD_CLOEXEC);
  return s;
}

Status SetWindowSize(int master, uint16_t rows, uint16_t cols) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(std::strerror(errno));
  return {};
}

std::optional<std::string> ReadProcFile(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto out = read_to_end(fd, size_t(1) << 20);  // /proc texts of one process are far smaller
  ::close(fd);
  return out;
}

std::vector<pid_t> SessionMembers(pid_t sid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number: "self" converts to 0 and "12x" stops at 'x', so both are
    // skipped.
    if (pid <= 0 || !end || *end) continue;
    // An empty optional is unequal to any sid, so zombies and processes that vanished during the
    // scan drop out.
    if (session_of(pid_t(pid)) == sid) out.push_back(pid_t(pid));
  }
  ::closedir(d);
  return out;
}

int ExitCode(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 0;
}

void EndShellSession(Shell& s, std::chrono::milliseconds grace, bool reaped) {
  using clock = std::chrono::steady_clock;
  if (s.pid > 0) {
    signal_session(s.pid, SIGHUP);
    if (s.master >= 0) {
      ::close(s.master);  // the terminal hangs up too
      s.master = -1;
    }
    auto until = clock::now() + grace;
    while (clock::now() < until) {
      if (!reaped) {
        int st = 0;
        if (::waitpid(s.pid, &st, WNOHANG) == s.pid) reaped = true;
      }
      // Zombies are not counted as members, so the wait ends as soon as nothing is running, well
      // before `grace` if the hangup was enough.
      if (SessionMembers(s.pid).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    signal_session(s.pid, SIGKILL);
    // The kill by pid also covers the case where /proc could not be listed. An unreaped child
    // keeps its pid, so no other process can be hit, and after SIGKILL the blocking wait can end.
    if (!reaped) {
      ::kill(s.pid, SIGKILL);
      int st = 0;
      while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (s.master >= 0) ::close(s.master);
  if (s.pidfd >= 0) ::close(s.pidfd);
  // With all three fields back at -1, a second call does nothing.
  s = Shell{};
}

}  // namespace qirova::terminal
