#!/usr/bin/env bash
# The reference for make bench: Debian's nginx answering a fixed 200 on loopback,
# pinned to the same cores and loaded with the same wrk run as bench/run.sh.
#   bash bench/ref_nginx.sh            (make bench-ref)
#   SERVER_CPUS=0,1 WRK_CPUS=2,3 DURATION=10s CONNECTIONS=64 THREADS=2 bash bench/ref_nginx.sh
set -euo pipefail
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
SERVER_CPUS=${SERVER_CPUS:-0,1}
WRK_CPUS=${WRK_CPUS:-2,3}
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (scripts/install-deps.sh)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/install-deps.sh)"; exit 1; }

WORK=$(mktemp -d)
PID=""
cleanup() {
  # $! is the shell that runs the pinned nginx, not nginx's master: stop the master by its
  # pid file and wait for it, or every run leaves an nginx behind.
  local master=""
  [ -f "$WORK/nginx.pid" ] && master=$(cat "$WORK/nginx.pid")
  if [ -n "$master" ]; then
    kill "$master" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$master" 2>/dev/null || break; sleep 0.05; done
  fi
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
pin() { if command -v taskset >/dev/null; then taskset -c "$1" "${@:2}"; else "${@:2}"; fi; }

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
WORKERS=$(echo "$SERVER_CPUS" | tr ',' '\n' | wc -l)
mkdir -p "$WORK/tmp"
cat > "$WORK/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
master_process on;
pid $WORK/nginx.pid;
error_log $WORK/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp;
  proxy_temp_path $WORK/tmp;
  fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp;
  scgi_temp_path $WORK/tmp;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$PORT;
    location / { default_type application/json; return 200 '{"message":"pong"}'; }
  }
}
CONF
pin "$SERVER_CPUS" "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" >"$WORK/out.log" 2>&1 &
PID=$!
URL="http://127.0.0.1:${PORT}/api/ping"
for _ in $(seq 1 200); do curl -fsS "$URL" >/dev/null 2>&1 && break; sleep 0.02; done
curl -fsS "$URL" >/dev/null || { echo "nginx did not start:"; cat "$WORK/out.log" "$WORK/error.log"; exit 1; }
pin "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d2s "$URL" >/dev/null
echo "nginx fixed 200: wrk -t$THREADS -c$CONNECTIONS -d$DURATION --latency $URL (nginx on CPUs $SERVER_CPUS, wrk on $WRK_CPUS)"
. "$(cd "$(dirname "$0")" && pwd)/cpu_ticks.sh"
# The master and its workers.
server_pids() { local m; m=$(cat "$WORK/nginx.pid"); echo "$m" $(ps -o pid= --ppid "$m"); }
measured_wrk pin "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$URL"
