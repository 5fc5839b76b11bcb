#!/usr/bin/env python3
"""The image a device's info file asks for, worked out apart from the engine: reference_image.py
<info file> <system|bootdata> <firmware> <output>."""
import struct
import sys


def main():
    info = open(sys.argv[1], "rb").read()
    layout = sys.argv[2]
    firmware = open(sys.argv[3], "rb").read()
    if layout == "system":
        order = "<" if info[0:2] == b"\xff\x00" else ">"
        start = struct.unpack(order + "I", info[26:30])[0] + struct.unpack(order + "I", info[30:34])[0]
        size = struct.unpack(order + "I", info[34:38])[0]
        check = struct.unpack(order + "I", info[42:46])[0]
    else:
        big = struct.unpack("<I", info[0:4])[0] >= 65536
        order = ">" if big else "<"
        start = struct.unpack(order + "I", info[20:24])[0] + struct.unpack(order + "I", info[24:28])[0]
        size = struct.unpack(order + "I", info[28:32])[0]
        check = 0xA400 if big else 0x6028
    image = bytearray(firmware[start:start + size])
    image += b"\xff" * (size - len(image))
    total = sum(struct.unpack(order + "I", image[i:i + 4])[0] for i in range(0, size - size % 4, 4))
    struct.pack_into(order + "I", image, check - start, (-total) & 0xFFFFFFFF)
    open(sys.argv[4], "wb").write(bytes(image))


if __name__ == "__main__":
    main()
