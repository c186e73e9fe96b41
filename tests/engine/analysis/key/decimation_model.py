"""numpy's model of the key analysis's decimation: a (16a + 1)-tap sinc cut
at 0.45 / a under a Hann window, applied with np.convolve and kept every a
samples. Compares taps (to 1e-15) and output (to 1e-6) with the engine's.

Run: python3 decimation_model.py <dir>
"""

import sys
from pathlib import Path

import numpy as np


def main():
    folder = Path(sys.argv[1])
    x = np.fromfile(folder / "x.f32", dtype="<f4").astype(np.float64)
    failures = []
    for a in (2, 4):
        n = 16 * a
        fc = 0.45 / a
        j = np.arange(n + 1)
        taps = 2 * fc * np.sinc(2 * fc * (j - n // 2)) * (0.5 - 0.5 * np.cos(2 * np.pi * j / n))
        got = np.fromfile(folder / f"taps{a}.f64", dtype="<f8")
        tap_error = np.max(np.abs(got - taps))
        full = np.convolve(x, taps) / taps.sum()
        expected = full[n // 2::a][:len(x) // a]
        y = np.fromfile(folder / f"y{a}.f32", dtype="<f4").astype(np.float64)
        out_error = np.max(np.abs(y - expected)) if len(y) == len(expected) else np.inf
        print(f"factor {a}: {n + 1} taps, largest tap difference {tap_error:.1e}, output {out_error:.1e}")
        if len(got) != n + 1 or tap_error > 1e-15 or out_error > 1e-6:
            failures.append(a)
    if failures:
        sys.exit(f"decimation differs from numpy for factors {failures}")


if __name__ == "__main__":
    main()
