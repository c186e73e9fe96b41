"""The "pitch" job end to end: its refusals in the order of their checks, an
empty input, and a melody of harmonic tones whose notes, frames and levels
numpy checks.

Run: python3 pitch_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

MELODY = [60, 64, 67, 65, 62, 69, 57, 72]  # C4 E4 G4 F4 D4 A4 A3 C5


def tone(midi, seconds, rate, harmonics=8):
    f = 440 * 2 ** ((midi - 69) / 12)
    t = np.arange(int(seconds * rate)) / rate
    x = sum(np.sin(2 * np.pi * f * h * t) / h for h in range(1, harmonics + 1) if f * h < rate / 2)
    ramp = np.minimum(1, np.minimum(t, t[::-1]) / 0.005)
    return 0.3 * x * ramp


def melody(rate):
    parts, starts = [], []
    at = 0
    for midi in MELODY:
        parts.append(np.zeros(int(0.08 * rate)))
        at += len(parts[-1])
        starts.append(at)
        parts.append(tone(midi, 0.35, rate))
        at += len(parts[-1])
    parts.append(np.zeros(int(0.08 * rate)))
    return np.concatenate(parts), starts


class PitchMessages(JobFolder):
    def test_each_refusal(self):
        mono = self.wav("mono.wav", tone(60, 0.2, 48000), 48000)
        cases = [
            ([mono, mono], {}, 48000, "a pitch analysis takes one input"),
            ([], {}, 48000, "a pitch analysis takes one input"),
            ([mono], {}, 44100, "the audio is at 48000 Hz, not the job's rate"),
            ([mono], {"type": "Voice"}, 48000, "Zent Tune has no input type Voice"),
            ([mono], {"type": 1}, 48000, "the job's type is not a string"),
            ([mono], {"type": None}, 48000, "the job's type is not a string"),
            ([mono], {"type": 1, "side": "both"}, 48000, "the job's type is not a string"),
            ([mono], {"side": "both"}, 48000, "a pitch analysis reads the mix, the left or the right, not both"),
            ([mono], {"side": False}, 48000, "the job's side is not a string"),
            ([mono], {"type": "x", "side": "both"}, 48000, "Zent Tune has no input type x"),
            ([mono], {"cutter": 1}, 48000, "Zent Tune has no note cutter notes/1"),
            ([mono], {"cutter": 2.5}, 48000, "Zent Tune has no note cutter notes/2.5"),
            ([mono], {"cutter": "2"}, 48000, "the job's cutter is not a number"),
            ([mono], {"cutter": None}, 48000, "the job's cutter is not a number"),
        ]
        for inputs, params, rate, message in cases:
            with self.subTest(params=params, rate=rate, inputs=len(inputs)):
                self.fails(Job("pitch", rate, params=params, inputs=inputs), message)

    def test_empty_and_silent_inputs(self):
        empty = self.wav("empty.wav", np.zeros(0), 48000)
        run = self.ok(Job("pitch", 48000, inputs=[empty]))
        self.assertIsNone(run.audio)
        self.assertEqual(run.result, {"frames": 0, "hop": 240, "length": 0, "notes": [], "unvoiced": [],
                                      "marks": {"count": 0, "pos": [], "lag": [], "off": [], "run": [], "last": []}})
        silent = self.wav("silent.wav", np.zeros(4801), 48000)
        run = self.ok(Job("pitch", 48000, params={"side": "right"}, inputs=[silent]))
        self.assertEqual(run.result["frames"], 21)
        self.assertEqual(run.result["notes"], [])
        self.assertEqual(run.result["unvoiced"], [])
        self.assertEqual(run.audio.shape, (21, 11))
        self.assertEqual(np.count_nonzero(run.audio), 0)


class PitchMelody(JobFolder):
    def test_melody_notes_and_channels(self):
        for rate in (48000, 44100):
            for cutter in (2, 3):
                with self.subTest(rate=rate, cutter=cutter):
                    x, starts = melody(rate)
                    path = self.wav("melody.wav", x, rate)
                    run = self.ok(Job("pitch", rate, params={"cutter": cutter}, inputs=[path]))
                    result = run.result
                    hop = int(np.floor(0.005 * rate + 0.5))
                    self.assertEqual(result["hop"], hop)
                    self.assertEqual(result["frames"], (len(x) - 1) // hop + 1)
                    self.assertEqual(run.audio.shape, (result["frames"], 11))
                    notes = result["notes"]
                    self.assertEqual(len(notes), len(MELODY), notes)
                    for note, midi, start in zip(notes, MELODY, starts):
                        self.assertLess(abs(note["centre"] - 100 * midi), 5, note)
                        self.assertLess(abs(note["start"] - start) / rate, 0.025, note)
                        self.assertLess(abs(note["end"] - (start + 0.35 * rate)) / rate, 0.025, note)
                        self.assertGreaterEqual(note["confidence"], 0.75)
                        self.assertEqual(note["octave"], 0)
                        self.assertFalse(note["uncertain"])
                    # Channel 3: each frame's RMS over its samples.
                    w = 2 * int(np.ceil(rate * 2 ** (1 / 12) / 60))
                    padded = np.concatenate([np.zeros(w // 2), x.astype(np.float32).astype(np.float64), np.zeros(w)])
                    rms = np.array([np.sqrt(np.mean(padded[k * hop:k * hop + w] ** 2))
                                    for k in range(result["frames"])])
                    np.testing.assert_allclose(run.audio[:, 3], rms.astype(np.float32), rtol=1e-5, atol=1e-9)
                    for c in (4, 8, 9, 10):
                        values = run.audio[:, c]
                        self.assertTrue(np.all(values == np.round(values)))
                        self.assertTrue(np.all((values >= 0) & (values <= 255)))
                    # Channel 0: 0 in the rests, the tone in the middle of each note.
                    for midi, start in zip(MELODY, starts):
                        middle = (start + int(0.175 * rate)) // hop
                        cents = 1200 * np.log2(run.audio[middle, 0] / 440) + 6900
                        self.assertLess(abs(cents - 100 * midi), 5)
                        self.assertEqual(run.audio[(start - int(0.04 * rate)) // hop, 0], 0)
                    marks = result["marks"]
                    for name in ("pos", "lag", "off", "run", "last"):
                        self.assertEqual(len(marks[name]), marks["count"])
                    pos = np.array(marks["pos"])
                    run_ids = np.array(marks["run"])
                    for midi, start in zip(MELODY, starts):
                        period = rate / (440 * 2 ** ((midi - 69) / 12))
                        inside = (pos > start + 0.05 * rate) & (pos < start + 0.3 * rate)
                        spacing = np.diff(pos[inside])[np.diff(run_ids[inside]) == 0]
                        self.assertGreater(len(spacing), 5)
                        self.assertLess(np.max(np.abs(spacing / period - 1)), 0.01)


def noise_band(seconds, rate, low=None, high=None, level=0.1, seed=1):
    """White noise filtered in the frequency domain to (low, high) Hz."""
    n = int(seconds * rate)
    spectrum = np.fft.rfft(np.random.default_rng(seed).standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / rate)
    spectrum[(f < (low or 0)) | (f > (high or rate))] = 0
    x = np.fft.irfft(spectrum, n)
    return level * x / np.sqrt(np.mean(x ** 2))


class PitchSounds(JobFolder):
    def notes_of(self, x, rate=48000, **params):
        run = self.ok(Job("pitch", rate, params=params, inputs=[self.wav("in.wav", x, rate)]))
        return run.result

    def test_sawtooth_and_weak_fundamental_read_at_the_fundamental(self):
        rate = 48000
        f = 440 * 2 ** ((57 - 69) / 12)  # A3
        t = np.arange(int(0.5 * rate)) / rate
        saw = sum(np.sin(2 * np.pi * f * h * t) / h for h in range(1, 40) if f * h < rate / 2)
        weak = 0.25 * np.sin(2 * np.pi * f * t) + np.sin(2 * np.pi * 2 * f * t) + 0.5 * np.sin(2 * np.pi * 3 * f * t)
        for name, x in (("saw", saw), ("weak", weak)):
            with self.subTest(name):
                x = 0.3 * x / np.max(np.abs(x))
                notes = self.notes_of(np.concatenate([np.zeros(4800), x, np.zeros(4800)]))["notes"]
                self.assertEqual(len(notes), 1, notes)
                self.assertLess(abs(notes[0]["centre"] - 5700), 5, notes)

    def test_vibrato_stays_one_note(self):
        rate = 48000
        t = np.arange(int(1.0 * rate)) / rate
        cents = 6000 + 50 * np.sin(2 * np.pi * 5.5 * t)
        phase = 2 * np.pi * np.cumsum(440 * 2 ** ((cents - 6900) / 1200)) / rate
        x = 0.3 * sum(np.sin(h * phase) / h for h in range(1, 6))
        notes = self.notes_of(np.concatenate([np.zeros(4800), x, np.zeros(4800)]))["notes"]
        self.assertEqual(len(notes), 1, notes)
        self.assertLess(abs(notes[0]["centre"] - 6000), 10, notes)

    def test_sibilant_breath_and_broken_samples(self):
        rate = 48000
        a, b = tone(60, 0.35, rate), tone(64, 0.35, rate)
        hiss = noise_band(0.15, rate, low=5000, level=0.1, seed=2)
        breath = noise_band(0.3, rate, high=1500, level=0.3 * 10 ** (-20 / 20) / np.sqrt(2), seed=3)
        gap = np.zeros(int(0.05 * rate))
        x = np.concatenate([gap, a, gap, hiss, gap, b, gap, breath, gap, a, gap])
        result = self.notes_of(x)
        hiss_start = (len(gap) * 2 + len(a)) / rate
        sibilants = [r for r in result["unvoiced"] if r["kind"] == "sibilant"]
        self.assertEqual(len(sibilants), 1, result["unvoiced"])
        self.assertLess(abs(sibilants[0]["start"] / rate - hiss_start), 0.025)
        self.assertLess(abs(sibilants[0]["end"] / rate - (hiss_start + 0.15)), 0.025)
        breath_start = (len(gap) * 4 + len(a) + len(hiss) + len(b)) / rate
        breaths = [r for r in result["unvoiced"] if r["kind"] == "breath"]
        self.assertEqual(len(breaths), 1, result["unvoiced"])
        self.assertLess(abs(breaths[0]["start"] / rate - breath_start), 0.025)
        self.assertLess(abs(breaths[0]["end"] / rate - (breath_start + 0.3)), 0.025)
        self.assertEqual(len(result["notes"]), 3)
        # Non-finite samples: the frames reaching them have no pitch and level 0.
        broken = np.concatenate([gap, a, gap]).astype(np.float32)
        broken[len(gap) + 4000] = np.nan
        broken[len(gap) + 12000] = np.inf
        run = self.ok(Job("pitch", rate, inputs=[self.wav("broken.wav", broken, rate)]))
        frame = (len(gap) + 4000) // 240
        self.assertEqual(run.audio[frame, 3], 0)
        self.assertEqual(run.audio[frame, 0], 0)
        self.assertGreater(np.count_nonzero(run.audio[:, 0]), 20)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
