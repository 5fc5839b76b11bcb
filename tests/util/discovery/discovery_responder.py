#!/usr/bin/env python3
"""A LAN discovery responder for tests: plays one or more devices on one UDP port.

Request (big-endian): u32 1, u32 0, u32 0, the searched id, a zero byte ("*" asks every device).
Answer (big-endian): u32 0x00800001, u32 0, u32 (not interpreted), u32 IPv4 address (0: the
answer's sender counts), u16 port, u8 peer type, the device id and a zero byte, then info entries
of a key byte, the value and a zero byte.

    discovery_responder.py STATE_FILE BIND_ADDRESS LISTEN_PORT DEVICES_JSON

DEVICES_JSON is a list of devices, each an object with:
    id        device id (text)
    address   announced IPv4 address, "0.0.0.0" by default (the sender counts)
    port      announced port, 0 by default
    type      peer type byte, 1 by default
    info      list of [key, value] pairs, sent in this order (a key may repeat)
    delay_ms  wait before answering, 0 by default
    any       answer every request, whatever id it asks for (false by default)
    once      answer only the first matching request (false by default)
    malformed one of "short" (19 bytes), "header" (00 80 00 02), "nonzero" (bytes 4-7 not zero),
              "noidzero" (the id runs to the end without its zero), "cutinfo" (a last info entry
              without its zero), or absent for a well-formed answer

LISTEN_PORT 0 takes a free port. The state file gets "port N" once the socket is bound, then per
request "request <hex of the searched id> <sender address>:<port> <monotonic ms>" and per answer
"answer <device id> <size> <monotonic ms just before the send>". Ends on SIGTERM.
"""

import json
import signal
import socket
import struct
import sys
import threading
import time

REQUEST_MAGIC = 1
ANSWER_MAGIC = 0x00800001


def now_ms():
    return int(time.monotonic() * 1000)


def parse_request(data):
    """The searched id, or None when the datagram is no request."""
    if len(data) < 13:
        return None
    magic, zero1, zero2 = struct.unpack("!III", data[:12])
    if magic != REQUEST_MAGIC or zero1 != 0 or zero2 != 0:
        return None
    end = data.find(b"\0", 12)
    if end < 0:
        return None
    return data[12:end]


def build_answer(device):
    address = socket.inet_aton(device.get("address", "0.0.0.0"))
    port = int(device.get("port", 0))
    peer_type = int(device.get("type", 1))
    ident = device["id"].encode()
    malformed = device.get("malformed")
    magic = 0x00800002 if malformed == "header" else ANSWER_MAGIC
    second = 7 if malformed == "nonzero" else 0
    out = struct.pack("!III", magic, second, 0x12345678) + address + struct.pack("!HB", port, peer_type)
    if malformed == "noidzero":
        return out + ident
    out += ident + b"\0"
    for key, value in device.get("info", []):
        out += bytes([int(key)]) + value.encode() + b"\0"
    if malformed == "cutinfo":
        out += bytes([2]) + b"cut-value"
    if malformed == "short":
        out = (out + b"\0" * 19)[:19]
    return out


class Responder:
    def __init__(self, state_path, bind_address, listen_port, devices):
        self.state = open(state_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.devices = devices
        self.answered = [False] * len(devices)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind((bind_address, listen_port))
        self.record("port %d" % self.sock.getsockname()[1])

    def record(self, line):
        with self.lock:
            self.state.write(line + "\n")

    def send_later(self, device, answer, sender):
        delay = int(device.get("delay_ms", 0))
        if delay > 0:
            time.sleep(delay / 1000.0)
        try:
            sent_at = now_ms()
            self.sock.sendto(answer, sender)
            self.record("answer %s %d %d" % (device["id"], len(answer), sent_at))
        except OSError as error:
            self.record("send-error %s %s" % (device["id"], error))

    def serve(self):
        while True:
            data, sender = self.sock.recvfrom(2048)
            searched = parse_request(data)
            if searched is None:
                self.record("ignored %d %s:%d %d" % (len(data), sender[0], sender[1], now_ms()))
                continue
            self.record("request %s %s:%d %d" % (searched.hex(), sender[0], sender[1], now_ms()))
            for index, device in enumerate(self.devices):
                wanted = device.get("any", False) or searched == b"*" or searched == device["id"].encode()
                if not wanted:
                    continue
                with self.lock:
                    if device.get("once", False) and self.answered[index]:
                        continue
                    self.answered[index] = True
                threading.Thread(target=self.send_later, args=(device, build_answer(device), sender),
                                 daemon=True).start()


def main():
    if len(sys.argv) != 5:
        sys.stderr.write("usage: discovery_responder.py STATE_FILE BIND_ADDRESS LISTEN_PORT DEVICES_JSON\n")
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    responder = Responder(sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4]))
    responder.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
