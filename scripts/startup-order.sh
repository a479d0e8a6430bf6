#!/usr/bin/env bash
# Regenerates server/startup_order.txt, the functions a start runs before its first answer in the
# order it first runs them; the server's link lays them out together (see docs/ARCHITECTURE.md).
# Builds an instrumented server in build-order/ (every function notes its first call), starts it
# twice and keeps the functions the normal build (build/, made first) has out of line. A stale list
# costs start-up time only: run this after larger changes to what a start does.
#   bash scripts/startup-order.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
JOBS=${JOBS:-$(nproc)}
make build JOBS="$JOBS"
mkdir -p build-order
g++ -O2 -c scripts/startup_order_hook.cpp -o build-order/startup_order_hook.o
cmake -S . -B build-order -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-finstrument-functions \
  "-DCMAKE_EXE_LINKER_FLAGS=$ROOT/build-order/startup_order_hook.o"
cmake --build build-order --target qirova -j "$JOBS"
python3 scripts/startup_order.py build-order/qirova build/qirova server/startup_order.txt
