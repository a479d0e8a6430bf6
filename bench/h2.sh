#!/usr/bin/env bash
# h2load on /api/ping over TLS: HTTP/2 (10 connections x 100 streams) and, in the same run,
# HTTP/1.1 over TLS for comparison. The server is pinned to 2 cores. p50/p99 come from
# h2load's per-request log.
set -euo pipefail
BUILD=${1:-build}
N=${REQUESTS:-200000}
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$dir"' EXIT
port=$((20000 + RANDOM % 20000)); tls=$((port + 1))
(cd "$dir" && env -i PATH="$PATH" HOME="$HOME" PORT=$port TLS_PORT=$tls JWT_SECRET=bench-h2-secret-0123456789abcdef \
  taskset -c 0,1 "$OLDPWD/$BUILD/qirova" > "$dir/out.log" 2>&1) &
pid=$!
for _ in $(seq 1 100); do grep -q '"msg":"server listening"' "$dir/out.log" 2>/dev/null && break; sleep 0.1; done
# Per-request log lines: start time, status, duration in microseconds.
percentiles() {
  awk '{print $3}' "$1" | sort -n | awk '{a[NR]=$1} END {if (NR) printf "latency p50 %.2f ms, p99 %.2f ms (%d requests)\n", a[int(NR*0.5)]/1000, a[int(NR*0.99)]/1000, NR}'
}
echo "== HTTP/2 over TLS (10 connections x 100 streams)"
taskset -c 2-7 h2load -n "$N" -c 10 -m 100 -t 4 --log-file="$dir/h2.log" "https://127.0.0.1:$tls/api/ping" | grep -E "finished in|requests:|time for request"
percentiles "$dir/h2.log"
echo "== HTTP/1.1 over TLS (10 connections)"
taskset -c 2-7 h2load --h1 -n "$N" -c 10 -m 1 -t 4 --log-file="$dir/h1.log" "https://127.0.0.1:$tls/api/ping" | grep -E "finished in|requests:|time for request"
percentiles "$dir/h1.log"
