"""The "repair" job end to end: its refusals in the order of its checks, noise
profiles against numpy's mean periodogram, the noise gate's depth and SNR
gain, hum readings at several rates, and hum removal measured by numpy
least-squares fits of the hum's harmonics and of tones beside them.

Run: python3 repair_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "jobs"))
from jobfiles import Job, JobFolder  # noqa: E402


def frame_size(rate):
    return 2048 if rate <= 70000 else 4096


def periodogram_mean(channels, n):
    """Mean over every whole frame (hop n/4) and channel of |rfft(hann * frame)|^2."""
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)
    frames = [x[s:s + n] * w for x in channels for s in range(0, len(x) - n + 1, n // 4)]
    return np.mean(np.abs(np.fft.rfft(frames, axis=1)) ** 2, axis=0)


def noise(seconds, rate, level, seed=1, channels=1):
    x = level * np.random.default_rng(seed).standard_normal((int(seconds * rate), channels))
    return x.astype(np.float32).astype(np.float64)


def hum(seconds, rate, f, harmonics=8, level=0.05, phase=0.3):
    t = np.arange(int(seconds * rate)) / rate
    return sum(level / h * np.sin(2 * np.pi * f * h * t + phase * h) for h in range(1, harmonics + 1))


def fit(x, f, rate):
    """Least-squares amplitude and phase (degrees) of a sinusoid at f over all of x."""
    t = np.arange(len(x)) / rate
    basis = np.stack([np.cos(2 * np.pi * f * t), np.sin(2 * np.pi * f * t)], axis=1)
    (a, b), *_ = np.linalg.lstsq(basis, x, rcond=None)
    return np.hypot(a, b), np.degrees(np.arctan2(b, a))


def db(ratio):
    return 20 * np.log10(ratio)


class RepairFolder(JobFolder):
    def input(self, samples, rate, name="in.wav"):
        return self.wav(name, samples, rate)

    def repair(self, samples, rate, params=None, arrays=None):
        return self.ok(Job("repair", rate, params=params, arrays=arrays, inputs=[self.input(samples, rate)]))


class RepairMessages(RepairFolder):
    def test_each_refusal(self):
        mono = self.input(noise(0.1, 48000, 0.1), 48000, "mono.wav")
        three = self.input(noise(0.1, 48000, 0.1, channels=3), 48000, "three.wav")
        slow = self.input(noise(0.1, 44100, 0.1), 44100, "slow.wav")
        profile48 = np.ones(1025)
        reduction = "a repair's reduction is from 0 to 40"
        harmonics = "a repair's humHarmonics is from 1 to 64"
        frequency = "a repair's humFrequency is 0 (found) or from 40 to 70"
        bins48 = "a noise profile at 48000 Hz has 1025 bins (f64)"
        powers = "a noise profile's powers are finite numbers of 0 or more"
        cases = [
            ([mono, mono], {}, {}, 48000, "a repair takes one input"),
            ([], {}, {}, 48000, "a repair takes one input"),
            ([slow], {}, {}, 48000, "the audio is at 44100 Hz, not the job's rate"),
            ([three], {}, {}, 48000, "a repair takes one or two channels"),
            ([three], {"mode": "x"}, {}, 48000, "a repair takes one or two channels"),
            ([mono], {"mode": "Clean"}, {}, 48000, "a repair's mode is profile, hum or clean"),
            ([mono], {"mode": "x", "reduction": 50}, {}, 48000, "a repair's mode is profile, hum or clean"),
            ([mono], {"mode": 1}, {}, 48000, "the job's mode is not a string"),
            ([mono], {"mode": None}, {}, 48000, "the job's mode is not a string"),
            ([mono], {"noise": 1}, {}, 48000, "the job's noise is not true or false"),
            ([mono], {"noise": 1, "reduction": 50}, {}, 48000, "the job's noise is not true or false"),
            ([mono], {"reduction": 50}, {}, 48000, reduction),
            ([mono], {"reduction": -0.5}, {}, 48000, reduction),
            ([mono], {"reduction": float("inf")}, {}, 48000, reduction),
            ([mono], {"reduction": "12"}, {}, 48000, "the job's reduction is not a number"),
            ([mono], {"reduction": 50, "sensitivity": 13}, {}, 48000, reduction),
            ([mono], {"sensitivity": 12.5}, {}, 48000, "a repair's sensitivity is from -12 to 12"),
            ([mono], {"sensitivity": -13}, {}, 48000, "a repair's sensitivity is from -12 to 12"),
            ([mono], {"hum": "yes"}, {}, 48000, "the job's hum is not true or false"),
            ([mono], {"humHarmonics": 65}, {}, 48000, harmonics),
            ([mono], {"humHarmonics": 0}, {}, 48000, harmonics),
            ([mono], {"humHarmonics": 2.5}, {}, 48000, "a repair's humHarmonics is a whole number"),
            ([mono], {"humHarmonics": 2.5, "humWidth": 9}, {}, 48000, "a repair's humWidth is from 0.5 to 8"),
            ([mono], {"humHarmonics": 2.5, "humFrequency": "50"}, {}, 48000,
             "the job's humFrequency is not a number"),
            ([mono], {"humHarmonics": 2.5, "humFrequency": 30}, {}, 48000,
             "a repair's humHarmonics is a whole number"),
            ([mono], {"humWidth": 0.4}, {}, 48000, "a repair's humWidth is from 0.5 to 8"),
            ([mono], {"humFrequency": 30}, {}, 48000, frequency),
            ([mono], {"humFrequency": 75}, {}, 48000, frequency),
            ([mono], {"humFrequency": 39.999}, {}, 48000, frequency),
            ([mono], {"humFrequency": float("inf")}, {}, 48000, frequency),
            ([mono], {"humFrequency": 30, "learn": 1}, {}, 48000, frequency),
            ([mono], {"learn": 1}, {}, 48000, "the job's learn is not true or false"),
            ([mono], {"learn": 1, "output": "x"}, {}, 48000, "the job's learn is not true or false"),
            ([mono], {"output": "x"}, {}, 48000, "a repair's output is clean, removed or both"),
            ([mono], {"output": 2}, {}, 48000, "the job's output is not a string"),
            ([mono], {"output": "x"}, {"profile": np.ones(3)}, 48000, "a repair's output is clean, removed or both"),
            ([mono], {}, {"profile": profile48.astype(np.float32)}, 48000, bins48),
            ([mono], {}, {"profile": np.ones(1024)}, 48000, bins48),
            ([mono], {}, {"profile": np.ones(2049)}, 48000, bins48),
            ([mono], {}, {"profile": profile48, "humStrengths": np.ones(3, dtype=np.int32)}, 48000,
             "a repair's humStrengths are f64"),
            ([mono], {}, {"profile": np.ones(3), "humStrengths": np.ones(3, dtype=np.int32)}, 48000, bins48),
            ([mono], {}, {"humStrengths": np.ones(8, dtype=np.float32)}, 48000, "a repair's humStrengths are f64"),
        ]
        for bad in (np.nan, -1.0, np.inf):
            values = profile48.copy()
            values[700] = bad
            cases.append(([mono], {}, {"profile": values}, 48000, powers))
        for inputs, params, arrays, rate, message in cases:
            with self.subTest(params=params, arrays=list(arrays), rate=rate, inputs=len(inputs)):
                self.fails(Job("repair", rate, params=params, arrays=arrays, inputs=inputs), message)
        fast = self.input(noise(0.1, 96000, 0.1), 96000, "fast.wav")
        self.fails(Job("repair", 96000, arrays={"profile": np.ones(1025)}, inputs=[fast]),
                   "a noise profile at 96000 Hz has 2049 bins (f64)")

    def test_values_at_the_edges_pass(self):
        x = noise(0.5, 48000, 0.1)
        for params, arrays in [({"humFrequency": 0}, {}), ({"humFrequency": 40}, {}), ({"humFrequency": 70}, {}),
                               ({"humHarmonics": 64, "humWidth": 8, "reduction": 40, "sensitivity": -12}, {}),
                               ({"humHarmonics": 1, "humWidth": 0.5, "reduction": 0, "sensitivity": 12}, {}),
                               ({"hum": True}, {"humStrengths": np.zeros(0)}),
                               ({"hum": True}, {"humStrengths": np.full(100, 20.0)}),
                               ({}, {"profile": np.zeros(1025)})]:
            with self.subTest(params=params, arrays=list(arrays)):
                self.repair(x, 48000, params, arrays)
        fast = noise(0.5, 96000, 0.1)
        run = self.repair(fast, 96000, {"mode": "profile"}, {"profile": np.ones(2049)})
        self.assertEqual(run.result["bins"], 2049)


class RepairProfile(RepairFolder):
    def test_learned_profile_is_numpy_mean_periodogram(self):
        for rate, channels in ((48000, 2), (96000, 1)):
            with self.subTest(rate=rate):
                x = noise(1.3, rate, 0.1, seed=rate, channels=channels)
                run = self.repair(x, rate, {"mode": "profile", "learn": True})
                self.assertIsNone(run.audio)
                n = frame_size(rate)
                self.assertEqual(run.result["bins"], n // 2 + 1)
                self.assertTrue(run.result["pauses"])
                reference = periodogram_mean(x.T, n)
                np.testing.assert_allclose(run.result["profile"], reference, rtol=1e-9)

    def test_pauses_between_tone_bursts(self):
        rate = 48000
        background = noise(20, rate, 0.01, seed=7)[:, 0]
        t = np.arange(len(background)) / rate
        bursts = (np.floor(t / 0.5) % 2 == 0) * 0.3 * (np.sin(2 * np.pi * 440 * t) + np.sin(2 * np.pi * 1330 * t))
        run = self.repair(background + bursts, rate, {"mode": "profile"})
        self.assertTrue(run.result["pauses"])
        reference = periodogram_mean([background], 2048)
        ours = np.array(run.result["profile"])
        band = slice(round(300 * 2048 / rate), round(5000 * 2048 / rate))
        # Averages over 16 bins: the pauses hold a few hundred frames.
        average = lambda p: p[band][:len(p[band]) // 16 * 16].reshape(-1, 16).mean(axis=1)  # noqa: E731
        difference = 10 * np.log10(average(ours) / average(reference))
        self.assertLess(np.max(np.abs(difference)), 1.0, difference)

    def test_zeros_and_short_recordings(self):
        run = self.repair(np.zeros(48000), 48000, {"mode": "profile"})
        self.assertEqual(run.result, {"bins": 1025, "profile": [0] * 1025, "pauses": False})
        run = self.repair(noise(1000 / 48000, 48000, 0.1), 48000, {"mode": "profile", "learn": True})
        self.assertEqual(run.result, {"bins": 1025, "profile": [0] * 1025, "pauses": True})
        for mode in ("profile", "hum", "clean"):
            with self.subTest(mode=mode):
                run = self.repair(np.zeros((0, 2)), 48000, {"mode": mode, "hum": True})
                self.assertEqual(run.last["frames"], 0)
        run = self.repair(np.zeros(0), 48000, {"mode": "profile"})
        self.assertEqual(run.result, {"bins": 1025, "profile": [0] * 1025, "pauses": False})

    def test_not_a_number_and_infinite_samples(self):
        x = hum(3, 48000, 50.0) + noise(3, 48000, 0.01)[:, 0]
        x[1000], x[50000], x[90000] = np.nan, np.inf, -np.inf
        for params in ({"mode": "hum"}, {"mode": "profile"}, {"mode": "profile", "learn": True, "hum": True},
                       {"hum": True, "output": "both"}):
            with self.subTest(params=params):
                self.repair(x, 48000, params)


class RepairClean(RepairFolder):
    def test_nothing_to_do_returns_the_input(self):
        x = noise(0.7, 48000, 0.2, channels=2)
        run = self.repair(x, 48000, {"noise": False, "hum": False, "output": "both"})
        self.assertEqual(run.result, {"hum": 0, "notched": []})
        self.assertEqual(run.audio.shape, (len(x), 4))
        np.testing.assert_array_equal(run.audio[:, :2], x)
        np.testing.assert_array_equal(run.audio[:, 2:], 0)
        run = self.repair(x, 48000, {"reduction": 0})
        np.testing.assert_array_equal(run.audio, x)
        run = self.repair(x, 48000, arrays={"profile": np.zeros(1025)})
        np.testing.assert_allclose(run.audio, x, rtol=0, atol=1e-7)

    def test_steady_noise_falls_to_the_floor(self):
        rate = 48000
        profile = periodogram_mean(noise(10, rate, 0.1, seed=3).T, 2048)
        x = noise(10, rate, 0.1, seed=4)
        for reduction in (12, 20):
            with self.subTest(reduction=reduction):
                run = self.repair(x, rate, {"reduction": reduction}, {"profile": profile})
                middle = slice(rate, 9 * rate)
                drop = db(np.std(x[middle]) / np.std(run.audio[middle]))
                self.assertLess(abs(drop - reduction), 0.5, drop)

    def test_tone_in_noise_gains_snr_and_keeps_its_level(self):
        rate, f = 48000, 1000.0
        background = noise(8, rate, 0.05, seed=5)[:, 0]
        t = np.arange(len(background)) / rate
        tone = 0.1 * np.sin(2 * np.pi * f * t + 0.4)
        learn = self.repair(noise(4, rate, 0.05, seed=6), rate, {"mode": "profile", "learn": True})
        run = self.repair(background + tone, rate, {"output": "both"},
                          {"profile": np.array(learn.result["profile"])})
        clean = run.audio[:, 0]
        inner = slice(rate // 2, len(t) - rate // 2)

        def snr(y):
            amplitude, phase = fit(y[inner], f, rate)
            fitted = amplitude * np.cos(2 * np.pi * f * t[inner] - np.radians(phase))
            return db(np.std(fitted) / np.std(y[inner] - fitted)), amplitude

        before, level_before = snr(background + tone)
        after, level_after = snr(clean)
        self.assertGreaterEqual(after - before, 9, (before, after))
        self.assertLess(abs(db(level_after / level_before)), 1)
        # Clean plus removed is the input, within float rounding.
        np.testing.assert_allclose(run.audio[:, 0] + run.audio[:, 1], (background + tone).astype(np.float32),
                                   rtol=0, atol=2e-7)

    def test_both_orders_clean_then_removed(self):
        rate = 48000
        x = noise(2, rate, 0.05, seed=8, channels=2)
        x[:, 1] *= 0.5
        clean = self.repair(x, rate, {"output": "clean"}).audio
        removed = self.repair(x, rate, {"output": "removed"}).audio
        both = self.repair(x, rate, {"output": "both"}).audio
        np.testing.assert_array_equal(both, np.concatenate([clean, removed], axis=1))
        np.testing.assert_allclose(clean + removed, x, rtol=0, atol=2e-7)


class RepairHum(RepairFolder):
    def test_hum_found_at_each_rate(self):
        for rate in (44100, 48000, 96000):
            for f in (50.0, 60.0):
                with self.subTest(rate=rate, f=f):
                    x = hum(6, rate, f) + noise(6, rate, 1e-4, seed=rate)[:, 0]
                    run = self.repair(x, rate, {"mode": "hum"})
                    self.assertIsNone(run.audio)
                    self.assertLess(abs(run.result["frequency"] - f), 0.02, run.result)
                    self.assertEqual(run.result["strength"], 60)
                    self.assertEqual(len(run.result["harmonics"]), 8)
                    self.assertGreater(min(run.result["harmonics"]), 15)

    def test_noise_alone_has_no_hum(self):
        run = self.repair(noise(4, 48000, 0.1), 48000, {"mode": "hum", "humHarmonics": 12})
        self.assertEqual(run.result["frequency"], 0)
        self.assertLess(run.result["strength"], 15)
        self.assertEqual(run.result["harmonics"], [0] * 12)

    def test_sixty_hertz_at_768_khz(self):
        # Bins of 11.7 Hz leave no bin within 1 Hz per harmonic number of 60,
        # 120, 180 or 240 Hz: each harmonic is read at its nearest bin.
        rate = 768000
        x = hum(3, rate, 60.0, harmonics=4) + noise(3, rate, 1e-4)[:, 0]
        run = self.repair(x, rate, {"mode": "hum", "humHarmonics": 4})
        self.assertLess(abs(run.result["frequency"] - 60), 0.05, run.result)
        self.assertGreaterEqual(run.result["strength"], 15)
        self.assertGreaterEqual(min(run.result["harmonics"]), 15)


class RepairHumRemoval(RepairFolder):
    def test_notched_harmonics_fall_and_tones_pass(self):
        rate, f = 48000, 50.02
        tones = [(275.0, 0.1, 20.0), (777.0, 0.05, -70.0), (1234.0, 0.08, 135.0)]
        t = np.arange(10 * rate) / rate
        hummed = hum(10, rate, f, harmonics=8, level=0.1)
        music = sum(a * np.cos(2 * np.pi * ft * t + np.radians(p)) for ft, a, p in tones)
        x = (hummed + music + noise(10, rate, 1e-5, seed=9)[:, 0]).astype(np.float32).astype(np.float64)
        run = self.repair(x, rate, {"hum": True, "noise": False})
        self.assertLess(abs(run.result["hum"] - f), 0.02, run.result)
        self.assertEqual(run.result["notched"], list(range(1, 9)))
        y = run.audio[:, 0]
        for h in run.result["notched"]:
            before, _ = fit(x, f * h, rate)
            after, _ = fit(y, f * h, rate)
            self.assertLess(db(after / before), -40, h)
        for ft, _, _ in tones:
            level_before, phase_before = fit(x, ft, rate)
            level_after, phase_after = fit(y, ft, rate)
            self.assertLess(abs(db(level_after / level_before)), 0.05, ft)
            self.assertLess(abs(phase_after - phase_before), 0.1, ft)

    def test_given_frequency_and_strengths_choose_the_notches(self):
        rate = 48000
        x = hum(3, rate, 60.0, harmonics=3)
        run = self.repair(x, rate, {"hum": True, "noise": False, "humFrequency": 60, "humHarmonics": 3},
                          {"humStrengths": np.array([7.0, 2.0, 7.0])})
        self.assertEqual(run.result, {"hum": 60, "notched": [1, 2, 3]})
        run = self.repair(x, rate, {"hum": True, "noise": False, "humHarmonics": 2},
                          {"humStrengths": np.array([7.0, 2.0])})
        self.assertEqual(run.result["notched"], [1])
        self.assertLess(abs(run.result["hum"] - 60), 0.02)

    def test_profile_after_hum_removal(self):
        rate = 48000
        background = noise(6, rate, 0.001, seed=10)[:, 0]
        plain = self.repair(background, rate, {"mode": "profile", "learn": True})
        run = self.repair(background + hum(6, rate, 50.0, level=0.1), rate,
                          {"mode": "profile", "learn": True, "hum": True})
        ours, reference = np.array(run.result["profile"]), np.array(plain.result["profile"])
        # The hum's lines are gone: near 50 Hz the profile is within 6 dB of the noise's.
        for h in range(1, 9):
            k = round(50 * h * 2048 / rate)
            self.assertLess(10 * np.log10(ours[k] / reference[k]), 6, h)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2], verbosity=2)
