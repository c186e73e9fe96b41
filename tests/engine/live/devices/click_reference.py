#!/usr/bin/env python3
"""An independent model of the round-trip click train and its detector.

Usage: click_reference.py '<case json>' <out dir>

Writes <out dir>/bursts.f32 (the bursts, float32, one after another) and
<out dir>/recording.f32 (a recording made from them as the case says) and
prints one JSON line with what the detector must report for that recording.

Case members: rate, clicks, spacing, lead, level, seed; delays (per burst the
lag at which it comes back, or null for a burst that never does); gain (1, or
-1 for an inverted return); noiseDb (white noise relative to the level, or
null); length (frames of the recording, or null for the whole run).
"""
import json
import math
import sys

import numpy as np

BURST = 256


def bursts_of(case):
    s = case["seed"] or 1
    out = []
    j = np.arange(BURST, dtype=np.float64)
    window = 0.5 - 0.5 * np.cos(2.0 * np.pi * (j + 0.5) / BURST)
    for _ in range(max(case["clicks"], 1)):
        noise = np.empty(BURST)
        for k in range(BURST):
            s ^= (s << 13) & 0xFFFFFFFF
            s ^= s >> 17
            s ^= (s << 5) & 0xFFFFFFFF
            noise[k] = 2.0 * (s / 4294967296.0) - 1.0
        d = noise * window
        out.append((d / np.max(np.abs(d)) * case["level"]).astype(np.float32))
    return out


def frames(case):
    lead = int(case["lead"] * case["rate"])
    spacing = max(int(case["spacing"] * case["rate"]), 512)
    return lead, spacing


def recording_of(case, bursts):
    lead, spacing = frames(case)
    total = lead + (len(bursts) + 1) * spacing
    rec = np.zeros(total, dtype=np.float64)
    for b, delay in enumerate(case["delays"]):
        if delay is None:
            continue
        at = lead + b * spacing + delay
        rec[at:at + BURST] += case.get("gain", 1) * bursts[b].astype(np.float64)
    if case.get("noiseDb") is not None:
        amplitude = case["level"] * 10.0 ** (case["noiseDb"] / 20.0)
        rec += np.random.default_rng(7).uniform(-amplitude, amplitude, total)
    if case.get("length") is not None:
        rec = rec[:case["length"]]
    return rec.astype(np.float32)


def detect(case, bursts, rec):
    lead, spacing = frames(case)
    w = spacing - BURST
    x = rec.astype(np.float64)
    lags, found, vote = [], [], 0
    lowest, exact = 1.0, 0.0
    for b, burst in enumerate(bursts):
        burst = burst.astype(np.float64)
        start = lead + b * spacing
        scored = min(max(len(x) - start - BURST + 1, 0), w)
        c = np.zeros(w)
        if scored > 0:
            c[:scored] = np.correlate(x[start:start + scored + BURST - 1], burst, "valid")
        lags.append(-1)
        mags = np.abs(c)
        peak = float(mags.max()) if w else 0.0
        if peak <= 0.0:
            continue
        l = int(np.argmax(mags))
        window = x[start + l:start + l + BURST]
        w_corr = peak / math.sqrt(float(burst @ burst) * float(window @ window) + 1e-30)
        far = np.abs(np.arange(w) - l) >= 3
        side = 2.0 * float(mags[far].max()) if far.any() else 0.0
        if w_corr < 0.3 or side > peak:
            continue
        lags[-1] = l
        found.append(l)
        lowest = min(lowest, w_corr)
        vote += 1 if c[l] >= 0 else -1
        if b == 0 or exact == 0.0:
            if l == 0 or l == w - 1:
                exact = float(l)
            else:
                before, after = mags[l - 1], mags[l + 1]
                e = before - 2.0 * peak + after
                exact = float(l) if e == 0 else l + 0.5 * (before - after) / e
    found.sort()
    return {
        "heard": 2 * len(found) >= len(bursts),
        "heardClicks": len(found),
        "measured": found[len(found) // 2] if found else 0,
        "measuredExact": exact,
        "spread": found[-1] - found[0] if found else 0,
        "inverted": bool(found) and vote < 0,
        "lags": lags,
        "correlation": lowest,
    }


def main():
    case = json.loads(sys.argv[1])
    out = sys.argv[2]
    bursts = bursts_of(case)
    rec = recording_of(case, bursts)
    np.concatenate(bursts).tofile(out + "/bursts.f32")
    rec.tofile(out + "/recording.f32")
    print(json.dumps(detect(case, bursts, rec)))


main()
