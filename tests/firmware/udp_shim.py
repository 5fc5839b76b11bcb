#!/usr/bin/env python3
"""Puts a standard TFTP server behind port 69 of another address, as a device would answer:
packets to --listen go to the server (a request to its port 69, the rest to the port its last
reply came from), and the server's replies go back from --listen's port.
  --duplicate   every datagram but a request goes on twice, each way
  --late        each reply of the server goes to the client again just before the next one, as a
                copy held up on the way would arrive"""
import argparse
import select
import socket


def endpoint(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", type=endpoint, required=True)
    ap.add_argument("--server", type=endpoint, required=True)
    ap.add_argument("--ready", required=True)
    ap.add_argument("--duplicate", action="store_true")
    ap.add_argument("--late", action="store_true")
    args = ap.parse_args()
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(args.listen)
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((args.listen[0], 0))
    client = None
    transfer = None  # the server's port of the current transfer
    previous = None  # the server's reply before, for --late
    copies = 2 if args.duplicate else 1
    open(args.ready, "w").write("ready\n")
    while True:
        ready, _, _ = select.select([front, back], [], [])
        if front in ready:
            packet, client = front.recvfrom(65536)
            if packet[:2] in (b"\0\x01", b"\0\x02"):
                transfer = None
                previous = None
                back.sendto(packet, args.server)
            elif transfer is not None:
                for _ in range(copies):
                    back.sendto(packet, transfer)
        if back in ready:
            packet, source = back.recvfrom(65536)
            transfer = source
            if client is not None:
                if args.late and previous is not None:
                    front.sendto(previous, client)
                for _ in range(copies):
                    front.sendto(packet, client)
                previous = packet


if __name__ == "__main__":
    main()
