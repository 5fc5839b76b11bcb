#!/usr/bin/python3
"""A websocket peer on loopback for the websocket tests.

server STATE           serves on 127.0.0.1 (port chosen by the system); writes "port N",
                       "open ID" and "close ID CODE REASON" lines to STATE. Binary or text
                       messages starting with "!" are commands, others are echoed:
                       "!three" sends b"1", b"22", b"333"; "!bytes N" sends N bytes; "!text T"
                       sends T as a text message; "!empty" sends b""; "!flood N SIZE" sends N
                       messages of SIZE bytes; "!close" closes with 1000 "bye".
client URL STATE NAME [TICK_MS]
                       connects, sends NAME, then sends "tick" every TICK_MS (when given) and
                       writes "open" and "close CODE REASON" lines to STATE.
flooder URL STATE N SIZE
                       connects, sends N messages of SIZE bytes, writes "flooded", then waits
                       for the close like a client.
"""
import asyncio
import itertools
import sys

import websockets


def record(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


async def serve(state):
    ids = itertools.count(1)

    async def handler(ws, path=None):
        cid = next(ids)
        record(state, f"open {cid}")
        try:
            async for msg in ws:
                data = msg.encode() if isinstance(msg, str) else msg
                if not data.startswith(b"!"):
                    await ws.send(msg)
                    continue
                words = data.decode().split()
                cmd = words[0]
                if cmd == "!three":
                    for part in (b"1", b"22", b"333"):
                        await ws.send(part)
                    record(state, f"sent three {cid}")
                elif cmd == "!bytes":
                    await ws.send(b"b" * int(words[1]))
                elif cmd == "!text":
                    await ws.send(words[1])
                elif cmd == "!empty":
                    await ws.send(b"")
                elif cmd == "!flood":
                    for _ in range(int(words[1])):
                        await ws.send(b"f" * int(words[2]))
                    record(state, f"flooded {cid}")
                elif cmd == "!close":
                    await ws.close(1000, "bye")
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        record(state, f"close {cid} {ws.close_code} {ws.close_reason}")

    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        record(state, f"port {port}")
        await asyncio.Future()


async def client(url, state, name, tick_ms):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        record(state, "open")
        await ws.send(name.encode())
        try:
            if tick_ms is None:
                await ws.wait_closed()
            else:
                while True:
                    await asyncio.sleep(tick_ms / 1000.0)
                    await ws.send(b"tick")
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        record(state, f"close {ws.close_code} {ws.close_reason}")


async def flooder(url, state, count, size):
    async with websockets.connect(url, max_size=None, ping_interval=None) as ws:
        record(state, "open")
        try:
            for _ in range(count):
                await ws.send(b"f" * size)
            record(state, "flooded")
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        record(state, f"close {ws.close_code} {ws.close_reason}")


def main():
    if sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2]))
    elif sys.argv[1] == "flooder":
        asyncio.run(flooder(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    else:
        tick = int(sys.argv[5]) if len(sys.argv) > 5 else None
        asyncio.run(client(sys.argv[2], sys.argv[3], sys.argv[4], tick))


if __name__ == "__main__":
    main()
