"""The vocal-fix job end to end, against numpy: its messages, the untouched
path, declipping, clicks, plosives, breaths, and the same bits at any thread
count.

Run: python3 vocal_fix_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

RATE = 48000
ZERO = {"clipped": 0, "clicks": 0, "mouth": 0, "plosives": 0, "breaths": 0}


def voice(seconds, rate=RATE, f0=180.0, level=0.3):
    """A sung-like note: harmonics of f0 with a slow vibrato."""
    t = np.arange(int(seconds * rate)) / rate
    phase = 2 * np.pi * np.cumsum(f0 * (1 + 0.01 * np.sin(2 * np.pi * 5 * t))) / rate
    return level * sum(np.sin(h * phase) / h for h in range(1, 9))


def breath(seconds, level, rate=RATE, seed=0):
    """Noise falling 6 dB an octave above 1 kHz that swells and fades, at the
    given RMS."""
    x = np.random.default_rng(seed).standard_normal(int(seconds * rate))
    x = signal.lfilter(*signal.butter(1, 1000, fs=rate), x) * np.hanning(len(x))
    return x * level / np.sqrt(np.mean(x ** 2))


def floor(frames, seed=9):
    return np.random.default_rng(seed).standard_normal(frames) * 3e-4


class Folder(JobFolder):
    def fix(self, samples, params, rate=RATE, env=None, options=()):
        path = self.wav("in.wav", samples, rate)
        return Job("vocal-fix", rate, params, None, [path]).run(self.dir, *options, env=env)

    def fixed(self, samples, params, rate=RATE, env=None):
        run = self.fix(samples, params, rate, env)
        self.assertEqual(run.status, 0, run.output)
        return run


class VocalFixMessages(Folder):
    def test_refusals(self):
        mono = np.zeros(4800)
        cases = [
            (0, mono, {}, "a vocal fix takes one input"),
            (2, mono, {}, "a vocal fix takes one input"),
            (1, np.zeros((4800, 3)), {}, "a vocal fix takes one or two channels"),
            (1, mono, {"sensitivity": 150}, "a vocal fix's sensitivity is from 0 to 100"),
            (1, mono, {"breathDb": 2.5}, "a vocal fix's breathDb is from 3 to 30"),
            (1, mono, {"declip": "yes", "breathDb": 2.5}, "the job's declip is not true or false"),
            (1, mono, {"breaths": 1}, "the job's breaths is not true or false"),
        ]
        for count, samples, params, message in cases:
            with self.subTest(message=message, params=params):
                path = self.wav("in.wav", samples, RATE)
                run = Job("vocal-fix", RATE, params, None, [path] * count).run(self.dir)
                self.assertEqual(run.status, 1, run.output)
                self.assertEqual(run.lines, [{"ok": False, "error": message}])
                self.assertFalse(run.out_path.exists())
        path = self.wav("in.wav", mono, 44100)
        run = Job("vocal-fix", RATE, {}, None, [path]).run(self.dir)
        self.assertEqual(run.lines, [{"ok": False, "error": "the audio is at 44100 Hz, not the job's rate"}])
        for value in (3, 30):
            self.assertEqual(self.fix(mono, {"breathDb": value}).status, 0)


class VocalFixPaths(Folder):
    def test_all_off_returns_the_input(self):
        x = np.stack([voice(1), voice(1, f0=220)], 1).astype(np.float32)
        run = self.fix(x, {}, options=("--progress",))
        self.assertEqual(run.status, 0, run.output)
        self.assertEqual(run.result, ZERO)
        np.testing.assert_array_equal(run.audio, x)
        progress = [line["progress"] for line in run.lines if "progress" in line]
        self.assertEqual(progress, [0, 0.15, 0.35, 0.6, 0.7, 1])
        run = self.fix(np.zeros(0), {"declip": True}, options=("--progress",))
        self.assertEqual(run.result, ZERO)
        self.assertEqual([line["progress"] for line in run.lines if "progress" in line], [0, 1])

    def test_declip(self):
        t = np.arange(RATE // 2) / RATE
        for channels in (1, 2):
            clean = np.stack([np.sin(2 * np.pi * 440 * t + c) for c in range(channels)], 1)
            clipped = np.clip(clean, -0.8, 0.8).astype(np.float32)
            run = self.fixed(clipped, {"declip": True})
            runs = []
            for c in range(channels):
                flat = np.abs(clipped[:, c]) == np.float32(0.8)
                edges = np.flatnonzero(np.diff(np.concatenate([[0], flat.astype(int), [0]])))
                runs += [(c, a, b) for a, b in zip(edges[::2], edges[1::2]) if b - a >= 2]
            self.assertEqual(run.result["clipped"], len(runs))
            inside = np.zeros(clipped.shape, dtype=bool)
            for c, a, b in runs:
                inside[a:b, c] = True
                top = clipped[a, c] > 0
                segment = run.audio[a:b, c]
                self.assertTrue(np.all(segment >= 0.8 - 1e-7) if top else np.all(segment <= -0.8 + 1e-7))
            np.testing.assert_array_equal(run.audio[~inside], clipped[~inside])
            before = np.sqrt(np.mean((clipped[inside] - clean[inside]) ** 2))
            after = np.sqrt(np.mean((run.audio[inside] - clean[inside]) ** 2))
            self.assertLess(after, before)

    def test_clicks(self):
        t = np.arange(2 * RATE) / RATE
        tone = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.15 * np.sin(2 * np.pi * 440 * t) + 0.07 * np.sin(2 * np.pi * 660 * t)
        clean = np.stack([tone + floor(2 * RATE) * 3, np.roll(tone, 100) + floor(2 * RATE, 3) * 3], 1)
        clean[:960] *= np.linspace(0, 1, 960)[:, None]
        clean[-960:] *= np.linspace(1, 0, 960)[:, None]
        x = clean.copy()
        positions = [3001, 9500, 12345, 20011, 26000, 33333, 41000, 47777, 55555, 64000, 77777, 90001]
        for p in positions:
            x[p] += 0.5
        x = x.astype(np.float32)
        run = self.fixed(x, {"clicks": True})
        self.assertEqual(run.result["clicks"], 12)
        near = np.zeros(len(x), dtype=bool)
        for p in positions:
            near[p - 30:p + 31] = True
            np.testing.assert_allclose(run.audio[p - 2:p + 3], clean[p - 2:p + 3], atol=0.05)
        np.testing.assert_array_equal(run.audio[~near], x[~near])

    def test_a_tone_to_the_last_sample(self):
        """The recording's ends are no clicks and no mouth noise."""
        t = np.arange(RATE) / RATE
        tone = 0.3 * np.sin(2 * np.pi * 220 * t + 0.4) + 0.15 * np.sin(2 * np.pi * 440 * t) + 0.07 * np.sin(
            2 * np.pi * 660 * t + 1)
        x = np.stack([tone, np.roll(tone, 37)], 1).astype(np.float32)
        run = self.fixed(x, {"clicks": True, "mouth": True})
        self.assertEqual(run.result, ZERO)
        edge = RATE // 50
        for part in (slice(0, edge), slice(-edge, None)):
            np.testing.assert_allclose(run.audio[part], x[part], atol=1e-6, rtol=0)

    def test_plosives(self):
        rng = np.random.default_rng(4)
        x = rng.standard_normal(4 * RATE) * 0.05
        n = int(0.04 * RATE)
        pops = [48000, 96000, 150000]
        for p in pops:
            x[p:p + n] += 10 ** (-12 / 20) * np.sin(2 * np.pi * 60 * np.arange(n) / RATE) * np.sin(np.pi * np.arange(n) / n)
        x = x.astype(np.float32)
        run = self.fixed(x, {"plosives": True})
        self.assertEqual(run.result["plosives"], 3)
        y = run.audio[:, 0]
        freqs = np.fft.rfftfreq(n, 1 / RATE)
        for p in pops:
            a, b = np.abs(np.fft.rfft(x[p:p + n] * np.hanning(n))) ** 2, np.abs(np.fft.rfft(y[p:p + n] * np.hanning(n))) ** 2
            self.assertLess(10 * np.log10(b[freqs < 150].sum() / a[freqs < 150].sum()), -6)
            self.assertLess(abs(10 * np.log10(b[freqs > 400].sum() / a[freqs > 400].sum())), 0.1)

    def breath_case(self, rate):
        """Voice, a breath, voice; then voice, a breath and the floor."""
        parts = [voice(1, rate), breath(0.3, 0.01, rate, 1), voice(1, rate), np.zeros(int(0.2 * rate)),
                 voice(1, rate), breath(0.3, 0.01, rate, 2), np.zeros(int(0.8 * rate))]
        x = np.concatenate(parts)
        x = x + floor(len(x)) * (rate / RATE) ** 0
        starts = np.cumsum([0] + [len(p) for p in parts])
        return x.astype(np.float32), (starts[1], starts[2]), (starts[5], starts[6])

    def test_breaths(self):
        # At 384 kHz the pitch search stops at 3/4 of the frame, so noise is
        # not read as voice there and the one-sided breath is treated as at
        # 48 kHz (the short frames there may split the two-sided one).
        for rate in (RATE, 384000):
            with self.subTest(rate=rate):
                x, both_sides, one_side = self.breath_case(rate)
                run = self.fixed(x, {"breaths": True, "breathDb": 10}, rate=rate)
                y = run.audio[:, 0]
                a, b = one_side
                middle = slice(a + (b - a) // 3, b - (b - a) // 3)
                ratio = 20 * np.log10(np.sqrt(np.mean(y[middle] ** 2) / np.mean(x[middle] ** 2)))
                self.assertAlmostEqual(ratio, -10, delta=0.1)
                if rate == RATE:
                    self.assertEqual(run.result["breaths"], 1)
                    changed = np.flatnonzero(y != x)
                    self.assertGreaterEqual(changed.min(), a - rate // 10)
                    self.assertLessEqual(changed.max(), b + rate // 10)

    def test_same_bits_at_any_thread_count(self):
        rng = np.random.default_rng(8)
        x = np.concatenate([voice(1), breath(0.3, 0.01, seed=3), voice(1), np.zeros(RATE // 2)])
        x = x + floor(len(x))
        x[5000] += 0.4
        x = np.clip(np.stack([x, x * 0.9 + rng.standard_normal(len(x)) * 1e-3], 1), -0.25, 0.25).astype(np.float32)
        params = {"declip": True, "clicks": True, "mouth": True, "plosives": True, "breaths": True}
        outputs = [self.fixed(x, params, env={"ZENT_ENGINE_JOB_THREADS": str(t)}).audio for t in (1, 2, 3, 8)]
        for other in outputs[1:]:
            np.testing.assert_array_equal(other, outputs[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2])
