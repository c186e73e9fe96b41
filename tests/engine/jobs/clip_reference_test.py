"""The stretch and mix-clips jobs end to end, against numpy: lengths, tone
frequencies and levels, copied attacks, stereo phase, clip gains, fades,
folds and the exact copy path.

Run: python3 clip_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import math
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

RATE = 48000


class Folder(JobFolder):
    def wav(self, name, samples, rate=RATE):
        return super().wav(name, samples, rate)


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

    def test_progress_reaches_one_after_the_read_back(self):
        x = np.stack([harmonic(48000), harmonic(48000, 330)], 1)
        job = Job("stretch", RATE, {"sampleRate": RATE, "outLength": 48000, "pitch": 2},
                  {"anchors": np.array([0, 0, 48000, 48000], dtype=np.float64)}, [self.wav("in.wav", x)])
        run = self.ok(job, "--progress")
        progress = [line["progress"] for line in run.lines if "progress" in line]
        self.assertEqual(progress[-3:], [0.88, 0.94, 1.0])
        self.assertEqual(progress, sorted(progress))
        self.assertLess(progress[-4], 0.88)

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


CLIP_FIELDS = ("source", "origin", "speed", "start", "duration", "gain", "fadeIn", "fadeOut", "fadeInShape",
               "fadeOutShape", "fold")
CLIP_DEFAULTS = {"source": 0, "origin": 0.0, "speed": 1.0, "start": 0.0, "duration": 0.1, "gain": 0.0, "fadeIn": 0.0,
                 "fadeOut": 0.0, "fadeInShape": 0, "fadeOutShape": 0, "fold": 0}


def clip_arrays(clips):
    return {name: np.array([dict(CLIP_DEFAULTS, **c)[name] for c in clips], dtype=np.float64) for name in CLIP_FIELDS}


def fade(shape, x):
    return {1: np.sin(x * np.pi / 2), 2: 0.5 - 0.5 * np.cos(np.pi * x), 3: x * x, 4: 1 - (1 - x) ** 2}.get(shape, x)


def expected_clip(clip, left, right, mix_start, frames, rate=RATE):
    """Adds a clip that reads its source at whole positions (speed 1, the
    mix's rate) to left and right, in numpy."""
    c = dict(CLIP_DEFAULTS, **clip)
    a = max(0, math.ceil((c["start"] - mix_start) * rate - 1e-7))
    b = min(frames, math.ceil((c["start"] + c["duration"] - mix_start) * rate - 1e-7))
    if b <= a:
        return
    t = mix_start + a / rate - c["start"] + np.arange(b - a) / rate
    positions = np.round((t[0] + c["origin"]) * rate).astype(int) + np.arange(b - a)
    factor = np.full(b - a, 10 ** (c["gain"] / 20) if c["gain"] > -60 else 0.0)
    shapes = [int(v) if v == int(v) and 1 <= v <= 4 else 0 for v in (c["fadeInShape"], c["fadeOutShape"])]
    fi, fo = min(c["fadeIn"], c["duration"]), min(c["fadeOut"], c["duration"])
    if fi > 0:
        factor = np.where(t < fi, factor * fade(shapes[0], np.clip(t / fi, 0, 1)), factor)
    if fo > 0:
        factor = np.where(t > c["duration"] - fo, factor * fade(shapes[1], np.clip((c["duration"] - t) / fo, 0, 1)), factor)
    for out, channel in ((left, c["srcL"]), (right, c["srcR"])):
        inside = (positions >= 0) & (positions < len(channel))
        values = np.where(inside, channel[np.clip(positions, 0, len(channel) - 1)], 0.0)
        out[a:b] = (out[a:b] + values * factor).astype(np.float32)


class MixClips(Folder):
    def noise(self, name, channels, frames=48000, rate=RATE, seed=1):
        x = (0.3 * np.random.default_rng(seed).standard_normal((frames, channels))).astype(np.float32)
        return self.wav(name, x, rate), x.astype(np.float64)

    def mix(self, inputs, clips, start, end, **flags):
        params = dict({"start": start, "end": end}, **flags)
        arrays = clip_arrays([{k: v for k, v in c.items() if k in CLIP_FIELDS} for c in clips])
        return self.ok(Job("mix-clips", RATE, params, arrays, inputs))

    def expect(self, clips, start, frames, left=None, right=None):
        left = np.zeros(frames) if left is None else left.copy()
        right = np.zeros(frames) if right is None else right.copy()
        for clip in clips:
            expected_clip(clip, left, right, start, frames)
        return np.stack([left, right], 1)

    def test_gains_fades_and_shapes(self):
        path, x = self.noise("a.wav", 2)
        clips = []
        for k, (shape_in, shape_out) in enumerate([(0, 4), (1, 3), (2, 2), (3, 1), (4, 0), (2.5, 7)]):
            clips.append({"source": 0, "origin": 0.05 * k, "start": 0.1 + 0.15 * k, "duration": 0.12,
                          "gain": -12 + 3 * k, "fadeIn": 0.03, "fadeOut": 0.05, "fadeInShape": shape_in,
                          "fadeOutShape": shape_out, "srcL": x[:, 0], "srcR": x[:, 1]})
        clips.append({"source": 0, "start": 0.02, "duration": 0.05, "fadeIn": 1.0, "fadeOut": 0.5, "fadeOutShape": 1,
                      "srcL": x[:, 0], "srcR": x[:, 1]})  # fades longer than the clip
        run = self.mix([path], clips, 0.0, 1.1)
        expected = self.expect(clips, 0.0, 52800)
        self.assertEqual(run.audio.shape, (52800, 2))
        np.testing.assert_allclose(run.audio, expected, atol=2e-7, rtol=1e-6)

    def test_gain_at_and_above_silence(self):
        path, x = self.noise("a.wav", 1)
        run = self.mix([path], [{"gain": -60, "duration": 0.05}, {"gain": -59.9, "start": 0.05, "duration": 0.05}], 0, 0.1)
        self.assertTrue(np.all(run.audio[:2400] == 0))
        np.testing.assert_allclose(run.audio[2400:, 0], x[:2400, 0] * 10 ** (-59.9 / 20), rtol=1e-6)

    def test_exact_copy_at_speed_one(self):
        path, x = self.noise("a.wav", 2)
        # Origin 0.25 s + 1e-5 samples: within 1e-4 of a whole sample, copied exactly.
        run = self.mix([path], [{"origin": 0.25 + 1e-5 / RATE, "start": 0.1, "duration": 0.5}], 0, 1)
        np.testing.assert_array_equal(run.audio[4800:28800], x[12000:36000])
        self.assertTrue(np.all(run.audio[:4800] == 0) and np.all(run.audio[28800:] == 0))

    def test_folds_of_two_and_six_channels(self):
        two, x2 = self.noise("two.wav", 2, 4800, seed=2)
        six, x6 = self.noise("six.wav", 6, 4800, seed=3)
        c = x6.T
        table = [
            (two, 0, x2[:, 0], x2[:, 1]),
            (two, 1, 0.5 * x2[:, 0] + 0.5 * x2[:, 1], None),
            (two, 2, x2[:, 0], None),
            (two, 3, x2[:, 1], None),
            (six, 0, c[0], c[1]),
            (six, 1, 0.7071067811865476 * (c[0] + c[1]) + c[2] + 0.5 * (c[4] + c[5]), None),
            (six, 2, c[0], None),
            (six, 3, c[1], None),
        ]
        for path, fold, left, right in table:
            with self.subTest(source=path.name, fold=fold):
                run = self.mix([path], [{"fold": fold, "duration": 0.1}], 0, 0.1)
                right = left if right is None else right
                np.testing.assert_allclose(run.audio, np.stack([left, right], 1).astype(np.float32), rtol=0, atol=0)
                mono = self.mix([path], [{"fold": fold, "duration": 0.1}], 0, 0.1, mono=True)
                np.testing.assert_array_equal(mono.audio[:, 0], run.audio[:, 0])
                self.assertEqual(mono.audio.shape[1], 1)

    def test_base_reverse_and_mono(self):
        base_path, base = self.noise("base.wav", 2, 9600, seed=4)
        path, x = self.noise("a.wav", 2, seed=5)
        clips = [{"source": 1, "start": 0.02, "duration": 0.03, "gain": -6, "srcL": x[:, 0], "srcR": x[:, 1]},
                 {"source": 1, "origin": 0.5, "start": 0.12, "duration": 0.05, "fold": 3,
                  "srcL": x[:, 1], "srcR": x[:, 1]}]
        expected = self.expect(clips, 0.0, 9600, base[:, 0], base[:, 1])
        run = self.mix([base_path, path], clips, 0, 0.2, base=True)
        np.testing.assert_allclose(run.audio, expected, atol=2e-7)
        back = self.mix([base_path, path], clips, 0, 0.2, base=True, reverse=True, mono=True)
        np.testing.assert_allclose(back.audio[:, 0], expected[::-1, 0], atol=2e-7)
        # Without base, reversed: the later clip comes first.
        plain = self.mix([path], [dict(c, source=0) for c in clips], 0, 0.2, reverse=True)
        self.assertTrue(np.any(plain.audio[9600 - 8160:9600 - 5760] != 0))
        self.assertTrue(np.all(plain.audio[:9600 - 8400] == 0))

    def test_spans_and_clips_outside(self):
        path, x = self.noise("a.wav", 2)
        clips = [{"start": -1, "duration": 0.5}, {"start": 2, "duration": 0.5},
                 {"start": 0.9, "duration": 0.5, "srcL": x[:, 0], "srcR": x[:, 1]}]
        run = self.mix([path], clips, 0.5, 1.0)
        expected = self.expect(clips[2:], 0.5, 24000)
        np.testing.assert_array_equal(run.audio, expected)
        none = self.mix([path], [], 0, 0.01, mono=True)
        self.assertEqual(none.audio.shape, (480, 1))
        self.assertTrue(np.all(none.audio == 0))

    def test_other_source_rate_keeps_the_frequency(self):
        path = self.wav("44k.wav", tone(1000, 44100, 44100, 0.5), 44100)
        run = self.mix([path], [{"duration": 1.0}], 0, 1)
        frequency, _ = peak(middle(run.audio[:, 0]), 1000)
        self.assertAlmostEqual(frequency, 1000, delta=0.05)
        self.assertAlmostEqual(rms_db(middle(run.audio[:, 0])), rms_db(tone(1000, 44100, 44100, 0.5)), delta=0.01)

    def test_fast_reads_stop_aliases_both_ways(self):
        path = self.wav("hi.wav", tone(0.3 * RATE, 96000, amplitude=1.0))
        level = rms_db(tone(0.3 * RATE, 96000))
        for speed, origin in ((2, 0.0), (-2, 2.0 - 1 / RATE)):
            with self.subTest(speed=speed):
                run = self.mix([path], [{"speed": speed, "origin": origin, "duration": 1.0}], 0, 1)
                self.assertLess(rms_db(run.audio[1000:-1000, 0]) - level, -100)

    def test_messages(self):
        path, _ = self.noise("a.wav", 2, 4800)
        arrays = clip_arrays([{}])
        span = {"start": 0, "end": 0.1}

        def without(name):
            return {k: v for k, v in arrays.items() if k != name}

        def setting(name, value):
            return dict(arrays, **{name: np.array([value], dtype=np.float64)})

        cases = [
            ({"end": 1}, arrays, [path], "the mix has no start and end"),
            ({"start": 1.0, "end": 0.5}, arrays, [path], "the mix's end is not after its start"),
            ({"start": 0, "end": 1e300}, arrays, [path], "the mix is longer than a channel can hold"),
            ({"start": 0, "end": 89478.5}, arrays, [path], "the mix is longer than a channel can hold"),
            ({"start": "0", "end": 1}, arrays, [path], "the job's start is not a number"),
            (dict(span, mono=1), arrays, [path], "the job's mono is not true or false"),
            (span, without("fadeOut"), [path], "the mix has no fadeOut for its clips"),
            (span, dict(arrays, gain=np.zeros(2)), [path], "the mix's clip arrays are not of one length"),
            (span, setting("origin", np.inf), [path], "a clip's origin is not a number"),
            (span, setting("fadeOutShape", np.nan), [path], "a clip's fadeOutShape is not a number"),
            (span, setting("source", 1), [path], "a clip's source is not one of the mix's inputs"),
            (span, setting("source", 0.5), [path], "a clip's source is not one of the mix's inputs"),
            (dict(span, base=True), arrays, [path, path], "a clip's source is not one of the mix's inputs"),
            (span, setting("fold", 4), [path], "a clip's fold is not one a mono track plays"),
            (span, setting("fold", 1.5), [path], "a clip's fold is not one a mono track plays"),
            (span, setting("speed", -20001), [path], "a clip's speed is more than the mix can play"),
            ({"start": 0, "end": 0.2, "base": True}, dict(arrays, source=np.array([1.0])), [path, path],
             "the mix so far is not two channels of the mix's length at its rate"),
        ]
        mono, _ = self.noise("mono.wav", 1, 4800)
        slow, _ = self.noise("44k.wav", 2, 4410, rate=44100)
        for so_far in (mono, slow):
            cases.append((dict(span, base=True), dict(arrays, source=np.array([1.0])), [so_far, path],
                          "the mix so far is not two channels of the mix's length at its rate"))
        for params, clip_arrays_, inputs, message in cases:
            with self.subTest(message=message, params=params):
                self.fails(Job("mix-clips", RATE, params, clip_arrays_, inputs), message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
