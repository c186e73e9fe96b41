#!/usr/bin/env python3
"""Writes the audio the examples read, and the blob of every job example
that has arrays, into one folder:

    python3 examples/make-inputs.py DIR

Audio (32-bit float WAV, made here, the same bytes on every run):
  mix.wav         4 s stereo at 48 kHz: drums, bass and chords
  reference.wav   4 s stereo at 48 kHz: the same song mixed brighter
  coded.wav       mix.wav as a codec might give it back: 311 samples late,
                  its top end gone, a little noise
  mix-44100.wav   2 s stereo at 44.1 kHz
  surround.wav    1 s of six channels (L, R, C, LFE, Ls, Rs) at 48 kHz
  voice.wav       3 s mono at 48 kHz: a sung line with vibrato, an "s",
                  a breath, a pop and a click
  noisy.wav       voice.wav with 50 Hz hum and hiss over pauses
  chords.wav      4 s mono at 48 kHz: C, F, G, C
  drums.wav       8 s stereo at 48 kHz: a 120 bpm beat
  bass.wav        copied from examples/ (2 s mono at 48 kHz)

Blobs: for each examples/jobs/KIND.json with "arrays", DIR/KIND.bin holds
the values below at the offsets and types the job file gives; a job without
arrays reads /dev/null as its blob.
"""
import json
import math
import os
import random
import shutil
import struct
import sys
from array import array

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 48000


def write(folder, name, channels, rate=RATE):
    """A 32-bit float WAV file (format 3, with its "fact" chunk)."""
    frames, count = len(channels[0]), len(channels)
    data = array("f", bytes(4 * frames * count))
    for c, samples in enumerate(channels):
        data[c::count] = array("f", samples)
    if sys.byteorder != "little":
        data.byteswap()
    body = data.tobytes()
    fmt = struct.pack("<HHIIHH", 3, count, rate, rate * 4 * count, 4 * count, 32)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 24 + 12 + 8 + len(body)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"fact" + struct.pack("<II", 4, frames))
        f.write(b"data" + struct.pack("<I", len(body)) + body)


def silence(seconds, rate=RATE):
    return [0.0] * int(seconds * rate)


def add(out, start, samples, gain=1.0):
    for i, x in enumerate(samples[:max(0, len(out) - start)]):
        out[start + i] += gain * x


def kick(rate=RATE):
    phase, out = 0.0, []
    for i in range(int(0.25 * rate)):
        t = i / rate
        phase += 2 * math.pi * (45 + 90 * math.exp(-t * 30)) / rate
        out.append(0.8 * math.sin(phase) * math.exp(-t * 10))
    return out


def noise_burst(seconds, decay, seed, rate=RATE):
    noise = random.Random(seed)
    return [noise.uniform(-1, 1) * math.exp(-i / rate * decay) for i in range(int(seconds * rate))]


TABLE = 4096
_tables = {}


def wavetable(harmonics):
    """One period of a tone of this many harmonics (amplitude 1/k), made once."""
    if harmonics not in _tables:
        _tables[harmonics] = [sum(math.sin(2 * math.pi * k * i / TABLE) / k for k in range(1, harmonics + 1))
                              for i in range(TABLE)]
    return _tables[harmonics]


def tone(hz, seconds, harmonics=5, decay=2.0, rate=RATE):
    """A tone of falling level with a 5 ms rise."""
    table, step = wavetable(harmonics), hz * TABLE / rate
    fall = math.exp(-decay / rate)
    out, level = [], 1.0
    for i in range(int(seconds * rate)):
        out.append(table[int(i * step) % TABLE] * level)
        level *= fall
    rise = min(len(out), rate // 200)
    for i in range(rise):
        out[i] *= i / rise
    return out


def beat(seconds, rate=RATE):
    """Kick on 1 and 3, snare on 2 and 4, hats on the eighths, at 120 bpm."""
    frames = int(seconds * rate)
    left, right = [0.0] * frames, [0.0] * frames
    half = rate // 2
    k, snare = kick(rate), noise_burst(0.2, 18, 3, rate)
    for n in range(int(seconds * 2)):
        at = n * half
        if n % 2 == 0:
            add(left, at, k)
            add(right, at, k)
        else:
            add(left, at, snare, 0.35)
            add(right, at, snare, 0.35)
        for e in (0, half // 2):
            hat = noise_burst(0.04, 90, 11 + n * 2 + e, rate)
            add(left, at + e, hat, 0.08)
            add(right, at + e, hat, 0.12)
    return left, right


def song(seconds, bright, rate=RATE):
    left, right = beat(seconds, rate)
    bar = 2 * rate
    for b in range(int(seconds / 2)):
        root = [55.0, 43.65, 49.0, 55.0][b % 4]
        for eighth in (0, 3, 4, 6):
            add(left, b * bar + eighth * rate // 4, tone(root, 0.4, rate=rate), 0.2)
            add(right, b * bar + eighth * rate // 4, tone(root, 0.4, rate=rate), 0.2)
        for i, hz in enumerate((220.0, 277.18, 329.63)):
            chord = tone(hz * (1 + b % 2 * 0.3348), 1.8, harmonics=9 if bright else 3, decay=1.0, rate=rate)
            add(left if i != 1 else right, b * bar, chord, 0.08)
    return [0.6 * x for x in left], [0.6 * x for x in right]


def voice(seconds=3.0):
    """A sung line: three notes with vibrato and a vowel's harmonics."""
    out = silence(seconds)
    phase = 0.0
    notes = [(0.2, 0.9, 220.0), (1.0, 1.6, 246.94), (1.7, 2.6, 196.0)]
    for start, end, hz in notes:
        for i in range(int(start * RATE), int(end * RATE)):
            t = i / RATE - start
            f = hz * (1 + 0.006 * math.sin(2 * math.pi * 5.5 * t) * min(1.0, t * 2))
            phase += 2 * math.pi * f / RATE
            env = min(1.0, t * 30, (end - i / RATE) * 30)
            s = sum(math.sin(k * phase) * (1.0 if k in (2, 3) else 0.5) / k for k in range(1, 9))
            out[i] += 0.25 * env * s
    add(out, int(0.92 * RATE), noise_burst(0.12, 25, 5), 0.05)   # an "s"
    add(out, int(2.7 * RATE), noise_burst(0.25, 8, 9), 0.02)     # a breath
    add(out, int(1.0 * RATE), [math.sin(2 * math.pi * 60 * i / RATE) * math.exp(-i / 400) for i in range(4000)], 0.3)
    out[int(1.3 * RATE)] += 0.6                                 # a click
    return out


def make_audio(folder):
    mix = song(4, bright=False)
    write(folder, "mix.wav", mix)
    write(folder, "reference.wav", song(4, bright=True))
    delayed = [[0.0] * 311 + c[:-311] for c in mix]
    hiss = random.Random(17)
    coded = []
    for c in delayed:
        smooth, out = 0.0, []
        for x in c:
            smooth += 0.35 * (x - smooth)
            out.append(smooth + hiss.uniform(-1e-3, 1e-3))
        coded.append(out)
    write(folder, "coded.wav", coded)
    write(folder, "mix-44100.wav", list(song(2, bright=False, rate=44100)), rate=44100)
    left, right = beat(1)
    centre = tone(220.0, 1.0)
    lfe = tone(40.0, 1.0, harmonics=1)
    write(folder, "surround.wav", [[0.4 * x for x in c] for c in (left, right, centre, lfe, left, right)])
    sung = voice()
    write(folder, "voice.wav", [sung])
    hum, hiss = [], random.Random(23)
    for i, x in enumerate(sung):
        t = i / RATE
        h = 0.05 * math.sin(2 * math.pi * 50 * t) + 0.02 * math.sin(2 * math.pi * 150 * t)
        hum.append(x + h + hiss.uniform(-0.01, 0.01))
    write(folder, "noisy.wav", [hum])
    chords = silence(4)
    for b, hz in enumerate((261.63, 349.23, 392.0, 261.63)):
        for ratio in (1.0, 1.25992, 1.49831):
            add(chords, b * RATE, tone(hz * ratio, 1.0, decay=1.5), 0.15)
        add(chords, b * RATE, tone(hz / 2, 1.0, decay=1.5), 0.2)
    write(folder, "chords.wav", [chords])
    write(folder, "drums.wav", list(beat(8)))
    for name in ("bass.wav",):
        shutil.copy(os.path.join(HERE, name), os.path.join(folder, name))


def hop_curve(frames, hop, value_at):
    return [value_at(k * hop / RATE) for k in range(frames)]


def sung_f0(t):
    for start, end, hz in [(0.2, 0.9, 220.0), (1.0, 1.6, 246.94), (1.7, 2.6, 196.0)]:
        if start + 0.02 <= t < end - 0.02:
            return hz
    return 0.0


# The arrays of each job example, by kind and array name.
BLOB_VALUES = {
    # Source and output positions, in samples: 4 s stretched to 5 s, the
    # beat's first eight attacks kept as they are.
    "stretch": {"anchors": [0, 0, 192000, 240000], "transients": [n * 24000 for n in range(8)]},
    # The sung line's pitch, one value per 480 samples, and a semitone up
    # where it sounds.
    "tune-render": {"remarkF0": hop_curve(300, 480, sung_f0),
                    "ratio": hop_curve(300, 480, lambda t: 1.0594630943592953 if sung_f0(t) else 1.0)},
    # Three clips: the beat for 4 s fading out, the bass line twice.
    "mix-clips": {"source": [0, 1, 1], "origin": [0, 0, 0], "speed": [1, 1, 1], "start": [0, 0, 2],
                  "duration": [4, 2, 2], "gain": [-3, 0, -2], "fadeIn": [0, 0, 0.05], "fadeOut": [0.5, 0, 0.05],
                  "fadeInShape": [0, 0, 1], "fadeOutShape": [2, 0, 1], "fold": [0, 0, 0]},
    # Peaks of the first and second second (all channels, then the mono
    # fold), and 10 blocks of 4800 samples over the first second.
    "levels": {"peakFrom": [0, 48000], "peakTo": [48000, 96000], "peakFold": [0, 1], "blockFrom": [0],
               "blockTo": [48000]},
    # The onsets of the beat: every quarter note of the first 8 beats,
    # and every eighth of the next 4.
    "hits": {"at": [n * 24000 for n in range(8)] + [192000 + n * 12000 for n in range(8)]},
    # Two shapes: a box from 0.5 to 1 s over 4 to 8 kHz, and a brush stroke
    # of three points at 1.5 s around 220 Hz with its second harmonic.
    "spectral": {"shapes": [2, 1, 1, 0.5, 1.0, 4000, 8000, 2, 2, 0.05, 0.25, 3, 1.45, 220, 1.5, 220, 1.55, 220]},
}

PACK = {"f32": "<f", "f64": "<d", "i32": "<i", "u8": "<B"}


def make_blobs(folder):
    jobs = os.path.join(HERE, "jobs")
    for name in sorted(os.listdir(jobs)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(jobs, name)) as f:
            job = json.load(f)
        if "arrays" not in job:
            continue
        values = BLOB_VALUES[job["kind"]]
        blob = bytearray()
        for array_name, layout in job["arrays"].items():
            data = values[array_name]
            if len(data) != layout["length"]:
                sys.exit(f"{name}: {array_name} has {len(data)} values here, {layout['length']} in the job")
            packed = b"".join(struct.pack(PACK[layout["type"]], x) for x in data)
            end = layout["offset"] + len(packed)
            blob.extend(b"\0" * max(0, end - len(blob)))
            blob[layout["offset"]:end] = packed
        with open(os.path.join(folder, job["kind"] + ".bin"), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make-inputs.py DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    make_audio(sys.argv[1])
    make_blobs(sys.argv[1])
