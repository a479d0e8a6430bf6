#!/usr/bin/env bash
# Installs, from Debian packages only, what the build needs ("build", the default: what
# make build and make run use) or also what the tests and benches need ("test").
# Does nothing when everything is already present. No service of an installed package is
# started or enabled: the server's host gets no web or TURN server of its own from here.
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

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js for the browser tests (any packaged build that brings npm; Debian's otherwise).
if [ "$SET" = test ] && { ! command -v node >/dev/null || ! command -v npm >/dev/null; }; then
  missing+=(nodejs npm)
fi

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

# While packages are installed, a policy-rc.d that refuses every start (exit 101) keeps the
# maintainer scripts from starting services; one the host had is put back afterwards. The
# refusing file carries POLICY_MARKER: a run killed past its exit trap (SIGKILL, the OOM
# killer, power loss) leaves it in place, and the next run must neither keep it nor save it
# as the host's own.
POLICY="${QIROVA_POLICY_RC_D:-/usr/sbin/policy-rc.d}"
POLICY_SAVED="$POLICY.qirova-saved"
POLICY_MARKER="# Written by qirova scripts/install-deps.sh for the length of one install."
is_ours() { [ -f "$1" ] && grep -qxF "$POLICY_MARKER" "$1"; }
put_host_policy_back() {
  $SUDO rm -f "$POLICY"
  if [ -e "$POLICY_SAVED" ]; then $SUDO mv "$POLICY_SAVED" "$POLICY"; fi
}
# What a killed run left: its refusing file (the host's own, if it had one, saved beside it),
# or, from an older version of this script, the refusing file saved as if it were the host's.
if is_ours "$POLICY_SAVED"; then $SUDO rm -f "$POLICY_SAVED"; fi
if is_ours "$POLICY" || { [ ! -e "$POLICY" ] && [ -e "$POLICY_SAVED" ]; }; then
  echo "putting back the host's service policy (${POLICY}) that an interrupted install replaced"
  put_host_policy_back
fi

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_modules
  exit 0
fi

services=()
for p in "${missing[@]}"; do
  if [ -n "${SERVICE_UNITS[$p]:-}" ]; then services+=("${SERVICE_UNITS[$p]}"); fi
done
if [ ${#services[@]} -gt 0 ]; then
  if [ -e "$POLICY" ]; then $SUDO mv "$POLICY" "$POLICY_SAVED"; fi
  trap put_host_policy_back EXIT
  printf '#!/bin/sh\n%s\nexit 101\n' "$POLICY_MARKER" | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 0755 "$POLICY"
fi

# Another apt or dpkg (unattended upgrades on a fresh server, a second install) holds the
# package manager's lock: wait for it, up to QIROVA_APT_LOCK_WAIT seconds in all. The first
# try does not wait, so that a held lock is said; then apt-get waits by itself
# (DPkg::Lock::Timeout), and a run that still failed on a lock (apt-get update does not wait
# for the lists' lock) is tried again every few seconds until the time is up.
LOCK_WAIT="${QIROVA_APT_LOCK_WAIT:-600}"
case "$LOCK_WAIT" in ''|*[!0-9]*) echo "QIROVA_APT_LOCK_WAIT must be a number of seconds" >&2; exit 2 ;; esac
LOCK_DEADLINE=$(( $(date +%s) + LOCK_WAIT ))
LOCK_ERR="$(mktemp)"
lock_said=""
apt_get() {
  local rc left
  while :; do
    left=$(( LOCK_DEADLINE - $(date +%s) ))
    if [ "$left" -lt 0 ] || [ -z "$lock_said" ]; then left=0; fi
    rc=0
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$left" "$@" 2>"$LOCK_ERR" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' \
        -e 'Unable to lock' "$LOCK_ERR"; then
      cat "$LOCK_ERR" >&2
      return "$rc"
    fi
    if [ "$(date +%s)" -ge "$LOCK_DEADLINE" ]; then
      cat "$LOCK_ERR" >&2
      echo "the package manager's lock stayed held for ${LOCK_WAIT} s; giving up:" \
        "$(grep -m 1 -o '/[^ ,()]*lock[^ ,().]*' "$LOCK_ERR" || echo 'its lock')" \
        "is held by another apt or dpkg (QIROVA_APT_LOCK_WAIT sets the wait)" >&2
      return "$rc"
    fi
    if [ -z "$lock_said" ]; then
      echo "another apt or dpkg holds the package manager's lock: waiting for it, up to ${LOCK_WAIT} s" >&2
      lock_said=1
      continue
    fi
    sleep 3
  done
}

echo "installing: ${missing[*]}"
rc=0
apt_get update -qq || rc=$?
if [ "$rc" -eq 0 ]; then apt_get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?; fi
rm -f "$LOCK_ERR"
if [ "$rc" -ne 0 ]; then exit "$rc"; fi
# Not enabled for the next boot either (the scripts enable units whatever policy-rc.d says).
if [ ${#services[@]} -gt 0 ] && command -v deb-systemd-helper >/dev/null; then
  for unit in "${services[@]}"; do $SUDO deb-systemd-helper disable "$unit" || true; done
fi
install_browser_test_modules

# A build folder configured before these packages were there looks for them again
# (GoogleTest registers the tests, Node.js the browser tests, libbenchmark and libvips the benches).
if [ -n "${BUILD_DIR:-}" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$(dirname "$0")/.." -B "$BUILD_DIR" >/dev/null
fi
