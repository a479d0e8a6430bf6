#!/usr/bin/env bash
# Start-up time: from the exec of the server to its first answered GET /health (plain HTTP,
# an existing data directory: the first start, which creates it, is not counted), beside
# Debian's nginx from its exec to its first answer on loopback. RUNS starts of each,
# interleaved; prints each side's median and "ratio <ours/nginx>".
#   bash bench/cold_start.sh [build dir] [runs]      (make bench-cold-start)
set -euo pipefail
BUILD_DIR=${1:-build}
RUNS=${2:-20}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${ROOT}/${BUILD_DIR}/qirova
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (scripts/install-deps.sh)"; exit 1; }
[ -x "$BIN" ] || { echo "no server binary at $BIN"; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/ours" "$WORK/nginx/tmp"
python3 - "$BIN" "$NGINX" "$WORK" "$RUNS" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

bin_path, nginx, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p

def answered(port, path):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
            c.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            return c.recv(16).startswith(b"HTTP/1.1 200")
    except OSError:
        return False

# Seconds from the exec to the first 200 (polled every 0.5 ms), or None after 30 s.
def start(argv, env, cwd, port, path):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    took = None
    while time.perf_counter() - t0 < 30:
        if answered(port, path):
            took = time.perf_counter() - t0
            break
        time.sleep(0.0005)
    os.killpg(p.pid, signal.SIGTERM)
    try:
        p.wait(15)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
    return took

def ours():
    port = free_port()
    env = {"PATH": os.environ.get("PATH", ""), "HOME": work + "/ours", "TLS_AUTO": "false",
           "PORT": str(port), "JWT_SECRET": "cold-start-bench-secret-0d9e4b71a2c6", "EMAIL_ENABLED": "false"}
    return start([bin_path], env, work + "/ours", port, "/health")

def ref():
    port = free_port()
    conf = f"""worker_processes 1;
daemon off;
master_process on;
pid {work}/nginx/nginx.pid;
error_log {work}/nginx/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx/tmp;
  proxy_temp_path {work}/nginx/tmp;
  fastcgi_temp_path {work}/nginx/tmp;
  uwsgi_temp_path {work}/nginx/tmp;
  scgi_temp_path {work}/nginx/tmp;
  server {{
    listen 127.0.0.1:{port};
    location / {{ default_type application/json; return 200 '{{"status":"ok"}}'; }}
  }}
}}
"""
    with open(work + "/nginx/nginx.conf", "w") as f:
        f.write(conf)
    return start([nginx, "-p", work + "/nginx", "-c", work + "/nginx/nginx.conf"], {"PATH": os.environ.get("PATH", "")},
                 work + "/nginx", port, "/health")

if ours() is None:  # creates the data directory
    sys.exit("the server did not answer /health")
mine, theirs = [], []
for _ in range(runs):
    for side, out in ((ours, mine), (ref, theirs)):
        t = side()
        if t is None:
            sys.exit(f"{side.__name__}: no answer within 30 s")
        out.append(t)
m, n = statistics.median(mine), statistics.median(theirs)
print(f"ours   median {m * 1000:7.2f} ms  (min {min(mine) * 1000:.2f}, max {max(mine) * 1000:.2f}) over {runs} starts")
print(f"nginx  median {n * 1000:7.2f} ms  (min {min(theirs) * 1000:.2f}, max {max(theirs) * 1000:.2f}) over {runs} starts")
print(f"ratio {m / n:.2f}")
PY
