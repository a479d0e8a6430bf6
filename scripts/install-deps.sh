#!/usr/bin/env bash
# Installs, from Debian packages only, what the build needs ("build", the default: what
# make build and make run use) or also what the tests and benches need ("test").
# Does nothing when everything is already present. No service of an installed package is
# started or enabled: the server's host gets no web or TURN server of its own from here.
# One run at a time installs (a lock of its own); a run killed mid-install is put right by the next.
set -euo pipefail

SET="${1:-build}"
case "$SET" in build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac

# Building the server (make build, make run) and running it.
BUILD_PKGS=(
  cmake ninja-build pkg-config g++ ccache mold make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libargon2-dev libcrypt-dev libcurl4-openssl-dev zlib1g-dev
  libfmt-dev
  libnghttp2-dev libjpeg62-turbo-dev libpng-dev libgif-dev libstb-dev libgumbo-dev libzip-dev libsrtp2-dev libicu-dev
  media-types  # /etc/mime.types: served types of extensions the built-in table lacks
  sqlite3      # the database repair recipe of the README
  libcap2-bin  # setcap: the README's route to ports 80 and 443 without root, and "Upgrades"
)

# Building and running the tests and the benches.
TEST_PKGS=(
  libgtest-dev libgmock-dev  # the tests, the benches and the load tools link GoogleTest
  libbenchmark-dev wrk
  nghttp2-client  # h2load for make bench-h2
  nginx  # make bench-ref: the fixed-200 reference server
  libvips-dev libvips-tools  # make bench-thumbs: the reference thumbnailer, in process
  python3-aiosmtpd openssl python3-cryptography
  python3  # the fake outside services of the tests (HTTPS on 127.0.0.1)
  chromium clang-14 libclang-rt-14-dev
  clang-16 libclang-rt-16-dev  # make fuzz: clang 14 cannot build libstdc++ 12's std::expected
  stress-ng  # the loaded test runs (README)
  coturn  # TURN test clients (turnutils_stunclient, turnutils_peer)
)

# Packages whose maintainer scripts would enable and start a service, and its unit.
declare -A SERVICE_UNITS=([nginx]=nginx.service [coturn]=coturn.service)

PKGS=("${BUILD_PKGS[@]}")
if [ "$SET" = test ]; then PKGS+=("${TEST_PKGS[@]}"); fi

find_missing() {
  missing=()
  local p installed
  installed=" $(dpkg-query -W -f='${Package}=${Status}\n' "${PKGS[@]}" 2>/dev/null |
    sed -n 's/=install ok installed$//p' | tr '\n' ' ' || true) "
  for p in "${PKGS[@]}"; do
    case "$installed" in *" $p "*) ;; *) missing+=("$p") ;; esac
  done
  # Node.js for the browser tests (any packaged build that brings npm; Debian's otherwise).
  if [ "$SET" = test ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
    missing+=(nodejs npm)
  fi
}

# Node modules from their lock files: the browser tests' driver, and the reference
# server of make bench-ws (Node's ws package).
install_node_modules() {
  local dir="$1" module="$2"
  if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules/$module" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
  fi
}

install_browser_test_modules() {
  [ "$SET" = test ] || return 0
  install_node_modules "$(dirname "$0")/../tests/browser" playwright-core
  install_node_modules "$(dirname "$0")/../bench/ws_ref" ws
}


SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# While packages are installed or dpkg's interrupted work is finished, a policy-rc.d that
# refuses the starts of the services this install brings (exit 101 for the SERVICE_UNITS, named
# by invoke-rc.d's init script id, "nginx", or by deb-systemd-invoke's unit, "nginx.service")
# keeps the maintainer scripts from starting them; any other service's start goes to the policy
# the host had (run with the same arguments), or is allowed when it had none, so that a repair's
# restarts of the host's own services are not refused. The host's policy is put back afterwards,
# byte for byte. The refusing file carries POLICY_MARKER and
# the pid of the run that wrote it: a run killed past its exit trap (SIGKILL, the OOM killer,
# power loss) leaves it in place, and the next run must neither keep it nor save it as the
# host's own. Beside it, UNITS_BEFORE lists the links of the service units (systemd's, and
# sysvinit's start links) that were there before the install: the links an install added are
# removed (the packages enable their units whatever policy-rc.d says), the host's own are kept.
POLICY="${QIROVA_POLICY_RC_D:-/usr/sbin/policy-rc.d}"
POLICY_SAVED="$POLICY.qirova-saved"
UNITS_BEFORE="$POLICY.qirova-units"
POLICY_MARKER="# Written by qirova scripts/install-deps.sh for the length of one install."
UNIT_DIR="${QIROVA_UNIT_DIR:-/etc/systemd/system}"
RC_ROOT="${QIROVA_RC_ROOT:-/etc}"  # sysvinit's rc2.d ... rc5.d
DPKG_ADMIN="${QIROVA_DPKG_ADMINDIR:-/var/lib/dpkg}"
# In a folder only root writes in (not the world-writable /run/lock): no one else can plant or
# hold the file.
RUN_LOCK="${QIROVA_DEPS_LOCK:-/run/qirova-install-deps.lock}"
is_ours() { [ -f "$1" ] && grep -qxF "$POLICY_MARKER" "$1"; }
# A path is there also as a symbolic link to nothing: a host's policy may be one, saved and put back as it is.
present() { [ -e "$1" ] || [ -L "$1" ]; }

# How long another install (another apt or dpkg, or another run of this script) may keep this
# one waiting, in all.
LOCK_WAIT="${QIROVA_APT_LOCK_WAIT:-600}"
case "$LOCK_WAIT" in ''|*[!0-9]*) echo "QIROVA_APT_LOCK_WAIT must be a number of seconds" >&2; exit 2 ;; esac
LOCK_DEADLINE=$(( $(date +%s) + LOCK_WAIT ))

# "process <pid> (<command>)" of the process holding a lock on dpkg's lock file $1 (apt and dpkg
# lock with fcntl), asked of the file itself: a test lock (F_GETLK, as dpkg's own check) answers
# with the lock that is in the way and its process; nothing when the file is not locked, or
# cannot be asked. A holder this run cannot see (another pid namespace, as a container's
# package manager seen from the host, or a lock of an open file description) is said as such.
# perl-base is on every Debian system; struct flock is two shorts then two 64-bit offsets and
# the pid, aligned as the architecture aligns 64-bit numbers (4 bytes on i386).
lock_holder() {
  local f="$1" pid
  [ -e "$f" ] || return 0
  pid="$($SUDO perl -MFcntl -MConfig -e '
    my $layout = $Config{archname} =~ /^i[3-6]86/ ? "s s q q l" : "s s x![q] q q l x![q]";
    open(my $fh, "<", $ARGV[0]) or exit 0;
    my $lk = pack($layout, F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($fh, F_GETLK, $lk) or exit 0;
    my ($type, undef, undef, undef, $pid) = unpack($layout, $lk);
    print(($pid > 0) ? $pid : "?") if $type != F_UNLCK;' "$f" 2>/dev/null)" || return 0
  if [ -z "$pid" ]; then return 0; fi
  if [ "$pid" != "?" ]; then process_name "$pid"; else echo "a process not seen from here"; fi
}
# The same for a flock (this script's own lock), which no test lock sees: the kernel's list of
# locks gives the candidates by inode number, and a candidate counts only when it has the file
# itself open (the same inode number is on every device, and the list numbers some devices
# otherwise than stat does).
flock_holder() {
  local f="$1" ino pid fd
  [ -e "$f" ] || return 0
  ino="$(stat -L -c %i "$f")" || return 0
  for pid in $(awk -v ino="$ino" '$2 == "FLOCK" { n = split($6, id, ":"); if (id[n] == ino) print $5 }' \
      /proc/locks 2>/dev/null | head -n 64); do
    for fd in /proc/"$pid"/fd/*; do
      if [ "$fd" -ef "$f" ]; then process_name "$pid"; return 0; fi
    done
  done
}
process_name() {
  local cmd=""
  if [ -r "/proc/$1/cmdline" ]; then cmd="$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)"; cmd="${cmd% }"; fi
  echo "process $1${cmd:+ ($cmd)}"
}

# One run at a time: the policy swap, the repair of an interrupted dpkg and the install are
# done under this lock (on the file's identity: the file is never removed or replaced). A
# second run waits for the first, within the same bound as for the package manager's lock.
# The holder writes its pid into the file: the kernel's list of locks names the flock
# process that took it, which has ended by then.
run_lock_holder() {
  local pid
  pid="$(tr -dc '0-9' <"$RUN_LOCK" 2>/dev/null | head -c 10)" || true
  if [ -n "$pid" ] && grep -qF install-deps "/proc/$pid/cmdline" 2>/dev/null; then
    process_name "$pid"
  else
    flock_holder "$RUN_LOCK"
  fi
}
take_run_lock() {
  $SUDO mkdir -p "$(dirname "$RUN_LOCK")"
  [ -e "$RUN_LOCK" ] || $SUDO sh -c 'umask 022; : >>"$1"' sh "$RUN_LOCK"
  exec {RUN_LOCK_FD}<"$RUN_LOCK"
  if flock -n "$RUN_LOCK_FD"; then
    echo "$$" | $SUDO tee "$RUN_LOCK" >/dev/null
    return 0
  fi
  local holder left
  holder="$(run_lock_holder)"
  echo "another run of $0 is installing${holder:+ (${holder})}: waiting for it, up to ${LOCK_WAIT} s" >&2
  left=$(( LOCK_DEADLINE - $(date +%s) ))
  if [ "$left" -lt 0 ]; then left=0; fi
  if flock -w "$left" "$RUN_LOCK_FD"; then
    echo "$$" | $SUDO tee "$RUN_LOCK" >/dev/null
    return 0
  fi
  holder="$(run_lock_holder)"
  echo "the install lock stayed held for ${LOCK_WAIT} s; giving up: ${RUN_LOCK} is held by" \
    "${holder:-another run of $0} (QIROVA_APT_LOCK_WAIT sets the wait)" >&2
  exit 1
}

# The links of the service units under UNIT_DIR (a wants/requires folder's or a mask), and the
# start links update-rc.d makes for their init scripts on a sysvinit host (rc2.d/S01nginx), one a line.
unit_links() {
  local unit
  for unit in "${SERVICE_UNITS[@]}"; do
    find "$UNIT_DIR" -maxdepth 2 -name "$unit" -type l 2>/dev/null || true
    find "$RC_ROOT"/rc[2-5].d -maxdepth 1 -name "S[0-9][0-9]${unit%.service}" -type l 2>/dev/null || true
  done | LC_ALL=C sort
}

swapped=""
# The refusing policy in place, the host's saved beside it with the unit links it had.
swap_policy() {
  [ -z "$swapped" ] || return 0
  swapped=1
  trap 'exit 130' INT TERM HUP  # the exit trap puts the host's policy back
  if [ ! -e "$UNITS_BEFORE" ]; then unit_links | $SUDO tee "$UNITS_BEFORE" >/dev/null; fi
  if present "$POLICY" && ! is_ours "$POLICY"; then $SUDO mv "$POLICY" "$POLICY_SAVED"; fi
  local names="" unit saved
  for unit in "${SERVICE_UNITS[@]}"; do names="${names:+$names|}${unit%.service}|$unit"; done
  saved="'$(printf '%s' "$POLICY_SAVED" | sed "s/'/'\\\\''/g")'"
  # invoke-rc.d may put --quiet before the id; the host's policy gets the arguments as they came.
  {
    printf '#!/bin/sh\n%s\n# pid %s\n' "$POLICY_MARKER" "$$"
    printf '%s\n' 'id="$1"; [ "$id" != --quiet ] || id="$2"'
    printf 'case "$id" in %s) exit 101 ;; esac\n' "$names"
    printf 'if [ -x %s ]; then exec %s "$@"; fi\nexit 0\n' "$saved" "$saved"
  } | $SUDO tee "$POLICY.qirova-new" >/dev/null
  $SUDO chmod 0755 "$POLICY.qirova-new"
  $SUDO mv "$POLICY.qirova-new" "$POLICY"
}

# The units the install enabled disabled again (their links removed: this works outside a
# maintainer script, also where systemd does not run; deb-systemd-helper then keeps them
# disabled on upgrades), and the host's policy back.
finish() {
  local link
  # The host's policy first (a failure below must not leave restarts refused), and only ever
  # the refusing file removed: a finish run again after this one must not take the host's.
  if present "$POLICY_SAVED"; then $SUDO mv -f "$POLICY_SAVED" "$POLICY" || true
  elif is_ours "$POLICY"; then $SUDO rm -f "$POLICY" || true
  fi
  if [ -e "$UNITS_BEFORE" ]; then
    while IFS= read -r link; do
      if [ -n "$link" ]; then $SUDO rm -f "$link" || true; fi
    done < <(unit_links | LC_ALL=C comm -13 "$UNITS_BEFORE" -)
    if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then $SUDO systemctl daemon-reload || true; fi
  fi
  $SUDO rm -f "$UNITS_BEFORE" "$POLICY.qirova-new" || true
}

# What a killed run left (looked at only under the lock, so the run that left it has ended):
# its refusing file (the host's own, if it had one, saved beside it) and the unit links from
# before it; or, from an older version of this script, the refusing file saved as if it were
# the host's. Taken over as this run's own, so that this run's end puts the host's back.
take_over_interrupted_swap() {
  if is_ours "$POLICY_SAVED"; then $SUDO rm -f "$POLICY_SAVED"; fi
  local pid
  if is_ours "$POLICY"; then
    pid="$(sed -n 's/^# pid \([0-9][0-9]*\)$/\1/p' "$POLICY")"
    if [ -n "$pid" ] && [ "$pid" != "$$" ] && grep -qF install-deps "/proc/$pid/cmdline" 2>/dev/null; then
      echo "$(process_name "$pid") installs with ${POLICY} in place but without the install lock;" \
        "try again once it has ended" >&2
      exit 1
    fi
  fi
  if is_ours "$POLICY" || [ -e "$UNITS_BEFORE" ] || { ! present "$POLICY" && present "$POLICY_SAVED"; }; then
    echo "putting back the host's service policy (${POLICY}) that an interrupted install replaced"
    swap_policy
  fi
}

# dpkg was stopped in the middle of its work (its journal not merged, or packages left
# half-installed, unpacked, half-configured or with triggers not run) and is not running now (a
# running dpkg holds its lock). Not dpkg --audit: it also lists what no repair takes away (a
# package without md5sums, of an unknown architecture), and every run would then repair.
# grep reads the whole list (not -q): with pipefail, a dpkg-query cut off by SIGPIPE would make a
# match look like none.
dpkg_half_done() {
  [ -n "$(dpkg-query -W -f='${db:Status-Abbrev}\n' 2>/dev/null | grep '^.[HUFWt]' || true)" ]
}
dpkg_interrupted() {
  { [ -n "$(ls -A "$DPKG_ADMIN/updates" 2>/dev/null)" ] || dpkg_half_done; } &&
    [ -z "$(lock_holder "$DPKG_ADMIN/lock-frontend")" ] && [ -z "$(lock_holder "$DPKG_ADMIN/lock")" ]
}

# Another apt or dpkg (unattended upgrades on a fresh server, a second install) holds the
# package manager's lock: wait for it, up to the deadline. The first try does not wait, so
# that a held lock is said; then apt-get waits by itself (DPkg::Lock::Timeout), and a run that
# still failed on a lock (apt-get update does not wait for the lists' lock, dpkg never waits)
# is tried again every few seconds until the time is up. At the bound the holder is named.
LOCK_ERR="$(mktemp)"
on_exit() {
  rm -f "$LOCK_ERR"
  if [ -n "$swapped" ]; then finish; fi
}
trap on_exit EXIT
lock_said=""
holder_said=""
pm() {
  local tool="$1" rc left lock holder
  shift
  while :; do
    left=$(( LOCK_DEADLINE - $(date +%s) ))
    if [ "$left" -lt 0 ] || [ -z "$lock_said" ]; then left=0; fi
    rc=0
    if [ "$tool" = apt-get ]; then
      $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$LOCK_ERR" || rc=$?
    else
      $SUDO env DEBIAN_FRONTEND=noninteractive "$tool" "$@" 2>"$LOCK_ERR" || rc=$?
    fi
    if [ "$rc" -eq 0 ] || ! grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' \
        -e 'Unable to lock' -e 'locked by another process' "$LOCK_ERR"; then
      cat "$LOCK_ERR" >&2
      return "$rc"
    fi
    # apt's own words ("It is held by process 1234 (apt-get)"), dpkg's ("... with pid 1234").
    holder="$(grep -m 1 -o 'held by process [0-9]* ([^)]*)' "$LOCK_ERR" | sed 's/^held by //')" || true
    if [ -z "$holder" ]; then
      holder="$(grep -m 1 -o 'locked by another process with pid [0-9]*' "$LOCK_ERR" | grep -o '[0-9]*$')" || true
      if [ -n "$holder" ]; then holder="$(process_name "$holder")"; fi
    fi
    if [ -n "$holder" ]; then holder_said="$holder"; fi
    if [ "$(date +%s)" -ge "$LOCK_DEADLINE" ]; then
      cat "$LOCK_ERR" >&2
      lock="$(grep -m 1 -o '/[^ ,()]*lock[^ ,().]*' "$LOCK_ERR" || true)"
      holder="$(lock_holder "${lock:-/nonexistent}")"
      echo "the package manager's lock stayed held for ${LOCK_WAIT} s; giving up: ${lock:-its lock}" \
        "is held by ${holder:-${holder_said:-another apt or dpkg}} (QIROVA_APT_LOCK_WAIT sets the wait)" >&2
      return "$rc"
    fi
    if [ -z "$lock_said" ]; then
      echo "another apt or dpkg${holder:+ (${holder})} holds the package manager's lock: waiting for it, up to ${LOCK_WAIT} s" >&2
      lock_said=1
      continue
    fi
    sleep 3
  done
}

# The refusing policy stays in place while this run waits for another apt or dpkg: wait
# for the package manager to be free first, so that the other one's restarts are not refused,
# and give up at the bound rather than put the refusal in under it.
# apt holds lock-frontend; a dpkg run on its own holds only lock.
package_manager_holder() {
  pm_lock="$DPKG_ADMIN/lock-frontend"
  pm_holder="$(lock_holder "$pm_lock")"
  if [ -z "$pm_holder" ]; then pm_lock="$DPKG_ADMIN/lock"; pm_holder="$(lock_holder "$pm_lock")"; fi
}
wait_package_manager() {
  package_manager_holder
  [ -n "$pm_holder" ] || return 0
  echo "another apt or dpkg (${pm_holder}) holds the package manager's lock: waiting for it, up to ${LOCK_WAIT} s" >&2
  lock_said=1
  while [ -n "$pm_holder" ] && [ "$(date +%s)" -lt "$LOCK_DEADLINE" ]; do
    sleep 1
    package_manager_holder
  done
  [ -n "$pm_holder" ] || return 0
  echo "the package manager's lock stayed held for ${LOCK_WAIT} s; giving up: ${pm_lock} is held by" \
    "${pm_holder} (QIROVA_APT_LOCK_WAIT sets the wait)" >&2
  exit 1
}

# Nothing to install and nothing a killed run left: no lock is taken, so a build goes on
# beside another run's install. Nothing to install while another run holds the lock: what
# it left is its own to put right.
nothing_left() { ! is_ours "$POLICY" && ! present "$POLICY_SAVED" && [ ! -e "$UNITS_BEFORE" ] && ! dpkg_interrupted; }
another_run() { [ -e "$RUN_LOCK" ] && ! flock -n "$RUN_LOCK" true 2>/dev/null; }
find_missing
if [ ${#missing[@]} -eq 0 ] && { nothing_left || another_run; }; then
  install_browser_test_modules
  exit 0
fi

take_run_lock
take_over_interrupted_swap
find_missing  # again: the run waited for may have installed them
repair=""
if dpkg_interrupted; then repair=1; fi
services=()
for p in "${missing[@]}"; do
  if [ -n "${SERVICE_UNITS[$p]:-}" ]; then services+=("${SERVICE_UNITS[$p]}"); fi
done
if [ ${#services[@]} -gt 0 ] || [ -n "$repair" ]; then
  if [ -z "$swapped" ]; then wait_package_manager; fi
  swap_policy
fi

rc=0
reinstall=()
# A killed install (dpkg stopped mid-package) makes apt refuse every install until dpkg's
# interrupted work is finished: finished here, with service starts refused.
if [ -n "$repair" ]; then
  echo "dpkg was interrupted (an install stopped mid-package): finishing its work (dpkg --configure -a)"
  pm dpkg --configure -a || rc=$?
  # A package killed mid-unpack stays half-installed after that: unpacked again, with the rest.
  half=()
  while read -r p; do half+=("$p"); done < <(dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' 2>/dev/null |
    awk '$1 ~ /^.H/ { print $2 }' || true)
  if [ ${#half[@]} -gt 0 ]; then missing+=("${half[@]}"); reinstall=(--reinstall); fi
fi
if [ "$rc" -eq 0 ] && [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  pm apt-get update -qq || rc=$?
  if [ "$rc" -eq 0 ]; then pm apt-get install -y -qq --no-install-recommends "${reinstall[@]}" "${missing[@]}" || rc=$?; fi
fi
if [ -n "$swapped" ]; then
  finish
  swapped=""
  trap - INT TERM HUP
fi
exec {RUN_LOCK_FD}<&-
if [ "$rc" -ne 0 ]; then exit "$rc"; fi
install_browser_test_modules

# A build folder configured before these packages were there looks for them again
# (GoogleTest registers the tests, Node.js the browser tests, libbenchmark and libvips the benches).
if [ ${#missing[@]} -gt 0 ] && [ -n "${BUILD_DIR:-}" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$(dirname "$0")/.." -B "$BUILD_DIR" >/dev/null
fi
