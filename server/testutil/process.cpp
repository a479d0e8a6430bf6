/*
 * Starts and watches child processes for tests, with helpers for temporary directories,
 * environment variables and /proc figures. Process::start sends the child's output to files in a
 * directory of its own, and wait_for, out and err read those files back. The child's end is
 * learned through reap, which stores the status once for running, signal, wait_exit and kill to
 * share. start_listening builds on this to start a server again when its port was taken.
 */
#include "testutil/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/raw_socket.h"
#include "testutil/wait.h"

namespace fs = std::filesystem;

namespace qirova::testutil {

std::string qirova_bin() {
  // An empty QIROVA_BIN counts as unset.
  if (const char* b = std::getenv("QIROVA_BIN"); b && *b) return b;
  return std::string(QIROVA_TEST_BINARY_DIR) + "/qirova";
}

std::string test_source_dir() { return QIROVA_TEST_SOURCE_DIR; }

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A missing file reads as empty, so output can be polled before the file exists.
  if (!f) return {};
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qirova-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a buffer it may change.
  if (!::mkdtemp(tmpl.data())) std::abort();  // nothing useful can run without it
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  fs::remove_all(path_, ec);
}

void ScopedEnv::remember(const std::string& name) {
  // Only the value before the first change is kept. If a variable was absent, then set to "1" and
  // to "2", the destructor removes it.
  if (saved_.contains(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
}

namespace {
// One number field of /proc/<pid>/status ("VmRSS:", "Threads:"); -1 when absent.
long status_field(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}
}  // namespace

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

long thread_count(pid_t pid) { return status_field(pid, "Threads:"); }

Env base_env() {
  Env e;
  // Only these variables are inherited, so other settings of the test run do not reach the server.
  for (const char* k : {"PATH", "HOME", "TMPDIR"})
    if (const char* v = std::getenv(k)) e[k] = v;
  // Plain HTTP unless a test asks for TLS (the server's own default is a self-signed
  // certificate on TLS_PORT).
  e["TLS_AUTO"] = "false";
  // A server under test aborts on a lock taken out of order (common/lock_order.h), unless
  // the test's own environment says otherwise.
  const char* order = std::getenv("QIROVA_LOCK_ORDER");
  e["QIROVA_LOCK_ORDER"] = order ? order : "abort";
  return e;
}

// Looks at this process's own threads and uses the first one with the name. Linux cuts thread
// names to 15 characters, so a longer name is never found and gives -1.
long thread_switches(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream st(e.path() / "status");
    long total = 0;
    // Both the voluntary and the nonvoluntary line contain this text, so the total covers both.
    for (std::string line; std::getline(st, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
    return total;
  }
  return -1;
}

Result<std::unique_ptr<Process>> Process::start(ProcessOptions opt) {
  std::unique_ptr<Process> p(new Process());
  // Owned by the Process, so the output stays readable after the child ends, for as long as the
  // object lives.
  p->capture_ = std::make_unique<TempDir>();
  p->out_path_ = p->capture_->path() / "stdout";
  p->err_path_ = p->capture_->path() / "stderr";
  std::string exe = opt.exe.empty() ? qirova_bin() : opt.exe;
  // The child changes directory before exec, so a relative path would name another file.
  if (exe.find('/') != std::string::npos && exe.front() != '/') exe = fs::absolute(exe).string();

  std::vector<std::string> argv_s{exe};
  argv_s.insert(argv_s.end(), opt.args.begin(), opt.args.end());
  // These pointers lead into the strings of argv_s, which must not change until the spawn is done;
  // envp and env_s work the same way.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (const auto& [k, v] : opt.env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // With a descriptor of the caller's own, standard output is not captured and out() stays empty.
  if (opt.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, opt.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, p->out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, p->err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so the output files are opened before the
  // directory changes.
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would survive exec. An empty mask and default actions let the
  // child react to SIGTERM, for example, whatever the test process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 puts the child into a new group of its own, so Ctrl-C at the terminal is not delivered
  // to it along with the tests.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail("spawn " + exe + ": " + std::strerror(rc));
  p->pid_ = pid;
  return p;
}

Process::~Process() { kill(); }

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

bool Process::reap(bool block) {
  // A child can be waited for only once, so later calls answer from the stored status.
  if (status_) return true;
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG a result of 0 means the child is still running.
  if (r != pid_) return false;
  ExitStatus es;
  if (WIFEXITED(st)) {
    es.exited = true;
    es.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    es.signal = WTERMSIG(st);
  }
  status_ = es;
  return true;
}

bool Process::running() { return pid_ > 0 && !reap(false); }

bool Process::signal(int sig) {
  // An ended child keeps its pid until it is reaped, and running() has just found it unreaped, so
  // the number cannot belong to another process yet.
  if (!running()) return false;
  return ::kill(pid_, sig) == 0;
}

std::optional<ExitStatus> Process::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero time-out notices a child that has already ended.
    if (reap(false)) return status_;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::wait_for(std::string_view text, std::chrono::milliseconds timeout, Stream s) {
  auto has = [&] {
    if (s != Stream::Err && out().find(text) != std::string::npos) return true;
    if (s != Stream::Out && err().find(text) != std::string::npos) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Taken before the output is read: text written just before the exit is then still found. In
    // the other order it could arrive between the two checks and be missed.
    bool ended = !running();
    if (has()) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::kill() {
  if (pid_ <= 0 || status_) return;
  if (!reap(false)) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so the blocking wait comes to an end and leaves no
    // zombie.
    reap(true);
  }
}

bool start_listening(std::unique_ptr<Process>& proc, const std::filesystem::path& cwd,
                     const std::function<Env()>& env, const std::function<bool()>& repick) {
  for (int attempt = 0;; ++attempt) {
    // env is called again on each attempt, so it can pass on what repick has changed.
    auto p = Process::start({.args = {}, .cwd = cwd, .env = env()});
    if (!p) return false;
    // Replacing the old Process destroys it, which kills its child if that is still running.
    proc = std::move(*p);
    if (proc->wait_for("\"msg\":\"server listening\"", kPatience)) return true;
    // Attempts run from 0 to 4, so there are at most five starts and four calls of repick.
    // Failures other than a taken port are not retried, and proc keeps the last child so the
    // caller can read its output.
    if (attempt == 4 || !port_was_taken(proc->out() + proc->err()) || !repick()) return false;
    proc->wait_exit(kPatience);
  }
}

}  // namespace qirova::testutil
