#!/usr/bin/env python3
"""Pitch track of a raw float64 file, for the tune processor tests.

Usage: pitch_track.py FILE RATE WINDOW HOP LO HI
Prints one frequency per window (0 for a window without a peak) (windows of WINDOW samples every HOP
samples): the largest bin between LO and HI Hz of a Hann-windowed FFT
zero-padded to 2^15 points, refined by a parabola on the log magnitudes.
"""
import sys

import numpy as np


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float64)
    rate = float(sys.argv[2])
    window, hop = int(sys.argv[3]), int(sys.argv[4])
    lo, hi = float(sys.argv[5]), float(sys.argv[6])
    n = 1 << 15
    freqs = np.arange(n // 2 + 1) * rate / n
    chosen = np.flatnonzero((freqs >= lo) & (freqs <= hi))
    frames = np.lib.stride_tricks.sliding_window_view(x, window)[::hop] * np.hanning(window)
    spectra = np.abs(np.fft.rfft(frames, n, axis=1))[:, chosen[0] - 1:chosen[-1] + 2] + 1e-300
    for spectrum in spectra:
        k = 1 + np.argmax(spectrum[1:-1])
        a, b, c = np.log(spectrum[k - 1:k + 2])
        curvature = a - 2 * b + c
        # A silent window has no peak: 0.
        print((chosen[0] - 1 + k + 0.5 * (a - c) / curvature) * rate / n if curvature < 0 else 0.0)

main()
