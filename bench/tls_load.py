#!/usr/bin/env python3
"""TLS load client for bench/tls.sh, loopback only, bounded in count and time.

  tls_load.py handshakes PORT [procs] [seconds] [max_per_proc]
      new full TLS 1.3 handshakes (no resumption), one GET /api/ping each, from `procs`
      processes; prints handshakes/s.
  tls_load.py idle PORT CAFILE SERVER_PID [sessions] [procs]
      registers a user, opens `sessions` wss:// gateway sessions that each get 101 and their
      first frame, then reports the server's RSS growth per idle session.
"""
import base64
import http.client
import json
import multiprocessing as mp
import os
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"


def client_ctx(cafile=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if cafile:
        ctx.load_verify_locations(cafile)
    else:
        # The server's work per handshake is the same either way; skipping the check keeps
        # the client cheaper so it can push the server harder.
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx


def handshake_worker(port, seconds, max_count, out):
    ctx = client_ctx()
    req = b"GET /api/ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    ok = errors = reused = 0
    deadline = time.monotonic() + seconds
    while ok + errors < max_count and time.monotonic() < deadline:
        try:
            raw = socket.create_connection((HOST, port), timeout=5)
            with ctx.wrap_socket(raw, server_hostname="localhost") as t:
                reused += t.session_reused
                t.sendall(req)
                buf = b""
                while True:
                    chunk = t.recv(4096)
                    if not chunk:
                        break
                    buf += chunk
                if buf.startswith(b"HTTP/1.1 200"):
                    ok += 1
                else:
                    errors += 1
        except (OSError, ssl.SSLError):
            errors += 1
    out.put((ok, errors, reused))


def handshakes(port, procs=6, seconds=10, max_per_proc=200000):
    out = mp.Queue()
    ps = [mp.Process(target=handshake_worker, args=(port, seconds, max_per_proc, out)) for _ in range(procs)]
    start = time.monotonic()
    for p in ps:
        p.start()
    results = [out.get(timeout=seconds + 30) for _ in ps]
    wall = time.monotonic() - start
    for p in ps:
        p.join(timeout=10)
    ok = sum(r[0] for r in results)
    errors = sum(r[1] for r in results)
    reused = sum(r[2] for r in results)
    print(f"  {ok} handshakes + requests in {wall:.1f} s from {procs} client processes: "
          f"{ok / wall:.0f}/s (errors {errors}, resumed {reused})")


def https_json(port, cafile, method, path, body, token=None):
    if cafile == "-":  # plain HTTP (the comparison run)
        conn = http.client.HTTPConnection("localhost", port, timeout=10)
    else:
        conn = http.client.HTTPSConnection("localhost", port, context=client_ctx(cafile), timeout=10)
    conn._create_connection = lambda addr, timeout, source: socket.create_connection((HOST, port), timeout)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = conn.getresponse()
    data = r.read()
    conn.close()
    if r.status >= 300:
        raise SystemExit(f"{method} {path}: {r.status} {data[:200]!r}")
    return json.loads(data)


def open_session(ctx, port, token):
    raw = socket.create_connection((HOST, port), timeout=10)
    t = ctx.wrap_socket(raw, server_hostname="localhost") if ctx else raw
    key = base64.b64encode(os.urandom(16)).decode()
    t.sendall((f"GET /ws?token={token}&p=B3 HTTP/1.1\r\nHost: localhost:{port}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = t.recv(4096)
        if not chunk:
            raise OSError("closed during upgrade")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 101"):
        raise OSError(head.split(b"\r\n")[0].decode())
    if not rest:
        rest = t.recv(65536)  # the first frame (HELLO)
    if not rest:
        raise OSError("no first frame")
    return t


def idle_worker(port, cafile, token, count, ready, quit_ev, plain_port):
    ctx = None if plain_port else client_ctx(cafile)
    port = plain_port or port
    held, errors = [], 0
    deadline = time.monotonic() + 120
    while len(held) < count and errors < 50 and time.monotonic() < deadline:
        try:
            held.append(open_session(ctx, port, token))
        except (OSError, ssl.SSLError):
            errors += 1
    ready.put((len(held), errors))
    quit_ev.wait(timeout=300)
    for t in held:
        t.close()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle(port, cafile, pid, sessions=10000, procs=8, plain_port=0):
    """plain_port: open the sessions as ws:// on that port instead (the same gateway without TLS),
    for comparison."""
    reg = https_json(port, cafile, "POST", "/api/auth/register",
                     {"username": "benchuser", "password": "bench-secret-123"})
    token = reg["access_token"]
    me = https_json(port, cafile, "GET", "/api/legal/me", None, token)
    cur = me["current_versions"]
    https_json(port, cafile, "POST", "/api/legal/sign",
               {"eula_version": cur["eula"], "privacy_version": cur["privacy"], "source": "web"}, token)
    time.sleep(1)
    before = rss_kib(pid)
    ready, quit_ev = mp.Queue(), mp.Event()
    share = [sessions // procs + (1 if i < sessions % procs else 0) for i in range(procs)]
    start = time.monotonic()
    ps = [mp.Process(target=idle_worker, args=(port, cafile, token, n, ready, quit_ev, plain_port)) for n in share]
    for p in ps:
        p.start()
    got = [ready.get(timeout=200) for _ in ps]
    opened = sum(g[0] for g in got)
    errors = sum(g[1] for g in got)
    took = time.monotonic() - start
    time.sleep(3)  # let the server settle: bootstrap frames sent, buffers released
    after = rss_kib(pid)
    quit_ev.set()
    for p in ps:
        p.join(timeout=60)
    per = (after - before) / opened if opened else 0
    kind = "ws" if plain_port else "wss"
    print(f"  {opened} idle {kind} sessions open (errors {errors}) in {took:.1f} s; server RSS "
          f"{before / 1024:.1f} MiB -> {after / 1024:.1f} MiB: {per:.1f} KiB per session")


def main():
    mode = sys.argv[1]
    if mode == "handshakes":
        args = [int(a) for a in sys.argv[2:]]
        handshakes(*args)
    elif mode == "idle":
        port, cafile, pid = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
        idle(port, cafile, pid, *[int(a) for a in sys.argv[5:]])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
