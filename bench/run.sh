#!/usr/bin/env bash
# Load benchmark of the HTTP frame: GET /api/ping over keep-alive with wrk from a
# second process on loopback. Prints requests/s and the latency distribution (p99),
# the server's CPU time per request over the run, and the time from start to the
# "server listening" record on an empty data directory.
#
#   bash bench/run.sh [build dir]          (make bench)
#   SERVER_CPUS=0,1 WRK_CPUS=2,3 DURATION=10s CONNECTIONS=64 THREADS=2 bash bench/run.sh
#   BARE=1 bash bench/run.sh   (the network layer alone: bench/http_bare_server, no database or log)
set -euo pipefail

BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${ROOT}/${BUILD_DIR}/qirova
[ "${BARE:-0}" = 1 ] && BIN=${ROOT}/${BUILD_DIR}/bench/http_bare_server
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-0,1}
WRK_CPUS=${WRK_CPUS:-2,3}

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)"; exit 1; }
[ -x "$BIN" ] || { echo "no binary at $BIN (make build)"; exit 1; }

WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

pin() { if command -v taskset >/dev/null; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }

cd "$WORK"
START=$(date +%s%N)
# Started without the pin() function: its $! would be the shell running the function,
# and the cleanup would leave the server running.
if command -v taskset >/dev/null; then
  TLS_AUTO=false PORT=0 taskset -c "$SERVER_CPUS" "$BIN" >"$WORK/out.log" 2>&1 &
else
  TLS_AUTO=false PORT=0 "$BIN" >"$WORK/out.log" 2>&1 &
fi
PID=$!
ADDR=""
for _ in $(seq 1 500); do
  ADDR=$(grep -o '"msg":"server listening","addr":"[^"]*"' "$WORK/out.log" 2>/dev/null | head -1 | sed 's/.*"addr":"\(.*\)"/\1/' || true)
  [ -z "$ADDR" ] && ADDR=$(grep -o 'server listening addr=[^ ]*' "$WORK/out.log" 2>/dev/null | head -1 | sed 's/.*addr=//' || true)
  [ -n "$ADDR" ] && break
  sleep 0.01
done
[ -n "$ADDR" ] || { echo "server did not start:"; cat "$WORK/out.log"; exit 1; }
READY=$(date +%s%N)
PORTNUM=${ADDR##*:}
echo "cold start to listening: $(( (READY - START) / 1000000 )) ms (includes polling, 10 ms steps)"

URL="http://127.0.0.1:${PORTNUM}/api/ping"
curl -fsS "$URL" >/dev/null
# Warm-up, then the measured run.
pin "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$URL" >/dev/null
echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency $URL (server on CPUs $SERVER_CPUS, wrk on $WRK_CPUS)"
. "$ROOT/bench/cpu_ticks.sh"
server_pids() { echo "$PID"; }
measured_wrk pin "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$URL"
