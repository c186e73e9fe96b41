#!/usr/bin/env python3
"""Independent reference values for the benchmark sessions' tests.

eq <g0> <g1> <g2> <rate> <n>: n noise samples (LCG seed 12345) and their
    run through three cookbook peaking bands (120, 1500, 9000 Hz, Q 0.9) in
    series, computed in direct form I. Prints the input line, then the output.
synthetic <n>: the first n samples of channel 0 of source 0 of a synthetic
    session with seed 1 (one-pole smoothed noise, times 0.25).
testsources <rate> <n>: the first n samples of channel 0 of test source 0.
Values are printed with repr, which round-trips doubles exactly.
"""
import math
import struct
import sys


def lcg(state):
    while True:
        state = (state * 1664525 + 1013904223) % 2**32
        yield state / 2**32 * 2 - 1


def peaking(gain_db, freq, rate):
    a = 10 ** (gain_db / 40)
    w = 2 * math.pi * freq / rate
    alpha = math.sin(w) / (2 * 0.9)
    a0 = 1 + alpha / a
    b = [(1 + alpha * a) / a0, -2 * math.cos(w) / a0, (1 - alpha * a) / a0]
    den = [1.0, -2 * math.cos(w) / a0, (1 - alpha / a) / a0]
    return b, den


def direct_form_1(b, a, x):
    y = []
    x1 = x2 = y1 = y2 = 0.0
    for v in x:
        out = b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
        x2, x1 = x1, v
        y2, y1 = y1, out
        y.append(out)
    return y


def show(values):
    print(" ".join(repr(v) for v in values))


def main():
    mode = sys.argv[1]
    if mode == "eq":
        gains = [float(g) for g in sys.argv[2:5]]
        rate, n = float(sys.argv[5]), int(sys.argv[6])
        noise = lcg(12345)
        x = [next(noise) * 0.5 for _ in range(n)]
        y = x
        for gain, freq in zip(gains, (120.0, 1500.0, 9000.0)):
            b, a = peaking(gain, freq, rate)
            y = direct_form_1(b, a, y)
        show(x)
        show(y)
    elif mode == "synthetic":
        n = int(sys.argv[2])
        noise = lcg(1)
        y, out = 0.0, []
        for _ in range(n):
            y = y + (next(noise) - y) * 0.2
            out.append(y * 0.25)
        show(out)
    elif mode == "testsources":
        rate, n = int(sys.argv[2]), int(sys.argv[3])
        noise = lcg(7)
        out = []
        for j in range(n):
            v = 0.3 * math.sin(j * (2 * math.pi * 110.0) / rate) + 0.06 * next(noise)
            out.append(struct.unpack("f", struct.pack("f", v))[0])
        show(out)


main()
