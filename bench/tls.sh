#!/usr/bin/env bash
# TLS benchmark: the server with its self-signed certificate, pinned to SERVER_CPUS, on
# loopback. New full handshakes per second (openssl s_time -new, one request each) and
# GET /api/ping over kept-alive HTTPS connections (wrk).
#
#   bash bench/tls.sh [build dir]          (make bench-tls)
set -euo pipefail
BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${ROOT}/${BUILD_DIR}/qirova
SECONDS_EACH=${SECONDS_EACH:-10}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3,4,5}
PORT=${PORT:-18480}
TLS_PORT=${TLS_PORT:-18443}
WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"
env -i PATH="$PATH" HOME="$HOME" PORT="$PORT" TLS_PORT="$TLS_PORT" taskset -c "$SERVER_CPUS" "$BIN" >"$WORK/out.log" 2>&1 &
PID=$!
for _ in $(seq 1 500); do grep -q '"msg":"server listening"' "$WORK/out.log" 2>/dev/null && break; sleep 0.01; done
curl -fsS --cacert data/qiro.crt "https://localhost:${TLS_PORT}/api/ping" >/dev/null
echo "new TLS handshakes (TLS 1.3, no resumption, GET /api/ping each), ${SECONDS_EACH} s:"
taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:${TLS_PORT}" -new -time "$SECONDS_EACH" \
  -www /api/ping 2>&1 | grep -E "connections in|connections/user sec" | head -2
echo "GET /api/ping over kept-alive HTTPS (wrk -t2 -c64):"
taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d"${SECONDS_EACH}s" --latency "https://127.0.0.1:${TLS_PORT}/api/ping" |
  grep -E "Requests/sec|99%|50%"
echo "server RSS: $(grep VmRSS /proc/$PID/status)"
