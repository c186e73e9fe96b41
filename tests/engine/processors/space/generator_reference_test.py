"""The test signal generator through `zent-engine render`, against scipy:
the pink noise's slope by Welch's method and its level against the white
noise, and the log sweep's instantaneous frequency from the analytic signal
(scipy.signal.hilbert).

Run: python3 generator_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import json
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "jobs"))
from jobfiles import ENGINE, JobFolder, read_wav, write_wav  # noqa: E402

RATE = 48000


class Rendered(JobFolder):
    """One track of silence with the generator as its insert, rendered to a
    64-bit file."""

    def generate(self, seconds, **params):
        frames = int(seconds * RATE)
        write_wav(self.path("silence.wav"), np.zeros((frames, 2), dtype=np.int16), RATE, fmt="i16")
        graph = {"version": 3, "rate": RATE, "frames": frames, "sources": ["silence.wav"],
                 "tracks": [{"clips": [{"source": 0, "length": frames}],
                             "inserts": [{"processor": "zent-generator", "params": params}]}]}
        self.path("graph.json").write_text(json.dumps(graph))
        done = subprocess.run([ENGINE, "render", str(self.path("graph.json")), str(self.path("out.wav")),
                               "--bits", "64f"], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(json.loads(done.stdout.splitlines()[-1])["ok"])
        rate, audio = read_wav(self.path("out.wav"))
        self.assertEqual(rate, RATE)
        return audio[:, 0]


class Pink(Rendered):
    def test_slope_and_level(self):
        pink = self.generate(30, wave=4, level=0)
        white = self.generate(30, wave=3, level=0)
        # equal RMS (after the high-pass's first second)
        ratio = 20 * np.log10(np.sqrt(np.mean(pink[RATE:] ** 2)) / np.sqrt(np.mean(white[RATE:] ** 2)))
        self.assertLess(abs(ratio), 0.1, ratio)
        f, pxx = signal.welch(pink[RATE:], fs=RATE, nperseg=65536)
        band = (f >= 40) & (f <= 10000)
        slope, _ = np.polyfit(np.log2(f[band]), 10 * np.log10(pxx[band]), 1)
        self.assertAlmostEqual(slope, -3.0103, delta=0.5)
        # white is flat over the same band
        f, wxx = signal.welch(white[RATE:], fs=RATE, nperseg=65536)
        flat, _ = np.polyfit(np.log2(f[band]), 10 * np.log10(wxx[band]), 1)
        self.assertLess(abs(flat), 0.1, flat)


class Sweep(Rendered):
    def test_instantaneous_frequency(self):
        start, end, seconds = 50.0, 12000.0, 2.0
        x = self.generate(seconds, wave=5, sweepFrom=start, sweepTo=end, sweepTime=seconds, level=0)
        phase = np.unwrap(np.angle(signal.hilbert(x)))
        measured = np.diff(phase) * RATE / (2 * np.pi)
        t = (np.arange(len(measured)) + 0.5) / RATE
        expected = start * (end / start) ** (t / seconds)
        # away from the ends, where the analytic signal of a finite record bends
        middle = slice(int(0.1 * RATE), int(1.9 * RATE))
        error = np.abs(measured[middle] / expected[middle] - 1)
        self.assertLess(np.median(error), 0.002, np.median(error))
        self.assertLess(np.percentile(error, 99), 0.02, np.percentile(error, 99))


if __name__ == "__main__":
    unittest.main()
