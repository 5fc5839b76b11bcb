#!/usr/bin/env python3
"""Records which addresses the packets on lo carry while a command runs.

Run inside the namespace whose lo it watches (examples/run-in-namespace.sh runs it there):

    lo_recorder.py REPORT -- COMMAND [ARGUMENTS...]

The capture starts before the command and ends once it has exited and lo has fallen quiet.
REPORT receives JSON: {"addresses": [...], "packets": N, "drops": N, "other": [ethertypes]}.
The command's exit status is the recorder's own.
"""
import json
import socket
import struct
import subprocess
import sys
import threading
import time

ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_STATISTICS = 6
SO_RCVBUFFORCE = 33
# Room for a burst of a whole stream: a full buffer drops packets, and a dropped packet could be
# the one that went somewhere else.
RECEIVE_BUFFER = 256 * 1024 * 1024
# Only the headers are needed: the link header of lo, then IPv4's or IPv6's addresses.
HEADER_BYTES = 14 + 40
QUIET_S = 0.3
DRAIN_LIMIT_S = 5.0


def addresses(frame):
    """The frame's IP addresses, or its ethertype as text when it is not IP."""
    if len(frame) < 14:
        return None, ["short frame"]
    ethertype = struct.unpack_from("!H", frame, 12)[0]
    if ethertype == 0x0800 and len(frame) >= 14 + 20:
        return [socket.inet_ntop(socket.AF_INET, frame[26:30]), socket.inet_ntop(socket.AF_INET, frame[30:34])], None
    if ethertype == 0x86DD and len(frame) >= 14 + 40:
        return [socket.inet_ntop(socket.AF_INET6, frame[22:38]), socket.inet_ntop(socket.AF_INET6, frame[38:54])], None
    return None, ["0x%04x" % ethertype]


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    report_path, command = sys.argv[1], sys.argv[3:]

    capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    capture.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_BUFFER)
    capture.bind(("lo", 0))
    capture.settimeout(0.1)
    # Counters from the bind on; reading them resets them.
    capture.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)

    seen = set()
    other = set()
    state = {"packets": 0, "last": time.monotonic(), "done": False}

    def record():
        while not state["done"]:
            try:
                frame = capture.recv(HEADER_BYTES)
            except socket.timeout:
                continue
            state["packets"] += 1
            state["last"] = time.monotonic()
            found, odd = addresses(frame)
            if found:
                seen.update(found)
            if odd:
                other.update(odd)

    recorder = threading.Thread(target=record, daemon=True)
    recorder.start()
    status = subprocess.call(command)
    # What the command sent last may still be queued: wait for lo to fall quiet, within a bound.
    ended = time.monotonic()
    while time.monotonic() - state["last"] < QUIET_S and time.monotonic() - ended < DRAIN_LIMIT_S:
        time.sleep(0.05)
    state["done"] = True
    recorder.join(1.0)
    _, drops = struct.unpack("II", capture.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    capture.close()

    with open(report_path, "w") as report:
        json.dump({"addresses": sorted(seen), "packets": state["packets"], "drops": drops,
                   "other": sorted(other)}, report)
    return status


if __name__ == "__main__":
    sys.exit(main())
