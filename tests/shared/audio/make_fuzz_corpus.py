#!/usr/bin/env python3
"""Writes the seed corpus of the audio reader fuzz targets: tiny valid files."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_corpus")


def chunk(tag, payload, big=False, size=None):
    field = len(payload) if size is None else size
    head = tag + struct.pack(">I" if big else "<I", field)
    return head + payload + (b"\0" if len(payload) % 2 else b"")


def fmt(tag, channels, rate, bits):
    align = channels * bits // 8
    return struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)


def extensible(sub, channels, rate, bits, mask):
    guid = struct.pack("<H", sub) + bytes([0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    return fmt(0xFFFE, channels, rate, bits) + struct.pack("<HHI", 22, bits, mask) + guid


def riff(magic, chunks):
    body = b"WAVE" + b"".join(chunks)
    size = 0xFFFFFFFF if magic != b"RIFF" else len(body)
    return magic + struct.pack("<I", size) + body


def extended(rate):
    import math
    m, e = math.frexp(rate)
    return struct.pack(">HQ", e - 1 + 16383, int(m * 2**64))


def aiff(form, channels, frames, bits, samples, compression=None):
    comm = struct.pack(">HIH", channels, frames, bits) + extended(44100)
    if compression:
        comm += compression + b"\0\0"
    body = form + chunk(b"COMM", comm, True) + chunk(b"SSND", struct.pack(">II", 0, 0) + samples, True)
    return b"FORM" + struct.pack(">I", len(body)) + body


def ramp(n, width, big=False):
    out = b""
    for i in range(n):
        v = (i * 2654435761) & ((1 << (8 * width)) - 1)
        out += v.to_bytes(width, "big" if big else "little")
    return out


FILES = {
    "pcm16-stereo.wav": riff(b"RIFF", [chunk(b"LIST", b"INFOx"), chunk(b"fmt ", fmt(1, 2, 44100, 16)),
                                       chunk(b"data", ramp(24, 2))]),
    "pcm8-mono.wav": riff(b"RIFF", [chunk(b"fmt ", fmt(1, 1, 8000, 8)), chunk(b"data", ramp(9, 1))]),
    "pcm24-ext.wav": riff(b"RIFF", [chunk(b"fmt ", extensible(1, 3, 48000, 24, 0x7)), chunk(b"data", ramp(15, 3))]),
    "float64.wav": riff(b"RIFF", [chunk(b"fmt ", fmt(3, 1, 96000, 64)), chunk(b"fact", struct.pack("<I", 4)),
                                  chunk(b"data", struct.pack("<4d", 0.5, -0.25, 1.5, -1.0))]),
    "alaw.wav": riff(b"RIFF", [chunk(b"fmt ", fmt(6, 1, 8000, 8)), chunk(b"data", bytes(range(0, 256, 17)))]),
    "open-ended.wav": riff(b"RIFF", [chunk(b"fmt ", fmt(1, 2, 44100, 16))]) + b"data" + b"\0\0\0\0" + ramp(8, 2),
    "float32.rf64": riff(b"RF64", [chunk(b"ds64", struct.pack("<QQQI", 0, 16, 4, 0)),
                                   chunk(b"fmt ", fmt(3, 1, 48000, 32)),
                                   chunk(b"data", struct.pack("<4f", 0.5, -0.5, 0.25, 1.0), size=0xFFFFFFFF)]),
    "pcm16.bw64": riff(b"BW64", [chunk(b"fmt ", fmt(1, 2, 48000, 16)), chunk(b"data", ramp(8, 2), size=0xFFFFFFFF)]),
    "pcm16.aiff": aiff(b"AIFF", 2, 6, 16, ramp(12, 2, True)),
    "pcm24.aiff": aiff(b"AIFF", 1, 5, 24, ramp(5, 3, True)),
    "sowt.aifc": aiff(b"AIFC", 2, 4, 16, ramp(8, 2), b"sowt"),
    "fl32.aifc": aiff(b"AIFC", 1, 4, 32, struct.pack(">4f", 0.5, -0.5, 0.25, 1.0), b"fl32"),
}

os.makedirs(HERE, exist_ok=True)
for name, data in FILES.items():
    assert len(data) < 2048
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
