"""The measure, src, varispeed, fold and levels jobs end to end, against
references worked here: ffmpeg's ebur128 filter, BS.1770's published
K-weighting filter, numpy spectra and numpy versions of the folds and peaks;
the surround weights of measure, thirds and codec-measure against the same
filter and EBU Tech 3341's 5.1 figure.

Run: python3 jobs_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import json
import re
import struct
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import ENGINE, Job, JobFolder, write_wav  # noqa: E402


Folder = JobFolder


def tone(frequency, rate, frames, amplitude=0.5, phase=0.0):
    return amplitude * np.sin(2 * np.pi * frequency * np.arange(frames) / rate + phase)


def blackman_harris(n):
    k = 2 * np.pi * np.arange(n) / n
    return 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)


def spectrum(x, rate):
    """Magnitudes in dB (0 dB for the strongest bin) and bin width in Hz."""
    w = blackman_harris(len(x))
    m = np.abs(np.fft.rfft(x * w))
    return 20 * np.log10(np.maximum(m / m.max(), 1e-20)), rate / len(x)


def peak_frequency(x, rate):
    """The strongest tone's frequency: parabolic interpolation of log magnitudes."""
    m = np.abs(np.fft.rfft(x * np.hanning(len(x))))
    k = int(np.argmax(m))
    a, b, c = np.log(m[k - 1:k + 2])
    return (k + 0.5 * (a - c) / (a - 2 * b + c)) * rate / len(x)


def rms_db(x):
    return 10 * np.log10(np.mean(np.square(x)))


# ---------------------------------------------------------------- measure

# ITU-R BS.1770 K-weighting at 48 kHz, as published: the shelving stage, then
# the RLB high-pass.
K_STAGES = [
    ((1.53512485958697, -2.69169618940638, 1.19839281085285), (-1.69065929318241, 0.73248077421585)),
    ((1.0, -2.0, 1.0), (-1.99004745483398, 0.99007225036621)),
]


def k_weighted(x):
    y = list(map(float, x))
    for (b0, b1, b2), (a1, a2) in K_STAGES:
        out, x1, x2, y1, y2 = [0.0] * len(y), 0.0, 0.0, 0.0, 0.0
        for i, v in enumerate(y):
            r = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
            x2, x1, y2, y1 = x1, v, y1, r
            out[i] = r
        y = out
    return np.array(y)


def ffmpeg_ebur128(path):
    done = subprocess.run(["ffmpeg", "-nostats", "-hide_banner", "-i", str(path), "-af", "ebur128=peak=true",
                           "-f", "null", "-"], capture_output=True, text=True, check=True)
    summary = done.stderr[done.stderr.rindex("Summary:"):]
    value = lambda label: float(re.search(label + r":\s+(-?[\d.]+|-inf)", summary).group(1))  # noqa: E731
    return {"I": value("I"), "LRA": value("LRA"), "Peak": value("Peak")}


class Measure(Folder):
    def test_loudness_against_ffmpeg(self):
        rate = 48000
        rng = np.random.default_rng(7)
        # 40 s of programme: noise and tones at levels from -40 to -8 dBFS.
        parts = []
        for seconds, level, kind in [(8, -20, "noise"), (6, -32, "tone"), (8, -14, "noise"), (6, -40, "noise"),
                                     (6, -8, "tone"), (6, -26, "noise")]:
            n = seconds * rate
            if kind == "noise":
                x = rng.standard_normal((n, 2)) * 10 ** (level / 20)
            else:
                x = np.stack([tone(997, rate, n, 10 ** (level / 20)), tone(1499, rate, n, 10 ** (level / 20))], 1)
            parts.append(x)
        signal = np.concatenate(parts).astype(np.float32)
        write_wav(self.path("in.wav"), signal, rate)
        run = self.ok(Job("measure", rate, inputs=[self.path("in.wav")]))
        self.assertEqual((run.last["frames"], run.last["channels"], run.last["rate"]), (0, 0, rate))
        self.assertFalse(self.path("out.wav").exists())
        ours = run.result["loudness"]
        self.assertEqual(list(run.result), ["loudness"])
        self.assertEqual(list(ours), ["integrated", "momentaryMax", "shortTermMax", "range", "samplePeak", "truePeak"])
        ref = ffmpeg_ebur128(self.path("in.wav"))
        print(f"integrated {ours['integrated']:.3f} / ffmpeg {ref['I']}; range {ours['range']:.3f} / {ref['LRA']}; "
              f"true peak {ours['truePeak']:.3f} / {ref['Peak']}")
        # ffmpeg prints one decimal, so its own rounding is part of each margin.
        self.assertLessEqual(abs(ours["integrated"] - ref["I"]), 0.1)
        self.assertLessEqual(abs(ours["range"] - ref["LRA"]), 0.3)
        self.assertLessEqual(abs(ours["truePeak"] - ref["Peak"]), 0.2)
        sample_peak = 20 * np.log10(np.max(np.abs(signal.astype(np.float64))))
        self.assertAlmostEqual(ours["samplePeak"], sample_peak, places=9)

    def test_block_energies_with_the_published_k_weighting(self):
        rate = 48000
        rng = np.random.default_rng(3)
        frames = 2 * rate + 2345  # a partial block at the end
        left = (rng.standard_normal(frames) * 0.1 + tone(60, rate, frames, 0.2)).astype(np.float32)
        right = (tone(5000, rate, frames, 0.3) * np.linspace(0, 1, frames)).astype(np.float32)
        write_wav(self.path("in.wav"), np.stack([left, right], 1), rate)
        run = self.ok(Job("measure", rate, params={"energies": True}, inputs=[self.path("in.wav")]))
        self.assertEqual(list(run.result), ["loudness", "energies"])
        energies = np.array(run.result["energies"])
        kl, kr = k_weighted(left), k_weighted(right)
        blocks = frames // 4800
        ref = np.array([np.mean(kl[b * 4800:(b + 1) * 4800] ** 2) + np.mean(kr[b * 4800:(b + 1) * 4800] ** 2)
                        for b in range(blocks)])
        self.assertEqual(len(energies), blocks)
        worst = np.max(np.abs(10 * np.log10(energies / ref)))
        print(f"block energies: {blocks} blocks, largest difference {worst:.2e} dB")
        self.assertLess(worst, 1e-4)


# ---------------------------------------------------------------- surround loudness

def k_gain_squared(frequency, rate=48000):
    """|H|^2 of the published K-weighting (both stages) at one frequency."""
    z = np.exp(-2j * np.pi * frequency / rate)
    h = 1.0
    for (b0, b1, b2), (a1, a2) in K_STAGES:
        h *= (b0 + b1 * z + b2 * z * z) / (1 + a1 * z + a2 * z * z)
    return abs(h) ** 2


def steady_sine_loudness(levels, weights, frequency=1000):
    """BS.1770 loudness of steady sines, one per channel (None: silent):
    -0.691 + 10 log10 of the weighted sum of their K-weighted mean squares."""
    power = sum(w * 10 ** (l / 10) / 2 * k_gain_squared(frequency) for l, w in zip(levels, weights) if l is not None)
    return -0.691 + 10 * np.log10(power) if power > 0 else -np.inf


# name, channel mask (None: a plain format chunk, 0: an extensible one with
# no mask), sine level in dBFS of each file channel (None: silent), the
# weight BS.1770-4 gives each file channel's speaker, and the standard's own
# figure where it publishes one (EBU Tech 3341's 5.1 case).
STANDARD_FIVE = [-28, -28, -24, -30, -30]
STANDARD_SIX = [-28, -28, -24, None, -30, -30]
FIVE_WEIGHTS, SIX_WEIGHTS = [1, 1, 1, 1.41, 1.41], [1, 1, 1, 0, 1.41, 1.41]
SURROUND_CASES = [
    ("fivePlain", None, STANDARD_FIVE, FIVE_WEIGHTS, -23.0),
    ("fiveSide", 0x607, STANDARD_FIVE, FIVE_WEIGHTS, -23.0),
    ("fiveBack", 0x37, STANDARD_FIVE, FIVE_WEIGHTS, -23.0),
    ("sixPlain", None, STANDARD_SIX, SIX_WEIGHTS, -23.0),
    ("sixSide", 0x60F, STANDARD_SIX, SIX_WEIGHTS, -23.0),
    ("sixBack", 0x3F, STANDARD_SIX, SIX_WEIGHTS, -23.0),
    ("sixPlainLoudLfe", None, [-28, -28, -24, -10, -30, -30], SIX_WEIGHTS, -23.0),
    ("sixNoMask", 0, [None, None, None, -23, None, None], SIX_WEIGHTS, None),
    ("fivePlainLs", None, [None, None, None, -23, None], FIVE_WEIGHTS, None),
    ("sixPlainLfe", None, [None, None, None, -23, None, None], SIX_WEIGHTS, None),
    ("sixPlainRs", None, [None, None, None, None, None, -23], SIX_WEIGHTS, None),
    ("sevenOneSide", 0x63F, [None] * 6 + [-23, None], [1, 1, 1, 0, 1, 1, 1.41, 1.41], None),
    ("sevenOneBack", 0x63F, [None] * 4 + [-23] + [None] * 3, [1, 1, 1, 0, 1, 1, 1.41, 1.41], None),
    ("eightPlain", None, [None] * 6 + [-23, None], [1] * 8, None),
    ("quadBack", 0x33, [None, None, -23, None], [1, 1, 1.41, 1.41], None),
    ("pastTheMask", 0x7, [None, None, None, -23], [1] * 4, None),
]


class SurroundLoudness(Folder):
    """The measuring jobs weigh surround channels by the speakers their file
    declares: against the standard's figure and the published K-weighting."""

    rate = 48000

    def sines(self, levels, seconds=2):
        n = int(seconds * self.rate)
        columns = [np.zeros(n) if l is None else tone(1000, self.rate, n, 10 ** (l / 20)) for l in levels]
        return np.stack(columns, 1).astype(np.float32)

    def surround_wav(self, name, mask, samples):
        layout = {} if mask is None else {"extensible": True, "mask": mask}
        write_wav(self.path(name), samples, self.rate, **layout)
        return self.path(name)

    def loudness(self, path, kind="measure", params=None):
        run = self.ok(Job(kind, self.rate, params=params, inputs=[path]))
        return run.result["loudness"]

    def test_measure_by_speaker(self):
        for name, mask, levels, weights, standard in SURROUND_CASES:
            with self.subTest(name):
                path = self.surround_wav(name + ".wav", mask, self.sines(levels))
                ours = self.loudness(path)["integrated"]
                expected = steady_sine_loudness(levels, weights)
                print(f"{name}: {ours:.3f}, published filter {expected:.3f}"
                      + ("" if standard is None else f", standard {standard}"))
                if standard is not None:
                    self.assertLessEqual(abs(ours - standard), 0.1)
                if np.isinf(expected):
                    self.assertEqual(ours, expected)
                else:
                    self.assertLessEqual(abs(ours - expected), 0.01)

    def test_thirds_and_codec_measure_weigh_like_measure(self):
        rng = np.random.default_rng(11)
        samples = (rng.standard_normal((self.rate * 2, 8)) * 0.05).astype(np.float32)
        samples[:, 3] *= 8  # a loud low-frequency channel, which must not count
        path = self.surround_wav("in.wav", 0x63F, samples)
        plain = self.surround_wav("plain.wav", None, samples)  # eight channels of weight 1
        quiet = samples.copy()
        quiet[:, 3] = 0
        measured = self.loudness(path)
        self.assertEqual(measured["integrated"], self.loudness(self.surround_wav("quiet.wav", 0x63F, quiet))["integrated"])
        self.assertEqual(self.loudness(path, "thirds", {"loudness": True}), measured)
        # Each input weighs by its own mask: the codec's output by the second's.
        for codec, lufs_out in ((path, measured["integrated"]), (plain, self.loudness(plain)["integrated"])):
            run = self.ok(Job("codec-measure", self.rate, params={"kbps": 128}, inputs=[path, codec]))
            report = run.result["report"]
            self.assertEqual((report["lufsIn"], report["lufsOut"], report["lag"]), (measured["integrated"], lufs_out, 0))
            # The aligned output and the residual come back in the file's order, without a mask.
            np.testing.assert_array_equal(run.audio[:, :8], samples)
            np.testing.assert_array_equal(run.audio[:, 8:], 0)
            self.assertEqual(Path(run.out_path).read_bytes()[20:22], struct.pack("<H", 3))
        self.assertNotEqual(self.loudness(plain)["integrated"], measured["integrated"])

    def test_measure_of_a_decoded_file_weighs_the_layout_decode_kept(self):
        # A 7.1 FLAC that names no layout has FLAC's own (0x63F): file
        # channel 6 is the left side speaker.
        levels = [None] * 6 + [-23, None]
        write_wav(self.path("plain.wav"), np.round(self.sines(levels) * 32768).astype(np.int32), self.rate, "i16")
        subprocess.run(["flac", "-s", "-f", "--channel-map=none", "-o", str(self.path("in.flac")),
                        str(self.path("plain.wav"))], check=True)
        subprocess.run([ENGINE, "decode", str(self.path("in.flac")), str(self.path("decoded.wav"))], check=True,
                       capture_output=True)
        ours = self.loudness(self.path("decoded.wav"))["integrated"]
        expected = steady_sine_loudness(levels, [1, 1, 1, 0, 1, 1, 1.41, 1.41])
        print(f"decoded 7.1: {ours:.3f}, published filter {expected:.3f}")
        self.assertLessEqual(abs(ours - expected), 0.01)

    def test_measure_of_a_rendered_bed_reads_what_the_render_measured(self):
        n = self.rate * 2
        source = tone(220, self.rate, n, 0.3) + tone(3300, self.rate, n, 0.2)
        self.wav("mono.wav", source, self.rate)
        for layout, buses in (("5.1", 3), ("7.1", 4)):
            with self.subTest(layout):
                tracks = [{"format": "mono", "law": "mono", "clips": [{"source": 0, "length": n, "gain": gain}],
                           "surround": {"bed": layout, "bus": 0, "x": x, "y": y}}
                          for gain, x, y in ((1.0, 0.3, -0.4), (0.5, -0.7, 0.6), (0.7, 0.1, 0.9))]
                graph = {"version": 5, "rate": self.rate, "frames": n, "buses": buses, "sources": ["mono.wav"],
                         "bed": {"layout": layout, "bus": 0}, "tracks": tracks}
                self.path("bed.json").write_text(json.dumps(graph))
                done = subprocess.run([ENGINE, "render", str(self.path("bed.json")), str(self.path("bed.wav")),
                                       "--bits", "24", "--measure"], capture_output=True, text=True, check=True)
                rendered = json.loads(done.stdout.splitlines()[-1])["measured"]["after"]
                ours = self.loudness(self.path("bed.wav"))
                print(f"{layout}: measure {ours['integrated']:.3f}, render --measure {rendered['integrated']:.3f}")
                self.assertLessEqual(abs(ours["integrated"] - rendered["integrated"]), 0.01)
                self.assertLessEqual(abs(ours["truePeak"] - rendered["truePeak"]), 0.01)


# ---------------------------------------------------------------- src, varispeed

class Resample(Folder):
    def convert(self, signal, source, target):
        write_wav(self.path("in.wav"), signal.astype(np.float32), source)
        return self.ok(Job("src", target, params={"from": source, "to": target}, inputs=[self.path("in.wav")]))

    def test_44100_to_48000(self):
        signal = np.stack([tone(1000, 44100, 48000), tone(3000, 44100, 48000, 0.25)], 1)
        run = self.convert(signal, 44100, 48000)
        # ceil(48000 * 48000 / 44100 - 1e-9) = 52245.
        self.assertEqual(run.audio.shape, (52245, 2))
        self.assertEqual(run.rate, 48000)
        middle = run.audio[8192:8192 + 32768]
        self.assertAlmostEqual(peak_frequency(middle[:, 0], 48000), 1000, delta=0.05)
        self.assertAlmostEqual(peak_frequency(middle[:, 1], 48000), 3000, delta=0.05)
        self.assertAlmostEqual(rms_db(middle[:, 0]), rms_db(signal[8000:40000, 0]), delta=0.01)
        self.assertAlmostEqual(rms_db(middle[:, 1]), rms_db(signal[8000:40000, 1]), delta=0.01)

    def test_96000_to_44100_removes_what_lies_above_the_new_nyquist(self):
        signal = tone(10000, 96000, 96000) + tone(30000, 96000, 96000, 0.25)
        run = self.convert(signal.reshape(-1, 1), 96000, 44100)
        self.assertEqual(run.audio.shape, (44100, 1))
        middle = run.audio[4000:4000 + 32768, 0]
        self.assertAlmostEqual(peak_frequency(middle, 44100), 10000, delta=0.05)
        self.assertAlmostEqual(rms_db(middle), rms_db(tone(10000, 96000, 96000)), delta=0.01)
        # 30 kHz would fold to 14.1 kHz.
        db, width = spectrum(middle, 44100)
        alias = db[int(round(14100 / width)) - 3:int(round(14100 / width)) + 4].max()
        print(f"96k to 44.1k: 30 kHz folded to 14.1 kHz at {alias:.1f} dB")
        self.assertLess(alias, -120)

    def test_equal_rates_copy(self):
        signal = np.random.default_rng(1).uniform(-1, 1, (1000, 2)).astype(np.float32)
        run = self.convert(signal, 48000, 48000)
        np.testing.assert_array_equal(run.audio, signal.astype(np.float64))

    def varispeed(self, signal, params, rate=48000, job_rate=48000):
        write_wav(self.path("in.wav"), signal.astype(np.float32), rate)
        return self.ok(Job("varispeed", job_rate, params=params, inputs=[self.path("in.wav")]))

    def test_varispeed_offsets_and_lengths(self):
        signal = np.random.default_rng(2).uniform(-1, 1, (200, 2)).astype(np.float32)
        ahead = self.varispeed(signal, {"ratio": 1, "offset": 10, "outLength": 200}).audio
        np.testing.assert_array_equal(ahead[:190], signal[10:])
        np.testing.assert_array_equal(ahead[190:], 0)
        behind = self.varispeed(signal, {"ratio": 1, "offset": -10, "outLength": 200}).audio
        np.testing.assert_array_equal(behind[:10], 0)
        np.testing.assert_array_equal(behind[10:], signal[:190])
        longer = self.varispeed(signal, {"ratio": 1, "outLength": 300}).audio
        self.assertEqual(longer.shape, (300, 2))
        np.testing.assert_array_equal(longer[200:], 0)
        empty = self.varispeed(signal, {"ratio": 2, "outLength": 0})
        self.assertEqual(empty.audio.shape, (0, 2))
        self.assertEqual(empty.out_path.stat().st_size, 56)
        labelled = self.varispeed(signal, {"ratio": 1, "outLength": 10}, rate=44100, job_rate=48000)
        self.assertEqual(labelled.rate, 48000)

    def test_varispeed_at_one_and_a_half(self):
        frames = 96000
        signal = tone(4000, 48000, frames) + tone(20000, 48000, frames, 0.25)
        run = self.varispeed(signal.reshape(-1, 1), {"ratio": 1.5, "outLength": 70000})
        out = run.audio[4000:4000 + 32768, 0]
        self.assertAlmostEqual(peak_frequency(out, 48000), 6000, delta=0.05)
        self.assertAlmostEqual(rms_db(out), rms_db(tone(4000, 48000, frames)), delta=0.01)
        # 20 kHz read at 1.5 is 30 kHz, above the 24 kHz Nyquist: it must not fold to 18 kHz.
        db, width = spectrum(out, 48000)
        alias = db[int(round(18000 / width)) - 3:int(round(18000 / width)) + 4].max()
        above = db[int(16000 / width):].max()
        print(f"varispeed 1.5: 18 kHz alias at {alias:.1f} dB, strongest above 16 kHz {above:.1f} dB")
        self.assertLess(above, -120)
        # Past the input's end (output frame 64000) and the filter's reach it is silent.
        self.assertEqual(np.max(np.abs(run.audio[66000:, 0])), 0)


# ---------------------------------------------------------------- fold, levels

def f32(x):
    return np.asarray(x, dtype=np.float32)


class FoldAndLevels(Folder):
    def fold(self, signal, target):
        write_wav(self.path("in.wav"), signal, 48000)
        return self.ok(Job("fold", 48000, params={"fold": target}, inputs=[self.path("in.wav")])).audio

    def test_six_channels(self):
        c = f32(np.random.default_rng(4).uniform(-0.5, 0.5, (3000, 6)))
        c[:, 3] = 0.9  # the LFE, left out of both folds
        d = c.astype(np.float64)
        mono = f32(0.7071067811865476 * (d[:, 0] + d[:, 1]) + d[:, 2] + 0.5 * (d[:, 4] + d[:, 5]))
        np.testing.assert_array_equal(self.fold(c, "mono")[:, 0], mono)
        k = np.float32(0.70710677)
        left = c[:, 4] * k + (c[:, 0] + c[:, 2] * k)
        right = c[:, 5] * k + (c[:, 2] * k + c[:, 1])
        stereo = self.fold(c, "stereo")
        np.testing.assert_allclose(stereo[:, 0], left, atol=1e-7, rtol=0)
        np.testing.assert_allclose(stereo[:, 1], right, atol=1e-7, rtol=0)

    def test_four_channels(self):
        c = f32(np.random.default_rng(5).uniform(-1, 1, (3000, 4)))
        d = c.astype(np.float64)
        np.testing.assert_array_equal(self.fold(c, "mono")[:, 0], f32((d[:, 0] + d[:, 1] + d[:, 2] + d[:, 3]) * 0.25))
        stereo = self.fold(c, "stereo")
        np.testing.assert_array_equal(stereo[:, 0], f32(0.5 * d[:, 0] + 0.5 * d[:, 2]))
        np.testing.assert_array_equal(stereo[:, 1], f32(0.5 * d[:, 1] + 0.5 * d[:, 3]))

    def levels_input(self):
        rng = np.random.default_rng(6)
        frames = 48000 * 4 + 517
        x = rng.standard_normal((frames, 2)) * 0.05
        x[20000:60000] *= 8  # a loud stretch
        x[100000:140000, 1] = 0  # a stretch with R silent
        x[150000:160000] = 0.001
        return f32(np.clip(x, -1, 1))

    def test_summary_overview_peaks_and_blocks_against_numpy(self):
        x = self.levels_input()
        write_wav(self.path("in.wav"), x, 48000)
        frames = len(x)
        rng = np.random.default_rng(8)
        peak_from = np.concatenate([rng.uniform(-50, frames, 40), [10.5, 0, 5, np.nan]])
        peak_to = np.concatenate([peak_from[:40] + rng.uniform(-10, 30000, 40), [20.2, 1e12, 5, 100]])
        folds = np.array([i % 4 for i in range(44)], dtype=np.uint8)
        block_from = np.array([0, 1000.5, 190000, 5, 50000])
        block_to = np.array([30000, 9000, 1e9, 5, 49000])
        job = Job("levels", 48000, params={"signal": True, "silent": 0.2, "overview": 2000, "block": 4096},
                  arrays={"peakFrom": peak_from, "peakTo": peak_to.astype(np.float32), "peakFold": folds,
                          "blockFrom": block_from.astype(np.float32), "blockTo": block_to.astype(np.float32)},
                  inputs=[self.path("in.wav")])
        run = self.ok(job)
        result = run.result
        self.assertEqual(list(result), ["signal", "overview", "peaks", "blocks"])

        a = np.abs(x)
        diff = np.abs(x[:, 0] - x[:, 1])
        s = result["signal"]
        self.assertEqual((s["channels"], s["frames"]), (2, frames))
        self.assertEqual(s["peakL"], a[:, 0].max())
        self.assertEqual(s["peakR"], a[:, 1].max())
        self.assertEqual(s["difference"], diff.max())
        starts = range(0, frames, 1024)
        wl = np.array([a[i:i + 1024, 0].max() for i in starts])
        wr = np.array([a[i:i + 1024, 1].max() for i in starts])
        wd = np.array([diff[i:i + 1024].max() for i in starts])
        sounding = (wl >= 0.2) | (wr >= 0.2)
        self.assertEqual(s["sounding"], int(sounding.sum()))
        k = (frames + 1023) // 1024000 + 3
        for name, w in (("topL", wl), ("topR", wr), ("topD", wd)):
            top = sorted(w[sounding], reverse=True)[:k]
            self.assertEqual(s[name], [float(v) for v in top] + [0.0] * (k - len(top)), name)

        per = frames // 2000
        overview = [min(float(a[b * per:b * per + per:8].max()), 1.0) for b in range(2000)]
        self.assertEqual(result["overview"], overview)

        def clamp(f, t):
            if np.isnan(f) or np.isnan(t):
                return None
            lo, hi = max(np.floor(f), 0), min(np.ceil(t), frames)
            return (int(lo), int(hi)) if hi > lo else None

        d = x.astype(np.float64)
        folded = np.abs(f32(0.5 * d[:, 0] + 0.5 * d[:, 1]))
        expected = []
        for f, t, fold in zip(peak_from, peak_to.astype(np.float32).astype(np.float64), folds):
            r = clamp(f, t)
            if r is None:
                expected.append(0.0)
                continue
            source = [a, folded[:, None], a[:, :1], a[:, 1:]][fold][r[0]:r[1]]
            expected.append(float(source.max()))
        self.assertEqual(result["peaks"], expected)

        counts, peaks = [], []
        for f, t in zip(block_from.astype(np.float32), block_to.astype(np.float32)):
            r = clamp(float(f), float(t))
            if r is None:
                counts.append(0)
                continue
            starts = range(r[0], r[1], 4096)
            counts.append(len(starts))
            peaks += [a[i:min(i + 4096, r[1])].max() for i in starts]
        self.assertEqual(result["blocks"], counts)
        self.assertEqual(run.audio.shape, (len(peaks), 1))
        np.testing.assert_array_equal(run.audio[:, 0], np.array(peaks, dtype=np.float64))
        self.assertEqual(run.last["frames"], len(peaks))

    def test_range_peaks_of_folded_surround(self):
        c = f32(np.random.default_rng(9).uniform(-0.6, 0.6, (5000, 6)))
        c[:, 3] = 1.0
        write_wav(self.path("six.wav"), c, 48000)
        job = Job("levels", 48000, arrays={"peakFrom": np.array([0.0, 0, 0, 0]), "peakTo": np.array([5000.0] * 4),
                                           "peakFold": np.array([0, 1, 2, 3], dtype=np.int32)},
                  inputs=[self.path("six.wav")])
        d = c.astype(np.float64)
        folded = np.abs(f32(0.7071067811865476 * (d[:, 0] + d[:, 1]) + d[:, 2] + 0.5 * (d[:, 4] + d[:, 5])))
        self.assertEqual(self.ok(job).result["peaks"],
                         [1.0, float(folded.max()), float(np.abs(c[:, 0]).max()), float(np.abs(c[:, 1]).max())])


# ---------------------------------------------------------------- input channels

CORRECTED, PLAIN = 1.0, 32767 / 32768


class InputChannels(Folder):
    """The 16-bit correction seen through the levels job's range peak."""

    def full_scale(self, channels=2):
        x = np.zeros((64, channels), dtype=np.int32)
        x[3, 0] = 32767
        if channels > 1:
            x[5, 1] = -32768
        return x

    def peak(self, path):
        job = Job("levels", 48000, arrays={"peakFrom": np.array([0.0]), "peakTo": np.array([1e9]),
                                           "peakFold": np.array([2], dtype=np.uint8)}, inputs=[path])
        return self.ok(job).result["peaks"][0]

    def tool(self, *args):
        subprocess.run(args, check=True, capture_output=True)

    def test_edge_files(self):
        write_wav(self.path("i16.wav"), self.full_scale(), 48000, "i16")
        write_wav(self.path("ext.wav"), self.full_scale(), 48000, "i16", extensible=True)
        write_wav(self.path("list.wav"), self.full_scale(1), 48000, "i16", chunks_before=[(b"LIST", b"odd")])
        write_wav(self.path("three.wav"), self.full_scale(3), 48000, "i16")
        write_wav(self.path("late.wav"), self.full_scale(), 48000, "i16", format_after_data=True)
        write_wav(self.path("long.wav"), self.full_scale(), 48000, "i16", data_size=1 << 20)
        self.tool("sox", str(self.path("i16.wav")), "-b", "24", str(self.path("i24.wav")))
        self.tool("sox", str(self.path("i16.wav")), str(self.path("i16.aiff")))
        self.tool("ffmpeg", "-v", "error", "-i", str(self.path("i16.wav")), "-c:a", "pcm_s16le", "-rf64", "always",
                  str(self.path("rf64.wav")))
        cases = [("i16.wav", CORRECTED), ("ext.wav", CORRECTED), ("list.wav", CORRECTED),
                 ("three.wav", PLAIN), ("late.wav", PLAIN), ("long.wav", PLAIN), ("i24.wav", PLAIN),
                 ("i16.aiff", PLAIN), ("rf64.wav", PLAIN)]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.peak(self.path(name)), expected)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
