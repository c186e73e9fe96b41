#!/usr/bin/env python3
"""Writes a large render graph for timing and memory figures: 64 stereo
tracks of clips with fader and pan automation and two sends each into 4
buses, 60 s at 48 kHz, plus its 4-second stereo source.

    make_large_graph.py <folder>    then    zent-engine render <folder>/large.json out.wav --memory
"""
import json
import math
import os
import struct
import sys
import wave

RATE = 48000
SECONDS = 60
CLIP = 4 * RATE


def write_source(path):
    frames = []
    for i in range(CLIP):
        t = i / RATE
        left = 0.2 * math.sin(2 * math.pi * 110 * t) * math.exp(-(t % 0.5) * 6)
        right = 0.2 * math.sin(2 * math.pi * 164.81 * t + 0.3) * math.exp(-(t % 0.25) * 8)
        frames.append(struct.pack("<hh", round(left * 32767), round(right * 32767)))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(frames))


def graph():
    tracks = []
    for n in range(64):
        offset = (n * 1200) % CLIP
        clips = [{"source": 0, "at": at, "from": 0, "length": CLIP}
                 for at in range(offset, SECONDS * RATE - CLIP, CLIP)]
        tracks.append({
            "clips": clips,
            "fader": {"value": 0.1, "events": [{"type": "linear", "time": 10 + n % 7, "value": 0.12},
                                               {"type": "linear", "time": 50, "value": 0.05}]},
            "pan": {"value": -0.8 + 1.6 * n / 63, "events": [{"type": "linear", "time": 30, "value": 0.0}]},
            "sends": [{"bus": n % 4, "level": 0.2}, {"bus": (n + 1) % 4, "level": 0.1}],
        })
    for bus in range(4):
        tracks.append({"inputs": [bus], "fader": {"value": 0.3}})
    return {"version": 3, "rate": RATE, "frames": SECONDS * RATE, "buses": 4, "sources": ["large-source.wav"],
            "tracks": tracks}


if __name__ == "__main__":
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(folder, exist_ok=True)
    write_source(os.path.join(folder, "large-source.wav"))
    with open(os.path.join(folder, "large.json"), "w") as f:
        json.dump(graph(), f)
