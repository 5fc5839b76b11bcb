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
recorder STATE          serves on 127.0.0.1 like server, but answers nothing: every binary
                       message is written as "message ID HEX" with the time since the start
                       in ms as "message ID HEX MS".
rawclient URL STATE MODE N
rawserver STATE MODE N
                       a peer on a plain socket that never reads while it misbehaves: after
                       the opening handshake ("open" line; the server first writes "port N"),
                       MODE "sink" reads nothing ever; MODE "ping" sends N pings of 125 bytes
                       without reading, writes "pinged", then reads and writes "pongs K" once
                       no frame has come for a second, and reads on.
"""
import asyncio
import base64
import hashlib
import itertools
import os
import socket
import struct
import sys
import time

import websockets


def record(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


async def serve(state, recording=False):
    ids = itertools.count(1)
    start = time.monotonic()

    async def handler(ws, path=None):
        cid = next(ids)
        record(state, f"open {cid}")
        try:
            async for msg in ws:
                data = msg.encode() if isinstance(msg, str) else msg
                if recording:
                    ms = int((time.monotonic() - start) * 1000)
                    record(state, f"message {cid} {data.hex()} {ms}")
                    continue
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


GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed in the handshake")
        data += chunk
    return data


def frame(opcode, payload, masked):
    head = bytes([0x80 | opcode, (0x80 if masked else 0) | len(payload)])
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def misbehave(sock, state, mode, count, masked):
    record(state, "open")
    if mode == "sink":
        while True:
            time.sleep(1)
    one = frame(0x9, b"p" * 125, masked)
    sock.sendall(one * count)
    record(state, "pinged")
    sock.settimeout(1.0)
    data = b""
    pongs = 0
    while True:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        # Frames read by position: cutting each off the front would copy the rest every time.
        at = 0
        while len(data) - at >= 2:
            size = data[at + 1] & 0x7F
            head = 2 + (2 if size == 126 else 8 if size == 127 else 0)
            if len(data) - at < head:
                break
            if size == 126:
                size = struct.unpack(">H", data[at + 2:at + 4])[0]
            elif size == 127:
                size = struct.unpack(">Q", data[at + 2:at + 10])[0]
            if len(data) - at < head + size:
                break
            pongs += 1 if data[at] & 0x0F == 0xA else 0
            at += head + size
        data = data[at:]
    record(state, f"pongs {pongs}")
    # Reads on (and drops) what follows, until the other side closes.
    sock.settimeout(None)
    while sock.recv(1 << 16):
        pass


def small_buffers(sock):
    # Small socket buffers so that the peer's own buffer fills after little data.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)


def rawclient(url, state, mode, count):
    host, port = url.split("//")[1].rstrip("/").rsplit(":", 1)
    sock = socket.socket(socket.AF_INET6 if ":" in host.strip("[]") else socket.AF_INET)
    small_buffers(sock)
    sock.connect((host.strip("[]"), int(port)))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    read_head(sock)
    misbehave(sock, state, mode, count, True)


def rawserver(state, mode, count):
    listener = socket.socket(socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    small_buffers(listener)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    record(state, f"port {listener.getsockname()[1]}")
    sock, _ = listener.accept()
    head = read_head(sock).decode("latin-1")
    key = [l.split(":", 1)[1].strip() for l in head.split("\r\n") if l.lower().startswith("sec-websocket-key:")][0]
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    sock.sendall((f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Accept: {accept}\r\n\r\n").encode())
    misbehave(sock, state, mode, count, False)


def main():
    if sys.argv[1] == "rawclient":
        rawclient(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    if sys.argv[1] == "rawserver":
        rawserver(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if sys.argv[1] == "server":
        asyncio.run(serve(sys.argv[2]))
    elif sys.argv[1] == "recorder":
        asyncio.run(serve(sys.argv[2], recording=True))
    elif sys.argv[1] == "flooder":
        asyncio.run(flooder(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    else:
        tick = int(sys.argv[5]) if len(sys.argv) > 5 else None
        asyncio.run(client(sys.argv[2], sys.argv[3], sys.argv[4], tick))


if __name__ == "__main__":
    main()
