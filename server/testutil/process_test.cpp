#include "testutil/process.h"
#include "testutil/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

using namespace std::chrono_literals;
using namespace qirova::testutil;

namespace {

std::unique_ptr<Process> sh(const TempDir& dir, const std::string& script, Env env = base_env()) {
  auto p = Process::start({.exe = "/bin/sh", .args = {"-c", script}, .cwd = dir.path(), .env = std::move(env)});
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

}  // namespace

TEST(Process, CapturesBothStreamsWorkingDirAndEnvironment) {
  TempDir dir;
  Env env = base_env();
  env["GREETING"] = "hello there";
  auto p = sh(dir, "echo \"$GREETING\"; echo oops >&2; pwd; exit 3", env);
  ASSERT_TRUE(p);
  auto st = p->wait_exit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 3);
  EXPECT_NE(p->out().find("hello there\n"), std::string::npos);
  EXPECT_NE(p->out().find(dir.path().filename().string()), std::string::npos);
  EXPECT_EQ(p->err(), "oops\n");
}

TEST(Process, EnvironmentIsOnlyWhatIsGiven) {
  TempDir dir;
  ScopedEnv se;
  se.set("QIROVA_LEAK_CHECK", "1");
  auto p = sh(dir, "echo \"[${QIROVA_LEAK_CHECK}]\"");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_exit(30s));
  EXPECT_EQ(p->out(), "[]\n");
}

TEST(Process, WaitForTextSignalAndExitStatus) {
  TempDir dir;
  auto p = sh(dir, "trap 'echo got-term; exit 7' TERM; echo ready; while :; do sleep 0.05; done");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for("ready", kPatience, Stream::Out));
  EXPECT_FALSE(p->wait_for("never", 50ms));
  EXPECT_TRUE(p->running());
  ASSERT_TRUE(p->signal(SIGTERM));
  auto st = p->wait_exit(30s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7);
  EXPECT_NE(p->out().find("got-term"), std::string::npos);
  EXPECT_FALSE(p->signal(SIGTERM));
}

TEST(Process, WaitForReturnsEarlyWhenTheChildEnds) {
  TempDir dir;
  auto p = sh(dir, "exit 0");
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->wait_for("anything", 10min));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

TEST(Process, KilledOnDestructionAndTimeoutLeavesItRunning) {
  TempDir dir;
  pid_t pid;
  {
    auto p = sh(dir, "sleep 30");
    ASSERT_TRUE(p);
    pid = p->pid();
    EXPECT_FALSE(p->wait_exit(20ms));
    EXPECT_TRUE(p->running());
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names our child
}

TEST(Process, RelativeExecutablePathIsTakenFromTheTestsDirectory) {
  TempDir here, there;
  std::ofstream(here / "tool.sh") << "#!/bin/sh\necho ran-tool\n";
  std::filesystem::permissions(here / "tool.sh", std::filesystem::perms::owner_all);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(here.path());
  auto p = Process::start({.exe = "./tool.sh", .cwd = there.path(), .env = base_env()});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE((*p)->wait_exit(30s));
  EXPECT_EQ((*p)->out(), "ran-tool\n");
}

TEST(Process, MissingExecutableOrDirectoryIsAnError) {
  TempDir dir;
  EXPECT_FALSE(Process::start({.exe = (dir / "nope").string(), .cwd = dir.path()}));
  EXPECT_FALSE(Process::start({.exe = "/bin/sh", .args = {"-c", "true"}, .cwd = dir / "missing"}));
}

TEST(TempDirAndEnv, CleanUpAfterThemselves) {
  std::filesystem::path kept;
  {
    TempDir d;
    kept = d.path();
    std::ofstream(d / "f") << "x";
    EXPECT_TRUE(std::filesystem::exists(d / "f"));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
  ::setenv("QIROVA_SCOPED", "before", 1);
  ::unsetenv("QIROVA_SCOPED_NEW");
  {
    ScopedEnv e;
    e.set("QIROVA_SCOPED", "during");
    e.set("QIROVA_SCOPED_NEW", "x");
    e.unset("QIROVA_SCOPED");
    EXPECT_EQ(std::getenv("QIROVA_SCOPED"), nullptr);
  }
  EXPECT_STREQ(std::getenv("QIROVA_SCOPED"), "before");
  EXPECT_EQ(std::getenv("QIROVA_SCOPED_NEW"), nullptr);
}
