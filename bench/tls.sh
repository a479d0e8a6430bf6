#!/usr/bin/env bash
# TLS benchmark: the server with its self-signed certificate, pinned to SERVER_CPUS, on
# loopback. Memory per idle wss:// gateway session and new full handshakes per second
# (bench/tls_load.py, a multi-process Python client: one openssl s_time process cannot
# keep two server cores busy), then GET /api/ping over kept-alive HTTPS connections (wrk).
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
IDLE_SESSIONS=${IDLE_SESSIONS:-10000}
HANDSHAKE_PROCS=${HANDSHAKE_PROCS:-6}
WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK"
# Each wss session holds three descriptors in the server (TLS socket and a socket pair).
ulimit -Hn 65536 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
MAX_SESSIONS=$((($(ulimit -n) - 256) / 3))
if [ "$IDLE_SESSIONS" -gt "$MAX_SESSIONS" ]; then
  echo "open-files limit $(ulimit -n) holds at most ${MAX_SESSIONS} wss sessions; measuring that many"
  IDLE_SESSIONS=$MAX_SESSIONS
fi
# Every measurement starts on a fresh server and data directory, so freed memory of one
# does not hide the cost of the next.
# start_server [plain]: plain = TLS off, the gateway on PORT.
start_server() {
  rm -rf data && : >"$WORK/out.log"
  local tls_auto=true
  [ "${1:-}" = plain ] && tls_auto=false
  env -i PATH="$PATH" HOME="$HOME" PORT="$PORT" TLS_PORT="$TLS_PORT" TLS_AUTO="$tls_auto" taskset -c "$SERVER_CPUS" "$BIN" >"$WORK/out.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 500); do grep -q '"msg":"server listening"' "$WORK/out.log" 2>/dev/null && break; sleep 0.01; done
  if [ "$tls_auto" = true ]; then
    curl -fsS --cacert data/qiro.crt "https://localhost:${TLS_PORT}/api/ping" >/dev/null
  else
    curl -fsS "http://127.0.0.1:${PORT}/api/ping" >/dev/null
  fi
}
stop_server() { kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""; }
start_server
echo "idle wss:// gateway sessions (${IDLE_SESSIONS}):"
taskset -c "$CLIENT_CPUS" python3 "$ROOT/bench/tls_load.py" idle "$TLS_PORT" data/qiro.crt "$PID" "$IDLE_SESSIONS" 8
stop_server
# The same number of plain ws:// sessions on a fresh server, to split TLS from the gateway.
start_server plain
echo "idle ws:// gateway sessions (${IDLE_SESSIONS}), for comparison:"
taskset -c "$CLIENT_CPUS" python3 "$ROOT/bench/tls_load.py" idle "$PORT" - "$PID" "$IDLE_SESSIONS" 8 "$PORT"
stop_server
start_server
echo "new TLS 1.3 handshakes (no resumption, GET /api/ping each), ${SECONDS_EACH} s:"
taskset -c "$CLIENT_CPUS" python3 "$ROOT/bench/tls_load.py" handshakes "$TLS_PORT" "$HANDSHAKE_PROCS" "$SECONDS_EACH"
echo "GET /api/ping over kept-alive HTTPS (wrk -t2 -c64):"
taskset -c "$CLIENT_CPUS" wrk -t2 -c64 -d"${SECONDS_EACH}s" --latency "https://127.0.0.1:${TLS_PORT}/api/ping" |
  grep -E "Requests/sec|99%|50%"
echo "server RSS: $(grep VmRSS /proc/$PID/status)"
