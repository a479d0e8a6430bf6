#!/usr/bin/env bash
# Installs, from Debian packages only, what the build and the tests need.
# Does nothing when everything is already present.
set -euo pipefail

PKGS=(
  cmake ninja-build pkg-config g++ ccache mold make
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libargon2-dev libcrypt-dev libcurl4-openssl-dev zlib1g-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libnghttp2-dev libjpeg62-turbo-dev libpng-dev libgif-dev libstb-dev libgumbo-dev libzip-dev libsrtp2-dev libicu-dev
  sqlite3 wrk
  media-types  # /etc/mime.types: served types of extensions the built-in table lacks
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

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js for the browser tests (any packaged build that brings npm; Debian's otherwise).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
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
  install_node_modules "$(dirname "$0")/../tests/browser" playwright-core
  install_node_modules "$(dirname "$0")/../bench/ws_ref" ws
}

if [ ${#missing[@]} -eq 0 ]; then
  install_browser_test_modules
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_browser_test_modules
