#!/usr/bin/env python3
"""Writes the example's two source files: one bar of drums and one bar of
bass, 2 seconds each, mono 16-bit at 48 kHz. Run once; the files are kept in
the repository. Deterministic: the same bytes on every run."""
import math
import os
import random
import struct
import wave

RATE = 48000
FRAMES = 2 * RATE  # one bar of 4/4 at 120 bpm
BEAT = RATE // 2
HERE = os.path.dirname(os.path.abspath(__file__))


def write(name, samples):
    with wave.open(os.path.join(HERE, name), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", max(-32767, min(32767, round(x * 32767)))) for x in samples))


def drums():
    out = [0.0] * FRAMES
    noise = random.Random(7)
    for beat in range(4):  # kick on every beat: a falling sine
        start = beat * BEAT
        phase = 0.0
        for i in range(int(0.3 * RATE)):
            t = i / RATE
            phase += 2 * math.pi * (45 + 90 * math.exp(-t * 30)) / RATE
            out[start + i] += 0.7 * math.sin(phase) * math.exp(-t * 9)
    for eighth in range(8):  # hats on the eighths: decaying noise
        start = eighth * BEAT // 2
        level = 0.18 if eighth % 2 else 0.1
        previous = 0.0
        for i in range(int(0.06 * RATE)):
            n = noise.uniform(-1, 1)
            out[start + i] += level * (n - previous) * math.exp(-i / RATE * 60)
            previous = n
    return out


def bass():
    out = [0.0] * FRAMES
    notes = [(0, 55.0), (2, 55.0), (4, 65.41), (6, 73.42)]  # eighth positions, hertz
    for position, hz in notes:
        start = position * BEAT // 2
        for i in range(int(0.45 * RATE)):
            t = i / RATE
            tone = sum(math.sin(2 * math.pi * hz * k * t) / k for k in range(1, 6))
            out[start + i] += 0.25 * tone * min(1.0, t * 200) * math.exp(-t * 3)
    return out


if __name__ == "__main__":
    write("drums.wav", drums())
    write("bass.wav", bass())
