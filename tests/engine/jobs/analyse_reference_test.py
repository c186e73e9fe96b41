"""The "analyse" job end to end on drum patterns, clicks and loops made here
with numpy: transients against the known hit positions, the quick tempo
against the loop's tempo, exact result texts, messages and progress lines.

Run: python3 analyse_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

EMPTY = {"transients": [], "bpm": 0, "bpmConfidence": 0}


def kick(rate, rng):
    n = int(0.25 * rate)
    t = np.arange(n) / rate
    phase = 2 * np.pi * (50 * t + 60 * (1 - np.exp(-t / 0.03)) * 0.03)
    return 0.9 * np.sin(phase) * np.exp(-t / 0.09)


def snare(rate, rng):
    n = int(0.2 * rate)
    t = np.arange(n) / rate
    return 0.4 * np.sin(2 * np.pi * 190 * t) * np.exp(-t / 0.05) + 0.45 * rng.standard_normal(n) * np.exp(-t / 0.04)


def hat(rate, rng):
    n = int(0.05 * rate)
    noise = rng.standard_normal(n)
    noise = np.diff(np.concatenate([[0.0], noise]))  # tilted up
    return 0.08 * noise * np.exp(-np.arange(n) / (0.01 * rate))


def click(rate, rng):
    n = int(0.004 * rate)
    return 0.8 * np.exp(-np.arange(n) / (0.0005 * rate)) * np.cos(2 * np.pi * 3000 * np.arange(n) / rate)


def place(signal, at, sound):
    end = min(len(signal), at + len(sound))
    signal[at:end] += sound[:end - at]


def drum_pattern(rate, seconds=6.0, bpm=110.0):
    """Kick on 1 and 3, snare on 2 and 4, hats on every eighth. Returns the
    signal and the first samples of the (kick and snare, hat) hits."""
    rng = np.random.default_rng(rate)
    x = np.zeros(int(seconds * rate))
    beat = 60.0 / bpm * rate
    main, hats = [], []
    eighth = 0
    while True:
        at = int(round(0.1 * rate + eighth * beat / 2))
        if at + 0.25 * rate > len(x):
            break
        if eighth % 2 == 0:
            place(x, at, kick(rate, rng) if eighth % 4 == 0 else snare(rate, rng))
            main.append(at)
        else:
            place(x, at, hat(rate, rng))
            hats.append(at)
        eighth += 1
    return x, main, hats


def loop(rate, bpm, seconds):
    rng = np.random.default_rng(7)
    x = np.zeros(int(seconds * rate))
    beat = 60.0 / bpm * rate
    k = 0
    while round(k * beat) < len(x):
        place(x, int(round(k * beat)), kick(rate, rng) if k % 2 == 0 else snare(rate, rng))
        k += 1
    return x


def pairs(result):
    flat = result["transients"]
    return list(zip(flat[0::2], flat[1::2]))


class Analyse(JobFolder):
    def analyse(self, samples, rate, *options, channels=None):
        data = np.asarray(samples, dtype=np.float32)
        if channels is not None:
            data = channels
        path = self.wav("in.wav", data, rate)
        return self.ok(Job("analyse", rate, inputs=[path]), *options)


class Transients(Analyse):
    def test_drum_patterns(self):
        for rate in (44100, 48000, 96000):
            with self.subTest(rate=rate):
                x, main, hats = drum_pattern(rate)
                found = pairs(self.analyse(x, rate).result)
                positions = [p for p, _ in found]
                for p, s in found:
                    self.assertEqual(p, int(p))
                    self.assertTrue(0 < s <= 1, s)
                    if s >= 0.1:
                        nearest = min(abs(p - h) for h in main + hats)
                        self.assertLessEqual(nearest, 0.005 * rate, (p, s))
                self.assertEqual(max(s for _, s in found), 1)
                for hit in main:
                    nearest = min(abs(p - hit) for p in positions)
                    self.assertLessEqual(nearest, 0.002 * rate, hit)

    def test_clicks_and_the_stronger_of_two_close_ones(self):
        for rate in (44100, 48000, 96000):
            with self.subTest(rate=rate):
                rng = np.random.default_rng(3)
                x = np.zeros(3 * rate)
                hits = [int(0.3 * rate), int(0.9 * rate), int(1.6 * rate)]
                for at in hits:
                    place(x, at, click(rate, rng))
                # A weak click 20 ms before a strong one: only the strong one stays.
                weak, strong = int(2.2 * rate), int(2.2 * rate) + int(0.02 * rate)
                place(x, weak, 0.3 * click(rate, rng))
                place(x, strong, click(rate, rng))
                found = pairs(self.analyse(x, rate).result)
                positions = [p for p, _ in found]
                for at in hits + [strong]:
                    self.assertLessEqual(min(abs(p - at) for p in positions), 0.002 * rate, at)
                self.assertFalse(any(abs(p - weak) <= 0.005 * rate for p in positions), found)

    def test_a_nan_sample_among_clicks(self):
        rate = 48000
        rng = np.random.default_rng(5)
        x = np.zeros(2 * rate)
        for at in (int(0.2 * rate), int(0.8 * rate), int(1.4 * rate)):
            place(x, at, click(rate, rng))
        x[int(1.0 * rate)] = np.nan
        found = pairs(self.analyse(x, rate).result)
        self.assertTrue(found)
        for p, _ in found:
            self.assertTrue(0 <= p < len(x), p)


class QuickTempo(Analyse):
    def test_loops_read_within_a_tenth_of_a_beat_per_minute(self):
        for rate in (44100, 48000):
            for bpm in (97.3, 128.0):
                with self.subTest(rate=rate, bpm=bpm):
                    result = self.analyse(loop(rate, bpm, 7.5), rate).result
                    self.assertLess(abs(result["bpm"] - bpm), 0.1, result["bpm"])
                    self.assertTrue(0 < result["bpmConfidence"] <= 1, result["bpmConfidence"])

    def test_short_and_silent_inputs_give_no_tempo(self):
        rate = 44100
        short = self.analyse(loop(rate, 120.0, 1.9), rate).result
        self.assertEqual((short["bpm"], short["bpmConfidence"]), (0, 0))
        self.assertTrue(short["transients"])
        self.assertEqual(self.analyse(np.zeros(5 * rate), rate).result, EMPTY)


class Texts(Analyse):
    def test_exact_texts(self):
        rate = 44100
        run = self.analyse(np.full(63, 0.5), rate)
        self.assertTrue(run.output.endswith(',"result":{"transients":[],"bpm":0,"bpmConfidence":0}}\n'), run.output)
        x, _, _ = drum_pattern(rate, seconds=2.0)
        text = self.analyse(x, rate).output
        body = text[text.index('"transients":[') + len('"transients":['):text.index("]")]
        values = body.split(",")
        self.assertEqual(len(values) % 2, 0)
        self.assertTrue(all(v.isdigit() for v in values[0::2]), body)

    def test_stereo_mixes_to_one_and_opposite_channels_cancel(self):
        rate = 48000
        x = loop(rate, 120.0, 3.0).astype(np.float32)
        self.assertEqual(self.analyse(None, rate, channels=np.stack([x, -x], axis=1)).result, EMPTY)
        both = self.analyse(None, rate, channels=np.stack([x, x], axis=1)).result
        self.assertEqual(both, self.analyse(x, rate).result)

    def test_the_same_bytes_every_run_and_with_the_portable_kernels(self):
        rate = 44100
        path = self.wav("in.wav", np.asarray(drum_loop(rate, 128.0, 10.0), dtype=np.float32), rate)
        job = Job("analyse", rate, inputs=[path])
        first = self.ok(job).output
        self.assertEqual(self.ok(job).output, first)
        self.assertEqual(self.ok(job, env={"ZENT_ENGINE_KERNELS": "generic"}).output, first)


class Messages(Analyse):
    def test_messages(self):
        rate = 48000
        a = self.wav("a.wav", np.zeros(100), 48000)
        b = self.wav("b.wav", np.zeros(100), 48000)
        self.fails(Job("analyse", rate), "an analysis takes one input")
        self.fails(Job("analyse", 44100, inputs=[a, b]), "an analysis takes one input")
        self.fails(Job("analyse", 44100, inputs=[a]), "the audio is at 48000 Hz, not the job's rate")
        # The reading starts at exactly 8 seconds.
        rate = 8000
        eight = self.wav("eight.wav", np.zeros(8 * rate), rate)
        self.assertIn("tempo", self.ok(Job("analyse", rate, inputs=[eight])).result)
        shorter = self.wav("shorter.wav", np.zeros(8 * rate - 1), rate)
        self.assertNotIn("tempo", self.ok(Job("analyse", rate, inputs=[shorter])).result)


class TempoHead(Analyse):
    """The reading's early results: silence, the head of the recording, and
    clicks at random gaps."""

    def test_silence_reads_none(self):
        rate = 44100
        tempo = self.analyse(np.zeros(20 * rate), rate).result["tempo"]
        self.assertEqual(tempo["verdict"], "none")
        self.assertEqual(tempo["period"]["clarity"], 0)
        self.assertEqual(tempo["beats"], [])
        self.assertIsNone(tempo["steadiness"]["changeAt"])
        self.assertIsNone(tempo["style"])
        self.assertIsNone(tempo["downbeat"]["beatsPerBar"])
        self.assertEqual((tempo["firstSound"], tempo["silentHead"], tempo["seconds"]), (20, 20, 20))

    def test_the_head_of_a_rising_signal(self):
        rate = 44100
        x = np.zeros(10 * rate, dtype=np.float32)
        start = 3 * rate + 17
        rise = np.geomspace(1e-4, 0.5, 2 * rate).astype(np.float32)
        x[start:start + len(rise)] = rise
        x[start + len(rise):] = 0.5
        tempo = self.analyse(x, rate).result["tempo"]
        loud = np.flatnonzero(np.abs(x.astype(np.float64)) >= 0.001)[0]
        sounding = np.flatnonzero(np.abs(x.astype(np.float64)) >= 10 ** -2.5)[0]
        self.assertEqual(tempo["silentHead"], loud / rate)
        self.assertEqual(tempo["firstSound"], sounding // 221 * 221 / rate)

    def test_clicks_at_random_gaps(self):
        rate = 44100
        for seed in (1, 2, 3):
            with self.subTest(seed=seed):
                rng = np.random.default_rng(seed)
                x = np.zeros(12 * rate)
                t = 0.25
                while t < 11.5:
                    place(x, int(t * rate), click(rate, rng))
                    t += rng.uniform(0.05, 0.35)
                tempo = self.analyse(x, rate).result["tempo"]
                self.assertIn(tempo["verdict"], ("none", "short"))
                self.assertIsNone(tempo["steadiness"]["changeAt"])
                self.assertEqual(tempo["silentHead"], int(0.25 * rate) / rate)
                self.assertEqual(tempo["seconds"], 12)


def drum_loop(rate, bpm, seconds, jitter=0.0, seed=1):
    """Kick on 1 and 3, snare on 2 and 4, hats on the eighths from 0 s, with
    a triad that changes every bar (I, IV, V, ii); hits moved by up to
    `jitter` seconds at random. Returns the signal."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(seconds * rate))
    beat = 60.0 / bpm * rate
    eighth = 0
    while True:
        at = int(round(eighth * beat / 2 + (rng.uniform(-jitter, jitter) * rate if jitter else 0)))
        if at + 0.25 * rate > len(x):
            break
        sound = kick if eighth % 4 == 0 else snare if eighth % 4 == 2 else hat
        place(x, max(at, 0), sound(rate, rng))
        eighth += 1
    bar = int(round(4 * beat))
    for b in range(-(-len(x) // bar)):
        root = (60, 65, 67, 62)[b % 4]
        n = min(bar, len(x) - b * bar)
        t = np.arange(n) / rate
        for m in (root, root + 4, root + 7):
            x[b * bar:b * bar + n] += 0.05 * np.sin(2 * np.pi * 440 * 2 ** ((m - 69) / 12) * t) * np.minimum(
                1, np.arange(n) / 200)
    return x


def waltz(rate, bpm, seconds):
    """High harmonic triads struck on every beat, the chord changing every
    three beats."""
    beat = 60.0 / bpm * rate
    x = np.zeros(int(seconds * rate))
    b = 0
    while b * 3 * beat < len(x):
        root = (72, 78, 74, 80)[b % 4]
        start = int(b * 3 * beat)
        n = min(int(3 * beat), len(x) - start)
        t = np.arange(n) / rate
        for m in (root, root + 4, root + 7):
            f = 440 * 2 ** ((m - 69) / 12)
            for h in (1, 2, 3):
                x[start:start + n] += 0.08 / h * np.sin(2 * np.pi * f * h * t) * np.exp(-(t % (beat / rate)) * 3)
        b += 1
    return x


class TempoReading(Analyse):
    """Full readings of loops: tempo, octave, beats, bar, style, metre and a
    tempo change."""

    def test_steady_loops(self):
        for rate, bpm in ((44100, 97.3), (48000, 128.0)):
            with self.subTest(rate=rate, bpm=bpm):
                run = self.analyse(drum_loop(rate, bpm, 30), rate)
                tempo = run.result["tempo"]
                self.assertEqual((tempo["verdict"], tempo["style"]), ("steady", "programmed"))
                self.assertLess(abs(tempo["bpm"] - bpm), 0.1)
                self.assertEqual(tempo["offered"], bpm)
                self.assertEqual(tempo["downbeat"]["beatsPerBar"], 4)
                self.assertEqual(tempo["octave"]["choices"][0]["relation"], "detected")
                period = 60 / bpm
                for t in tempo["beats"]:
                    self.assertLess(abs(t - round(t / period) * period), 0.010, t)
                self.assertLess(abs(tempo["downbeat"]["time"]), 0.010)
                keys = list(tempo)
                self.assertEqual(keys[:3], ["version", "verdict", "style"])
                self.assertEqual(keys[-2:], ["seconds", "rate"])
                self.assertEqual(list(tempo["steadiness"])[-1], "ownOctave")

    def test_played_loops(self):
        tempo = self.analyse(drum_loop(44100, 97.3, 30, jitter=0.008, seed=2), 44100).result["tempo"]
        self.assertEqual((tempo["verdict"], tempo["style"]), ("steady", "played"))
        self.assertLess(abs(tempo["bpm"] - 97.3), 0.1)

    def test_waltz(self):
        tempo = self.analyse(waltz(44100, 120.0, 30), 44100).result["tempo"]
        self.assertEqual(tempo["downbeat"]["beatsPerBar"], 3)

    def test_tempo_change(self):
        rate = 44100
        x = np.concatenate([drum_loop(rate, 90.0, 12), drum_loop(rate, 128.0, 24)])
        tempo = self.analyse(x, rate).result["tempo"]
        self.assertEqual(tempo["verdict"], "changes")
        self.assertLess(abs(tempo["steadiness"]["changeAt"] - 12), 60 / 128)
        self.assertLess(abs(tempo["steadiness"]["before"] - 90), 0.5)
        self.assertLess(abs(tempo["steadiness"]["after"] - 128), 0.1)

    def test_long_input_reads_ten_minutes(self):
        rate = 8000
        tempo = self.analyse(np.tile(drum_loop(rate, 120.0, 10), 70), rate).result["tempo"]
        self.assertEqual(tempo["seconds"], 600)


class Progress(Analyse):
    def progress(self, samples, rate):
        run = self.analyse(samples, rate, "--progress")
        return [line["progress"] for line in run.lines if "progress" in line]

    def test_progress_lines(self):
        rate = 44100
        values = self.progress(loop(rate, 120.0, 7.9), rate)
        self.assertEqual(values[0], 0.04)
        self.assertEqual(values[-1], 1.0)
        self.assertEqual(values, sorted(set(values)))
        self.assertIn(0.78, values)
        self.assertEqual(self.progress(np.full(63, 0.1), rate), [0.04])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
