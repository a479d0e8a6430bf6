#!/usr/bin/env python3
"""Mixed use of the real server over a poor link, with its resident memory sampled: gateway
sessions (each follows three channels; some send every second), uploads and their downloads,
and backups made and downloaded, all through bench/delay_proxy.py (40 +/- 10 ms each way) on
loopback. Then the same clients leave, and the memory is read again after the trimmer's time.
Loopback only; every loop bounded in count and time.
  poor_link.py QIROVA_BINARY [SECONDS=180] [SESSIONS=150]
HEAPTRACK=1 runs the server under heaptrack (its file name is printed)."""
import asyncio
import base64
import hashlib
import hmac
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tls_load import client_ctx, rss_kib  # noqa: E402
SECRET = "poor-link-bench-secret-8d1e5a0c93f24b7e"


def b64(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def token(uid):
    now = time.time()
    head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    body = b64(json.dumps({"sub": uid, "iat": int(now), "exp": int(now) + 7200, "iat_ms": int(now * 1000)},
                          separators=(",", ":")).encode())
    sig = b64(hmac.new(SECRET.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
    return f"{head}.{body}.{sig}"


async def http(port, method, path, tok, body=b"", ctype="application/json", read_limit=None, timeout=120):
    """One request on its own connection; (status, body)."""
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=client_ctx()), timeout)
    try:
        head = (f"{method} {path} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {tok}\r\n"
                f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        w.write(head.encode() + body)
        await w.drain()
        data = await asyncio.wait_for(r.read(-1) if read_limit is None else r.read(read_limit), timeout)
        status = int(data.split(b" ", 2)[1]) if data.startswith(b"HTTP/") else 0
        return status, data.partition(b"\r\n\r\n")[2]
    finally:
        w.close()


class Gateway:
    """One gateway session (wss through the proxy), frames read as they come."""

    def __init__(self, port, uid):
        self.port, self.uid = port, uid
        self.frames = 0

    async def open(self):
        self.r, self.w = await asyncio.open_connection("127.0.0.1", self.port, ssl=client_ctx())
        key = base64.b64encode(os.urandom(16)).decode()
        self.w.write((f"GET /ws?token={token(self.uid)}&p=B3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                      f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        await self.w.drain()
        head = await asyncio.wait_for(self.r.readuntil(b"\r\n\r\n"), 60)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError(head[:80])

    async def send(self, op, d):
        data = json.dumps({"v": 1, "op": op, "d": d}).encode()
        mask = os.urandom(4)
        n = len(data)
        hdr = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
        self.w.write(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        await self.w.drain()

    async def read_loop(self, until):
        while time.monotonic() < until:
            try:
                h = await asyncio.wait_for(self.r.readexactly(2), max(0.1, until - time.monotonic()))
            except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
                return
            n = h[1] & 0x7F
            if n == 126:
                n = int.from_bytes(await self.r.readexactly(2), "big")
            elif n == 127:
                n = int.from_bytes(await self.r.readexactly(8), "big")
            payload = await self.r.readexactly(n)
            op = h[0] & 0x0F
            if op == 0x9:  # ping: pong
                mask = os.urandom(4)
                self.w.write(bytes([0x8A, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
            elif op == 0x8:
                return
            else:
                self.frames += payload.count(b"\n") + 1

    def close(self):
        try:
            self.w.close()
        except Exception:
            pass


async def run(port, direct_port, pid, seconds, sessions, channels, log):
    until = time.monotonic() + seconds
    gws = [Gateway(port, f"m{i % 40}") for i in range(sessions)]
    for i in range(0, sessions, 25):  # a restart's reconnects: in quick batches
        await asyncio.gather(*(g.open() for g in gws[i:i + 25]))
    for g in gws:
        for ch in channels:
            await g.send("SUBSCRIBE", {"channel_id": ch})
    readers = [asyncio.create_task(g.read_loop(until)) for g in gws]
    stats = {"sent": 0, "uploads": 0, "downloads": 0, "backups": 0, "failed": 0}

    async def senders():
        k = 0
        while time.monotonic() < until:
            for g in gws[:15]:
                await g.send("MSG_SEND", {"client_msg_id": str(uuid.uuid4()), "channel_id": random.choice(channels),
                                          "content": "x" * random.randint(20, 400)})
                stats["sent"] += 1
            k += 1
            await asyncio.sleep(1)

    async def files():
        boundary = "poorlinkboundary7f3a"
        while time.monotonic() < until:
            data = os.urandom(random.randint(256, 2048) * 1024)
            body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                    f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
            try:
                st, out = await http(port, "POST", "/api/upload?context=dm", token("m1"), body,
                                     f"multipart/form-data; boundary={boundary}")
                url = json.loads(out).get("url", "") if st == 200 else ""
                if url:
                    stats["uploads"] += 1
                    st, _ = await http(port, "GET", url, token("m2"))
                    stats["downloads" if st == 200 else "failed"] += 1
                else:
                    stats["failed"] += 1
            except Exception:
                stats["failed"] += 1
            await asyncio.sleep(2)

    async def backups():
        await asyncio.sleep(20)
        while time.monotonic() < until:
            try:
                st, out = await http(direct_port, "POST", "/api/admin/backup", token("own"), b"{}")
                name = json.loads(out)["backup"]["path"] if st == 200 else ""
                if name:
                    stats["backups"] += 1
                    # A slow download of it, over the poor link.
                    await http(port, "GET", f"/api/admin/backup/download?file={name}", token("own"), timeout=300)
                    await http(direct_port, "DELETE", f"/api/admin/backup?file={name}", token("own"))
                else:
                    stats["failed"] += 1
            except Exception:
                stats["failed"] += 1
            await asyncio.sleep(60)

    async def sampler():
        t0 = time.monotonic()
        while time.monotonic() < until:
            log(f"t={time.monotonic() - t0:5.0f}s rss={rss_kib(pid) / 1024:.1f} MiB {stats}")
            await asyncio.sleep(10)

    await asyncio.gather(senders(), files(), backups(), sampler(), *readers, return_exceptions=True)
    for g in gws:
        g.close()
    return stats


def main():
    binary = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 180
    sessions = int(sys.argv[3]) if len(sys.argv) > 3 else 150
    work = tempfile.mkdtemp(prefix="poorlink-")
    env = {"PATH": os.environ["PATH"], "HOME": work, "PORT": "0", "TLS_PORT": "0", "JWT_SECRET": SECRET,
           "EMAIL_ENABLED": "false"}
    cmd = [binary]
    if os.environ.get("HEAPTRACK"):
        cmd = ["heaptrack", "-o", os.path.join(work, "heap")] + cmd
    out = open(os.path.join(work, "server.out"), "w+")
    srv = subprocess.Popen(cmd, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
    log = lambda m: print(m, flush=True)
    proxy = None
    pid = 0
    try:
        port = 0
        for _ in range(600):
            out.seek(0)
            text = out.read()
            if any("server listening" in l and "redirect" not in l for l in text.splitlines()):
                for line in text.splitlines():
                    if "server listening" in line and "addr" in line and "redirect" not in line:
                        port = int(line.split('"addr":"')[1].split('"')[0].rsplit(":", 1)[1]) if '"addr":"' in line \
                            else int(line.split("addr=")[1].split()[0].rsplit(":", 1)[1])
                break
            time.sleep(0.1)
        if not port:
            raise SystemExit("the server did not start:\n" + text)
        pid = srv.pid
        if os.environ.get("HEAPTRACK"):  # the server is heaptrack's child
            kids = subprocess.run(["pgrep", "-P", str(srv.pid)], capture_output=True, text=True).stdout.split()
            for k in kids:
                try:
                    if os.readlink(f"/proc/{k}/exe") == os.path.realpath(binary):
                        pid = int(k)
                except OSError:
                    pass
        db = sqlite3.connect(os.path.join(work, "data", "qiro.db"), timeout=10)
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        users = [("own", "owner")] + [(f"m{i}", "member") for i in range(40)]
        for uid, role in users:
            db.execute("INSERT INTO users (id, username, password_hash, nickname, role, status, signed_eula_version, "
                       "signed_privacy_version, created_at) VALUES (?, ?, 'x', ?, ?, 'offline', '2026-10-16', "
                       "'2026-10-16', ?)", (uid, "name-" + uid, "nick-" + uid, role, now))
        db.commit()
        channels = []
        for k in range(3):
            st, body = asyncio.run(http(port, "POST", "/api/channels", token("own"),
                                        json.dumps({"name": f"link-{k}", "type": "text"}).encode()))
            channels.append(json.loads(body)["channel"]["id"])
        proxy = subprocess.Popen([sys.executable, os.path.join(HERE, "delay_proxy.py"), "0", str(port), "40", "10",
                                  str(seconds + 600)], stdout=subprocess.PIPE, text=True)
        pport = int(proxy.stdout.readline().split()[1])
        time.sleep(3)
        idle = rss_kib(pid)
        log(f"idle rss={idle / 1024:.1f} MiB; server port {port}, proxy port {pport}")
        stats = asyncio.run(run(pport, port, pid, seconds, sessions, channels, log))
        log(f"load over: rss={rss_kib(pid) / 1024:.1f} MiB {stats}")
        for s in (10, 20, 30):
            time.sleep(10)
            log(f"{s} s after: rss={rss_kib(pid) / 1024:.1f} MiB")
    finally:
        if proxy:
            proxy.terminate()
        if os.environ.get("HEAPTRACK") and pid and pid != srv.pid:
            os.kill(pid, 15)  # the server itself: heaptrack writes its data once it ends
        else:
            srv.terminate()
        srv.wait(120)
        if os.environ.get("HEAPTRACK"):
            print("heaptrack file:", [f for f in os.listdir(work) if f.startswith("heap")], "in", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
