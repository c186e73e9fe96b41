"""The stretch and mix-clips jobs end to end, against numpy: lengths, tone
frequencies and levels, copied attacks, stereo phase, clip gains, fades,
folds and the exact copy path.

Run: python3 clip_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import math
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, run_command, write_wav  # noqa: E402

RATE = 48000


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="zent-clips-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def wav(self, name, samples, rate=RATE):
        write_wav(self.dir / name, np.asarray(samples, dtype=np.float32), rate)
        return self.dir / name

    def ok(self, job, *options):
        run = job.run(self.dir, *options)
        self.assertEqual(run.status, 0, run.output)
        self.assertTrue(run.last["ok"], run.output)
        return run

    def fails(self, job, message):
        text, blob = job.files()
        (self.dir / "job.json").write_text(text.replace("Infinity", "1e999"))
        (self.dir / "blob.bin").write_bytes(blob)
        out = self.dir / "out.wav"
        run = run_command([str(self.dir / "job.json"), str(self.dir / "blob.bin"), str(out)], out)
        self.assertEqual(run.status, 1, run.output)
        self.assertEqual(run.lines, [{"ok": False, "error": message}])
        self.assertFalse(out.exists())


def tone(frequency, frames, rate=RATE, amplitude=1.0, phase=0.0):
    return amplitude * np.sin(2 * np.pi * frequency * np.arange(frames) / rate + phase)


def harmonic(frames, fundamental=440.0, rate=RATE):
    return sum(tone(fundamental * h, frames, rate, 0.3 / h) for h in (1, 2, 3))


def peak(x, near, rate=RATE):
    """(frequency, complex value) of the strongest Hann-windowed FFT bin
    within 10 % of `near`, the frequency refined on the log magnitudes."""
    spectrum = np.fft.rfft(x * np.hanning(len(x)))
    binHz = rate / len(x)
    lo, hi = int(near * 0.9 / binHz), int(near * 1.1 / binHz)
    k = lo + int(np.argmax(np.abs(spectrum[lo:hi])))
    a, b, c = np.log(np.abs(spectrum[k - 1:k + 2]))
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * binHz, spectrum[k]


def rms_db(x):
    return 10 * math.log10(np.mean(np.asarray(x, dtype=np.float64) ** 2) + 1e-300)


def middle(x):
    n = len(x)
    return x[n // 4: 3 * n // 4]


class Stretch(Folder):
    def stretch(self, source, out_length, anchors, pitch=None, transients=None, mode=None):
        params = {"sampleRate": RATE, "outLength": out_length}
        if pitch is not None:
            params["pitch"] = pitch
        if mode is not None:
            params["mode"] = mode
        arrays = {"anchors": np.asarray(anchors, dtype=np.float64)}
        if transients is not None:
            arrays["transients"] = np.asarray(transients, dtype=np.float64)
        return self.ok(Job("stretch", RATE, params, arrays, [self.wav("in.wav", source)]))

    def test_identity_gives_the_input_back(self):
        x = np.stack([harmonic(30000), harmonic(30000, 330)], 1).astype(np.float32)
        run = self.stretch(x, 30000, [0, 0, 30000, 30000])
        self.assertEqual(run.audio.shape, (30000, 2))
        self.assertLess(np.abs(run.audio - x).max(), 2e-7)

    def test_ratios_keep_the_length_and_the_pitch(self):
        x = harmonic(48000)
        for ratio in (0.5, 0.8, 1.25, 2):
            n = int(48000 * ratio)
            run = self.stretch(x, n, [0, 0, 48000, n])
            self.assertEqual(run.audio.shape, (n, 1), ratio)
            for h in (1, 2, 3):
                frequency, _ = peak(middle(run.audio[:, 0]), 440 * h)
                self.assertLess(abs(frequency / (440 * h) - 1), 0.002, (ratio, h, frequency))
            self.assertLess(abs(rms_db(middle(run.audio[:, 0])) - rms_db(x)), 1.0, ratio)

    def test_pitch_shifts_at_unchanged_length(self):
        x = harmonic(48000)
        for pitch in (2 ** (7 / 12), 2):
            run = self.stretch(x, 48000, [0, 0, 48000, 48000], pitch=pitch)
            self.assertEqual(run.audio.shape, (48000, 1))
            frequency, _ = peak(middle(run.audio[:, 0]), 440 * pitch)
            self.assertLess(abs(frequency / (440 * pitch) - 1), 0.002, (pitch, frequency))

    def test_an_attack_is_copied_unchanged(self):
        # Attack at H = 24000 on a 2x stretch: J = 48000, O = 96, f = 144 and a
        # tail of 1584 (rhythmic: 17509), worked out by hand from the plan.
        rng = np.random.default_rng(3)
        x = (harmonic(48000) + 0.05 * rng.standard_normal(48000)).astype(np.float32)
        for mode, tail in ((None, 1584), ("rhythmic", 17509)):
            run = self.stretch(x, 96000, [0, 0, 48000, 96000], transients=[24000], mode=mode)
            got = run.audio[48000 - 96:48000 + tail - 144, 0]
            np.testing.assert_array_equal(got, x[24000 - 96:24000 + tail - 144].astype(np.float64), err_msg=str(mode))
            self.assertNotEqual(run.audio[48000 + tail - 144, 0], x[24000 + tail - 144])

    def test_stereo_keeps_the_channels_phase_relation(self):
        left = tone(440, 48000, amplitude=0.5)
        right = tone(440, 48000, amplitude=0.4, phase=1.1)
        run = self.stretch(np.stack([left, right], 1), 60000, [0, 0, 48000, 60000])
        _, l_value = peak(middle(run.audio[:, 0]), 440)
        _, r_value = peak(middle(run.audio[:, 1]), 440)
        self.assertAlmostEqual(float(np.angle(r_value / l_value)), 1.1, delta=0.01)
        self.assertAlmostEqual(abs(r_value / l_value), 0.8, delta=0.005)

    def test_channel_counts(self):
        for channels, outputs in ((1, 1), (3, 2), (4, 2)):
            x = np.stack([harmonic(20000, 300 + 100 * c) for c in range(channels)], 1)
            run = self.stretch(x, 25000, [0, 0, 20000, 25000])
            self.assertEqual(run.audio.shape, (25000, outputs))
            for c in range(outputs):
                frequency, _ = peak(middle(run.audio[:, c]), 300 + 100 * c)
                self.assertLess(abs(frequency / (300 + 100 * c) - 1), 0.002, (channels, c))

    def test_messages(self):
        source = self.wav("src.wav", harmonic(1000))
        params = {"sampleRate": RATE, "outLength": 1000}
        anchors = {"anchors": np.array([0, 0, 1000, 1000], dtype=np.int32)}
        cases = [
            ([], params, anchors, "a stretch takes one input"),
            ([source], {"outLength": 1000}, anchors, "the stretch's sample rate is not its input's and its job's"),
            ([source], {"sampleRate": RATE, "outLength": -1}, anchors,
             "the job's outLength is not a whole number of samples a channel can hold"),
            ([source], {"sampleRate": RATE, "outLength": 10, "pitch": None}, anchors, "the job's pitch is not a number"),
            ([source], params, {"anchors": np.array([0, 0, 1], dtype=np.float32)},
             "the stretch's anchors are not pairs of source and output frames"),
            ([source], params, {"anchors": np.array([5, 0, 5, 10], dtype=np.float64)},
             "A stretch needs at least two rising anchors"),
        ]
        for inputs, p, arrays, message in cases:
            with self.subTest(message=message):
                self.fails(Job("stretch", RATE, p, arrays, inputs), message)
        other = self.wav("44k.wav", harmonic(1000), 44100)
        self.fails(Job("stretch", RATE, params, anchors, [other]),
                   "the stretch's sample rate is not its input's and its job's")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
