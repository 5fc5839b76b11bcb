#!/usr/bin/env python3
"""Writes payload_vectors.inc: capability, address, key-value, syslog-configuration and push
payloads packed with struct and socket.inet_pton, each with what every cut of its body must
decode to, and one fuzz_packet seed per payload kind (a 16-byte DATA header in front).

A cut of n body bytes, n from 0 to the whole body, is "E" (DECODE_ERROR, nothing consumed) or
"D<k>" (DECODED, k bytes consumed, the rest left over). Run from anywhere; the files land beside this script and in
fuzz/corpus/fuzz_packet/.
"""
import os
import socket
import struct

CAPABILITY, IPX, GW, EP, GWWS = 0x3B, 0x35, 0x38, 0x39, 0x49
SYSLOG_CONFIG, PUSH, PUSH_DATA, BASESTATION_AUTH = 0x48, 0x4C, 0x4D, 0x4F
OPTIONAL = 0x80


def payload(kind, flags, body):
    return struct.pack("!BBH", kind, flags, 4 + len(body)) + body


def v4(text):
    """Four octets in network order; an IPv6 text without an IPv4 form gives 0."""
    if ":" not in text:
        return socket.inet_pton(socket.AF_INET, text)
    raw = socket.inet_pton(socket.AF_INET6, text)
    if raw[:12] == b"\0" * 10 + b"\xff\xff":
        return raw[12:]
    if raw[:12] == b"\0" * 12 and raw[12:] not in (b"\0\0\0\0", b"\0\0\0\1"):
        return raw[12:]
    return b"\0\0\0\0"


def text16(s):
    raw = s.encode()
    return struct.pack("!H", len(raw)) + raw


def gateway_id(first):
    return bytes((first + i) % 256 for i in range(20))


# Bodies.

def capability(kind, bits, mask, codes):
    body = struct.pack("!BII", kind, bits, mask)
    if codes:
        body += struct.pack("!H%dH" % len(codes), len(codes), *codes)
    return body


def endpoint(address, port):
    return v4(address) + struct.pack("!H", port)


def ipx(private, global_, nat, extra):
    return endpoint(*private) + endpoint(*global_) + struct.pack("!B", nat) + extra


def gw(address, port, tsi, gid):
    return endpoint(address, port) + struct.pack("!I", tsi) + gid


def gwws(url, tsi, gid):
    return text16(url) + struct.pack("!I", tsi) + gid


def key_value(entries):
    # Byte-wise by key; a stable sort keeps equal keys in insertion order.
    ordered = sorted(entries, key=lambda kv: kv[0].encode())
    return b"".join(text16(k) + text16(v) for k, v in ordered)


def syslog(host, port, facility, duration, enabled, log_spec, hostname):
    return (struct.pack("!BBH", 1 if enabled else 0, facility, port) + v4(host) +
            struct.pack("!I", duration) + text16(log_spec) + text16(hostname))


def push(sequence, service, first, second, third):
    flags = (0x10 if first else 0x20) | (0x40 if second else 0) | (0x80 if third else 0)
    return struct.pack("!IHB", sequence, service, flags)


def push_data(purpose, data_type, data):
    return struct.pack("!BB", purpose, data_type) + data


# What each cut must decode to, by the reading rules of each kind.

def cuts_capability(body, n):
    if n < 9:
        return "E"
    if n < 11:
        return "D9"
    count = struct.unpack("!H", body[9:11])[0]
    return "D%d" % (11 + 2 * count) if count == (n - 11) // 2 else "E"


def cuts_fixed(size):
    return lambda body, n: "E" if n < size else "D%d" % n


def cuts_whole(body, n):
    return "E" if n < len(body) else "D%d" % n


def cuts_failing(body, n):
    return "E"


def cuts_key_value(body, n):
    at = 0
    while True:
        end = at
        ok = True
        for _ in range(2):
            if n - end < 2:
                ok = False
                break
            length = struct.unpack("!H", body[end:end + 2])[0]
            if n - end - 2 < length:
                ok = False
                break
            end += 2 + length
        if not ok:
            return "D%d" % at
        at = end


VECTORS = [
    # (name, type, flags, body, cut rule, seed file or None)
    ("capability_default", CAPABILITY, OPTIONAL, capability(0, 0x63, 0x63, []), cuts_capability,
     "capability"),
    ("capability_one_code", CAPABILITY, OPTIONAL, capability(0, 0x63, 0x63, [8970]),
     cuts_capability, None),
    ("capability_merged", CAPABILITY, OPTIONAL, capability(0, 0x165, 0x167, [10, 8970]),
     cuts_capability, None),
    ("ep_v4", EP, OPTIONAL, endpoint("192.168.1.2", 5566), cuts_whole, "ep"),
    ("ep_mapped", EP, OPTIONAL, endpoint("::ffff:10.0.0.1", 80), cuts_whole, None),
    ("ipx_extra", IPX, 0,
     ipx(("192.168.1.20", 40000), ("203.0.113.7", 61000), 0x84, bytes(range(1, 9))),
     cuts_fixed(13), "ipx"),
    ("ipx_v6_private", IPX, 0, ipx(("2001:db8::1", 4000), ("198.51.100.1", 5000), 0x07, b""),
     cuts_fixed(13), None),
    ("ipx_local", IPX, 0, ipx(("0.0.0.0", 0), ("0.0.0.0", 0), 0xA0, b""), cuts_fixed(13), None),
    ("gw", GW, 0, gw("198.51.100.9", 443, 0x01020304, gateway_id(0x10)), cuts_whole, "gw"),
    # Built without an id; a received GW must carry one, so even the whole body fails.
    ("gw_without_id", GW, 0, endpoint("10.1.1.1", 8080) + struct.pack("!I", 0), cuts_failing,
     None),
    ("gwws", GWWS, OPTIONAL, gwws("wss://relay.example/ws", 77, gateway_id(0xF0)), cuts_whole,
     "gwws"),
    ("gwws_empty_url", GWWS, OPTIONAL, gwws("", 5, gateway_id(0)), cuts_whole, None),
    ("key_value", BASESTATION_AUTH, 0, key_value([("b", "2"), ("a", "1")]), cuts_key_value,
     "basestation_auth"),
    ("key_value_equal_keys", BASESTATION_AUTH, 0,
     key_value([("token", "first"), ("", ""), ("token", "second"), ("Z", "upper")]),
     cuts_key_value, None),
    ("key_value_empty", BASESTATION_AUTH, 0, key_value([]), cuts_key_value, None),
    ("syslog_basic", SYSLOG_CONFIG, OPTIONAL, syslog("192.168.1.20", 514, 16, 0, True, "", ""),
     cuts_whole, "syslog_config"),
    ("syslog_texts", SYSLOG_CONFIG, OPTIONAL,
     syslog("::ffff:10.20.30.40", 1514, 23, 3600, False, "default.info", "trelk-client"),
     cuts_whole, None),
    ("push", PUSH, 0, push(7, 3, False, True, False), cuts_whole, "push"),
    ("push_all_flags", PUSH, 0, push(0xFFFFFFFE, 0xABCD, True, True, True), cuts_whole, None),
    ("push_data", PUSH_DATA, 0, push_data(1, 2, b"hello"), cuts_fixed(2), "push_data"),
]


def packet(body):
    return struct.pack("!IIBBBBHH", 1, 2, 22, 2, 0, 0, 7, 16 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(os.path.join(here, "..", "..", "..", ".."))
    seeds = os.path.join(root, "fuzz", "corpus", "fuzz_packet")
    os.makedirs(seeds, exist_ok=True)
    lines = [
        "// Generated by gen_payload_vectors.py beside this file; do not edit.",
        "// { name, the whole payload in hexadecimal, the outcome of each cut of its body }",
    ]
    for name, kind, flags, body, rule, seed in VECTORS:
        whole = payload(kind, flags, body)
        cuts = " ".join(rule(body, n) for n in range(len(body) + 1))
        lines.append('{"%s", "%s", "%s"},' % (name, whole.hex(), cuts))
        if seed:
            with open(os.path.join(seeds, seed), "wb") as f:
                f.write(packet(whole))
    with open(os.path.join(here, "payload_vectors.inc"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
