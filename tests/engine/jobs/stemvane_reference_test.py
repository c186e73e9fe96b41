"""The "stemvane" object split and the "hits" drum hit reading end to end,
against numpy models written from their descriptions: medians taken directly
over 17-frame and 17-bin windows, the masks, overlap-add with 2/3; band
powers of periodic-Hann frames through numpy's FFT.

Run: python3 stemvane_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import sys
import unittest
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

OBJECT_MESSAGE = "a Stemvane split asks for object 0 to 3 or the residual (4)"


def hann(n):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)


def rc(f, a, b):
    return np.where(f <= a, 0.0, np.where(f >= b, 1.0, 0.5 - 0.5 * np.cos(np.pi * (f - a) / (b - a))))


def soft(x):
    y = (x - 0.15) / 0.35
    return np.where(y <= 0, 0.0, np.where(y < 1, x * y, x))


def split_model(channels, rate):
    """All five objects of the first two channels (frames x channels in)."""
    x = np.asarray(channels, dtype=np.float64)[:, :2]
    x = np.where(np.isfinite(x), x, 0.0)
    n, c = x.shape
    size = 4096 if rate <= 50000 else 8192 if rate <= 100000 else 16384
    hop = size // 4
    bins = size // 2 + 1
    w = hann(size)
    hops = -(-n // hop)
    count = hops + 3
    padded = np.concatenate([np.zeros((3 * hop, c)), x, np.zeros((count * hop + size, c))])
    starts = np.arange(count) * hop
    frames = np.stack([padded[s:s + size] for s in starts])            # count x size x c
    spectra = np.fft.rfft(frames * w[None, :, None], axis=1)            # count x bins x c
    power = np.sum(spectra.real ** 2 + spectra.imag ** 2, axis=2)       # count x bins
    zeros = np.zeros((8, bins))
    harmonic = np.median(sliding_window_view(np.concatenate([zeros, power, zeros]), 17, axis=0), axis=2)
    freq_pad = np.zeros((count, 8))
    spread = np.median(sliding_window_view(np.concatenate([freq_pad, power, freq_pad], axis=1), 17, axis=1), axis=2)
    f = np.arange(bins) * rate / size
    low, low400 = 1 - rc(f, 120, 200), 1 - rc(f, 200, 400)
    mid = rc(f, 100, 200) * (1 - rc(f, 5000, 9000))
    percussive = np.maximum((power - harmonic) * low400, spread)
    total = harmonic + percussive
    safe = np.where(total > 0, total, 1.0)
    h = np.where(total > 0, harmonic / safe, 0.0)
    q = np.where(total > 0, percussive / safe, 0.0)
    if c == 2:
        dot = (spectra[:, :, 0].real * spectra[:, :, 1].real + spectra[:, :, 0].imag * spectra[:, :, 1].imag)
        z = np.where(power > 0, np.maximum(0.0, 2 * dot / np.where(power > 0, power, 1.0)), 0.0)
    else:
        z = np.zeros_like(power)
    v = z ** 4 * mid
    masks = [soft(q), soft(h * low), soft(v * (1 - low) * h), soft((1 - v) * (1 - low) * h)]
    masks.append(masks[0] + masks[1] + masks[2] + masks[3])
    outputs = []
    for mask in masks:
        out = np.zeros((count * hop + size + 3 * hop, c))
        resynth = np.fft.irfft(spectra * mask[:, :, None], n=size, axis=1) * w[None, :, None] * (2 / 3)
        for t, s in enumerate(starts):
            out[s:s + size] += resynth[t]
        outputs.append(out[3 * hop:3 * hop + n])
    outputs[4] = x - outputs[4]
    return outputs


def mix(rate, seconds=3.0, channels=2):
    t = np.arange(int(seconds * rate)) / rate
    low = 0.3 * np.sin(2 * np.pi * 80 * t)
    centre = 0.2 * np.sin(2 * np.pi * 1000 * t)
    panned = 0.2 * np.sin(2 * np.pi * 3000 * t)
    clicks = np.zeros_like(t)
    for at in np.arange(0.25, seconds, 0.5):
        i = int(at * rate)
        clicks[i:i + 64] += 0.6 * np.exp(-np.arange(min(64, len(t) - i)) / 8.0)
    left = low + centre + 0.9 * panned + clicks
    right = low + centre + 0.1 * panned + clicks
    if channels == 1:
        return left[:, None].astype(np.float32)
    return np.stack([left, right] + [0.5 * left] * (channels - 2), axis=1).astype(np.float32)


class Stemvane(JobFolder):
    def split(self, samples, rate, obj, *options):
        path = self.wav("in.wav", samples, rate)
        return self.ok(Job("stemvane", rate, params={"object": obj}, inputs=[path]), *options)

    def test_objects_against_numpy_and_their_sum(self):
        for rate, channels in ((48000, 2), (48000, 1), (96000, 2), (192000, 2)):
            with self.subTest(rate=rate, channels=channels):
                x = mix(rate, seconds=3.0 if rate == 48000 else 1.0, channels=channels)
                peak = np.max(np.abs(x))
                model = split_model(x.astype(np.float64), rate)
                total = np.zeros(x.shape)
                for obj in range(5):
                    run = self.split(x, rate, obj)
                    self.assertEqual(run.audio.shape, x.shape)
                    self.assertLess(np.max(np.abs(run.audio - model[obj])), 1e-6 * peak, obj)
                    total += run.audio
                self.assertLess(np.max(np.abs(total - x)), 1e-6 * peak)
                if channels == 1:
                    self.assertEqual(np.max(np.abs(model[2])), 0)

    def test_six_channels_use_the_first_two(self):
        x = mix(48000, seconds=1.0, channels=6)
        six = self.split(x, 48000, 3).audio
        two = self.split(x[:, :2], 48000, 3).audio
        self.assertEqual(six.shape, (x.shape[0], 2))
        np.testing.assert_array_equal(six, two)

    def test_empty_input_and_progress(self):
        run = self.split(np.zeros((0, 2), dtype=np.float32), 48000, 0)
        self.assertEqual((run.last["frames"], run.last["channels"]), (0, 2))
        x = mix(48000, seconds=2.0, channels=1)
        run = self.split(x, 48000, 1, "--progress")
        values = [line["progress"] for line in run.lines if "progress" in line]
        hops = -(-x.shape[0] // 1024)
        total = hops + 11
        expected = sorted({int(100 * t / total) / 100 for t in range(0, total, 64)} | {1.0})
        self.assertEqual(values, expected)


def band_powers(x, start, d, rate):
    e = rate / d
    edges = (30, 150, 1000, 5000, 16000)
    frame = np.zeros(d)
    lo, hi = max(0, start), min(len(x), start + d)
    if hi > lo:
        frame[lo - start:hi - start] = x[lo:hi]
    spectrum = np.fft.fft(frame * hann(d))
    power = spectrum.real ** 2 + spectrum.imag ** 2
    out = []
    for b in range(4):
        first = max(1, int(np.ceil(edges[b] / e)))
        last = max(first, min(int(np.ceil(edges[b + 1] / e)), d // 2))
        out.append(power[first:last].mean() if last > first else 0.0)
    return out


class Hits(JobFolder):
    def hits(self, x, rate, at):
        path = self.wav("in.wav", x, rate)
        return self.ok(Job("hits", rate, arrays={"at": np.asarray(at)}, inputs=[path])).result

    def test_band_powers_against_numpy(self):
        for rate in (44100, 96000, 8000):
            with self.subTest(rate=rate):
                rng = np.random.default_rng(rate)
                x = (0.3 * rng.standard_normal(rate)).astype(np.float32)
                d = 2048 if rate <= 70000 else 4096
                at = np.array([0.0, 100.5, 100.4, rate / 2, rate + 10.0, 3000.0])
                result = self.hits(x, rate, at)
                positions = [0, 101, 100, rate // 2, rate + 10, 3000]
                for j, p in enumerate(positions):
                    for name, start in (("before", p - d), ("after", p)):
                        got = result[name][4 * j:4 * j + 4]
                        expected = band_powers(x.astype(np.float64), start, d, rate)
                        for g, ex in zip(got, expected):
                            self.assertLessEqual(abs(g - ex), 1e-9 * max(abs(ex), 1e-300), (rate, j, name))
                self.assertEqual(result["before"][0:4], [0, 0, 0, 0])  # before sample 0
                self.assertEqual(result["after"][16:20], [0, 0, 0, 0])  # past the end
                if rate == 8000:
                    self.assertTrue(all(v == 0 for v in result["after"][3::4]))

    def test_far_onsets_and_the_empty_array(self):
        x = np.ones(5000, dtype=np.float32) * 0.1
        result = self.hits(x, 44100, np.array([1e300, -1e300, 2.0 ** 63]))
        self.assertEqual(result, {"bands": 4, "before": [0] * 12, "after": [0] * 12})
        run = self.ok(Job("hits", 44100, arrays={"at": np.array([], dtype=np.float64)},
                          inputs=[self.wav("in.wav", x, 44100)]))
        self.assertTrue(run.output.endswith(',"result":{"bands":4,"before":[],"after":[]}}\n'), run.output)


class StemvaneMessages(JobFolder):
    def test_messages(self):
        stereo = self.wav("stereo.wav", np.zeros((100, 2)), 48000)
        at = {"at": np.array([1.0])}
        cases = [
            (Job("stemvane", 48000, inputs=[stereo]), OBJECT_MESSAGE),
            (Job("stemvane", 48000, params={"object": 4.5}, inputs=[stereo]), OBJECT_MESSAGE),
            (Job("stemvane", 48000, params={"object": -1}, inputs=[stereo]), OBJECT_MESSAGE),
            (Job("stemvane", 48000, params={"object": 5}, inputs=[stereo]), OBJECT_MESSAGE),
            (Job("stemvane", 48000, params={"object": None}, inputs=[stereo]), "the job's object is not a number"),
            (Job("stemvane", 48000, params={"object": 1}, inputs=[stereo, stereo]), "a Stemvane split takes one input"),
            (Job("stemvane", 44100, params={"object": 1}, inputs=[stereo]),
             "the input is at 48000 Hz, not the job's rate"),
            (Job("hits", 48000, arrays=at, inputs=[stereo, stereo]), "a drum hit reading takes one input"),
            (Job("hits", 44100, arrays=at, inputs=[stereo]), "the audio is at 48000 Hz, not the job's rate"),
            (Job("hits", 48000, inputs=[stereo]), "a drum hit reading needs its onsets (array at)"),
            (Job("hits", 48000, arrays={"at": np.array([1.0, np.nan])}, inputs=[stereo]),
             "a drum hit reading's onsets are finite numbers"),
            (Job("hits", 48000, arrays={"at": np.array([np.inf])}, inputs=[stereo]),
             "a drum hit reading's onsets are finite numbers"),
        ]
        for job, message in cases:
            with self.subTest(message=message, params=job.params):
                self.fails(job, message)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
