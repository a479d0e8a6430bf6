// scripts/install-deps.sh run with apt-get, dpkg-query and the unit helper replaced by recorders
// on PATH (nothing installed): what make build asks for, and what make test asks for and how;
// the wait for another install's lock; the host's policy-rc.d after an interrupted run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova::testutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMarker = "# Written by qirova scripts/install-deps.sh for the length of one install.";
// The host's own policy, with bytes a text rewrite would change (no final line feed, a CR, a tab).
const std::string kHostPolicy = "#!/bin/sh\n# the host's own\r\n\texit 0";
// What an interrupted run leaves in place: the script's own refusing file.
const std::string kLeftRefusal = std::string("#!/bin/sh\n") + kMarker + "\nexit 101\n";

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// apt-get as a recorder that behaves like the real one towards a lock held by another
// process (a flock on `lock-frontend` here): update fails at once, install waits for up to
// DPkg::Lock::Timeout seconds. With $REC/block present, install waits until $REC/release exists.
const char* kFakeAptGet = R"sh(echo "$*" >> "$REC/apt"
timeout=0
for a in "$@"; do case "$a" in DPkg::Lock::Timeout=*) timeout="${a#DPkg::Lock::Timeout=}";; esac; done
case "$*" in
  *install*)
    echo "policy: $(tail -n 1 "$QIROVA_POLICY_RC_D")" >> "$REC/apt"
    if [ -e "$REC/block" ]; then
      touch "$REC/installing"
      n=0; while [ ! -e "$REC/release" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
    fi
    flock -w "$timeout" "$REC/lock-frontend" true ||
      { echo "E: Unable to acquire the dpkg frontend lock ($REC/lock-frontend), is another process using it?" >&2; exit 100; } ;;
  *update*)
    flock -n "$REC/lock-frontend" true ||
      { echo "E: Could not get lock $REC/lock-frontend. It is held by process 1 (apt-get)" >&2; exit 100; } ;;
esac
)sh";

// One temporary host: the recorders on PATH, a policy-rc.d path of its own.
struct Host {
  TempDir dir;
  fs::path policy() const { return dir / "policy-rc.d"; }
  fs::path saved() const { return dir / "policy-rc.d.qirova-saved"; }
  fs::path rec(const std::string& name) const { return dir / name; }

  Host() {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir / "home");
    write_script(bin / "dpkg-query", "exit 1\n");
    write_script(bin / "apt-get", kFakeAptGet);
    write_script(bin / "deb-systemd-helper", "echo \"$*\" >> \"$REC/helper\"\n");
    write_script(bin / "npm", "exit 0\n");
    write_script(bin / "sudo", "exec \"$@\"\n");
    write_file(dir / "lock-frontend", "");
  }

  Env env(int lock_wait) const {
    Env env = base_env();
    env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
    env["HOME"] = (dir / "home").string();
    env["REC"] = dir.path().string();
    env["QIROVA_POLICY_RC_D"] = policy().string();
    env["QIROVA_APT_LOCK_WAIT"] = std::to_string(lock_wait);
    env["TMPDIR"] = dir.path().string();
    env.erase("BUILD_DIR");
    return env;
  }

  std::unique_ptr<Process> start(const std::string& set, int lock_wait = 600) const {
    auto p = Process::start({.exe = "/bin/bash",
                             .args = {test_source_dir() + "/scripts/install-deps.sh", set},
                             .cwd = dir.path(),
                             .env = env(lock_wait)});
    if (!p) ADD_FAILURE() << p.error().message;
    return p ? std::move(*p) : nullptr;
  }

  std::string file(const std::string& name) const {
    return fs::exists(dir / name) ? read_file(dir / name) : std::string();
  }
};

struct Recorded {
  std::string apt;     // every apt-get call, one a line; "policy: ..." beside an install
  std::string helper;  // deb-systemd-helper calls
  std::string err;
  int code = -1;
};

Recorded run(const Host& h, const std::string& set, int lock_wait = 600) {
  Recorded r;
  auto p = h.start(set, lock_wait);
  if (!p) return r;
  auto st = p->wait_exit(kPatience);
  if (st && st->exited) r.code = st->code;
  r.apt = h.file("apt");
  r.helper = h.file("helper");
  r.err = p->err();
  return r;
}

bool asks_for(const std::string& apt, const std::string& pkg) {
  return (" " + apt + " ").find(" " + pkg + " ") != std::string::npos ||
         apt.find(" " + pkg + "\n") != std::string::npos;
}

std::optional<std::string> read_if(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return read_file(p);
}

}  // namespace

TEST(InstallDeps, BuildAsksForTheBuildOnlyAndTouchesNoServicePolicy) {
  Host h;
  write_file(h.policy(), kHostPolicy);
  Recorded r = run(h, "build");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* pkg : {"g++", "cmake", "ccache", "mold", "libsqlite3-dev", "sqlite3", "libnghttp2-dev"})
    EXPECT_TRUE(asks_for(r.apt, pkg)) << pkg << " missing from: " << r.apt;
  for (const char* pkg : {"nginx", "coturn", "chromium", "clang-14", "clang-16", "stress-ng", "wrk", "nodejs",
                          "libvips-tools", "libvips-dev", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"})
    EXPECT_FALSE(asks_for(r.apt, pkg)) << pkg << " asked for by the build set: " << r.apt;
  EXPECT_EQ(r.helper, "");
  EXPECT_EQ(read_if(h.policy()), kHostPolicy);
}

TEST(InstallDeps, TestInstallsServicePackagesWithStartsRefusedAndUnitsDisabled) {
  Host h;
  write_file(h.policy(), kHostPolicy);
  Recorded r = run(h, "test");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* pkg : {"g++", "nginx", "coturn", "chromium", "stress-ng", "wrk", "libgtest-dev", "libgmock-dev"})
    EXPECT_TRUE(asks_for(r.apt, pkg)) << pkg << " missing from: " << r.apt;
  // The install ran with a policy that refuses starts; the host's own is back afterwards.
  EXPECT_NE(r.apt.find("policy: exit 101"), std::string::npos) << r.apt;
  EXPECT_EQ(read_if(h.policy()), kHostPolicy);
  EXPECT_FALSE(fs::exists(h.saved()));
  EXPECT_NE(r.helper.find("disable nginx.service"), std::string::npos) << r.helper;
  EXPECT_NE(r.helper.find("disable coturn.service"), std::string::npos) << r.helper;
}

// What a killed run may have left, and what the host must have after the next run.
TEST(InstallDeps, WhatAnInterruptedRunLeftIsPutRight) {
  struct Case {
    const char* name;
    std::optional<std::string> policy, saved;  // before the run
    std::optional<std::string> want;           // the host's policy-rc.d after it
  };
  const Case cases[] = {
      {"the host had none", kLeftRefusal, std::nullopt, std::nullopt},
      {"the host's saved beside the refusal", kLeftRefusal, kHostPolicy, kHostPolicy},
      // An older version of the script saved its own refusal as if it were the host's.
      {"the refusal saved as the host's", kLeftRefusal, kLeftRefusal, std::nullopt},
      {"the refusal saved, the host's back", kHostPolicy, kLeftRefusal, kHostPolicy},
      {"killed between saving and writing", std::nullopt, kHostPolicy, kHostPolicy},
      {"the host's own only", kHostPolicy, std::nullopt, kHostPolicy},
  };
  for (const char* set : {"test", "build"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(set) + ": " + c.name);
      Host h;
      if (c.policy) write_file(h.policy(), *c.policy);
      if (c.saved) write_file(h.saved(), *c.saved);
      Recorded r = run(h, set);
      ASSERT_EQ(r.code, 0) << r.err;
      if (std::string(set) == "test") {
        EXPECT_NE(r.apt.find("policy: exit 101"), std::string::npos) << r.apt;
      }
      EXPECT_EQ(read_if(h.policy()), c.want);
      EXPECT_FALSE(fs::exists(h.saved()));
    }
  }
}

// A run killed by SIGKILL during the install leaves its refusal (nothing can run after a
// SIGKILL); the next run gives the host its own policy back, byte for byte.
TEST(InstallDeps, AfterAKilledInstallTheNextRunRestoresTheHostsPolicy) {
  Host h;
  write_file(h.policy(), kHostPolicy);
  write_file(h.rec("block"), "");
  auto p = h.start("test");
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return fs::exists(h.rec("installing")) || !p->running(); }));
  ASSERT_TRUE(fs::exists(h.rec("installing"))) << p->err();
  ::kill(-p->pid(), SIGKILL);  // the script and the install it started
  ASSERT_TRUE(p->wait_exit(kPatience));
  write_file(h.rec("release"), "");
  EXPECT_NE(h.file("policy-rc.d").find(kMarker), std::string::npos);  // the state a killed run leaves
  fs::remove(h.rec("block"));

  Recorded r = run(h, "test");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(read_if(h.policy()), kHostPolicy);
  EXPECT_FALSE(fs::exists(h.saved()));
}

// Another install holds the package manager's lock: the script waits, says so, and goes on
// once the lock is free; held past the bound, it fails naming the lock.
TEST(InstallDeps, WaitsForAnotherInstallsLockWithinItsBound) {
  Host h;
  auto hold = [&](const std::string& seconds) {
    auto holder = Process::start({.exe = "/usr/bin/flock",
                                  .args = {(h.dir / "lock-frontend").string(), "sh", "-c", "touch held; sleep " + seconds},
                                  .cwd = h.dir.path(),
                                  .env = base_env()});
    EXPECT_TRUE(holder) << holder.error().message;
    EXPECT_TRUE(eventually([&] { return fs::exists(h.rec("held")); }));
    fs::remove(h.rec("held"));
    return holder ? std::move(*holder) : nullptr;
  };
  auto release = [](std::unique_ptr<Process>& holder) {
    if (holder) ::kill(-holder->pid(), SIGKILL);  // flock and the shell that holds the lock with it
  };
  {
    auto holder = hold("4");
    Recorded r = run(h, "build", 120);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("waiting for it, up to 120 s"), std::string::npos) << r.err;
    EXPECT_NE(r.apt.find("-o DPkg::Lock::Timeout="), std::string::npos) << r.apt;
    EXPECT_NE(r.apt.find(" install -y"), std::string::npos) << r.apt;
    release(holder);
  }
  fs::remove(h.rec("apt"));
  {
    auto holder = hold("60");
    Recorded r = run(h, "build", 2);
    EXPECT_EQ(r.code, 100) << r.err;
    EXPECT_NE(r.err.find("lock stayed held for 2 s; giving up: " + (h.dir / "lock-frontend").string()), std::string::npos)
        << r.err;
    EXPECT_EQ(r.apt.find(" install "), std::string::npos) << r.apt;  // never got past the update
    release(holder);
  }
}
