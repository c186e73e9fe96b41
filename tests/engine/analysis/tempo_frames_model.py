"""A numpy model of the frame pass's per-frame band data: Hann-windowed
frames centred every hop, numpy's FFT, log-compressed magnitudes, positive
differences against the previous frame's three-bin maximum summed per band,
energies and pitch-class sums. Compares with what the engine wrote.

Run: python3 tempo_frames_model.py <dir> <rate> <frames>
"""

import sys
from pathlib import Path

import numpy as np


def model(mono, rate, count):
    n, hop = (1024, 256) if rate <= 70000 else (2048, 512)
    half = n // 2
    k = np.arange(1, half + 1)
    f = rate / n * k
    band = np.where(f < 200, 1, np.where(f < 4000, 2, np.where(f > 5000, 3, 0)))
    x = 12 * np.log2(np.where((f >= 100) & (f <= 2500), f, 440) / 440)
    pitch = np.where((f >= 100) & (f <= 2500), (np.floor(x + 0.5).astype(int) + 9) % 12, -1)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)
    padded = np.concatenate([np.zeros(half), mono.astype(np.float64), np.zeros(n)])
    previous = np.zeros(half + 2)
    out = {name: np.zeros(count) for name in ("low", "mid", "high", "lowEnergy", "energy")}
    chroma = np.zeros((count, 12))
    size = len(mono)
    for i in range(count):
        if i > 0 and i * hop - half > size - n:
            break
        spectrum = np.fft.fft(padded[i * hop:i * hop + n] * window)[1:half + 1]
        magnitude = np.abs(spectrum)
        level = np.log1p(magnitude * 1000 / n)
        ref = np.maximum(np.maximum(previous[0:half], previous[1:half + 1]), previous[2:half + 2])
        rise = np.where(level > ref, level - ref, 0.0)
        out["low"][i] = rise[band == 1].sum()
        out["mid"][i] = rise[band == 2].sum()
        out["high"][i] = rise[band == 3].sum()
        power = magnitude ** 2
        out["lowEnergy"][i] = power[f < 150].sum()
        out["energy"][i] = power.sum()
        for c in range(12):
            chroma[i, c] = level[pitch == c].sum()
        previous[1:half + 1] = level
    return [out["low"], out["mid"], out["high"], out["lowEnergy"], out["energy"], chroma.reshape(-1)]


def main():
    folder, rate, count = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    mono = np.fromfile(folder / "mono.f32", dtype="<f4")
    engine = np.fromfile(folder / "frames.f32", dtype="<f4").astype(np.float64)
    names = ["lowFlux", "midFlux", "highFlux", "lowEnergy", "energy", "chroma"]
    at, worst = 0, 0.0
    for name, expected in zip(names, model(mono, rate, count)):
        got = engine[at:at + len(expected)]
        at += len(expected)
        scale = np.maximum(np.abs(expected), 1e-3 * np.abs(expected).max())
        error = np.max(np.abs(got - expected) / scale)
        print(f"{rate} Hz {name}: largest relative difference {error:.2e}")
        worst = max(worst, error)
    if worst > 1e-6:
        sys.exit(f"frame data differ from the model by {worst:.2e}")


if __name__ == "__main__":
    main()
