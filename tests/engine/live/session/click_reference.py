"""The metronome's beeps written out independently, against a live capture.

A beep at frame s: a sine from its onset, 1760 Hz peaking at 0.18 on an
accented beat and 1175 Hz at 0.1 otherwise; its level rises exponentially
from 0.0001 to the peak in 5 ms, falls exponentially to 0.0001 at 40 ms,
stays there to 50 ms and is silent from then on.

  click_reference.py CAPTURE beats F:A,F:A,...   onsets (A 1 accented, 0
      not), relative to the capture's first onset when the list is preceded
      by "from-first"
  click_reference.py CAPTURE grid PERIOD NUMERATOR   onsets found in the
      capture, accented when onset / PERIOD is a multiple of NUMERATOR

Prints one JSON line: the first onset, the onsets found, the largest
difference from the reference over both channels, and the number of
samples that are not exactly 0 where no beep sounds.
"""
import json
import sys

import numpy as np

from capture_wav import read_capture

RATE = 48000.0


def beep(length, accent):
    x = np.arange(length, dtype=np.float64)
    peak = 0.18 if accent else 0.1
    hertz = 1760.0 if accent else 1175.0
    rise = 0.0001 * (peak / 0.0001) ** (x / 240.0)
    fall = peak * (0.0001 / peak) ** ((x - 240.0) / 1680.0)
    level = np.where(x < 240, rise, np.where(x < 1920, fall, 0.0001))
    level[x >= 2400] = 0.0
    return np.sin(2 * np.pi * hertz * x / RATE) * level


def onsets_of(mono):
    # A beep's first sample is sin(0) = 0; its second is not.
    nonzero = mono != 0.0
    starts = np.flatnonzero(nonzero[1:] & ~nonzero[:-1])
    return [int(s) for s in starts]


def main():
    capture = read_capture(sys.argv[1])[:, :2]
    frames = capture.shape[0]
    found = onsets_of(capture[:, 0])
    first = found[0] if found else -1
    if sys.argv[2] == "beats":
        items = sys.argv[3:]
        base = 0
        if items and items[0] == "from-first":
            base = first
            items = items[1:]
        beats = []
        for part in ",".join(items).split(","):
            if part:
                frame, accent = part.split(":")
                beats.append((base + int(frame), accent == "1"))
    else:
        period, numerator = int(sys.argv[3]), int(sys.argv[4])
        beats = [(s, (s // period) % numerator == 0) for s in found]
    reference = np.zeros(frames)
    covered = np.zeros(frames, dtype=bool)
    for start, accent in beats:
        lo, hi = max(start, 0), min(start + 2400, frames)
        if lo >= hi:
            continue
        reference[lo:hi] += beep(2400, accent)[lo - start:hi - start]
        covered[lo:hi] = True
    error = float(np.abs(capture - reference[:, None]).max()) if frames else 0.0
    stray = int(np.count_nonzero(capture[~covered]))
    print(json.dumps({"frames": frames, "first": first, "onsets": found, "error": error, "stray": stray}))


main()
