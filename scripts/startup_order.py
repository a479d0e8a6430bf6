#!/usr/bin/env python3
"""Writes server/startup_order.txt for scripts/startup-order.sh.

usage: startup_order.py INSTRUMENTED_SERVER NORMAL_SERVER OUTPUT

Starts the instrumented server twice in a temporary directory (the first start makes the data
directory; the second, over an existing database, is recorded) and lists the functions the second
one ran before its background loops started, in the order it first ran them. Only functions the
normal build has out of line are kept: the others were inlined there and have no section."""
import bisect, os, shutil, signal, socket, subprocess, sys, tempfile, time

instrumented, normal, output = (os.path.abspath(p) for p in sys.argv[1:4])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_once(work, record):
    port = free_port()
    env = {"PATH": os.environ.get("PATH", ""), "HOME": work, "TLS_AUTO": "false", "PORT": str(port),
           "JWT_SECRET": "startup-order-secret-7f3a9c2e51d84b06", "EMAIL_ENABLED": "false"}
    if record:
        env["ORDER_OUT"] = record
    p = subprocess.Popen([instrumented], env=env, cwd=work, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                    c.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    if c.recv(16).startswith(b"HTTP/1.1 200"):
                        break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            sys.exit("the instrumented server did not answer within 120 s")
        time.sleep(1.5)  # past the background loops' start, which ends the list
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait(60)


def text_symbols(binary):
    out = subprocess.run(["nm", "--defined-only", "-n", binary], capture_output=True, text=True, check=True).stdout
    syms = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwWi":
            syms.append((int(parts[0], 16), parts[2]))
    return syms


def first_calls(dump):
    base, calls = None, []
    for line in open(dump):
        if line.startswith("MAP "):
            f = line.split()
            if base is None and len(f) >= 7 and f[6] == os.path.realpath(instrumented) and int(f[3], 16) == 0:
                base = int(f[1].split("-")[0], 16)
        else:
            addr, at = line.split()
            calls.append((int(at), int(addr, 16)))
    if base is None:
        sys.exit("the instrumented server's mapping is missing from the record")
    return base, sorted(calls)


work = tempfile.mkdtemp()
try:
    start_once(work, None)
    dump = os.path.join(work, "order.txt")
    start_once(work, dump)
    base, calls = first_calls(dump)
finally:
    shutil.rmtree(work, ignore_errors=True)

syms = text_symbols(instrumented)
starts = [a for a, _ in syms]
names = []
for _, addr in calls:
    i = bisect.bisect_right(starts, addr - base) - 1
    if i >= 0 and starts[i] == addr - base:
        names.append(syms[i][1])
demangled = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True, check=True).stdout.split("\n")
cut = next((i for i, d in enumerate(demangled) if "start_background_loops" in d), None)
if cut is None:
    sys.exit("the record does not reach the background loops' start")
out_of_line = {name.split(".")[0] for _, name in text_symbols(normal)}
kept, seen = [], set()
for name in names[:cut]:
    if name in out_of_line and name not in seen:
        seen.add(name)
        kept.append(name)
with open(output, "w") as f:
    f.write("\n".join(kept) + "\n")
print(f"{len(kept)} functions written to {output}")
