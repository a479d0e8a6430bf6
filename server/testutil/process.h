#pragma once
// Helpers for tests that start a real program, usually the server binary: a
// temporary directory, scoped environment changes, and a child process whose
// standard output and error are captured to files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qirova::testutil {

// The server binary: $QIROVA_BIN (set by ctest), else <build dir>/qirova.
std::string qirova_bin();
// The source tree this build came from (helper scripts such as the fake servers).
std::string test_source_dir();

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Changes variables of this process's environment and restores them on exit.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A process's resident memory (VmRSS) in KiB; -1 when it cannot be read.
long rss_kib(pid_t pid);
// A process's thread count; -1 when it cannot be read.
long thread_count(pid_t pid);

// Context switches so far of this process's thread named `name` (the first such thread), or -1:
// how often a thread woke, for tests that an idle loop sleeps.
long thread_switches(const std::string& name);

// The whole environment of a child; nothing is inherited unless put here.
using Env = std::map<std::string, std::string>;
// PATH, HOME and TMPDIR of this process, when set.
Env base_env();

struct ProcessOptions {
  std::string exe{};  // empty: qirova_bin()
  std::vector<std::string> args{};
  std::filesystem::path cwd;  // must exist
  Env env{};
  // A descriptor the child's standard output goes to instead of the captured file (out()
  // then reads nothing); the caller keeps and closes its own copy.
  int stdout_fd = -1;
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); else killed by `signal`
  int code = -1;
  int signal = 0;
};

enum class Stream { Out, Err, Either };

// A running child. Its standard input is /dev/null; its standard output and error
// go to files that out()/err() read at any time. It runs in its own process group
// with default signal handling, and is killed (SIGKILL) and reaped on destruction.
class Process {
 public:
  static Result<std::unique_ptr<Process>> start(ProcessOptions opt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  const std::filesystem::path& out_path() const { return out_path_; }
  const std::filesystem::path& err_path() const { return err_path_; }

  // Waits until the stream holds `text`. False on timeout, or when the child ended
  // without writing it.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout, Stream s = Stream::Either);
  // Sends a signal; false when the child is already reaped.
  bool signal(int sig);
  // Waits for the child to end; nullopt on timeout (the child keeps running).
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  void kill();

 private:
  Process() = default;
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::unique_ptr<TempDir> capture_;
  std::filesystem::path out_path_, err_path_;
};

// Starts the server binary in `cwd` until it logs "server listening". A port picked for it
// can be bound by another process before the server binds it: then `repick` (false: the
// ports were chosen on purpose) picks new ones and the server starts again, five tries in all.
bool start_listening(std::unique_ptr<Process>& proc, const std::filesystem::path& cwd,
                     const std::function<Env()>& env, const std::function<bool()>& repick);

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& p);

}  // namespace qirova::testutil
