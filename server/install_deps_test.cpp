// scripts/install-deps.sh run with apt-get, dpkg, dpkg-query and systemctl replaced by recorders
// on PATH (nothing installed), its policy-rc.d, unit folder, dpkg folder and lock in a temporary
// folder: what make build asks for, and what make test asks for and how; the wait for another
// install's lock; two runs at once; the host's policy-rc.d and units after an interrupted run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testutil/process.h"
#include "testutil/wait.h"

using namespace qirova::testutil;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMarker = "# Written by qirova scripts/install-deps.sh for the length of one install.";
// The host's own policy, with bytes a text rewrite would change (no final line feed, a CR, a tab).
const std::string kHostPolicy = "#!/bin/sh\n# the host's own\r\n\texit 0";
// A host's own policy that can be run: it answers 104 for a start of ssh (its arguments as
// invoke-rc.d gives them), 0 for the rest.
const std::string kHostRunPolicy = "#!/bin/sh\n# the host's own\r\n[ \"$1 $2\" != \"ssh start\" ] || exit 104\n\texit 0";
// What an interrupted run leaves in place: the script's own refusing file.
const std::string kLeftRefusal = std::string("#!/bin/sh\n") + kMarker + "\nexit 101\n";

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The policy-rc.d in place as the recorders note it, when it can be run: what it answers for
// starts of nginx and coturn as invoke-rc.d asks (the init script's id, maybe after --quiet) and
// as deb-systemd-invoke asks (the unit), and for a start of a service of the host's (ssh).
// Otherwise its last line.
const char* kPolicySays = R"sh(policy_says() {
  if [ -x "$QIROVA_POLICY_RC_D" ]; then
    says="policy:"
    for args in "nginx start" "nginx.service start" "--quiet coturn restart" "coturn.service start" "ssh start"; do
      rc=0; "$QIROVA_POLICY_RC_D" $args >/dev/null 2>&1 || rc=$?; says="$says [$args]=$rc"
    done
    echo "$says"
  else
    echo "policy: $(tail -n 1 "$QIROVA_POLICY_RC_D" 2>/dev/null)"
  fi
}
)sh";
// What the recorders note under the refusing policy: the services' starts refused, the host's
// service's allowed (or, after it, what a host's policy answers for it).
const std::string kRefused =
    "policy: [nginx start]=101 [nginx.service start]=101 [--quiet coturn restart]=101 [coturn.service start]=101 [ssh start]=0\n";
const std::string kRefusedHostSays104 =
    "policy: [nginx start]=101 [nginx.service start]=101 [--quiet coturn restart]=101 [coturn.service start]=101 [ssh start]=104\n";

// apt-get as a recorder that behaves like the real one towards a lock held by another
// process (an fcntl lock on `lock-frontend`, as apt's): update fails at once, install waits for up to
// DPkg::Lock::Timeout seconds. Installing nginx or coturn enables its unit and makes its
// sysvinit start links, as their maintainer scripts do; an interrupted dpkg ($REC/interrupted) makes install fail as apt does. With
// $REC/block present, install waits until $REC/release exists.
const char* kFakeAptGet = R"sh(. "$REC/bin/policy_says"
echo "$*" >> "$REC/apt"
timeout=0
for a in "$@"; do case "$a" in DPkg::Lock::Timeout=*) timeout="${a#DPkg::Lock::Timeout=}";; esac; done
case "$*" in
  *install*)
    policy_says >> "$REC/apt"
    if [ -e "$REC/interrupted" ]; then
      echo "E: dpkg was interrupted, you must manually run 'dpkg --configure -a' to correct the problem." >&2; exit 100
    fi
    mkdir -p "$QIROVA_UNIT_DIR/multi-user.target.wants"
    for a in "$@"; do case "$a" in nginx|coturn)
      ln -sf "/lib/systemd/system/$a.service" "$QIROVA_UNIT_DIR/multi-user.target.wants/$a.service"
      for l in 2 3 4 5; do mkdir -p "$QIROVA_RC_ROOT/rc$l.d"; ln -sf "../init.d/$a" "$QIROVA_RC_ROOT/rc$l.d/S01$a"; done;; esac; done
    if [ -e "$REC/block" ]; then
      touch "$REC/installing"
      n=0; while [ ! -e "$REC/release" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
    fi
    "$REC/bin/trylock" "$REC/lock-frontend" "$timeout" ||
      { echo "E: Unable to acquire the dpkg frontend lock ($REC/lock-frontend), is another process using it?" >&2; exit 100; } ;;
  *update*)
    "$REC/bin/trylock" "$REC/lock-frontend" 0 ||
      { echo "E: Could not get lock $REC/lock-frontend. It is held by process 1 (apt-get)" >&2; exit 100; } ;;
esac
)sh";

// dpkg: --audit always lists a package that no repair changes (as on many hosts); --configure -a
// finishes the interrupted work (a half-configured coturn, $REC/interrupted; a journal entry
// under $REC/updates), enabling coturn's unit, and records the policy it ran under.
const char* kFakeDpkg = R"sh(case "$*" in
  --audit) printf '%s\n' "The following packages are missing the md5sums control file" " libfoo" ;;
  "--configure -a")
    . "$REC/bin/policy_says"
    echo "dpkg $*" >> "$REC/apt"
    policy_says >> "$REC/apt"
    mkdir -p "$QIROVA_UNIT_DIR/multi-user.target.wants"
    ln -sf /lib/systemd/system/coturn.service "$QIROVA_UNIT_DIR/multi-user.target.wants/coturn.service"
    mkdir -p "$QIROVA_RC_ROOT/rc2.d"; ln -sf ../init.d/coturn "$QIROVA_RC_ROOT/rc2.d/S01coturn"
    rm -f "$REC/interrupted" "$REC/updates/"* ;;
  *) exit 2 ;;
esac
)sh";

// dpkg-query: no package of the sets is installed; the status list has coturn half-configured
// while $REC/interrupted exists.
const char* kFakeDpkgQuery = R"sh(case "$*" in
  *Status-Abbrev*)
    echo "ii  libc6"
    if [ -e "$REC/interrupted" ]; then echo "iF  coturn"; fi ;;
  *) exit 1 ;;
esac
)sh";

// trylock FILE SECONDS: whether an fcntl write lock on FILE (the kind apt and dpkg take) can be
// had within SECONDS; taken and let go at once.
const char* kTryLock = R"pl(#!/usr/bin/perl
use Fcntl;
my ($file, $wait) = @ARGV;
open(my $fh, ">>", $file) or exit 2;
my $end = time + $wait;
while (1) {
  my $lk = pack("s s x![q] q q l x![q]", F_WRLCK, SEEK_SET, 0, 0, 0);
  exit 0 if fcntl($fh, F_SETLK, $lk);
  exit 1 if time >= $end;
  select(undef, undef, undef, 0.1);
}
)pl";

// hold NAME SECONDS FILE...: another package manager, as the process list names it (NAME),
// holding fcntl write locks on the FILEs for SECONDS; "held" in its folder once it does.
const char* kHold = R"pl(use Fcntl;
my ($name, $seconds, @files) = @ARGV;
my @held;
for my $f (@files) {
  open(my $fh, ">>", $f) or die "$f: $!";
  my $lk = pack("s s x![q] q q l x![q]", F_WRLCK, SEEK_SET, 0, 0, 0);
  fcntl($fh, F_SETLK, $lk) or die "$f: $!";
  push @held, $fh;
}
$0 = $name;
open(my $mark, ">", "held") or die;
close $mark;
sleep $seconds;
)pl";

// One temporary host: the recorders on PATH, a policy-rc.d path of its own.
struct Host {
  TempDir dir;
  fs::path policy() const { return dir / "policy-rc.d"; }
  fs::path saved() const { return dir / "policy-rc.d.qirova-saved"; }
  fs::path rec(const std::string& name) const { return dir / name; }
  fs::path units() const { return dir / "units"; }
  fs::path wants(const std::string& unit) const { return units() / "multi-user.target.wants" / unit; }
  fs::path rc(const std::string& rel) const { return dir / "etc" / rel; }  // sysvinit's rc2.d ...

  Host() {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::create_directories(dir / "home");
    write_script(bin / "dpkg-query", kFakeDpkgQuery);
    write_file(bin / "policy_says", kPolicySays);
    write_script(bin / "apt-get", kFakeAptGet);
    write_script(bin / "dpkg", kFakeDpkg);
    write_script(bin / "systemctl", "echo \"$*\" >> \"$REC/systemctl\"\n");
    write_script(bin / "npm", "exit 0\n");
    write_script(bin / "sudo", "exec \"$@\"\n");
    write_file(bin / "trylock", kTryLock);
    ::chmod((bin / "trylock").c_str(), 0755);
    write_file(bin / "hold.pl", kHold);
    write_file(dir / "lock-frontend", "");
    write_file(dir / "lock", "");
  }

  Env env(int lock_wait) const {
    Env env = base_env();
    env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
    env["HOME"] = (dir / "home").string();
    env["REC"] = dir.path().string();
    env["QIROVA_POLICY_RC_D"] = policy().string();
    env["QIROVA_UNIT_DIR"] = units().string();
    env["QIROVA_RC_ROOT"] = (dir / "etc").string();
    env["QIROVA_DPKG_ADMINDIR"] = dir.path().string();  // its lock-frontend is the fake apt's
    env["QIROVA_DEPS_LOCK"] = (dir / "run.lock").string();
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

  // A process named `name` holding dpkg's locks here (lock-frontend and lock as apt does, or
  // lock alone as dpkg run by itself does); null (with a failure) when it does not get them.
  std::unique_ptr<Process> package_manager(const std::string& name, bool frontend = true) const {
    fs::remove(dir / "held");
    std::vector<std::string> args = {(dir / "bin/hold.pl").string(), name, "60"};
    if (frontend) args.push_back((dir / "lock-frontend").string());
    args.push_back((dir / "lock").string());
    auto p = Process::start({.exe = "/usr/bin/perl", .args = args, .cwd = dir.path(), .env = base_env()});
    EXPECT_TRUE(p) << p.error().message;
    if (!p) return nullptr;
    EXPECT_TRUE(eventually([&] { return fs::exists(dir / "held") || !(*p)->running(); })) << (*p)->err();
    EXPECT_TRUE((*p)->running()) << (*p)->err();
    fs::remove(dir / "held");
    return std::move(*p);
  }
};

struct Recorded {
  std::string apt;     // every apt-get call, one a line; "policy: ..." beside an install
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

bool is_link(const fs::path& p) { return fs::is_symlink(fs::symlink_status(p)); }

// Every "policy: ..." line the recorders wrote (one per install or dpkg run) says the refusal.
void expect_all_refused(const std::string& apt) {
  size_t n = 0;
  for (size_t at = apt.find("policy: "); at != std::string::npos; at = apt.find("policy: ", at + 1), ++n)
    EXPECT_EQ(apt.compare(at, kRefused.size(), kRefused), 0) << apt;
  EXPECT_GT(n, 0u) << apt;
}

}  // namespace

TEST(InstallDeps, BuildAsksForTheBuildOnlyAndTouchesNoServicePolicy) {
  Host h;
  write_file(h.policy(), kHostPolicy);
  Recorded r = run(h, "build");
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* pkg : {"g++", "cmake", "ccache", "mold", "libsqlite3-dev", "sqlite3", "libnghttp2-dev", "libcap2-bin"})
    EXPECT_TRUE(asks_for(r.apt, pkg)) << pkg << " missing from: " << r.apt;
  for (const char* pkg : {"nginx", "coturn", "chromium", "clang-14", "clang-16", "stress-ng", "wrk", "nodejs",
                          "libvips-tools", "libvips-dev", "libgtest-dev", "libgmock-dev", "libbenchmark-dev"})
    EXPECT_FALSE(asks_for(r.apt, pkg)) << pkg << " asked for by the build set: " << r.apt;
  EXPECT_NE(r.apt.find("policy: " + kHostPolicy.substr(kHostPolicy.rfind('\n') + 1)), std::string::npos) << r.apt;
  EXPECT_EQ(read_if(h.policy()), kHostPolicy);
}

// The units nginx's and coturn's packages enable are disabled again (their links gone, systemd's
// and sysvinit's start links); links the host had before the install (an admin's own choice:
// enabled, or masked) stay.
TEST(InstallDeps, TestInstallsServicePackagesWithStartsRefusedAndUnitsDisabled) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> host_links;  // relative to the unit folder, target
    const char* host_rc = "";  // the init script whose start links the host had in rc2.d ... rc5.d
  };
  const Case cases[] = {
      {"no links before", {}},
      {"nginx enabled by the host before", {{"multi-user.target.wants/nginx.service", "/lib/systemd/system/nginx.service"}}},
      {"coturn masked by the host", {{"coturn.service", "/dev/null"}}},
      {"nginx started by sysvinit on the host before", {}, "nginx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    write_file(h.policy(), kHostPolicy);
    for (const auto& [rel, target] : c.host_links) {
      fs::create_directories((h.units() / rel).parent_path());
      fs::create_symlink(target, h.units() / rel);
    }
    for (const char* l : {"2", "3", "4", "5"}) {
      if (*c.host_rc == '\0') continue;
      fs::create_directories(h.rc(std::string("rc") + l + ".d"));
      fs::create_symlink(std::string("../init.d/") + c.host_rc, h.rc(std::string("rc") + l + ".d/S01" + c.host_rc));
    }
    Recorded r = run(h, "test");
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* pkg : {"g++", "nginx", "coturn", "chromium", "stress-ng", "wrk", "libgtest-dev", "libgmock-dev"})
      EXPECT_TRUE(asks_for(r.apt, pkg)) << pkg << " missing from: " << r.apt;
    // The install ran with a policy that refuses starts; the host's own is back afterwards.
    expect_all_refused(r.apt);
    EXPECT_EQ(read_if(h.policy()), kHostPolicy);
    EXPECT_FALSE(fs::exists(h.saved()));
    EXPECT_FALSE(fs::exists(h.policy().string() + ".qirova-units"));
    for (const char* unit : {"nginx.service", "coturn.service"}) {
      const bool hosts = c.host_links.size() == 1 && c.host_links[0].first == std::string("multi-user.target.wants/") + unit;
      EXPECT_EQ(is_link(h.wants(unit)), hosts) << unit;
    }
    for (const std::string name : {"nginx", "coturn"})
      for (const char* l : {"2", "3", "4", "5"})
        EXPECT_EQ(is_link(h.rc(std::string("rc") + l + ".d/S01" + name)), name == c.host_rc) << name << " rc" << l;
    for (const auto& [rel, target] : c.host_links) {
      ASSERT_TRUE(is_link(h.units() / rel)) << rel;
      EXPECT_EQ(fs::read_symlink(h.units() / rel), target);
    }
  }
}

// What a killed run may have left, and what the host must have after the next run.
TEST(InstallDeps, WhatAnInterruptedRunLeftIsPutRight) {
  struct Case {
    const char* name;
    std::optional<std::string> policy, saved;  // before the run
    std::optional<std::string> want;           // the host's policy-rc.d after it
    bool coturn_enabled = false;               // the killed run's install had enabled coturn
  };
  const Case cases[] = {
      {"the host had none", kLeftRefusal, std::nullopt, std::nullopt},
      {"the host's saved beside the refusal", kLeftRefusal, kHostPolicy, kHostPolicy},
      // An older version of the script saved its own refusal as if it were the host's.
      {"the refusal saved as the host's", kLeftRefusal, kLeftRefusal, std::nullopt},
      {"the refusal saved, the host's back", kHostPolicy, kLeftRefusal, kHostPolicy},
      {"killed between saving and writing", std::nullopt, kHostPolicy, kHostPolicy},
      {"the host's own only", kHostPolicy, std::nullopt, kHostPolicy},
      {"the killed install had enabled coturn", kLeftRefusal, kHostPolicy, kHostPolicy, true},
      {"killed after putting the host's back", kHostPolicy, std::nullopt, kHostPolicy, true},
  };
  for (const char* set : {"test", "build"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(set) + ": " + c.name);
      Host h;
      if (c.policy) write_file(h.policy(), *c.policy);
      if (c.saved) write_file(h.saved(), *c.saved);
      if (c.coturn_enabled) {
        write_file(h.policy().string() + ".qirova-units", "");  // no link before the killed run
        fs::create_directories(h.wants("").parent_path());
        fs::create_symlink("/lib/systemd/system/coturn.service", h.wants("coturn.service"));
        fs::create_directories(h.rc("rc3.d"));
        fs::create_symlink("../init.d/coturn", h.rc("rc3.d/S01coturn"));
      }
      Recorded r = run(h, set);
      ASSERT_EQ(r.code, 0) << r.err;
      if (std::string(set) == "test") {
        EXPECT_NE(r.apt.find(kRefused), std::string::npos) << r.apt;
      }
      EXPECT_EQ(read_if(h.policy()), c.want);
      EXPECT_FALSE(fs::exists(h.saved()));
      EXPECT_FALSE(fs::exists(h.policy().string() + ".qirova-units"));
      EXPECT_FALSE(is_link(h.wants("coturn.service")));
      EXPECT_FALSE(is_link(h.rc("rc3.d/S01coturn")));
    }
  }
}

// The host's policy-rc.d may be a symbolic link to nothing: saved and put back as that link,
// whether this run finds it in place or a killed run had already saved it.
TEST(InstallDeps, AHostsDanglingPolicyLinkComesBack) {
  const fs::path target = "/nonexistent/policy-rc.d";
  enum class Left { nothing, saved_only, saved_beside_refusal };
  const std::pair<const char*, Left> cases[] = {
      {"in place", Left::nothing},
      {"killed between saving and writing", Left::saved_only},
      {"the killed run's refusal beside it", Left::saved_beside_refusal},
  };
  for (const char* set : {"test", "build"}) {
    for (const auto& [name, left] : cases) {
      SCOPED_TRACE(std::string(set) + ": " + name);
      Host h;
      fs::create_symlink(target, left == Left::nothing ? h.policy() : h.saved());
      if (left == Left::saved_beside_refusal) write_file(h.policy(), kLeftRefusal);
      Recorded r = run(h, set);
      ASSERT_EQ(r.code, 0) << r.err;
      if (std::string(set) == "test") {
        EXPECT_NE(r.apt.find(kRefused), std::string::npos) << r.apt;
      }
      ASSERT_TRUE(is_link(h.policy()));
      EXPECT_EQ(fs::read_symlink(h.policy()), target);
      EXPECT_FALSE(is_link(h.saved()));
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
  // The state a killed run leaves: its refusal, and the units its install enabled.
  EXPECT_NE(h.file("policy-rc.d").find(kMarker), std::string::npos);
  EXPECT_TRUE(is_link(h.wants("nginx.service")));
  EXPECT_TRUE(is_link(h.rc("rc2.d/S01nginx")));
  fs::remove(h.rec("block"));

  for (const char* set : {"build", "test"}) {
    SCOPED_TRACE(set);
    Recorded r = run(h, set);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_if(h.policy()), kHostPolicy);
    EXPECT_FALSE(fs::exists(h.saved()));
    EXPECT_FALSE(is_link(h.wants("nginx.service")));
    EXPECT_FALSE(is_link(h.wants("coturn.service")));
    EXPECT_FALSE(is_link(h.rc("rc2.d/S01nginx")));
  }
}

// A second run started while the first installs waits for it (and says so) instead of taking
// its refusing policy away; once both have ended the host's policy-rc.d is as it was, byte for
// byte, or absent when it had none, and every install of nginx or coturn ran under the refusal.
TEST(InstallDeps, TwoRunsAtOnceAreKeptApart) {
  const std::pair<const char*, const char*> orders[] = {{"test", "test"}, {"test", "build"}, {"build", "test"}};
  for (const auto& [first_set, second_set] : orders) {
    for (const bool host_has_one : {true, false}) {
      SCOPED_TRACE(std::string(first_set) + " then " + second_set + (host_has_one ? ", host policy" : ", none"));
      Host h;
      if (host_has_one) write_file(h.policy(), kHostPolicy);
      write_file(h.rec("block"), "");
      auto first = h.start(first_set);
      ASSERT_TRUE(first);
      ASSERT_TRUE(eventually([&] { return fs::exists(h.rec("installing")) || !first->running(); })) << first->err();
      ASSERT_TRUE(first->running()) << first->err();
      const std::optional<std::string> during = read_if(h.policy());

      auto second = h.start(second_set);
      ASSERT_TRUE(second);
      ASSERT_TRUE(second->wait_for("is installing", kPatience, Stream::Err)) << second->err();
      EXPECT_NE(second->err().find("is installing (process " + std::to_string(first->pid()) + " (/bin/bash "),
                std::string::npos)
          << second->err();
      EXPECT_NE(second->err().find("waiting for it, up to 600 s"), std::string::npos) << second->err();
      EXPECT_EQ(read_if(h.policy()), during);  // the first run's policy left alone
      const std::string so_far = h.file("apt");
      EXPECT_EQ(std::count(so_far.begin(), so_far.end(), '\n'), 3) << so_far;  // the first run's only

      fs::remove(h.rec("block"));
      write_file(h.rec("release"), "");
      auto st1 = first->wait_exit(kPatience);
      auto st2 = second->wait_exit(kPatience);
      ASSERT_TRUE(st1 && st1->exited && st2 && st2->exited);
      EXPECT_EQ(st1->code, 0) << first->err();
      EXPECT_EQ(st2->code, 0) << second->err();
      EXPECT_EQ(read_if(h.policy()), host_has_one ? std::optional(kHostPolicy) : std::nullopt);
      EXPECT_FALSE(fs::exists(h.saved()));
      EXPECT_FALSE(is_link(h.wants("nginx.service")));
      EXPECT_FALSE(is_link(h.wants("coturn.service")));
      // Each install that brought nginx or coturn ran under the refusal.
      const std::string apt = h.file("apt");
      for (size_t at = apt.find("install -y"); at != std::string::npos; at = apt.find("install -y", at + 1)) {
        const size_t eol = apt.find('\n', at);
        const std::string line = apt.substr(at, eol - at);
        if (line.find(" nginx ") != std::string::npos || line.find(" coturn") != std::string::npos) {
          EXPECT_EQ(apt.compare(eol + 1, kRefused.size(), kRefused), 0) << apt;
        }
      }
    }
  }
}

// dpkg stopped mid-package (its work interrupted): the next run finishes that work itself, under
// the refusing policy, before it installs; what that configured is not left enabled. The refusal
// is nginx's and coturn's only: the start of a service of the host's goes to the host's policy
// (allowed when it has none it can run), so that the repair leaves its own services running.
TEST(InstallDeps, AnInterruptedDpkgIsFinishedUnderTheRefusingPolicy) {
  struct Case {
    const char* name;
    bool journal;  // dpkg's journal not merged, else a package half-configured
    std::optional<std::string> policy;
    bool runs;            // the host's policy can be run
    std::string refused;  // what the recorders note during the repair
  };
  const Case cases[] = {
      {"half-configured, host policy", false, kHostPolicy, false, kRefused},
      {"half-configured, none", false, std::nullopt, false, kRefused},
      {"journal, host policy run", true, kHostRunPolicy, true, kRefusedHostSays104},
      {"journal, none", true, std::nullopt, false, kRefused},
  };
  for (const char* set : {"test", "build"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(set) + ", " + c.name);
      Host h;
      if (c.policy) write_file(h.policy(), *c.policy);
      if (c.runs) ::chmod(h.policy().c_str(), 0755);
      if (c.journal) {
        fs::create_directories(h.rec("updates"));
        write_file(h.rec("updates") / "0001", "");
      } else {
        write_file(h.rec("interrupted"), "");
      }
      Recorded r = run(h, set);
      ASSERT_EQ(r.code, 0) << r.err;
      const size_t repair = r.apt.find("dpkg --configure -a\n" + c.refused);
      EXPECT_NE(repair, std::string::npos) << r.apt;
      EXPECT_LT(repair, r.apt.find(" install -y")) << r.apt;
      EXPECT_FALSE(fs::exists(h.rec("interrupted")));
      EXPECT_FALSE(is_link(h.wants("coturn.service")));
      EXPECT_FALSE(is_link(h.rc("rc2.d/S01coturn")));
      EXPECT_EQ(read_if(h.policy()), c.policy);
      if (c.runs) {
        EXPECT_EQ(fs::status(h.policy()).permissions() & fs::perms::all, fs::perms(0755));
      }
      EXPECT_FALSE(fs::exists(h.saved()));
    }
  }
}

// What dpkg --audit lists for good (a package without md5sums) and packages fully installed are
// no interrupted work: the build set installs with the host's policy in place, repairing nothing.
TEST(InstallDeps, WhatDpkgAuditListsForGoodIsNoInterruptedWork) {
  Host h;
  write_file(h.policy(), kHostPolicy);
  fs::create_directories(h.rec("updates"));  // dpkg's journal, empty
  Recorded r = run(h, "build");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.apt.find("dpkg --configure"), std::string::npos) << r.apt;
  EXPECT_EQ(r.apt.find("start]=101"), std::string::npos) << r.apt;
  EXPECT_NE(r.apt.find(" install -y"), std::string::npos) << r.apt;
  EXPECT_EQ(read_if(h.policy()), kHostPolicy);
}

// A refusal written by a run that still lives (a copy of the script that takes no lock) is not
// taken for a killed run's: it is left in place and the run ends saying who installs.
TEST(InstallDeps, ARefusalOfALiveRunIsNotTakenOver) {
  Host h;
  auto live = Process::start({.exe = "/bin/sh", .args = {"-c", "sleep 60", "install-deps.sh"}, .cwd = h.dir.path(), .env = base_env()});
  ASSERT_TRUE(live) << live.error().message;
  const std::string refusal = std::string("#!/bin/sh\n") + kMarker + "\n# pid " + std::to_string((*live)->pid()) + "\nexit 101\n";
  write_file(h.policy(), refusal);
  write_file(h.saved(), kHostPolicy);
  Recorded r = run(h, "test");
  (*live)->kill();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("process " + std::to_string((*live)->pid()) + " (/bin/sh -c sleep 60 install-deps.sh) installs"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.apt, "");
  EXPECT_EQ(read_if(h.policy()), refusal);
  EXPECT_EQ(read_if(h.saved()), kHostPolicy);
}

// Another run holds the install lock past the bound: this one fails naming the holder, and
// touches neither the package manager nor the policy.
TEST(InstallDeps, AnotherRunsLockHeldPastTheBoundNamesItsHolder) {
  Host h;
  write_file(h.policy(), kHostPolicy);
  write_file(h.dir / "run.lock", "");
  auto holder = Process::start({.exe = "/usr/bin/flock",
                                .args = {(h.dir / "run.lock").string(), "sh", "-c", "touch held; sleep 60"},
                                .cwd = h.dir.path(),
                                .env = base_env()});
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(eventually([&] { return fs::exists(h.rec("held")); }));
  Recorded r = run(h, "test", 2);
  ::kill(-(*holder)->pid(), SIGKILL);
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("waiting for it, up to 2 s"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the install lock stayed held for 2 s; giving up: " + (h.dir / "run.lock").string() +
                       " is held by process " + std::to_string((*holder)->pid()) + " (/usr/bin/flock "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.apt, "");
  EXPECT_EQ(read_if(h.policy()), kHostPolicy);
}

// Another install holds the package manager's locks (unattended upgrades on a fresh host): the
// script waits, names it, and goes on once the locks are free; held past the bound, it fails
// naming the lock and its holder as the lock itself reports it, not apt's own process that
// failed to take it.
TEST(InstallDeps, WaitsForAnotherInstallsLockWithinItsBound) {
  Host h;
  auto release = [](std::unique_ptr<Process>& holder) {
    if (holder) holder->kill();
  };
  {
    auto holder = h.package_manager("unattended-upgr");
    ASSERT_TRUE(holder);
    auto p = h.start("build", 120);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->wait_for("waiting for it, up to 120 s", kPatience, Stream::Err)) << p->err();
    release(holder);
    auto st = p->wait_exit(kPatience);
    ASSERT_TRUE(st && st->exited);
    EXPECT_EQ(st->code, 0) << p->err();
    const std::string apt = h.file("apt");
    EXPECT_NE(apt.find("-o DPkg::Lock::Timeout="), std::string::npos) << apt;
    EXPECT_NE(apt.find(" install -y"), std::string::npos) << apt;
  }
  fs::remove(h.rec("apt"));
  {
    auto holder = h.package_manager("unattended-upgr");
    ASSERT_TRUE(holder);
    Recorded r = run(h, "build", 2);
    EXPECT_EQ(r.code, 100) << r.err;
    // apt's message named process 1; the lock names its holder.
    EXPECT_NE(r.err.find("lock stayed held for 2 s; giving up: " + (h.dir / "lock-frontend").string() +
                         " is held by process " + std::to_string(holder->pid()) + " (unattended-upgr)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.apt.find(" install "), std::string::npos) << r.apt;  // never got past the update
    release(holder);
  }
  fs::remove(h.rec("apt"));
  // With nginx and coturn to install, the wait comes before the refusing policy goes in: held
  // past the bound, the run gives up without putting it in under the other install. dpkg alone
  // holds only its lock, which is asked after lock-frontend.
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "lock-frontend and lock" : "lock alone");
    write_file(h.policy(), kHostPolicy);
    auto holder = h.package_manager(both ? "unattended-upgr" : "dpkg", both);
    ASSERT_TRUE(holder);
    Recorded r = run(h, "test", 3);
    const std::string named = " is held by process " + std::to_string(holder->pid()) + (both ? " (unattended-upgr)" : " (dpkg)");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("another apt or dpkg (process " + std::to_string(holder->pid())), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("waiting for it, up to 3 s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lock stayed held for 3 s; giving up: " + (h.dir / (both ? "lock-frontend" : "lock")).string() + named),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.apt, "");
    EXPECT_EQ(read_if(h.policy()), kHostPolicy);
    EXPECT_FALSE(fs::exists(h.saved()));
    release(holder);
  }
}

// dpkg's work left unfinished while the package manager's lock is held by a process this run
// cannot see (the host's, seen from a container's pid namespace): neither repaired under it nor
// the refusing policy put in; the run waits and gives up at the bound saying so. Where no pid
// namespace can be made, skipped.
TEST(InstallDeps, AHolderInAnotherPidNamespaceIsWaitedFor) {
  Host h;
  auto probe = Process::start({.exe = "/usr/bin/unshare", .args = {"--pid", "--fork", "--mount-proc", "/bin/true"},
                               .cwd = h.dir.path(), .env = base_env()});
  auto probed = probe ? (*probe)->wait_exit(kPatience) : std::nullopt;
  if (!probed || !probed->exited || probed->code != 0) GTEST_SKIP() << "no pid namespace for this user";
  write_file(h.rec("interrupted"), "");
  auto holder = h.package_manager("unattended-upgr");
  ASSERT_TRUE(holder);
  auto p = Process::start({.exe = "/usr/bin/unshare",
                           .args = {"--pid", "--fork", "--mount-proc", "/bin/bash",
                                    test_source_dir() + "/scripts/install-deps.sh", "test"},
                           .cwd = h.dir.path(),
                           .env = h.env(3)});
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  holder->kill();
  ASSERT_TRUE(st && st->exited);
  const std::string err = (*p)->err();
  EXPECT_EQ(st->code, 1) << err;
  EXPECT_NE(err.find("giving up: " + h.rec("lock-frontend").string() + " is held by a process not seen from here"),
            std::string::npos)
      << err;
  EXPECT_EQ(h.file("apt"), "");
  EXPECT_TRUE(fs::exists(h.rec("interrupted")));
}

// dpkg's work left unfinished, dpkg's locks free, and another file of the same inode number on
// another filesystem (an overlay's or a container's) locked by a running process: that process
// is no package manager here. The work is finished and the install goes on. The two
// filesystems are fresh tmpfs mounts in a mount namespace of the run's own, whose first files
// share inode numbers; where no such namespace can be made, skipped.
TEST(InstallDeps, ALockOnAnotherFileOfTheSameInodeNumberHoldsNothing) {
  Host h;
  const fs::path admin = h.rec("admin"), other = h.rec("other");
  fs::create_directories(admin);
  fs::create_directories(other);
  write_file(h.rec("interrupted"), "");
  const char* script = R"sh(
mount -t tmpfs qirova-dpkg "$1" && mount -t tmpfs qirova-other "$2" || exit 77
: > "$1/lock-frontend"; : > "$1/lock"; : > "$2/lock-frontend"; : > "$2/lock"
[ "$(stat -c %i "$1/lock-frontend")" = "$(stat -c %i "$2/lock-frontend")" ] || exit 77
perl "$3" unattended-upgr 60 "$2/lock-frontend" "$2/lock" &
holder=$!
n=0; while [ ! -e held ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
rc=0; /bin/bash "$4" test || rc=$?
kill "$holder"
exit "$rc"
)sh";
  auto probe = Process::start({.exe = "/usr/bin/unshare", .args = {"--mount", "/bin/true"}, .cwd = h.dir.path(), .env = base_env()});
  auto probed = probe ? (*probe)->wait_exit(kPatience) : std::nullopt;
  if (!probed || !probed->exited || probed->code != 0) GTEST_SKIP() << "no mount namespace for this user";
  Env env = h.env(3);
  env["QIROVA_DPKG_ADMINDIR"] = admin.string();
  auto p = Process::start({.exe = "/usr/bin/unshare",
                           .args = {"--mount", "/bin/sh", "-c", script, "sh", admin.string(), other.string(),
                                    h.rec("bin/hold.pl").string(), test_source_dir() + "/scripts/install-deps.sh"},
                           .cwd = h.dir.path(),
                           .env = env});
  ASSERT_TRUE(p) << p.error().message;
  auto st = (*p)->wait_exit(kPatience);
  ASSERT_TRUE(st && st->exited);
  if (st->code == 77) GTEST_SKIP() << "no tmpfs mounts with shared inode numbers here";
  const std::string apt = h.file("apt");
  EXPECT_EQ(st->code, 0) << (*p)->err();
  EXPECT_NE(apt.find("dpkg --configure -a\n" + kRefused), std::string::npos) << apt << (*p)->err();
  EXPECT_NE(apt.find(" install -y"), std::string::npos) << apt;
  EXPECT_FALSE(fs::exists(h.rec("interrupted")));
}
