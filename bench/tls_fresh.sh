#!/usr/bin/env bash
# New TLS connections on freshly started servers, beside nginx: ROUNDS (10) times a new
# server process (its own empty data directory, the same certificate) gets SECONDS_EACH (10)
# of full TLS 1.3 handshakes (no resumption, GET /api/ping each, then close) from PROCS (4)
# client processes (bench/tls_load.py), and so does Debian's nginx with that certificate,
# the two interleaved (who goes first alternates). Servers on SERVER_CPUS, clients on
# CLIENT_CPUS. Per round: both rates, the ratio and our CPU per handshake against nginx's;
# a round at under 200 handshakes a second is named, as that is a connection waiting tens
# of milliseconds for nothing.
#   bash bench/tls_fresh.sh [build dir]      (make bench-tls-fresh)
set -euo pipefail
BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${ROOT}/${BUILD_DIR}/qirova
ROUNDS=${ROUNDS:-10}
SECONDS_EACH=${SECONDS_EACH:-10}
PROCS=${PROCS:-4}
SERVER_CPUS=${SERVER_CPUS:-0,1}
CLIENT_CPUS=${CLIENT_CPUS:-2,3,4,5}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (scripts/install-deps.sh)"; exit 1; }
WORK=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; }
  if [ -f "$WORK/nginx/nginx.pid" ]; then
    local m
    m=$(cat "$WORK/nginx/nginx.pid")
    kill "$m" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$m" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# CPU time (user + system ticks) of a process and its children.
ticks() {
  local sum=0 p f
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    f=$(sed 's/.*) //' "/proc/$p/stat")
    sum=$((sum + $(echo "$f" | awk '{print $12 + $13}')))
  done
  echo "$sum"
}

# start_ours DIR: a new server in DIR (its data directory made from the certificate pair).
start_ours() {
  local dir=$1
  mkdir -p "$dir/data"
  [ -f "$WORK/qiro.crt" ] && cp "$WORK/qiro.crt" "$WORK/qiro.key" "$dir/data/"
  : >"$dir/out.log"
  (cd "$dir" && exec env -i PATH="$PATH" HOME="$dir" PORT="$(free_port)" TLS_PORT="$TLS_PORT" TLS_AUTO=true \
    taskset -c "$SERVER_CPUS" "$BIN" >"$dir/out.log" 2>&1) &
  PID=$!
  for _ in $(seq 1 1000); do grep -q '"msg":"server listening"' "$dir/out.log" 2>/dev/null && break; sleep 0.01; done
}
stop_ours() { kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; PID=""; }

# count PORT: handshakes done and handshakes per second from the client processes.
count() {
  taskset -c "$CLIENT_CPUS" python3 "$ROOT/bench/tls_load.py" handshakes "$1" "$PROCS" "$SECONDS_EACH" |
    sed -n 's/^ *\([0-9]*\) handshakes.* s from .* processes: \([0-9]*\)\/s.*/\1 \2/p'
}

TLS_PORT=$(free_port)
# The certificate: made by a first start, reused by every later one and by nginx.
start_ours "$WORK/first"
stop_ours
cp "$WORK/first/data/qiro.crt" "$WORK/first/data/qiro.key" "$WORK/"
NG_PORT=$(free_port)
WORKERS=$(echo "$SERVER_CPUS" | tr ',' '\n' | wc -l)
mkdir -p "$WORK/nginx/tmp"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp;
  server {
    listen 127.0.0.1:$NG_PORT ssl http2;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_certificate $WORK/qiro.crt;
    ssl_certificate_key $WORK/qiro.key;
    location /api/ping { default_type application/json; return 200 '{"message":"pong"}'; }
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx/out.log" 2>&1 &
for _ in $(seq 1 200); do [ -f "$WORK/nginx/nginx.pid" ] && break; sleep 0.02; done
sleep 0.2
NG_PIDS="$(cat "$WORK/nginx/nginx.pid") $(cat "/proc/$(cat "$WORK/nginx/nginx.pid")/task/$(cat "$WORK/nginx/nginx.pid")/children")"
echo "fresh servers, ${ROUNDS} rounds of ${SECONDS_EACH} s of new TLS 1.3 handshakes (GET /api/ping each, no resumption) from ${PROCS} client processes; servers on CPUs ${SERVER_CPUS}, clients on ${CLIENT_CPUS}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf "%5s %10s %10s %7s %12s\n" round "ours/s" "nginx/s" ratio "cpu ratio"
slow=0
for r in $(seq 1 "$ROUNDS"); do
  start_ours "$WORK/round$r"
  measure_ours() {
    local t0 t1
    t0=$(ticks "$PID" $(pgrep -P "$PID" || true))
    read -r o_n o_rate < <(count "$TLS_PORT")
    t1=$(ticks "$PID" $(pgrep -P "$PID" || true))
    o_cpu=$((t1 - t0))
  }
  measure_nginx() {
    local t0 t1
    t0=$(ticks $NG_PIDS)
    read -r n_n n_rate < <(count "$NG_PORT")
    t1=$(ticks $NG_PIDS)
    n_cpu=$((t1 - t0))
  }
  if [ $((r % 2)) -eq 1 ]; then measure_ours; measure_nginx; else measure_nginx; measure_ours; fi
  stop_ours
  rm -rf "$WORK/round$r"
  ratio=$(awk -v a="$o_rate" -v b="$n_rate" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
  cpu=$(awk -v oc="$o_cpu" -v on="$o_n" -v nc="$n_cpu" -v nn="$n_n" \
    'BEGIN { if (on > 0 && nn > 0 && nc > 0) printf "%.2f", (oc / on) / (nc / nn); else print "-" }')
  note=""
  if [ "$o_rate" -lt 200 ]; then note="  <- tens of ms per connection"; slow=$((slow + 1)); fi
  printf "%5s %10s %10s %7s %12s%s\n" "$r" "$o_rate" "$n_rate" "$ratio" "$cpu" "$note"
done
echo "rounds in a slow mode: $slow of $ROUNDS"
