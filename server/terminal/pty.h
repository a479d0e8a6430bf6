#pragma once
// The shell on a new pseudo-terminal and the end of its session. The child leads a
// new session (forkpty), closes every descriptor above 2 and resets its signal mask
// and dispositions before exec; it gets an allow-listed environment only.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qirova::terminal {

// HOME, USER, LOGNAME, SHELL, PATH, LANG, LC_*, TZ from `env` (in their order), then
// TERM=xterm-256color last. Nothing else of the server's environment. Given `shell`, the
// SHELL entry names it instead (what programs in the terminal start as "the shell").
std::vector<std::string> ShellEnvironment(char** env, std::string_view shell = {});
// SHELL from `env` when it is a login shell listed in `shells_file`, else /bin/bash: a
// service user made with `--shell /usr/sbin/nologin` gets SHELL=/usr/sbin/nologin from
// systemd, and a terminal that ran it would close at once.
std::string ShellPath(char** env, const std::string& shells_file = "/etc/shells");

struct Shell {
  pid_t pid = -1;
  int master = -1;  // non-blocking, close-on-exec
  int pidfd = -1;   // readable once the shell ended (-1 where the kernel has none)
};
Result<Shell> StartShell(const std::string& path, const std::vector<std::string>& env);

Status SetWindowSize(int master, uint16_t rows, uint16_t cols);

// Every process whose session id is `sid` (from /proc).
std::vector<pid_t> SessionMembers(pid_t sid);

// The text of /proc/<pid>/<name> (NUL bytes kept), or none once the process is gone.
// Plain reads: a process that ends between the open and the read fails the read
// (ESRCH), which a C++ stream would throw.
std::optional<std::string> ReadProcFile(pid_t pid, const char* name);

// The exit code as the client sees it: the status, or 128 + the signal number.
int ExitCode(int wait_status);

// Ends everything of the shell's session: SIGHUP to each member, SIGKILL after
// `grace` to what is left, then reaps the shell unless `reaped`; closes the
// descriptors. Bounded by grace plus a short reap wait.
void EndShellSession(Shell& s, std::chrono::milliseconds grace, bool reaped);

}  // namespace qirova::terminal
