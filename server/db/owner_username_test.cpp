// The owner rule refusing the start of the real binary when OWNER_USERNAME names no account.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "testutil/process.h"
#include "testutil/wait.h"

using namespace std::chrono_literals;
using namespace qirova::testutil;

TEST(OwnerUsername, NamingNoAccountEndsTheStartWithStatus1) {
  TempDir dir;
  Env env = base_env();
  env["OWNER_USERNAME"] = "ghost";
  env["PORT"] = "0";
  auto p = Process::start({.cwd = dir.path(), .env = env});
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  ASSERT_TRUE(st) << "no exit within 20 s";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  auto output = (*p)->out() + (*p)->err();
  EXPECT_NE(output.find("failed to initialize database"), std::string::npos) << output;
  EXPECT_NE(output.find(R"(OWNER_USERNAME is set to \"ghost\" but no user with that username exists)"),
            std::string::npos)
      << output;
  // Refused before anything was written: a fresh folder has no account of any name.
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

// A database the server's account cannot even look at (a folder on its way it may not enter) is
// reported as that, not as a database without the named account. As root the server runs as nobody.
TEST(OwnerUsername, AFileThatCannotBeLookedAtIsReportedAsItIs) {
  const bool root = ::geteuid() == 0;
  if (root && !std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root and no setpriv";
  TempDir dir;
  const auto closed = dir / "closed";
  std::filesystem::create_directories(closed);
  ProcessOptions po{.cwd = dir.path(), .env = base_env()};
  if (root) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(closed.c_str(), 65534, 65534), 0);
    po.exe = "/usr/bin/setpriv";
    po.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", qirova_bin()};
  }
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  po.env["OWNER_USERNAME"] = "ghost";
  po.env["PORT"] = "0";
  po.env["DB_PATH"] = (closed / "qiro.db").string();
  auto p = Process::start(po);
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  (void)::chmod(closed.c_str(), 0700);  // the temporary folder can go again
  ASSERT_TRUE(st) << "no exit within 20 s";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  auto output = (*p)->out() + (*p)->err();
  EXPECT_NE(output.find("failed to initialize database"), std::string::npos) << output;
  EXPECT_NE(output.find("Permission denied"), std::string::npos) << output;
  EXPECT_EQ(output.find("no user with that username exists"), std::string::npos) << output;
}
