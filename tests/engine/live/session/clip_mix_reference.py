"""Mixes WAV clips as a live session plays them and compares a capture.

usage: clip_mix_reference.py capture.wav [--frames=A:B] clip [clip ...]
  clip: path,at,from,length[,fold]   fold: mono or stereo, for 4-channel files
  --frames: compare only frames A to B (Python slice bounds)
  --ducked: the programme was ducked at some frame: prints the first frame
            that differs from the mix and the largest sample 3840 frames on
Prints the captured frame count and the largest difference from the mix.
"""
import struct
import sys

import numpy as np


def read_wav(path):
    data = open(path, "rb").read()
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        tag, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if tag == b"fmt ":
            kind, channels, _, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if kind == 0xFFFE:
                kind = struct.unpack("<H", body[24:26])[0]
            fmt = (kind, channels, bits)
        elif tag == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    kind, channels, bits = fmt
    if kind == 3:
        x = np.frombuffer(samples, "<f4" if bits == 32 else "<f8").astype(np.float64)
    elif bits == 24:
        b = np.frombuffer(samples, np.uint8).reshape(-1, 3).astype(np.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        x = np.where(v >= 1 << 23, v - (1 << 24), v) / float(1 << 23)
    else:
        x = np.frombuffer(samples, "<i%d" % (bits // 8)) / float(1 << (bits - 1))
    return x.reshape(-1, channels)


def fold(x, mode):
    c = x.astype(np.float32).astype(np.float64)
    if mode == "mono":
        return ((((c[:, 0] + c[:, 1]) + c[:, 2]) + c[:, 3]) * 0.25).astype(np.float32)[:, None]
    left = (0.5 * c[:, 0] + 0.5 * c[:, 2]).astype(np.float32)
    right = (0.5 * c[:, 1] + 0.5 * c[:, 3]).astype(np.float32)
    return np.stack([left, right], axis=1)


capture = read_wav(sys.argv[1])
n = capture.shape[0]
mix = np.zeros((n, 2))
specs = sys.argv[2:]
window = slice(None)
ducked = bool(specs) and specs[0] == "--ducked"
if ducked:
    specs.pop(0)
if specs and specs[0].startswith("--frames="):
    a, b = specs.pop(0)[len("--frames="):].split(":")
    window = slice(int(a) if a else None, int(b) if b else None)
for entry in specs:
    parts = entry.split(",")
    at, start, length = (int(v) for v in parts[1:4])
    clip = read_wav(parts[0])
    if len(parts) > 4:
        clip = fold(clip, parts[4]).astype(np.float64)
    piece = clip[start:start + length]
    if piece.shape[1] == 1:
        piece = np.repeat(piece, 2, axis=1)
    end = min(n, at + piece.shape[0])
    if end > at:
        mix[at:end] += piece[:end - at]
difference = np.abs(capture[:, :2] - mix)
if ducked:
    first = int(np.argmax(difference.max(axis=1) > 0))
    print(first, float(np.abs(capture[first + 3840:, :2]).max()))
else:
    print(n, float(difference[window].max()))
