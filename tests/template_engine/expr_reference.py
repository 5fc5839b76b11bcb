#!/usr/bin/env python3
"""Reference values for the template expression tests.

  expr_reference.py expressions SEED COUNT   random expressions, one "text<TAB>value" a line
  expr_reference.py random32 PID TIME COUNT  the first COUNT numbers of a seeded generator
"""
import random
import sys

M64 = 1 << 64
M32 = 0xFFFFFFFF


def signed(v):
    v %= M64
    return v - M64 if v >= 1 << 63 else v


def str2num(text):
    b = text.encode()
    neg = b[:1] == b"-"
    if neg:
        b = b[1:]
    v = 0
    for c in b:
        c = c - 256 if c > 127 else c
        v = (v * 10 + (c - 48)) % M64
    return signed(-v if neg else v)


def div(a, b):
    if b == 0:
        return 0, 0
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return signed(q), signed(a - q * b)


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def primary(self, depth, unary_ok=True):
        r = self.rng.random()
        if depth > 3 or r < 0.35:
            n = self.rng.choice([0, 1, 2, 3, 7, 10, 99, 12345, 9223372036854775807,
                                 self.rng.randrange(0, 1 << 20)])
            return str(n), n, None
        if r < 0.5:
            s = "".join(self.rng.choice("0123456789abcxyz") for _ in range(self.rng.randrange(0, 5)))
            if self.rng.random() < 0.3:
                s = "-" + s
            return "'" + s + "'", str2num(s), s
        if r < 0.7 and unary_ok:
            op = self.rng.choice(["-", "!", "+"])
            text, v, _ = self.primary(depth + 1, unary_ok=False)
            if op == "-":
                v = signed(-v)
            elif op == "!":
                v = 1 if v == 0 else 0
            return op + text, v, None
        text, v, shown = self.level(1, depth + 1)
        return "(" + text + ")", v, shown

    def level(self, n, depth):
        ops = [None, ["&&", "||", "^^"], ["==", "!=", "<", ">", "<=", ">="], ["+", "-"], ["*", "/", "%"]]
        if n == 5:
            return self.primary(depth)
        text, v, shown = self.level(n + 1, depth)
        while self.rng.random() < 0.35:
            shown = None
            op = self.rng.choice(ops[n])
            rt, rv, _ = self.level(n + 1, depth + 1)
            text = text + " " + op + " " + rt
            if op == "&&":
                v = int(v != 0 and rv != 0)
            elif op == "||":
                v = int(v != 0 or rv != 0)
            elif op == "^^":
                v = int((v != 0) != (rv != 0))
            elif op in ("==", "!=", "<", ">", "<=", ">="):
                v = int({"==": v == rv, "!=": v != rv, "<": v < rv, ">": v > rv,
                         "<=": v <= rv, ">=": v >= rv}[op])
            elif op == "+":
                v = signed(v + rv)
            elif op == "-":
                v = signed(v - rv)
            elif op == "*":
                v = signed(v * rv)
            elif op == "/":
                v = div(v, rv)[0]
            else:
                v = div(v, rv)[1]
        return text, v, shown

    def expr(self):
        text, v, shown = self.level(1, 0)
        return text, shown if shown is not None else str(v)


def main():
    if sys.argv[1] == "expressions":
        rng = random.Random(int(sys.argv[2]))
        g = Gen(rng)
        for _ in range(int(sys.argv[3])):
            text, v = g.expr()
            print(text + "\t" + str(v))
    else:
        pid, t, count = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
        s = ((2 * pid) ^ t ^ (t << 16)) & M32
        x, y, z, w, c = s | 1, s | 2, s | 4, s | 8, 0
        for _ in range(count):
            x = (69069 * x + 1) & M32
            y ^= (y << 13) & M32
            y ^= y >> 17
            y ^= (y << 5) & M32
            t2 = ((z >> 2) + (w >> 3) + (c >> 1)) & M32
            u = (z + 2 * w + c) & M32
            z, w, c = w, u, t2 >> 30
            print((x + y + w) & M32)


main()
