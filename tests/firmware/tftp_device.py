#!/usr/bin/env python3
"""A LAN device's TFTP side as the firmware update meets it: one transfer at a time on port 69,
every reply sent from port 69 (as the devices do, not from a fresh port).

Serves read requests from --dir and stores written files there. Each packet received and each
file stored is one line of --log ("READY", "RRQ <name>", "WRQ <name>", "DATA <block> <length>",
"ACK <block>", "STORED <name> <length>"), flushed at once. Scripted faults:
  --silent          never reply
  --drop-acks       never answer a write (no acknowledgement of its request or data)
  --delay-ms N      wait N ms before each reply
  --decoy           before each reply, send a wrong one (garbage data, a wrong block number) from
                    another port of the same address
  --duplicate       send every reply twice
  --ack-late N      hold the acknowledgement of DATA block N until that block came a second time
                    (the client's resend), then acknowledge both copies
  --oversize        a read's first DATA carries the first 1400 bytes of the file
  --stray           before the first reply to a request, send what a late copy of the transfer
                    before would be: an ACK before a read's first DATA, a DATA before a write's
                    first acknowledgement
A read of a missing file is answered with an error packet.
"""
import argparse
import os
import socket
import struct
import time

RRQ, WRQ, DATA, ACK, ERROR = 1, 2, 3, 4, 5
BLOCK = 512


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--address", default="127.0.0.2")
    ap.add_argument("--port", type=int, default=69)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--drop-acks", action="store_true")
    ap.add_argument("--delay-ms", type=int, default=0)
    ap.add_argument("--decoy", action="store_true")
    ap.add_argument("--duplicate", action="store_true")
    ap.add_argument("--ack-late", type=int, default=-1)
    ap.add_argument("--oversize", action="store_true")
    ap.add_argument("--stray", action="store_true")
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    sock.bind((args.address, args.port))
    decoy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    decoy.bind((args.address, 0))
    log = open(args.log, "a", buffering=1)

    def note(text):
        log.write(text + "\n")
        log.flush()

    def reply(packet, wrong, peer, write_side):
        if args.silent or (write_side and args.drop_acks):
            return
        if args.delay_ms:
            time.sleep(args.delay_ms / 1000.0)
        if args.decoy:
            decoy.sendto(wrong, peer)
        sock.sendto(packet, peer)
        if args.duplicate:
            sock.sendto(packet, peer)

    def data_packet(content, block):
        chunk = content[(block - 1) * BLOCK:block * BLOCK]
        return struct.pack(">HH", DATA, block & 0xFFFF) + chunk

    def ack(block):
        return struct.pack(">HH", ACK, block & 0xFFFF)

    reading = None  # (content, last block sent, blocks in all)
    writing = None  # (name, bytearray, next block expected)
    held = 0  # copies of DATA --ack-late received
    note("READY")
    while True:
        packet, peer = sock.recvfrom(65536)
        if len(packet) < 2:
            continue
        opcode = struct.unpack(">H", packet[:2])[0]
        if opcode in (RRQ, WRQ):
            name = packet[2:].split(b"\0")[0].decode("latin-1")
            note(("RRQ " if opcode == RRQ else "WRQ ") + name)
            if args.stray:
                late = struct.pack(">HH", DATA, 7) + b"late" if opcode == WRQ else ack(7)
                sock.sendto(late, peer)
            if opcode == WRQ:
                writing = [name, bytearray(), 1]
                reply(ack(0), ack(0xBEEF), peer, True)
                continue
            path = os.path.join(args.dir, name)
            if "/" in name or not os.path.isfile(path):
                reply(struct.pack(">HH", ERROR, 1) + b"File not found\0", b"", peer, False)
                continue
            with open(path, "rb") as f:
                content = f.read()
            reading = [content, 1, len(content) // BLOCK + 1]
            first = data_packet(content, 1)
            if args.oversize:
                first = struct.pack(">HH", DATA, 1) + content[:1400]
                reading[2] = 1
            reply(first, first[:4] + b"\xAA" * (len(first) - 4), peer, False)
        elif opcode == ACK and len(packet) >= 4:
            block = struct.unpack(">H", packet[2:4])[0]
            note("ACK %d" % block)
            if reading is None or block != reading[1] & 0xFFFF or reading[1] >= reading[2]:
                continue
            reading[1] += 1
            nxt = data_packet(reading[0], reading[1])
            reply(nxt, nxt[:4] + b"\xAA" * (len(nxt) - 4), peer, False)
        elif opcode == DATA and len(packet) >= 4:
            block = struct.unpack(">H", packet[2:4])[0]
            note("DATA %d %d" % (block, len(packet) - 4))
            if writing is None:
                continue
            if block == writing[2] & 0xFFFF:
                writing[1] += packet[4:]
                writing[2] += 1
                if len(packet) - 4 < BLOCK:
                    with open(os.path.join(args.dir, os.path.basename(writing[0])), "wb") as f:
                        f.write(writing[1])
                    note("STORED %s %d" % (writing[0], len(writing[1])))
            elif block != (writing[2] - 1) & 0xFFFF:
                continue
            if block == args.ack_late:
                held += 1
                if held < 2:
                    continue
                reply(ack(block), ack(block + 100), peer, True)
            reply(ack(block), ack(block + 100), peer, True)


if __name__ == "__main__":
    main()
