#!/usr/bin/env python3
"""Spectrum readings of a raw little-endian float32 file, for the tune tests.

Usage: spectrum.py FILE RATE (peak LO HI | band LO HI)...
Prints one line per request: "peak <Hz>" (the largest bin of a Hann-windowed
FFT zero-padded to 2^19 points between LO and HI, refined by a parabola on
the log magnitudes) or "band <energy>" (the sum of squared magnitudes
between LO and HI).
"""
import sys

import numpy as np


def main():
    x = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    rate = float(sys.argv[2])
    n = 1 << 19
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    freqs = np.arange(len(spectrum)) * rate / n
    requests = sys.argv[3:]
    for i in range(0, len(requests), 3):
        kind, lo, hi = requests[i], float(requests[i + 1]), float(requests[i + 2])
        chosen = np.flatnonzero((freqs >= lo) & (freqs <= hi))
        if kind == "peak":
            k = chosen[np.argmax(spectrum[chosen])]
            a, b, c = np.log(spectrum[k - 1:k + 2])
            print("peak", (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / n)
        else:
            print("band", float(np.sum(spectrum[chosen] ** 2)))


main()
