#!/usr/bin/env bash
# Every fuzz entry point under libFuzzer with ASan and UBSan: built with clang in a folder
# of its own (FUZZ_DIR, default build-fuzz), then each run for FUZZ_SECONDS (default 60),
# FUZZ_JOBS at a time (default 2), starting from the seeds kept beside its source
# (<source>_seeds/). FUZZ_TARGETS narrows the run to some names. A crash, a leak, a
# time-out or a sanitizer report fails it; the input is kept in FUZZ_DIR/artifacts/ and
# belongs in a test. Needs Debian's clang-16 and libclang-rt-16-dev: clang 14 cannot
# build libstdc++ 12's std::expected, which the code uses throughout.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${FUZZ_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
if [ ! -f "$DIR/build.ninja" ]; then
  CXX=clang++-16 cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQIROVA_FUZZ=ON -DQIROVA_LIBFUZZER=ON -DQIROVA_SANITIZE=ON
fi
# FUZZ_TARGETS (names) builds only those.
# shellcheck disable=SC2086
cmake --build "$DIR" --target ${FUZZ_TARGETS:-fuzz_targets} -j "${JOBS:-$(nproc)}"
dir=$(realpath "$DIR")
mkdir -p "$dir/artifacts" "$dir/logs"

run_one() {  # name exe seeds
  local name=$1 exe=$2 seeds=$3 corpus="$dir/corpus/$1" log="$dir/logs/$1.log"
  mkdir -p "$corpus"
  if [ -d "$seeds" ]; then cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true; fi
  local rc=0 leaks=1
  # The listeners' own threads allocate while an input runs: leak checks would only
  # look at their live buffers.
  case $name in net_h2_fuzz | net_http1_fuzz | net_ws_frames_fuzz) leaks=0 ;; esac
  "$exe" -detect_leaks=$leaks -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" "$corpus" > "$log" 2>&1 || rc=$?
  local execs speed
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ $rc = 0 ]; then
    printf '%-32s clean     %9s runs  %7s/s\n' "$name" "${execs:-?}" "${speed:-?}"
  else
    printf '%-32s FINDING   %9s runs  %7s/s  (see %s)\n' "$name" "${execs:-?}" "${speed:-?}" "$log"
  fi
  return $rc
}
export -f run_one
export dir SECONDS_EACH

status=0
while IFS=$'\t' read -r name exe seeds; do
  [ -n "$name" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && ! grep -qw -- "$name" <<<"$FUZZ_TARGETS"; then continue; fi
  printf '%s\t%s\t%s\n' "$name" "$exe" "$seeds"
done < "$dir/fuzz_targets.tsv" > "$dir/run.tsv"
echo "== $(wc -l < "$dir/run.tsv") fuzz targets, ${SECONDS_EACH}s each, ${FUZZ_JOBS:-2} at a time"
xargs -a "$dir/run.tsv" -d '\n' -P "${FUZZ_JOBS:-2}" -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r n e s <<<"{}"; run_one "$n" "$e" "$s"' \
  || status=1
exit $status
