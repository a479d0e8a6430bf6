// Pure parts of the terminal: the message reader and writers, the shell's environment
// and path, exit codes and /proc reads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "terminal/message.h"
#include "terminal/pty.h"

using namespace qirova::terminal;

TEST(TerminalMessage, ParsesOnlyTheOneShape) {
  struct Case {
    std::string text;
    bool ok;
    std::string type, data;
    int cols, rows;
  } cases[] = {
      {R"({"type":"input","data":"aGk="})", true, "input", "aGk=", 0, 0},
      {R"({"type":"resize","cols":500,"rows":200})", true, "resize", "", 500, 200},
      {R"({"type":"resize","cols":65536,"rows":1})", false, "", "", 0, 0},
      {R"({"type":"resize","cols":-1,"rows":1})", false, "", "", 0, 0},
      {R"({"type":"resize","cols":"80","rows":1})", false, "", "", 0, 0},
      {R"({"type":7})", false, "", "", 0, 0},
      {R"({"type":"other","extra":{"a":[1,2]}})", true, "other", "", 0, 0},
      {R"([1,2])", false, "", "", 0, 0},
      {"not json", false, "", "", 0, 0},
      {std::string(100, '[') + std::string(100, ']'), false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto m = ParseTerminalMsg(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->data, c.data);
    EXPECT_EQ(m->cols, c.cols);
    EXPECT_EQ(m->rows, c.rows);
  }
  EXPECT_EQ(OutputMessage("hi"), R"({"type":"output","data":"aGk="})");
  EXPECT_EQ(ExitMessage(3), R"({"type":"exit","data":"3"})");
  EXPECT_EQ(ExitMessage(std::nullopt), R"({"type":"exit"})");
}

TEST(TerminalShell, EnvironmentIsAnAllowList) {
  const char* env[] = {"PATH=/usr/bin",     "JWT_SECRET=s3cret", "TMUX=/tmp/t,1,0", "TERM=screen",
                       "LC_ALL=C.UTF-8",    "HOME=/root",        "SCREENDIR=/x",    "MAIL_PASS=p",
                       "TERM_PROGRAM=x",    "LANG=en_US.UTF-8",  "TZ=UTC",          "LCX=1",
                       nullptr};
  auto out = ShellEnvironment(const_cast<char**>(env));
  std::vector<std::string> want{"PATH=/usr/bin", "LC_ALL=C.UTF-8", "HOME=/root", "LANG=en_US.UTF-8", "TZ=UTC",
                                "TERM=xterm-256color"};
  EXPECT_EQ(out, want);
  // Given the shell in use, SHELL names it (and stays before TERM).
  const char* with_shell[] = {"SHELL=/usr/sbin/nologin", "PATH=/usr/bin", nullptr};
  EXPECT_EQ(ShellEnvironment(const_cast<char**>(with_shell), "/bin/bash"),
            (std::vector<std::string>{"PATH=/usr/bin", "SHELL=/bin/bash", "TERM=xterm-256color"}));
}

// SHELL is used only when it is a login shell of the shells list; anything else (a service
// user's nologin, a typo, no list at all) gives /bin/bash.
TEST(TerminalShell, PathIsALoginShellOrBash) {
  char dir[] = "/tmp/qirova-shells-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::string list = std::string(dir) + "/shells";
  FILE* f = std::fopen(list.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("# /etc/shells: valid login shells\n/bin/sh\n  /usr/bin/zsh  \r\n#/bin/ksh\n/bin/bash", f);
  std::fclose(f);
  struct Case {
    const char* shell;  // nullptr: no SHELL at all
    std::string file;
    std::string want;
  } cases[] = {
      {nullptr, list, "/bin/bash"},
      {"SHELL=", list, "/bin/bash"},
      {"SHELL=/bin/sh", list, "/bin/sh"},
      {"SHELL=/usr/bin/zsh", list, "/usr/bin/zsh"},
      {"SHELL=/usr/sbin/nologin", list, "/bin/bash"},
      {"SHELL=/bin/ksh", list, "/bin/bash"},       // commented out
      {"SHELL=/bin/s", list, "/bin/bash"},         // a prefix of a listed one
      {"SHELL=/bin/sh", list + ".none", "/bin/bash"},  // no list
  };
  for (const auto& c : cases) {
    const char* env[] = {"PATH=/usr/bin", c.shell, nullptr};
    EXPECT_EQ(ShellPath(const_cast<char**>(env), c.file), c.want) << (c.shell ? c.shell : "(unset)") << " " << c.file;
  }
  std::remove(list.c_str());
  ::rmdir(dir);
}

TEST(TerminalShell, ExitCodes) {
  EXPECT_EQ(ExitCode(3 << 8), 3);                    // exited with 3
  EXPECT_EQ(ExitCode(SIGKILL), 128 + SIGKILL);       // killed by a signal
  EXPECT_EQ(ExitCode(SIGHUP | 0x80), 128 + SIGHUP);  // with a core dump
}

// /proc files of live, ended and unknown processes.
TEST(TerminalShell, ProcFilesOfProcessesThatEndReadAsNone) {
  auto self = ReadProcFile(::getpid(), "stat");
  ASSERT_TRUE(self);
  EXPECT_EQ(self->substr(0, std::to_string(::getpid()).size()), std::to_string(::getpid()));
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_FALSE(ReadProcFile(child, "stat"));
  EXPECT_FALSE(ReadProcFile(::getpid(), "no-such-file"));
}
