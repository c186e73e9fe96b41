"""The measuring jobs (thirds, match-eq, analyse-mix, codec-measure) end to
end, against scipy.signal.welch, scipy's Butterworth filter, numpy sums,
ffmpeg's ebur128 filter and a real Opus round trip (opusenc / opusdec).

Run: python3 measuring_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import math
import re
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np
from scipy import signal

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder, read_wav, write_wav  # noqa: E402

N = 16384


Folder = JobFolder


def tone(frequency, rate, frames, amplitude=1.0):
    return amplitude * np.sin(2 * np.pi * frequency * np.arange(frames) / rate)


def centres(lowest, highest, per_octave):
    count = math.floor(math.log2(highest / lowest) * per_octave + 1e-9) + 1
    return [lowest * 2 ** (i / per_octave) for i in range(count)]


def welch_bins(channels, rate):
    """scipy's Welch average (periodic Hann, density) times the bin width,
    averaged over channels of equal length; DC and Nyquist doubled as ours."""
    per_channel = []
    for x in channels:
        _, p = signal.welch(np.asarray(x, dtype=np.float64), fs=rate, window="hann", nperseg=N, noverlap=N // 2,
                            detrend=False, scaling="density")
        p = p * rate / N
        p[0] *= 2
        p[-1] *= 2
        per_channel.append(p)
    return np.mean(per_channel, axis=0)


def band_powers(bins, rate, fcs, width):
    """Each band's summed bins: ceil(fc / half / binHz) .. floor(half fc / binHz)."""
    half, bin_hz, top = 2 ** (width / 2), rate / N, len(bins) - 1
    out = []
    for fc in fcs:
        lo, hi = max(1, math.ceil(fc / half / bin_hz)), min(top, math.floor(half * fc / bin_hz))
        if lo <= hi:
            out.append(bins[lo:hi + 1].sum())
        elif lo > top:
            out.append(0.0)
        else:
            out.append(bins[min(top, max(1, int(math.floor(fc / bin_hz + 0.5))))])
    return np.array(out)


def ffmpeg_ebur128(path):
    done = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", str(path), "-af", "ebur128=peak=true",
                           "-f", "null", "-"], capture_output=True, text=True, check=True)
    summary = done.stderr[done.stderr.rfind("Summary:"):]
    return {key: float(re.search(key + r":\s+(-?[\d.]+|-inf)", summary).group(1)) for key in ("I", "LRA", "Peak")}


# ---------------------------------------------------------------- the analyser, through thirds and match-eq

class Analyser(Folder):
    def check_against_welch(self, samples, rate, kind="thirds", params=None, width=1 / 3, fcs=None):
        path = self.wav("in.wav", samples, rate)
        run = self.ok(Job(kind, rate, params=params, inputs=[path]) if kind == "thirds" else
                      Job(kind, rate, params=params, inputs=[path, path]))
        f32 = np.asarray(samples, dtype=np.float32).astype(np.float64)
        bins = welch_bins(f32.T if f32.ndim > 1 else [f32], rate)
        fcs = fcs or centres(25, 20000, 3)
        expected = band_powers(bins, rate, fcs, width)
        levels = run.result["db" if kind == "thirds" else "mix"]
        self.assertEqual(len(levels), len(fcs))
        # Relative to each band, with rounding of the whole spectrum's size
        # allowed for bands far below it.
        floor = 1e-15 * bins.sum()
        for i, (ours, ref) in enumerate(zip(levels, expected)):
            if ref > 1e-20:
                self.assertLessEqual(abs(10 ** (ours / 10) - ref), 1e-9 * ref + floor, (i, ours, ref))
            else:
                self.assertEqual(ours, -200)
        return run

    def test_noise_tones_and_channels_against_welch(self):
        rng = np.random.default_rng(1)
        rate = 48000
        cases = {
            "noise": rng.standard_normal(rate * 5) * 0.2,
            "tones": tone(440, rate, rate * 4, 0.5) + tone(3000, rate, rate * 4, 0.1) + tone(40, rate, rate * 4, 0.3),
            "three channels": np.stack([rng.standard_normal(rate * 3) * 0.1, tone(1000, rate, rate * 3, 0.7),
                                        rng.uniform(-0.5, 0.5, rate * 3)], 1),
        }
        for name, samples in cases.items():
            with self.subTest(name):
                self.check_against_welch(samples, rate)

    def test_narrow_bands_against_welch(self):
        # 1/24 octave on the twelfth-octave grid: the lowest bands take single bins.
        rng = np.random.default_rng(2)
        samples = np.stack([rng.standard_normal(44100 * 4) * 0.3, rng.standard_normal(44100 * 4) * 0.05], 1)
        self.check_against_welch(samples, 44100, kind="match-eq", params={"fraction": 1 / 24}, width=1 / 24,
                                 fcs=centres(25, 18000, 12))


# ---------------------------------------------------------------- thirds

class Thirds(Folder):
    def test_sine_noise_loudness_and_low_rates(self):
        rate = 48000
        run = self.ok(Job("thirds", rate, inputs=[self.wav("sine.wav", tone(1000, rate, rate * 10), rate)]))
        self.assertEqual(list(run.result), ["freqs", "db"])
        self.assertEqual(len(run.result["freqs"]), 29)
        self.assertAlmostEqual(run.result["freqs"][16], 1007.937, places=3)
        self.assertAlmostEqual(run.result["db"][16], -3.0103, delta=0.01)
        self.assertEqual((run.last["frames"], run.last["channels"]), (0, 0))

        # White noise: a band's power is proportional to its width in bins.
        rng = np.random.default_rng(4)
        noise = rng.standard_normal(rate * 30) * 0.1
        run = self.ok(Job("thirds", rate, params={"loudness": True}, inputs=[self.wav("noise.wav", noise, rate)]))
        db = np.array(run.result["db"])
        widths = np.array([min(N // 2, math.floor(2 ** (1 / 6) * fc / (rate / N))) -
                           max(1, math.ceil(fc / 2 ** (1 / 6) / (rate / N))) + 1 for fc in run.result["freqs"]])
        per_bin = db[10:] - 10 * np.log10(widths[10:])  # 100 Hz up: enough bins to average
        self.assertLess(np.ptp(per_bin), 0.5, per_bin)
        self.assertAlmostEqual(float(np.mean(per_bin)), 10 * np.log10(0.01 * 2 / N), delta=0.1)

        # "loudness" adds measure's report.
        measured = self.ok(Job("measure", rate, inputs=[self.path("noise.wav")]))
        self.assertEqual(list(run.result), ["freqs", "db", "loudness"])
        self.assertEqual(run.result["loudness"], measured.result["loudness"])

    def test_bands_above_nyquist_at_22050(self):
        rate = 22050
        rng = np.random.default_rng(5)
        run = self.ok(Job("thirds", rate, inputs=[self.wav("in.wav", rng.standard_normal(rate * 5) * 0.3, rate)]))
        db = run.result["db"]
        # Nyquist 11025 Hz: the 12800 and 16127 Hz bands have no bins.
        self.assertEqual(db[27:], [-200, -200])
        self.assertGreater(db[26], -60)

    def test_progress(self):
        rate = 48000
        path = self.wav("in.wav", np.zeros(rate * 10), rate)
        for loudness in (False, True):
            run = self.ok(Job("thirds", rate, params={"loudness": loudness}, inputs=[path]), "--progress")
            values = [line["progress"] for line in run.lines[:-1]]
            self.assertEqual(values[0], 0)
            self.assertEqual(values[-1], 1)
            self.assertEqual(values, sorted(values))
            if loudness:
                self.assertEqual(values[-2], 0.5)

    def test_messages(self):
        rate = 48000
        a = self.wav("a.wav", np.zeros(1000), rate)
        b = self.wav("b.wav", np.zeros(1000), 44100)
        self.fails(Job("thirds", rate, inputs=[a, a]), "a third-octave measurement takes one input")
        self.fails(Job("thirds", rate, inputs=[]), "a third-octave measurement takes one input")
        self.fails(Job("thirds", rate, inputs=[b]), "the input is at 44100 Hz, the job at 48000 Hz")
        self.fails(Job("thirds", rate, params={"loudness": 1}, inputs=[a]), "the job's loudness is not true or false")


# ---------------------------------------------------------------- match-eq

class MatchEq(Folder):
    def test_twice_the_amplitude_and_a_raised_band(self):
        rate = 48000
        rng = np.random.default_rng(6)
        mix = rng.standard_normal((rate * 10, 2)) * 0.1
        run = self.ok(Job("match-eq", rate, params={"fraction": 1 / 3},
                          inputs=[self.wav("mix.wav", mix, rate), self.wav("ref.wav", 2 * mix, rate)]))
        result = run.result
        self.assertEqual(list(result), ["freqs", "mix", "reference", "diff", "offset"])
        self.assertEqual(len(result["freqs"]), 114)
        self.assertAlmostEqual(result["offset"], 20 * math.log10(2), places=9)
        self.assertLess(max(abs(d) for d in result["diff"]), 1e-9)

        # The reference with 1 kHz raised: a tone added shows in the bands around it.
        raised = mix + tone(1000, rate, rate * 10, 0.2)[:, None]
        run = self.ok(Job("match-eq", rate, params={"fraction": 1 / 12},
                          inputs=[self.wav("mix.wav", mix, rate), self.wav("ref.wav", raised, rate)]))
        freqs, diff, raw = run.result["freqs"], np.array(run.result["diff"]), None
        at = int(np.argmin([abs(f - 1000) for f in freqs]))
        self.assertEqual(int(np.argmax(diff)), at)
        self.assertGreater(diff[at], 10)
        far = [d for f, d in zip(freqs, diff) if f < 500 or f > 2000]
        self.assertLess(max(abs(d - np.median(far)) for d in far), 1.5)
        raw = np.array(run.result["reference"]) - np.array(run.result["mix"])
        in_range = [r for f, r in zip(freqs, raw) if 60 <= f <= 12000]
        self.assertEqual(len(in_range), 91)
        self.assertAlmostEqual(run.result["offset"], float(np.mean(in_range)), places=9)

    def test_silence(self):
        rate = 48000
        path = self.wav("s.wav", np.zeros((rate, 2)), rate)
        result = self.ok(Job("match-eq", rate, params={"fraction": 1 / 3}, inputs=[path, path])).result
        self.assertEqual(set(result["mix"] + result["reference"]), {-200})
        self.assertEqual(set(result["diff"]), {0})
        self.assertEqual(result["offset"], 0)

    def test_messages(self):
        rate = 48000
        a = self.wav("a.wav", np.zeros(1000), rate)
        b = self.wav("b.wav", np.zeros(1000), 44100)
        two = "a match EQ takes two inputs, the mix and the reference"
        width = "the job's fraction is not a width above 0"
        cases = [
            ([a], {"fraction": 1}, two),
            ([a, a, a], {"fraction": 1}, two),
            ([b, a], {"fraction": 1}, "an input is at 44100 Hz, the job at 48000 Hz"),
            ([a, b], {"fraction": 1}, "an input is at 44100 Hz, the job at 48000 Hz"),
            ([a, a], {"fraction": "1"}, "the job's fraction is not a number"),
            ([a, a], None, width),
            ([a, a], {"fraction": 0}, width),
            ([a, a], {"fraction": -0.5}, width),
            ([a, a], {"fraction": 1e999}, width),
        ]
        for inputs, params, message in cases:
            with self.subTest(params=params, inputs=len(inputs)):
                self.fails(Job("match-eq", rate, params=params, inputs=inputs), message)
        self.ok(Job("match-eq", rate, params={"fraction": 5e-324}, inputs=[a, a]))


# ---------------------------------------------------------------- analyse-mix

def butter_twice(x, rate):
    b, a = signal.butter(2, 120, fs=rate)
    return signal.lfilter(b, a, signal.lfilter(b, a, x))


def db(x):
    return 10 * math.log10(x) if x > 1e-20 else -200.0


class AnalyseMix(Folder):
    def test_against_numpy_scipy_and_ffmpeg(self):
        rate = 48000
        rng = np.random.default_rng(8)
        n = rate * 10
        common = rng.standard_normal(n) * 0.1 + tone(50, rate, n, 0.3) + tone(30, rate, n, 0.1)
        envelope = np.where((np.arange(n) // rate) % 3 == 0, 1.0, 0.3)
        left = (common + rng.standard_normal(n) * 0.05) * envelope
        right = (common * 0.8 + tone(90, rate, n, 0.05) + rng.standard_normal(n) * 0.05) * envelope
        samples = np.stack([left, right, rng.standard_normal(n)], 1).astype(np.float32)
        path = self.wav("in.wav", samples, rate)
        r = self.ok(Job("analyse-mix", rate, inputs=[path])).result
        self.assertEqual(list(r), ["rate", "seconds", "integrated", "range", "truePeak", "samplePeak", "rmsDb",
                                   "loudRmsDb", "plr", "freqs", "thirds", "correlation", "sideDb", "lowSideDb",
                                   "lowShareDb", "subShareDb", "ignoredChannels"])
        self.assertEqual(r["ignoredChannels"], 1)
        L, R = samples[:, 0].astype(np.float64), samples[:, 1].astype(np.float64)
        self.assertEqual(r["rate"], 48000)
        self.assertEqual(r["seconds"], 10)
        self.assertAlmostEqual(r["rmsDb"], db(np.sum(L * L + R * R) / (2 * n)), places=9)
        W, h = 19200, 9600
        levels = sorted(db(np.sum(L[s:s + W] ** 2 + R[s:s + W] ** 2) / (2 * W)) for s in range(0, n - W + 1, h))
        self.assertEqual(len(levels), 49)
        self.assertAlmostEqual(r["loudRmsDb"], levels[45], places=9)
        self.assertAlmostEqual(r["correlation"], np.sum(L * R) / math.sqrt(np.sum(L * L) * np.sum(R * R)), places=12)
        mid, side = (L + R) / 2, (L - R) / 2
        self.assertAlmostEqual(r["sideDb"], db(np.sum(side ** 2) / np.sum(mid ** 2)), places=9)
        lowL, lowR = butter_twice(L, rate), butter_twice(R, rate)
        self.assertAlmostEqual(r["lowSideDb"], db(np.sum(((lowL - lowR) / 2) ** 2) / np.sum(((lowL + lowR) / 2) ** 2)),
                               places=6)
        self.assertAlmostEqual(r["lowShareDb"], db(np.sum(lowL ** 2 + lowR ** 2) / np.sum(L * L + R * R)), places=6)
        bins = welch_bins([L, R], rate)
        sub = bins[np.arange(len(bins)) * rate / N < 40].sum()
        self.assertAlmostEqual(r["subShareDb"], db(sub / bins.sum()), places=8)
        self.assertAlmostEqual(r["plr"], r["truePeak"] - r["integrated"], places=12)
        self.assertAlmostEqual(r["samplePeak"], 20 * math.log10(max(np.abs(L).max(), np.abs(R).max())), places=9)
        write_wav(self.path("pair.wav"), samples[:, :2], rate)
        ref = ffmpeg_ebur128(self.path("pair.wav"))
        print(f"integrated {r['integrated']:.3f} / ffmpeg {ref['I']}; true peak {r['truePeak']:.3f} / {ref['Peak']}")
        self.assertLessEqual(abs(r["integrated"] - ref["I"]), 0.1)
        self.assertLessEqual(abs(r["truePeak"] - ref["Peak"]), 0.2)

    def test_channels_past_the_pair_are_named_not_measured(self):
        rate = 48000
        rng = np.random.default_rng(12)
        n = rate * 2
        for channels, ignored in ((1, None), (2, None), (3, 1), (6, 4), (8, 6)):
            with self.subTest(channels=channels):
                samples = (rng.standard_normal((n, channels)) * 0.1).astype(np.float32)
                r = self.ok(Job("analyse-mix", rate, inputs=[self.wav("in.wav", samples, rate)])).result
                pair = self.ok(Job("analyse-mix", rate, inputs=[self.wav("pair.wav", samples[:, :2], rate)])).result
                self.assertEqual(list(r)[-1], "subShareDb" if ignored is None else "ignoredChannels")
                self.assertEqual(r.pop("ignoredChannels", None), ignored)
                self.assertEqual(r, pair)
        # A 5.1 bed whose sound is all in the surrounds: silent as a stereo mix, and it says so.
        bed = np.zeros((n, 6), dtype=np.float32)
        bed[:, 4:] = (rng.standard_normal((n, 2)) * 0.1).astype(np.float32)
        r = self.ok(Job("analyse-mix", rate, inputs=[self.wav("bed.wav", bed, rate)])).result
        self.assertEqual((r["integrated"], r["truePeak"], r["ignoredChannels"]), (-math.inf, -math.inf, 4))

    def test_mono_inverted_silent_and_short(self):
        rate = 48000
        n = rate * 10
        sine = tone(1000, rate, n)
        mono = self.ok(Job("analyse-mix", rate, inputs=[self.wav("mono.wav", sine, rate)])).result
        stereo = self.ok(Job("analyse-mix", rate, inputs=[self.wav("st.wav", np.stack([sine, sine], 1), rate)])).result
        self.assertEqual(mono["correlation"], 1)
        self.assertEqual((mono["sideDb"], mono["lowSideDb"]), (-200, -200))
        self.assertEqual(mono["integrated"], stereo["integrated"])
        self.assertAlmostEqual(mono["rmsDb"], -3.0103, places=3)

        inverted = self.ok(Job("analyse-mix", rate, inputs=[self.wav("inv.wav", np.stack([sine, -sine], 1), rate)]))
        r = inverted.result
        self.assertAlmostEqual(r["correlation"], -1, places=12)
        side = np.sum(np.float32(sine).astype(np.float64) ** 2)
        self.assertAlmostEqual(r["sideDb"], 300 + 10 * math.log10(side), places=9)
        self.assertAlmostEqual(r["sideDb"], 353.8, delta=0.05)

        silent = self.ok(Job("analyse-mix", rate, inputs=[self.wav("z.wav", np.zeros((n, 2)), rate)])).result
        for key in ("rmsDb", "loudRmsDb", "sideDb", "lowSideDb", "lowShareDb", "subShareDb"):
            self.assertEqual(silent[key], -200, key)
        self.assertEqual(silent["correlation"], 1)
        self.assertIsNone(silent["plr"])  # -inf minus -inf

        short = self.ok(Job("analyse-mix", 44100, inputs=[self.wav("s.wav", tone(100, 44100, 17639, 0.5), 44100)]))
        self.assertEqual(short.result["loudRmsDb"], short.result["rmsDb"])
        self.assertEqual(short.result["rate"], 44100)

    def test_messages(self):
        rate = 48000
        a = self.wav("a.wav", np.zeros(1000), rate)
        b = self.wav("b.wav", np.zeros(1000), 44100)
        self.fails(Job("analyse-mix", rate, inputs=[a, a]), "a mix analysis takes one input")
        self.fails(Job("analyse-mix", rate, inputs=[b]), "the input is at 44100 Hz, the job at 48000 Hz")


# ---------------------------------------------------------------- codec-measure

def correlate_lag(master, codec, start, length):
    """The first lag of -4096..4096 with the greatest cross-correlation, by scipy."""
    m = master[start:start + length]
    c = np.zeros(length + 8192)
    lo = max(0, start - 4096)
    piece = codec[lo:start + length + 4096]
    c[lo - (start - 4096):lo - (start - 4096) + len(piece)] = piece
    s = signal.correlate(c, m, mode="valid", method="direct")
    return int(np.argmax(s)) - 4096


class CodecMeasure(Folder):
    def test_delayed_noise(self):
        rate = 48000
        rng = np.random.default_rng(9)
        n = rate * 2
        master = rng.uniform(-0.5, 0.5, (n, 2))
        master[-400:] = 0
        codec = np.zeros_like(master)
        codec[312:] = master[:-312]
        run = self.ok(Job("codec-measure", rate, params={"codec": "delay", "kbps": 128},
                          inputs=[self.wav("m.wav", master, rate), self.wav("c.wav", codec, rate)]))
        report = run.result["report"]
        self.assertEqual(list(run.result), ["report"])
        self.assertEqual(list(report), ["codec", "kbps", "truePeakIn", "truePeakOut", "clipped", "lufsIn", "lufsOut",
                                        "artefactsDb", "freqs", "spectrumDb", "advisedCeiling", "lag"])
        self.assertEqual((report["lag"], report["codec"], report["kbps"], report["clipped"]), (312, "delay", 128, 0))
        self.assertEqual(report["artefactsDb"], -200)
        self.assertEqual(report["spectrumDb"], [0] * 29)
        self.assertEqual(report["lufsIn"], report["lufsOut"])
        self.assertEqual(report["truePeakIn"], report["truePeakOut"])
        self.assertEqual(run.rate, rate)
        self.assertEqual(run.audio.shape, (n, 4))
        m32 = master.astype(np.float32)
        np.testing.assert_array_equal(run.audio[:, :2], m32)
        np.testing.assert_array_equal(run.audio[:, 2:], 0)
        self.assertEqual(report["advisedCeiling"], -2 if report["lufsIn"] > -14 else -1)

    def test_opus_round_trip(self):
        rate, n = 44100, 44100 * 6
        rng = np.random.default_rng(10)
        t = np.arange(n) / rate
        music = 0.45 * np.sin(2 * np.pi * 220 * t) + 0.3 * np.sin(2 * np.pi * 3300 * t) + rng.standard_normal(n) * 0.1
        master = np.stack([music, np.roll(music, 50) * 0.9], 1)
        master *= 0.999 / np.abs(master).max()
        for level, ceiling in ((1.0, -2), (0.1, -1)):
            with self.subTest(level=level):
                m = (master * level).astype(np.float32)
                self.wav("m.wav", m, rate)
                subprocess.run(["opusenc", "--quiet", "--bitrate", "64", str(self.path("m.wav")),
                                str(self.path("c.opus"))], check=True)
                subprocess.run(["opusdec", "--quiet", "--rate", "48000", "--float", str(self.path("c.opus")),
                                str(self.path("c.wav"))], check=True, capture_output=True)
                run = self.ok(Job("codec-measure", rate, params={"codec": "opus", "kbps": 64},
                                  inputs=[self.path("m.wav"), self.path("c.wav")]))
                report = run.result["report"]
                self.assertEqual(run.rate, 44100)
                self.assertEqual(run.audio.shape, (n, 4))
                # The lag, in 48 kHz samples, as scipy finds it on the master at 48 kHz.
                _, codec = read_wav(self.path("c.wav"))
                m48 = signal.resample_poly(m[:, 0].astype(np.float64), 160, 147)
                nn = len(m48)
                start = min(max(0, nn - min(nn, 24576) + 4096), 24000)
                self.assertEqual(report["lag"], correlate_lag(m48, codec[:, 0].astype(np.float64), start,
                                                              min(nn, 24576) - 8192))
                back = run.audio[:, :2]
                self.assertEqual(report["clipped"], int(np.sum(np.abs(back) >= 1)))
                residual = back - m.astype(np.float64)
                np.testing.assert_allclose(run.audio[:, 2:], residual, atol=1e-7)
                e = np.sum(residual ** 2)
                self.assertAlmostEqual(report["artefactsDb"], 10 * math.log10(e / np.sum(m.astype(np.float64) ** 2)),
                                       places=4)
                self.assertLess(report["artefactsDb"], -10)
                # The bands of the two tones (200 and 3200 Hz) come back at their level.
                self.assertLess(abs(report["spectrumDb"][9]), 1)
                self.assertLess(abs(report["spectrumDb"][21]), 1)
                self.assertEqual(report["advisedCeiling"], ceiling)
                self.assertEqual(ceiling == -2, report["lufsIn"] > -14)
                print(f"opus at level {level}: lag {report['lag']}, lufs {report['lufsIn']:.2f} -> "
                      f"{report['lufsOut']:.2f}, artefacts {report['artefactsDb']:.2f} dB, clipped {report['clipped']}")

    def test_mono_master_stereo_codec_and_no_audio(self):
        rate = 48000
        rng = np.random.default_rng(11)
        master = rng.uniform(-0.5, 0.5, 20000)
        codec = np.stack([master, master * 0.5], 1)
        run = self.ok(Job("codec-measure", rate, params={"kbps": 1},
                          inputs=[self.wav("m.wav", master, rate), self.wav("c.wav", codec, rate)]))
        report = run.result["report"]
        self.assertEqual((report["codec"], report["lag"]), ("", 0))
        np.testing.assert_array_equal(run.audio[:, 3], codec[:, 1].astype(np.float32))
        np.testing.assert_array_equal(run.audio[:, 2], 0)
        m32 = master.astype(np.float32).astype(np.float64)
        self.assertAlmostEqual(report["artefactsDb"], 10 * math.log10(np.sum((m32 * 0.5) ** 2) / np.sum(m32 ** 2)),
                               places=6)
        # A master without samples makes no audio.
        run = self.ok(Job("codec-measure", rate, params={"kbps": 1},
                          inputs=[self.wav("e.wav", np.zeros((0, 1)), rate), self.wav("c.wav", codec, rate)]))
        self.assertIsNone(run.audio)

    def test_messages(self):
        rate = 48000
        a = self.wav("a.wav", np.zeros(1000), rate)
        b = self.wav("b.wav", np.zeros(1000), 44100)
        wide = self.wav("w.wav", np.zeros((1000, 17)), rate)
        empty = self.wav("e.wav", np.zeros((0, 1)), rate)
        cases = [
            ([a], {"kbps": 1}, "a codec measurement takes two inputs, the master and what the codec gave back"),
            ([b, a], {"kbps": 1}, "the master is at 44100 Hz, the job at 48000 Hz"),
            ([a, a], {"kbps": 1, "codec": 3}, "the job's codec is not a string"),
            ([a, a], {"kbps": "1"}, "the job's kbps is not a number"),
            ([a, a], {}, "the job has no kbps"),
            ([a, a], {"kbps": 1e999}, "the job has no kbps"),
            ([a, wide], {"kbps": 1}, "the codec output has more than 16 channels"),
        ]
        for inputs, params, message in cases:
            with self.subTest(message=message):
                self.fails(Job("codec-measure", rate, params=params, inputs=inputs), message)
        self.fails(Job("codec-measure", 3000, params={"kbps": 1},
                       inputs=[self.wav("m3.wav", np.zeros(1000), 3000), self.wav("r.wav", np.zeros(1000), 999983)]),
                   "Zent SRC cannot convert between those rates")
        # An empty master with a wide codec output succeeds, without audio.
        self.assertIsNone(self.ok(Job("codec-measure", rate, params={"kbps": 1}, inputs=[empty, wide])).audio)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
