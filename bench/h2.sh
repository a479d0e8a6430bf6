#!/usr/bin/env bash
# h2load on /api/ping over TLS: HTTP/2 (10 connections x 100 streams) and, in the same run,
# HTTP/1.1 over TLS for comparison. The server is pinned to 2 cores. p50/p99 come from
# h2load's per-request log. On a shared machine the server's threads also wait for their
# cores: the time they spent runnable but not running is printed beside the figures.
# BENCH_RT=N runs the server and h2load as real-time (SCHED_FIFO, priority N) so that the
# pinned cores are the server's own for the run, as on a dedicated machine.
set -euo pipefail
BUILD=${1:-build}
N=${REQUESTS:-200000}
RT=()
if [ -n "${BENCH_RT:-}" ]; then
  chrt -f "$BENCH_RT" true || { echo "BENCH_RT: real-time scheduling not allowed here" >&2; exit 1; }
  RT=(chrt -f "$BENCH_RT")
fi
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$((20000 + RANDOM % 20000)); tls=$((port + 1))
(cd "$dir" && exec env -i PATH="$PATH" HOME="$HOME" PORT=$port TLS_PORT=$tls JWT_SECRET=bench-h2-secret-0123456789abcdef \
  "${RT[@]}" taskset -c 0,1 "$OLDPWD/$BUILD/qirova" > "$dir/out.log" 2>&1) &
pid=$!
for _ in $(seq 1 100); do grep -q '"msg":"server listening"' "$dir/out.log" 2>/dev/null && break; sleep 0.1; done
# Per-request log lines: start time, status, duration in microseconds.
percentiles() {
  awk '{print $3}' "$1" | sort -n | awk '{a[NR]=$1} END {if (NR) printf "latency p50 %.2f ms, p99 %.2f ms (%d requests)\n", a[int(NR*0.5)]/1000, a[int(NR*0.99)]/1000, NR}'
}
# Run and run-queue wait time of all the server's threads, in nanoseconds.
sched() { cat /proc/$pid/task/*/schedstat 2>/dev/null | awk '{r += $1; w += $2} END {print r + 0, w + 0}'; }
run() {
  local before after
  before=$(sched)
  "${RT[@]}" taskset -c 2-7 h2load "$@" | grep -E "finished in|requests:|time for request"
  after=$(sched)
  echo "$before $after" | awk '{printf "server threads: on a core %.2f s, waiting for one %.2f s\n", ($3 - $1) / 1e9, ($4 - $2) / 1e9}'
}
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)${BENCH_RT:+ (real-time priority $BENCH_RT)}"
# Warm-up, not measured: handshakes, first allocations and HPACK tables settle.
"${RT[@]}" taskset -c 2-7 h2load -n 20000 -c 10 -m 100 -t 4 "https://127.0.0.1:$tls/api/ping" > /dev/null
echo "== HTTP/2 over TLS (10 connections x 100 streams)"
run -n "$N" -c 10 -m 100 -t 4 --log-file="$dir/h2.log" "https://127.0.0.1:$tls/api/ping"
percentiles "$dir/h2.log"
echo "== HTTP/1.1 over TLS (10 connections)"
run --h1 -n "$N" -c 10 -m 1 -t 4 --log-file="$dir/h1.log" "https://127.0.0.1:$tls/api/ping"
percentiles "$dir/h1.log"
