#!/usr/bin/env bash
# The whole suite, browser tests included, on a build with AddressSanitizer and
# UndefinedBehaviorSanitizer in a folder of its own (ASAN_DIR, default build-asan).
# Every sanitizer report fails it: the reports go to files, so one from a server that a
# test started (and whose exit it never looks at) counts as much as a test's own.
# JOBS: build jobs (default: all CPUs); TEST_JOBS: tests at once (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${ASAN_DIR:-build-asan}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
started=$(date +%s)
if [ ! -f "$DIR/build.ninja" ]; then
  cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQIROVA_SANITIZE=ON
fi
cmake --build "$DIR" -j "${JOBS:-$(nproc)}"
reports=$(realpath "$DIR")/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
# A smaller quarantine than the default 256 MiB keeps the memory-bound tests meaningful.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:quarantine_size_mb=32:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
status=0
(cd "$DIR" && ctest --output-on-failure -j "${TEST_JOBS:-4}") || status=1  # time-outs: CMakeLists.txt
found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "== sanitizer reports:"
  for f in $found; do
    echo "-- $f"
    head -60 "$f"
  done
  status=1
fi
echo "== make asan: $([ $status = 0 ] && echo clean || echo FAILED) in $(( $(date +%s) - started )) s"
exit $status
