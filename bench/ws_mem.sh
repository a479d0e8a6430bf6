#!/usr/bin/env bash
# Idle WebSocket connections side by side: Node's ws package doing the bare upgrade
# (bench/ws_ref) against our gateway with signed-in sessions (ws_load, plain and over wss),
# SESSIONS held each, memory per connection from the server process's RSS delta (PSS beside it).
# Each case pins both servers to the same CPUs (taskset) and ends in "ratio <x>" =
# the reference's bytes per connection / ours (higher is better).
#   bench/ws_mem.sh BUILD_DIR [SESSIONS=10000]
#   WS_CASES="server_cpus:client_cpus ..." (default "0:4-7 0-3:4-7 0-7:0-7")
set -euo pipefail
B=${1:-build}; N=${2:-10000}
CASES=${WS_CASES:-"0:4-7 0-3:4-7 0-7:0-7"}
HERE=$(cd "$(dirname "$0")" && pwd)
REF="$HERE/ws_ref"

[ -d "$REF/node_modules/ws" ] || { echo "bench/ws_ref/node_modules is missing: run scripts/install-deps.sh" >&2; exit 1; }
# Each side holds SESSIONS sockets; the tools raise their soft limit to the hard one.
ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" -lt $((N + 1000)) ]; then
  echo "open file limit $(ulimit -n) is below $((N + 1000)): raise the hard limit (ulimit -Hn)" >&2; exit 1
fi

field() { sed -E "s/.*$1=([0-9.]+).*/\1/"; }
log=$(mktemp); out=$(mktemp)
trap 'rm -f "$log" "$out"; [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null || true' EXIT

echo "bench-ws: $N idle connections per side, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %H:%M UTC')"
echo "reference: node $(node --version), ws $(node -p "require('$REF/node_modules/ws/package.json').version")"
for c in $CASES; do
  scpu=${c%%:*}; ccpu=${c#*:}
  ncpu=$(taskset -c "$scpu" nproc)
  # The reference: a Node process of its own, measured from outside.
  taskset -c "$scpu" node "$REF/server.mjs" >"$log" 2>&1 &
  node_pid=$!
  for _ in $(seq 100); do grep -q '^listening' "$log" && break; sleep 0.1; done
  port=$(sed -n 's/^listening //p' "$log")
  [ -n "$port" ] || { echo "the reference server did not start: $(cat "$log")" >&2; exit 1; }
  CLIENT_CPUS=$ccpu "$B/bench/ws_load" --ref "$port" "$node_pid" "$N" | tee "$out" | grep -v '^RESULT'
  ref=$(grep '^RESULT' "$out" | field rss_bytes_per_conn)
  kill "$node_pid"; wait "$node_pid" 2>/dev/null || true; node_pid=
  # Ours: the gateway in the load tool's own process, the client forked apart.
  SERVER_CPUS=$scpu CLIENT_CPUS=$ccpu "$B/bench/ws_load" "$N" | tee "$out" | grep -v '^RESULT'
  ours=$(grep '^RESULT' "$out" | field rss_bytes_per_conn)
  # Ours over wss: the same sessions over TLS.
  WSS=1 SERVER_CPUS=$scpu CLIENT_CPUS=$ccpu "$B/bench/ws_load" "$N" | tee "$out" | grep -v '^RESULT'
  wss=$(grep '^RESULT' "$out" | field rss_bytes_per_conn)
  awk -v o="$ours" -v w="$wss" 'BEGIN { printf "ours over wss %.2f KiB, plain %.2f KiB per idle connection\n", w / 1024, o / 1024 }'
  awk -v s="$scpu" -v n="$ncpu" -v o="$ours" -v r="$ref" -v k="$N" 'BEGIN {
    printf "case server CPUs %s (%d): ours %.2f KiB, reference %.2f KiB per idle connection (RSS delta, %d held)\n",
      s, n, o / 1024, r / 1024, k
    printf "ratio %.2f\n", (o > 0 ? r / o : 0) }'
done
