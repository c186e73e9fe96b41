"""The "key" job end to end on chord progressions and tones made here with
numpy: the key that Krumhansl-Kessler profiles find in "chroma", the bass
and cue profiles, the tuning, frame timing, short inputs and messages.

Run: python3 key_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

# Krumhansl and Kessler's probe-tone ratings, from the tonic up.
MAJOR = np.array([6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88])
MINOR = np.array([6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17])


def find_key(chroma):
    """(tonic pitch class, "major" or "minor") of the best-correlated profile."""
    chroma = np.asarray(chroma)
    scores = []
    for tonic in range(12):
        for mode, profile in (("major", MAJOR), ("minor", MINOR)):
            scores.append((np.corrcoef(chroma, np.roll(profile, tonic))[0, 1], tonic, mode))
    _, tonic, mode = max(scores)
    return tonic, mode


def note(midi, a4):
    return a4 * 2.0 ** ((midi - 69) / 12)


def harmonic_tone(frequency, rate, frames, level):
    t = np.arange(frames) / rate
    return level * sum(np.sin(2 * np.pi * h * frequency * t) / h for h in range(1, 5))


def progression(tonic_midi, minor, rate, a4, seconds=16.0):
    """I-IV-V-I (i-iv-v-i in minor) of triads in harmonic tones, each root
    doubled an octave down in the bass. Returns the signal and the bass
    pitch classes in the order played."""
    third = 3 if minor else 4
    chords = [0, 5, 7, 0]
    frames = int(seconds * rate / len(chords))
    pieces, basses = [], []
    for step in chords:
        root = tonic_midi + step
        tones = [root, root + third, root + 7]
        chord = sum(harmonic_tone(note(m, a4), rate, frames, 0.15) for m in tones)
        chord += harmonic_tone(note(root - 12, a4), rate, frames, 0.25)
        fade = np.minimum(1.0, np.minimum(np.arange(frames), frames - 1 - np.arange(frames)) / (0.01 * rate))
        pieces.append(chord * fade)
        basses.append((root - 12) % 12)
    return np.concatenate(pieces), basses


class Key(JobFolder):
    def key(self, samples, rate, params=None):
        path = self.wav("in.wav", samples, rate)
        return self.ok(Job("key", rate, params=params, inputs=[path])).result


class Progressions(Key):
    CASES = [  # name, tonic midi, minor, rate, A4
        ("E flat major at A = 445", 63, False, 44100, 445.0),
        ("A minor", 57, True, 48000, 440.0),
        ("D major at A = 436", 62, False, 32000, 436.0),
    ]

    def test_key_bass_cue_and_tuning(self):
        for name, tonic_midi, minor, rate, a4 in self.CASES:
            with self.subTest(name):
                x, basses = progression(tonic_midi, minor, rate, a4)
                r = self.key(x, rate)
                self.assertEqual(find_key(r["chroma"]), (tonic_midi % 12, "minor" if minor else "major"))
                self.assertEqual(int(np.argmax(r["bass"])), tonic_midi % 12)
                played = set(basses)
                self.assertTrue({pc for pc, v in enumerate(r["bass"]) if v} <= played, r["bass"])
                # The first chord plays for 4 s: the cue holds its bass only.
                self.assertEqual({pc for pc, v in enumerate(r["cue"]) if v}, {basses[0]})
                self.assertLess(abs(r["tuningCents"] - 1200 * np.log2(a4 / 440)), 1.5)
                self.assertGreater(r["tuningStrength"], 0.9)


class Tones(Key):
    def test_a440_lands_on_a_at_every_rate(self):
        for rate in (22050, 32000, 44100, 96000):
            with self.subTest(rate=rate):
                x = 0.5 * np.sin(2 * np.pi * 440 * np.arange(3 * rate) / rate)
                r = self.key(x, rate)
                chroma = np.array(r["chroma"])
                self.assertGreaterEqual(chroma[9], 0.99 * chroma.sum())
                self.assertLess(abs(r["tuningCents"]), 1.0)

    def test_seconds_and_frames(self):
        for rate, analysis in ((44100, 22050), (96000, 24000)):
            with self.subTest(rate=rate):
                x = 0.5 * np.sin(2 * np.pi * 330 * np.arange(int(2.5 * rate)) / rate)
                n = len(x) // (rate // analysis)
                starts = list(range(0, n - 8192 + 1, 4096))
                r = self.key(x, rate, {"frames": 1})
                self.assertEqual(r["seconds"], len(starts) * 4096 / analysis)
                self.assertEqual(r["frameAt"], [s / analysis + 4096 / analysis for s in starts])
                self.assertEqual(len(r["frameChroma"]), 12 * len(starts))
                self.assertEqual(len(r["frameBass"]), 12 * len(starts))
                self.assertNotIn("frameAt", self.key(x, rate))

    def test_short_and_nan_inputs_give_the_zero_result(self):
        zero = {"chroma": [0] * 12, "bass": [0] * 12, "cue": [0] * 12, "seconds": 0, "tuningCents": 0,
                "tuningStrength": 0}
        tone = 0.5 * np.sin(2 * np.pi * 440 * np.arange(16383) / 44100)
        self.assertEqual(self.key(tone, 44100), zero)
        self.assertEqual(self.key(tone, 44100, {"frames": 1}),
                         dict(zero, frameAt=[], frameChroma=[], frameBass=[]))
        held = np.full(20000, np.nan)
        self.assertEqual(self.key(held, 22050), zero)


class KeyMessages(Key):
    def test_messages_in_the_order_of_the_checks(self):
        mono = self.wav("mono.wav", np.zeros(100), 48000)
        stereo = self.wav("stereo.wav", np.zeros((100, 2)), 44100)
        one = "a key analysis takes one input of one channel"
        frames = "a key analysis's frames is 0 or 1"
        cases = [
            (Job("key", 44100, params={"frames": 2}, inputs=[stereo]), one),
            (Job("key", 48000, inputs=[mono, mono]), one),
            (Job("key", 44100, params={"frames": 2}, inputs=[mono]), "the audio is at 48000 Hz, not the job's rate"),
            (Job("key", 48000, params={"frames": 0.5}, inputs=[mono]), frames),
            (Job("key", 48000, params={"frames": 2}, inputs=[mono]), frames),
            (Job("key", 48000, params={"frames": -1}, inputs=[mono]), frames),
            (Job("key", 48000, params={"frames": "x"}, inputs=[mono]), "the job's frames is not a number"),
            (Job("key", 48000, params={"frames": None}, inputs=[mono]), "the job's frames is not a number"),
        ]
        for job, message in cases:
            with self.subTest(message=message, params=job.params):
                self.fails(job, message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
