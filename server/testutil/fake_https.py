#!/usr/bin/env python3
"""A scripted HTTPS server on 127.0.0.1 standing in for an outside service in tests.

Files under --root are served for GET (the longest body is streamed). The control
file <root>/_control.json, read again on every request, scripts answers:
  {"answers": {"METHOD /path": [{"status": 200, "body": "...", "delay_ms": 0,
                                  "headers": {"Location": "..."}}, ...]},
   "slow": {"/path": {"chunk": 65536, "delay_ms": 50}}}
A scripted list is consumed in order, its last entry repeating. "body_file" (a file
under --root) answers its bytes as they are instead of "body". "hold": NAME keeps the
answer back until the file <root>/_release_NAME exists (at most 60 s), so a test decides
when an exchange ends instead of guessing a delay. Every request is
appended to <root>/_requests.jsonl (method, path, headers, body) before it is answered.
The bound port is written to --port-file.
"""
import argparse, json, os, ssl, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CONSUMED = {}


def control(root):
    try:
        with open(os.path.join(root, "_control.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, body):
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}, "body": body.decode("latin-1")}
        with LOCK:
            with open(os.path.join(self.server.root, "_requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

    def _scripted(self, ctl):
        key = self.command + " " + self.path.split("?")[0]
        script = ctl.get("answers", {}).get(key)
        if not script:
            return None
        with LOCK:
            n = CONSUMED.get(key, 0)
            CONSUMED[key] = n + 1
        return script[min(n, len(script) - 1)]

    def _answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _serve_file(self, ctl):
        rel = self.path.split("?")[0].lstrip("/")
        parts = rel.split("/")
        if not rel or any(p in ("", ".", "..") or p.startswith("_") for p in parts):
            return self._answer(404)
        path = os.path.join(self.server.root, *parts)
        if not os.path.isfile(path):
            return self._answer(404)
        slow = ctl.get("slow", {}).get("/" + rel)
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = slow["chunk"] if slow else 1 << 20
        with open(path, "rb") as f:
            while True:
                data = f.read(chunk)
                if not data:
                    break
                self.wfile.write(data)
                if slow:
                    time.sleep(slow["delay_ms"] / 1000.0)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self._record(body)
        ctl = control(self.server.root)
        s = self._scripted(ctl)
        if s is not None:
            time.sleep(s.get("delay_ms", 0) / 1000.0)
            if s.get("hold"):
                release = os.path.join(self.server.root, "_release_" + s["hold"])
                end = time.monotonic() + 60
                while not os.path.exists(release) and time.monotonic() < end:
                    time.sleep(0.02)
            body = s.get("body", "").encode()
            if "body_file" in s:
                with open(os.path.join(self.server.root, s["body_file"]), "rb") as f:
                    body = f.read()
            return self._answer(s.get("status", 200), body, s.get("headers"))
        if self.command == "GET":
            return self._serve_file(ctl)
        return self._answer(404)

    do_GET = do_POST = do_DELETE = do_PUT = _handle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--plain", action="store_true", help="plain HTTP, no TLS")
    a = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.root = a.root
    if not a.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, a.port_file)
    srv.serve_forever()


if __name__ == "__main__":
    main()
