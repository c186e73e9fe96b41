"""The resonance smoother through `zent-engine render`, measured with
scipy.signal.stft at its own frame size (2048 at 48 kHz, Hann, hop 512): a
steady tone standing out of quiet noise is lowered in its bin by at most
24 dB, a tone below the band and every bin with amount 0 are left as they
are.

Run: python3 smooth_reference_test.py [Class] (ZENT_ENGINE names the engine).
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
N = 2048
LATENCY = N - 1


def on_bin(k, amplitude, frames):
    return amplitude * np.sin(2 * np.pi * k * np.arange(frames) / N)


class Smoothed(JobFolder):
    """Two seconds of noise 40 dB down with a tone on bin 100 and one on
    bin 2, rendered through the smoother with its latency led in."""

    def render(self, **params):
        frames = 2 * RATE
        rng = np.random.default_rng(7)
        x = 0.01 * rng.standard_normal(frames) + on_bin(100, 0.5, frames) + on_bin(2, 0.3, frames)
        write_wav(self.path("in.wav"), np.stack([x, x], axis=1), RATE, fmt="f64")
        graph = {"version": 3, "rate": RATE, "frames": frames, "lead": LATENCY, "sources": ["in.wav"],
                 "tracks": [{"clips": [{"source": 0, "length": frames}],
                             "inserts": [{"processor": "zent-smooth", "params": params, "latency": LATENCY}]}]}
        self.path("graph.json").write_text(json.dumps(graph))
        done = subprocess.run([ENGINE, "render", str(self.path("graph.json")), str(self.path("out.wav")),
                               "--bits", "64f", "--dither", "none"], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rate, audio = read_wav(self.path("out.wav"))
        self.assertEqual(rate, RATE)
        _, _, before = signal.stft(x, fs=RATE, window="hann", nperseg=N, noverlap=N - N // 4, boundary=None)
        _, _, after = signal.stft(audio[:, 0], fs=RATE, window="hann", nperseg=N, noverlap=N - N // 4, boundary=None)
        steady = slice(before.shape[1] // 2, None)  # the second second
        power = lambda z: np.mean(np.abs(z[:, steady]) ** 2, axis=1)  # noqa: E731
        return 10 * np.log10(power(before) / power(after))  # reduction per bin, dB


class Reduction(Smoothed):
    def test_tone_lowered_by_at_most_24_db(self):
        reduction = self.render(amount=1, depth=0, smooth=4, lowFreq=200)
        self.assertGreater(reduction[100], 22.0, reduction[98:103])
        self.assertLess(reduction[100], 24.001, reduction[98:103])
        # the re-analysis mixes neighbouring bins' gains: a hair beyond 24 dB
        # at the tone's skirt bins
        self.assertLess(np.max(reduction), 24.05, np.argmax(reduction))
        # below lowFreq 2^-1/4: untouched
        self.assertLess(np.max(np.abs(reduction[1:4])), 0.001, reduction[1:4])

    def test_amount_zero_leaves_every_bin(self):
        reduction = self.render(amount=0)
        self.assertLess(np.max(np.abs(reduction)), 0.001, np.argmax(np.abs(reduction)))


if __name__ == "__main__":
    unittest.main()
