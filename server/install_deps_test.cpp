// scripts/install-deps.sh run with apt-get, dpkg-query and the unit helper replaced by recorders
// on PATH (nothing installed): what make build asks for, and what make test asks for and how.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova::testutil;
namespace fs = std::filesystem;

namespace {

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

struct Recorded {
  std::string apt;     // every apt-get call, one a line; "policy: ..." beside an install
  std::string helper;  // deb-systemd-helper calls
  std::string policy_after;
  int code = -1;
};

Recorded run_install(const std::string& set) {
  TempDir dir;
  const fs::path bin = dir / "bin", home = dir / "home";
  fs::create_directories(bin);
  fs::create_directories(home);
  const fs::path policy = dir / "policy-rc.d";
  std::ofstream(policy) << "#!/bin/sh\n# the host's own\nexit 0\n";
  write_script(bin / "dpkg-query", "exit 1\n");
  write_script(bin / "apt-get",
               "echo \"$*\" >> \"$REC/apt\"\n"
               "case \"$*\" in *install*) echo \"policy: $(tail -n 1 \"$QIROVA_POLICY_RC_D\")\" >> \"$REC/apt\";; esac\n");
  write_script(bin / "deb-systemd-helper", "echo \"$*\" >> \"$REC/helper\"\n");
  write_script(bin / "npm", "exit 0\n");
  write_script(bin / "sudo", "exec \"$@\"\n");
  Env env = base_env();
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["HOME"] = home.string();
  env["REC"] = dir.path().string();
  env["QIROVA_POLICY_RC_D"] = policy.string();
  env.erase("BUILD_DIR");
  auto p = Process::start({.exe = "/bin/bash",
                           .args = {test_source_dir() + "/scripts/install-deps.sh", set},
                           .cwd = dir.path(),
                           .env = env});
  Recorded r;
  if (!p) return r;
  auto st = (*p)->wait_exit(kPatience);
  if (st && st->exited) r.code = st->code;
  if (fs::exists(dir / "apt")) r.apt = read_file(dir / "apt");
  if (fs::exists(dir / "helper")) r.helper = read_file(dir / "helper");
  if (fs::exists(policy)) r.policy_after = read_file(policy);
  if (r.code != 0) ADD_FAILURE() << (*p)->err();
  return r;
}

bool asks_for(const std::string& apt, const std::string& pkg) {
  return (" " + apt + " ").find(" " + pkg + " ") != std::string::npos ||
         apt.find(" " + pkg + "\n") != std::string::npos;
}

}  // namespace

TEST(InstallDeps, BuildAsksForTheBuildOnlyAndTouchesNoServicePolicy) {
  Recorded r = run_install("build");
  ASSERT_EQ(r.code, 0);
  for (const char* pkg : {"g++", "cmake", "ccache", "mold", "libsqlite3-dev", "libgtest-dev", "sqlite3"})
    EXPECT_TRUE(asks_for(r.apt, pkg)) << pkg << " missing from: " << r.apt;
  for (const char* pkg : {"nginx", "coturn", "chromium", "clang-14", "clang-16", "stress-ng", "wrk", "nodejs",
                          "libvips-tools", "libvips-dev"})
    EXPECT_FALSE(asks_for(r.apt, pkg)) << pkg << " asked for by the build set: " << r.apt;
  EXPECT_EQ(r.helper, "");
  EXPECT_NE(r.policy_after.find("the host's own"), std::string::npos);
}

TEST(InstallDeps, TestInstallsServicePackagesWithStartsRefusedAndUnitsDisabled) {
  Recorded r = run_install("test");
  ASSERT_EQ(r.code, 0);
  for (const char* pkg : {"g++", "nginx", "coturn", "chromium", "stress-ng", "wrk"})
    EXPECT_TRUE(asks_for(r.apt, pkg)) << pkg << " missing from: " << r.apt;
  // The install ran with a policy that refuses starts; the host's own is back afterwards.
  EXPECT_NE(r.apt.find("policy: exit 101"), std::string::npos) << r.apt;
  EXPECT_NE(r.policy_after.find("the host's own"), std::string::npos) << r.policy_after;
  EXPECT_NE(r.helper.find("disable nginx.service"), std::string::npos) << r.helper;
  EXPECT_NE(r.helper.find("disable coturn.service"), std::string::npos) << r.helper;
}
