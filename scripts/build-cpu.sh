#!/usr/bin/env bash
# The CPU cost of a cold build, unit by unit.
#
#   scripts/build-cpu.sh [BUILD_DIR] [TARGET...]
#
# Configures BUILD_DIR (default build-cpu; it must not exist yet) as Release with this script
# as the compiler and linker launcher, builds with the compiler cache off, and prints the
# build's total user + system CPU seconds, the sum over compiles and links, and the TOP (10)
# slowest units. Each unit's line ("user sys wall maxrss-KiB output") is in BUILD_DIR/cpu.log.
# JOBS (4) and CPUS (2-7) set the parallelism and the cores the build runs on.
#
# Called with a compiler command line (as CMake's launcher) it runs that command under
# /usr/bin/time and appends the line to $QIROVA_CPU_LOG.
set -euo pipefail

if [[ -n "${QIROVA_CPU_LOG:-}" && $# -gt 0 && "$1" != -* && ! -d "$1" && -x "$(command -v "$1" || true)" ]]; then
  out=unknown
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i++)); do
    if [[ "${args[i]}" == -o ]]; then out="${args[i + 1]:-unknown}"; fi
    # mold ends its work in a child the compiler driver does not wait for: keep it in the
    # process, so the link's CPU time is counted.
    if [[ "${args[i]}" == -fuse-ld=mold ]]; then args+=(-Wl,--no-fork); fi
  done
  exec /usr/bin/time -a -o "$QIROVA_CPU_LOG" -f "%U %S %e %M ${out//%/%%}" "${args[@]}"
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${1:-build-cpu}
shift || true
[[ -e "$dir" ]] && { echo "$dir exists; give a fresh folder" >&2; exit 2; }
jobs=${JOBS:-4}
cpus=${CPUS:-2-7}
self="$root/scripts/build-cpu.sh"

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$self" -DCMAKE_CXX_LINKER_LAUNCHER="$self" >/dev/null
log=$(cd "$dir" && pwd)/cpu.log
: >"$log"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
export QIROVA_CPU_LOG="$log" CCACHE_DISABLE=1
/usr/bin/time -o "$dir/total.txt" -f "%U %S %e" \
  taskset -c "$cpus" cmake --build "$dir" -j "$jobs" ${@:+--target "$@"} >"$dir/build.out" 2>&1 \
  || { tail -30 "$dir/build.out"; exit 1; }
echo "load after:  $(cut -d' ' -f1-3 /proc/loadavg)"

read -r u s e <"$dir/total.txt"
printf 'build total: %.0f CPU-s (%.0f user + %.0f system), %.0f s wall, -j%s on cores %s\n' \
  "$(echo "$u + $s" | bc)" "$u" "$s" "$e" "$jobs" "$cpus"
awk '{ c = $1 + $2; if ($5 ~ /\.o$/) { nc++; sc += c } else { nl++; sl += c } }
     END { printf "compiles: %d units, %.0f CPU-s; links: %d, %.0f CPU-s\n", nc, sc, nl, sl }' "$log"
echo "slowest units (user+sys CPU-s, max RSS MiB):"
awk '{ printf "%8.1f %6.0f  %s\n", $1 + $2, $4 / 1024, $5 }' "$log" | sort -rn | head -n "${TOP:-10}"
