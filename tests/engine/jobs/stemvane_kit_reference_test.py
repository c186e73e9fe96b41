"""The "stemvane-kit" drum kit split end to end: its messages, the channel
layout and lengths, pieces that add up to the input, threads, and where
synthetic drums land.

Run: python3 stemvane_kit_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import ENGINE, Job, JobFolder  # noqa: E402


def kick(rate, length):
    t = np.arange(int(0.4 * rate)) / rate
    f = 55 + 60 * np.exp(-t / 0.03)
    tone = np.sin(2 * np.pi * np.cumsum(f) / rate) * np.exp(-t / 0.15)
    return _fit(tone, length)


def snare(rate, length, rng):
    t = np.arange(int(0.3 * rate)) / rate
    body = 0.5 * np.sin(2 * np.pi * 190 * t) * np.exp(-t / 0.05)
    spectrum = np.fft.rfft(rng.normal(0, 1, t.size))
    freqs = np.fft.rfftfreq(t.size, 1 / rate)
    spectrum[(freqs < 1500) | (freqs > 8000)] = 0
    noise = np.fft.irfft(spectrum, t.size)
    noise *= 0.5 / np.abs(noise).max()
    return _fit(body + noise * np.exp(-t / 0.06), length)


def hats(rate, length, rng):
    t = np.arange(int(0.03 * rate)) / rate
    spectrum = np.fft.rfft(rng.normal(0, 1, t.size))
    spectrum[np.fft.rfftfreq(t.size, 1 / rate) < 7000] = 0
    noise = np.fft.irfft(spectrum, t.size)
    return _fit(0.5 * noise / np.abs(noise).max() * np.exp(-t / 0.01), length)


def _fit(x, length):
    out = np.zeros(length)
    out[:min(length, x.size)] = x[:length]
    return out


def pattern(hit, rate, seconds, period):
    n = int(seconds * rate)
    out = np.zeros(n)
    for start in range(0, n, int(period * rate)):
        piece = hit[:n - start]
        out[start:start + piece.size] += piece
    return out


class KitFolder(JobFolder):
    def job(self, inputs, rate=44100, **params):
        return Job("stemvane-kit", rate, params=params or None, inputs=inputs)


class StemvaneKitChecks(KitFolder):
    def test_messages_in_the_order_of_the_checks(self):
        stereo = self.wav("in.wav", np.zeros((4410, 2)), 44100)
        cases = [
            ([stereo, stereo], 44100, {}, "a drum kit split takes one input"),
            ([stereo], 44100, {"separator": None}, "the job's separator is not a string"),
            ([stereo], 44100, {"separator": "zent-kit-2"},
             "this version of Doru Vivido does not have the drum kit separator zent-kit-2"),
            ([self.wav("low.wav", np.zeros((600, 1)), 6000)], 6000, {}, "the input is not at the job's rate"),
            ([self.wav("high.wav", np.zeros((4800, 2)), 48000)], 44100, {}, "the input is not at the job's rate"),
            ([self.wav("three.wav", np.zeros((4410, 3)), 44100)], 44100, {},
             "a drum kit split takes audio of one or two channels"),
        ]
        for inputs, rate, params, message in cases:
            with self.subTest(message=message):
                self.fails(self.job(inputs, rate, **params), message)
        out = self.path("kept.wav")
        out.write_bytes(b"earlier")
        job, blob = self.job([stereo, stereo]).write(self.dir)
        done = subprocess.run([ENGINE, "job", str(job), str(blob), str(out)], capture_output=True, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(out.read_bytes(), b"earlier")

    def test_layout_sums_and_edges(self):
        rng = np.random.default_rng(1)
        x = np.stack([pattern(kick(44100, 20000), 44100, 2, 0.5), pattern(snare(44100, 13000, rng), 44100, 2, 0.5)], 1)
        run = self.ok(self.job([self.wav("in.wav", x, 44100)]))
        self.assertEqual(run.audio.shape, (x.shape[0], 8))
        self.assertEqual(run.rate, 44100)
        x32 = x.astype(np.float32).astype(np.float64)
        for c in range(2):
            total = run.audio[:, c] + run.audio[:, 2 + c] + run.audio[:, 4 + c] + run.audio[:, 6 + c]
            self.assertLess(np.abs(total - x32[:, c]).max(), 1e-6)
        mono = self.ok(self.job([self.wav("mono.wav", x[:, :1], 44100)]))
        self.assertEqual(mono.audio.shape, (x.shape[0], 4))
        silent = self.ok(self.job([self.wav("silent.wav", np.zeros((30000, 2)), 44100)]))
        self.assertEqual(np.abs(silent.audio).max(), 0.0)
        short = self.ok(self.job([self.wav("short.wav", rng.normal(0, 0.1, (5, 1)), 44100)]))
        self.assertEqual(short.audio.shape, (5, 4))
        empty = self.job([self.wav("empty.wav", np.zeros((0, 2)), 44100)]).run(self.dir)
        self.assertEqual(empty.status, 0, empty.output)
        self.assertEqual(empty.last["channels"], 8)
        self.assertEqual(empty.last["frames"], 0)

    def test_threads_change_nothing(self):
        rng = np.random.default_rng(2)
        x = pattern(kick(48000, 20000) + hats(48000, 20000, rng), 48000, 3, 0.25)
        source = self.wav("in.wav", x, 48000)
        files = []
        for threads in ("1", "2", "3", "4"):
            out = self.path(f"t{threads}.wav")
            run = self.job([source], 48000).run(self.dir, "--progress", out=out,
                                                env={"ZENT_ENGINE_JOB_THREADS": threads})
            self.assertEqual(run.status, 0, run.output)
            progress = [line["progress"] for line in run.lines if "progress" in line]
            self.assertEqual(progress[-1], 1.0)
            files.append(out.read_bytes())
        for other in files[1:]:
            self.assertEqual(files[0], other)


class StemvaneKitDrums(KitFolder):
    def energy(self, run, channels):
        return np.array([np.sum(run.audio[:, g * channels:(g + 1) * channels] ** 2) for g in range(4)])

    def test_each_drum_alone_lands_in_its_group(self):
        for rate in (44100, 48000):
            rng = np.random.default_rng(rate)
            for group, hit in ((0, kick(rate, 20000)), (1, snare(rate, 14000, rng)), (2, hats(rate, 2000, rng))):
                with self.subTest(rate=rate, group=group):
                    x = pattern(hit, rate, 4, 0.5)
                    run = self.ok(self.job([self.wav("in.wav", x, rate)], rate))
                    e = self.energy(run, 1)
                    share = e[group] / e.sum()
                    print(f"{rate} Hz, drum {group}: {share:.2f} of the energy in its group")
                    self.assertGreater(share, 0.7)

    def test_a_pattern_of_all_three(self):
        rate = 44100
        rng = np.random.default_rng(9)
        sources = [pattern(kick(rate, 20000), rate, 4, 1.0), pattern(snare(rate, 14000, rng), rate, 4, 1.0)[::-1],
                   pattern(hats(rate, 2000, rng), rate, 4, 0.25)]
        x = sum(sources)
        run = self.ok(self.job([self.wav("in.wav", x, rate)], rate))
        for group, source in enumerate(sources):
            # The part of each group that correlates with its source.
            piece = run.audio[:, group]
            share = np.dot(piece, source) / np.dot(source, source)
            print(f"mix: group {group} carries {share:.2f} of its source")
            self.assertGreater(share, 0.5)


if __name__ == "__main__":
    unittest.main()
