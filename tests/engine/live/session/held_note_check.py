"""A held note in a live capture, judged by its level: RMS over windows of
1024 frames from 0.2 s after the note-on to the note-off, the smallest and
largest ratio of a window to the one before it (a gap shows as a ratio near
0, a doubled note as one near 2), and what is left 0.6 s after the note-off.

  held_note_check.py CAPTURE ON_FRAME SWAP_FRAME OFF_FRAME

Prints one JSON line.
"""
import json
import sys

import numpy as np

from capture_wav import read_capture


def main():
    mono = read_capture(sys.argv[1])[:, 0]
    on, swap, off = (int(x) for x in sys.argv[2:5])
    start = on + 9600
    windows = [mono[s:s + 1024] for s in range(start, off - 1024, 1024)]
    rms = np.array([np.sqrt(np.mean(w * w)) for w in windows])
    ratios = rms[1:] / np.maximum(rms[:-1], 1e-30)
    covers_swap = bool(start < swap < off - 2048)
    tail = mono[off + 28800:]
    print(json.dumps({
        "windows": int(len(rms)),
        "coversSwap": covers_swap,
        "quietest": float(rms.min()) if len(rms) else 0.0,
        "minRatio": float(ratios.min()) if len(ratios) else 0.0,
        "maxRatio": float(ratios.max()) if len(ratios) else 0.0,
        "soundsBeforeOn": int(np.count_nonzero(mono[:on])),
        "tailNonZero": int(np.count_nonzero(tail)),
        "tailFrames": int(len(tail)),
    }))


main()
