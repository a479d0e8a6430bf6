#!/usr/bin/env python3
"""A poor link on loopback: a TCP proxy that holds every chunk 40 +/- 10 ms each way (in
order), for measuring what a slow path makes the server hold. Loopback only.
  delay_proxy.py LISTEN_PORT TARGET_PORT [DELAY_MS=40] [JITTER_MS=10] [SECONDS=600]
Prints "listening PORT" once ready; stops by itself after SECONDS."""
import asyncio
import random
import sys
import time

HOST = "127.0.0.1"


async def pump(reader, writer, delay, jitter):
    """Copies one direction, each chunk delivered delay +/- jitter after it came, in order.
    At most 16 chunks (1 MiB) wait: past that the proxy stops reading, so a reader slower
    than the sender is slow to the sender too, as on a real link."""
    queue = asyncio.Queue(maxsize=16)
    loop = asyncio.get_running_loop()

    async def deliver():
        while True:
            at, data = await queue.get()
            wait = at - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                try:
                    writer.write_eof()
                except Exception:
                    pass
                return
            writer.write(data)
            await writer.drain()

    task = asyncio.create_task(deliver())
    last = 0.0
    try:
        while True:
            data = await reader.read(65536)
            last = max(last, loop.time() + (delay + random.uniform(-jitter, jitter)) / 1000.0)
            await queue.put((last, data or None))
            if not data:
                break
        await task
    except Exception:
        task.cancel()
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def main():
    listen, target = int(sys.argv[1]), int(sys.argv[2])
    delay = float(sys.argv[3]) if len(sys.argv) > 3 else 40.0
    jitter = float(sys.argv[4]) if len(sys.argv) > 4 else 10.0
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 600.0

    async def handle(cr, cw):
        try:
            sr, sw = await asyncio.open_connection(HOST, target)
        except OSError:
            cw.close()
            return
        await asyncio.gather(pump(cr, sw, delay, jitter), pump(sr, cw, delay, jitter), return_exceptions=True)

    server = await asyncio.start_server(handle, HOST, listen, backlog=4096)
    print("listening", server.sockets[0].getsockname()[1], flush=True)
    end = time.monotonic() + seconds
    async with server:
        while time.monotonic() < end:
            await asyncio.sleep(1)


if __name__ == "__main__":
    asyncio.run(main())
