"""Wow and flutter of a tape output measured from outside: the instantaneous
frequency of a recorded tone, from scipy.signal.hilbert's analytic signal, is
fitted by least squares with sines at the modulation frequencies. Each
component's depth and phase must match what a delay of
A sin(2 pi (f (n + 1) / rate + offset)) samples does to the tone: a
frequency deviation of -tone x A x 2 pi f / rate x cos(...).

The ring sits at the end of the wet path, so output sample n was read with
the delay of that same sample.

Run: python3 tape_reference.py <dir> <rate> <tone Hz> then one
"frequency:depth:offset0:offset1" per component (depth in samples, offsets
in cycles for channels 0 and 1). The dir holds out0.f64 and out1.f64.
"""

import sys
from pathlib import Path

import numpy as np
from scipy.signal import hilbert


def main():
    folder = Path(sys.argv[1])
    rate, tone = float(sys.argv[2]), float(sys.argv[3])
    components = [tuple(float(v) for v in arg.split(":")) for arg in sys.argv[4:]]
    failures = []
    for channel in (0, 1):
        y = np.fromfile(folder / f"out{channel}.f64", dtype="<f8")
        phase = np.unwrap(np.angle(hilbert(y)))
        deviation = np.diff(phase) * rate / (2 * np.pi) - tone  # at n + 1/2
        trim = int(rate)
        n = np.arange(len(deviation))[trim:-trim] + 0.5
        deviation = deviation[trim:-trim]
        columns = [np.ones_like(n)]
        for f, _, _, _ in components:
            theta = 2 * np.pi * f * (n + 1) / rate
            columns += [np.cos(theta), np.sin(theta)]
        fit, *_ = np.linalg.lstsq(np.stack(columns, axis=1), deviation, rcond=None)
        for k, (f, depth, offset0, offset1) in enumerate(components):
            offset = (offset0, offset1)[channel]
            size = tone * depth * 2 * np.pi * f / rate
            want = -size * np.exp(1j * 2 * np.pi * offset)  # cos part, minus sin part
            got = fit[1 + 2 * k] - 1j * fit[2 + 2 * k]
            level = abs(got) / size
            turn = np.degrees(np.angle(got / want))
            print(f"channel {channel}: {f} Hz deviation {abs(got):.3f} Hz, expected {size:.3f} Hz "
                  f"(ratio {level:.4f}), phase off by {turn:.2f} degrees")
            if abs(level - 1) > 0.02 or abs(turn) > 0.5:
                failures.append((channel, f))
    if failures:
        sys.exit(f"modulation differs from the expected depth or phase: {failures}")


if __name__ == "__main__":
    main()
