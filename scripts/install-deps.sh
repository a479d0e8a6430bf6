#!/usr/bin/env bash
# Installs, from Debian packages only, what the build needs ("build", the default: what
# make build and make run use) or also what the tests and benches need ("test").
# Does nothing when everything is already present. No service of an installed package is
# started or enabled: the server's host gets no web or TURN server of its own from here.
set -euo pipefail

SET="${1:-build}"
case "$SET" in build|test) ;; *) echo "usage: $0 [build|test]" >&2; exit 2 ;; esac

# Building (every target of the build folder, tests included) and running the server.
BUILD_PKGS=(
  cmake ninja-build pkg-config g++ ccache mold make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libargon2-dev libcrypt-dev libcurl4-openssl-dev zlib1g-dev
  libfmt-dev libgtest-dev libgmock-dev
  libnghttp2-dev libjpeg62-turbo-dev libpng-dev libgif-dev libstb-dev libgumbo-dev libzip-dev libsrtp2-dev libicu-dev
  media-types  # /etc/mime.types: served types of extensions the built-in table lacks
  sqlite3      # the database repair recipe of the README
)

# Running the tests and the benches.
TEST_PKGS=(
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

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_modules
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# While packages are installed, a policy-rc.d that refuses every start (exit 101) keeps the
# maintainer scripts from starting services; one the host had is put back afterwards.
POLICY="${QIROVA_POLICY_RC_D:-/usr/sbin/policy-rc.d}"
POLICY_SAVED=""
restore_policy() {
  $SUDO rm -f "$POLICY"
  if [ -n "$POLICY_SAVED" ]; then $SUDO mv "$POLICY_SAVED" "$POLICY"; fi
}
services=()
for p in "${missing[@]}"; do
  if [ -n "${SERVICE_UNITS[$p]:-}" ]; then services+=("${SERVICE_UNITS[$p]}"); fi
done
if [ ${#services[@]} -gt 0 ]; then
  if [ -e "$POLICY" ]; then
    POLICY_SAVED="$POLICY.qirova-saved"
    $SUDO mv "$POLICY" "$POLICY_SAVED"
  fi
  trap restore_policy EXIT
  printf '#!/bin/sh\n# Written by qirova scripts/install-deps.sh for the length of one install.\nexit 101\n' |
    $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 0755 "$POLICY"
fi

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Not enabled for the next boot either (the scripts enable units whatever policy-rc.d says).
if [ ${#services[@]} -gt 0 ] && command -v deb-systemd-helper >/dev/null; then
  for unit in "${services[@]}"; do $SUDO deb-systemd-helper disable "$unit" || true; done
fi
install_browser_test_modules

# A build folder configured before these packages were there looks for them again
# (Node.js registers the browser tests, libbenchmark and libvips the benches).
if [ "$SET" = test ] && [ -n "${BUILD_DIR:-}" ] && [ -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S "$(dirname "$0")/.." -B "$BUILD_DIR" >/dev/null
fi
