#!/usr/bin/env python3
"""Decodes one STATS datagram with struct alone and prints it as JSON: an independent reading
of the bytes the statistics actor sends."""
import json
import struct
import sys

ITEM_LISTS = {0x4A, 0x4E, 0x50}


def items(body):
    out = []
    at = 0
    while at + 2 <= len(body):
        ident, length = struct.unpack_from(">BB", body, at)
        value = body[at + 2:at + length]
        if len(value) == 1:
            value = struct.unpack(">B", value)[0]
        elif len(value) == 2:
            value = struct.unpack(">H", value)[0]
        elif len(value) == 4:
            value = struct.unpack(">I", value)[0]
        else:
            value = value.hex()
        out.append([ident, value])
        at += length
    return out


def main(path):
    data = open(path, "rb").read()
    cp, sp, ptype, version, _reserved, flags, seq, total = struct.unpack_from(">IIBBBBHH", data, 0)
    at = 16
    if flags & 0x80:
        at += 8
    if flags & 0x40:
        at += 2
    payloads = []
    while at + 4 <= len(data):
        kind, pflags, length = struct.unpack_from(">BBH", data, at)
        body = data[at + 4:at + length]
        entry = {"type": kind, "flags": pflags}
        if kind == 0x42:
            entry["stats"] = body[0]
        elif kind in (0x31, 0x3F):
            entry["subtype"] = body[0]
            entry["text"] = body[1:].decode()
        elif kind == 0x3A:
            entry["kind"] = struct.unpack_from(">H", body, 0)[0]
        elif kind in ITEM_LISTS:
            entry["items"] = items(body)
        elif kind == 0x44:
            entry["version"], entry["clientNat"], entry["deviceNat"], entry["ports"], entry["sockets"] = \
                struct.unpack(">BBBHH", body)
        payloads.append(entry)
        at += length
    print(json.dumps({"cp": cp, "sp": sp, "type": ptype, "version": version, "length": total,
                      "size": len(data), "payloads": payloads}))


if __name__ == "__main__":
    main(sys.argv[1])
