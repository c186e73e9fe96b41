"""The "tune-render" job end to end: every refusal in the order of its
checks, and renders of a synthetic voice (one damped pulse per cycle of a
known fundamental) whose pitch numpy reads back from an FFT peak.

Run: python3 tune_render_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

RATE = 48000
HOP = 240
SEMITONE = 2 ** (1 / 12)


def voice(seconds, f0=200.0, rate=RATE):
    """A pulse train at f0 Hz: each pulse rings at 700 Hz and decays in 2 ms."""
    n = int(seconds * rate)
    x = np.zeros(n)
    tau = np.arange(int(0.024 * rate))
    pulse = 0.5 * np.exp(-tau / (0.002 * rate)) * np.cos(2 * np.pi * 700 * tau / rate)
    pulse[:8] *= np.sin(np.pi * tau[:8] / 16) ** 2
    for start in np.arange(0.3 * rate / f0, n, rate / f0):
        i = int(np.ceil(start))
        end = min(n, i + len(pulse))
        x[i:end] += pulse[:end - i]
    return x


def pitch(x, rate=RATE, lo=150.0, hi=260.0):
    """The strongest peak between lo and hi Hz, refined by a parabola on the log magnitudes."""
    n = 1 << 19
    spectrum = np.abs(np.fft.rfft(x * np.hanning(len(x)), n))
    freqs = np.arange(len(spectrum)) * rate / n
    chosen = np.flatnonzero((freqs >= lo) & (freqs <= hi))
    k = chosen[np.argmax(spectrum[chosen])]
    a, b, c = np.log(spectrum[k - 1:k + 2])
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / n


def blob_marks(count):
    """count marks of one run, 240 samples apart (200 Hz at 48 kHz)."""
    return {"pos": np.arange(count) * 240.0 + 1000, "lag": np.full(count, 240.0), "off": np.zeros(count),
            "run": np.ones(count, dtype=np.int32), "last": (np.arange(count) == count - 1).astype(np.uint8)}


class TuneRenderMessages(JobFolder):
    """Each case changes a job that renders, and names the first check it fails."""

    def base_job(self, params=None, arrays=None, inputs=None, remark=False):
        p = {"base": 0, "from": 4800, "to": 9600, "sampleRate": RATE, "hop": HOP, "count": 3}
        a = blob_marks(3)
        if remark:
            p = {"base": 0, "from": 4800, "to": 9600, "sampleRate": RATE, "hop": HOP, "remark": True}
            a = {"remarkF0": np.full(200, 200.0)}
        p.update(params or {})
        for name, value in (params or {}).items():
            if value is None:
                del p[name]
        a.update(arrays or {})
        for name, value in (arrays or {}).items():
            if value is None:
                del a[name]
        if inputs is None:
            inputs = [self.mono] + ([self.mono] if remark else [])
        return Job("tune-render", RATE, params=p, arrays=a, inputs=inputs)

    def setUp(self):
        super().setUp()
        self.mono = self.wav("mono.wav", voice(0.5), RATE)
        self.slow = self.wav("slow.wav", voice(0.5, rate=44100), 44100)

    def test_the_base_job_renders(self):
        self.ok(self.base_job())
        self.ok(self.base_job(remark=True))

    def test_each_refusal(self):
        nan = float("nan")
        cases = [
            (dict(inputs=[]), "a tuned render takes one input (and the file's channels with its remark)"),
            (dict(inputs=["3"] * 3), "a tuned render takes one input (and the file's channels with its remark)"),
            (dict(params={"base": "0"}), "the job's base is not a number"),
            (dict(params={"core": True}), "the job's core is not a number"),
            (dict(params={"remark": 1}), "the job's remark is not true or false"),
            (dict(params={"core": 0}), "the tuned render names a shifting core this build does not have"),
            (dict(params={"core": 5}), "the tuned render names a shifting core this build does not have"),
            (dict(params={"core": 1.5}), "the tuned render names a shifting core this build does not have"),
            (dict(params={"core": 0, "hop": 0}), "the tuned render names a shifting core this build does not have"),
            (dict(inputs=["2"] * 2), "a tuned render takes one input"),
            (dict(params={"remark": True}), "the tuned render's remark needs the file's channels as its second input"),
            (dict(inputs=["1", "slow"], remark=True), "the tuned render's remark needs the file's channels at the job's rate"),
            (dict(params={"sampleRate": 44100}), "the tuned render's sample rate is not its input's and its job's"),
            (dict(params={"sampleRate": None}), "the tuned render's sample rate is not its input's and its job's"),
            (dict(inputs=["slow"]), "the tuned render's sample rate is not its input's and its job's"),
            (dict(params={"hop": 0}), "the tuned render's hop is not a positive number of samples"),
            (dict(params={"hop": -240}), "the tuned render's hop is not a positive number of samples"),
            (dict(params={"hop": None}), "the tuned render's hop is not a positive number of samples"),
            (dict(params={"hop": float("inf")}), "the tuned render's hop is not a positive number of samples"),
            (dict(params={"from": 10.5}), "the tuned render's span is not whole samples from `from` to `to`"),
            (dict(params={"from": 0, "to": 4294967296}), "the tuned render's span is not whole samples from `from` to `to`"),
            (dict(params={"from": 9601}), "the tuned render's span is not whole samples from `from` to `to`"),
            (dict(params={"base": None}), "the tuned render's span is not whole samples from `from` to `to`"),
            (dict(params={"base": 0.5}), "the tuned render's span is not whole samples from `from` to `to`"),
            (dict(params={"from": 0, "to": 4294967295}), "the tuned render's span is outside the channels it was handed"),
            (dict(params={"base": 4801}), "the tuned render's span is outside the channels it was handed"),
            (dict(params={"to": 24001}), "the tuned render's span is outside the channels it was handed"),
            (dict(params={"count": 2.5}), "the tuned render's count of marks is not a whole number"),
            (dict(params={"count": -1}), "the tuned render's count of marks is not a whole number"),
            (dict(arrays={"lag": np.full(2, 240.0)}), "the tuned render's marks hold fewer than `count` lag"),
            (dict(arrays={"pos": np.zeros(2), "run": np.zeros(1)}), "the tuned render's marks hold fewer than `count` pos"),
            (dict(arrays={"last": None}), "the tuned render's marks hold fewer than `count` last"),
            (dict(arrays={"off": np.zeros(2), "last": None}), "the tuned render's marks hold fewer than `count` off"),
            (dict(arrays={"run": np.array([1, 1, 2147483648.0])}), "the tuned render's mark runs are not whole numbers"),
            (dict(arrays={"run": np.array([1, -2147483649.0, 1])}), "the tuned render's mark runs are not whole numbers"),
            (dict(arrays={"run": np.array([1, 1.5, 1])}), "the tuned render's mark runs are not whole numbers"),
            (dict(arrays={"run": np.array([1, nan, 1])}), "the tuned render's mark runs are not whole numbers"),
            (dict(arrays={"gain": np.array([1, np.inf])}), "the tuned render's gain curve holds a value that is not a finite number"),
            (dict(arrays={"ratio": np.array([nan]), "keep": np.array([nan])}), "the tuned render's ratio curve holds a value that is not a finite number"),
            (dict(arrays={"keep": np.array([nan]), "formant": np.array([-np.inf])}), "the tuned render's formant curve holds a value that is not a finite number"),
            (dict(arrays={"keep": np.array([nan]), "f0": np.array([nan], dtype=np.float32)}), "the tuned render's f0 curve holds a value that is not a finite number"),
            (dict(arrays={"keep": np.array([1, nan])}), "the tuned render's keep curve holds a value that is not a finite number"),
            (dict(params={"remarkSide": "both"}, remark=True), "the tuned render's remark reads the mix, the left or the right, not both"),
            (dict(params={"remarkSide": "Left"}, remark=True), "the tuned render's remark reads the mix, the left or the right, not Left"),
            (dict(params={"remarkSide": 1}, remark=True), "the job's remarkSide is not a string"),
            (dict(params={"remarkMarks": 3}, remark=True), "the tuned render's remark names marks of a version this build does not make"),
            (dict(params={"remarkMarks": 1.5, "remarkSide": "left"}, remark=True), "the tuned render's remark names marks of a version this build does not make"),
            (dict(arrays={"remarkF0": None}, remark=True), "the tuned render's remark needs remarkF0"),
            (dict(arrays={"remarkF0": np.array([200, np.inf])}, remark=True),
             "buildMarks: the f0 curve holds a value that is not a finite frequency up to a quarter of the sample rate"),
            (dict(arrays={"remarkF0": np.array([200, 12000.5])}, remark=True),
             "buildMarks: the f0 curve holds a value that is not a finite frequency up to a quarter of the sample rate"),
            (dict(arrays={"lag": np.array([240.0, 0.0, 240.0]), "ratio": np.full(200, SEMITONE)}),
             "findChangedSpans: the marks hold a position, lag or offset that is not a finite number, or a lag not above 0"),
            (dict(params={"base": 0, "from": 0}, arrays={"pos": np.array([0.0, 240, 480]), "ratio": np.full(200, SEMITONE)}),
             "a grain of the tuned render reads outside the channels it was handed"),
            (dict(params={"from": 0, "core": 2}), "a grain of the tuned render reads outside the channels it was handed"),
        ]
        names = {"1": self.mono, "2": self.mono, "3": self.mono, "slow": self.slow}
        for change, message in cases:
            with self.subTest(change=str(change)):
                change = dict(change)
                if "inputs" in change:
                    change["inputs"] = [names[name] for name in change["inputs"]]
                self.fails(self.base_job(**change), message)


class TuneRenderPitch(JobFolder):
    """Renders of a 200 Hz voice through the real core."""

    def render(self, frames, params, arrays, *options):
        path = self.wav("in.wav", frames, RATE)
        p = {"sampleRate": RATE, "hop": HOP}
        p.update(params)
        return self.ok(Job("tune-render", RATE, params=p, arrays=arrays, inputs=[path, path]), *options)

    def test_no_change_returns_the_span(self):
        x = voice(1.0).astype(np.float32)
        for core in (1, 2, 3, 4):
            with self.subTest(core=core):
                run = self.render(x, {"base": 0, "from": 6000, "to": 40000, "remark": True, "core": core},
                                  {"remarkF0": np.full(200, 200.0), "ratio": np.ones(200)})
                np.testing.assert_array_equal(run.audio[:, 0], x[6000:40000])

    def test_a_semitone_up(self):
        x = voice(1.5)
        n = len(x)
        frames = n // HOP + 1
        for core in (1, 2, 3, 4):
            outputs = {}
            for channels in (1, 2, 3):
                with self.subTest(core=core, channels=channels):
                    # Channel 1 at half the level, channel 2 noise that must not be heard.
                    noise = np.random.default_rng(3).uniform(-0.5, 0.5, n)
                    stack = np.stack([x, 0.5 * x, noise], axis=1)[:, :channels]
                    run = self.render(stack, {"base": 0, "from": 4800, "to": n - 4800, "remark": True, "core": core,
                                              "remarkSide": "left"},
                                      {"remarkF0": np.full(frames, 200.0), "ratio": np.full(frames, SEMITONE)})
                    self.assertEqual(run.audio.shape, (n - 9600, min(channels, 2)))
                    for c in range(run.audio.shape[1]):
                        got = pitch(run.audio[2400:-2400, c])
                        self.assertLess(abs(got / (200 * SEMITONE) - 1), 0.005, (core, channels, got))
                    outputs[channels] = run.audio
            np.testing.assert_array_equal(outputs[3], outputs[2])
            np.testing.assert_array_equal(outputs[2][:, 0], outputs[1][:, 0])
            level = np.sqrt(np.mean(outputs[2][:, 1] ** 2) / np.mean(outputs[2][:, 0] ** 2))
            self.assertAlmostEqual(level, 0.5, delta=0.01)

    def test_the_input_reads_where_base_says(self):
        # The same render of a slice handed with its base equals the render of the whole file.
        x = voice(1.0)
        frames = len(x) // HOP + 1
        arrays = {"remarkF0": np.full(frames, 200.0), "ratio": np.full(frames, SEMITONE)}
        whole = self.render(x, {"base": 0, "from": 12000, "to": 36000, "remark": True, "core": 1}, arrays)
        f1 = self.wav("file.wav", x, RATE)
        part = self.wav("part.wav", x[4000:44000], RATE)
        params = {"base": 4000, "from": 12000, "to": 36000, "remark": True, "core": 1, "sampleRate": RATE,
                  "hop": HOP}
        run = self.ok(Job("tune-render", RATE, params=params, arrays=arrays, inputs=[part, f1]))
        np.testing.assert_array_equal(run.audio, whole.audio)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
