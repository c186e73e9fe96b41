"""The "stemvane-model" job end to end, with weights files written here
(separator_files.py): its messages, channel counts, lengths and rates, the
cross-faded parts, threads and progress; and both separation paths against
numpy models of the frames, segments, estimate store, masks and Wiener
filter, fed with torch's forward pass of the same networks.

Run: python3 stemvane_model_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import ENGINE, Job, JobFolder  # noqa: E402
from separator_files import Network, read_weights, write_separator_file, write_zero_file  # noqa: E402

FOUR = "spleeter-4stems-1"
FOUR_BLENDED = "spleeter-4stems-2"
FIVE = "spleeter-5stems-1"
GROUPS = [2, 0, 1, 3, 5]

torch.set_num_threads(2)


def noise(frames, channels, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / 44100.0
    tone = 0.3 * np.sin(2 * np.pi * 220 * t)[:, None] * np.ones((1, channels))
    return (tone + rng.uniform(-0.2, 0.2, (frames, channels))).astype(np.float32)


class StemvaneModelFolder(JobFolder):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.models = Path(tempfile.mkdtemp(prefix="zent-separator-"))
        cls.zero4 = cls.models / "zero4.bin"
        write_zero_file(cls.zero4, FOUR, 4)
        cls.zero5 = cls.models / "zero5.bin"
        write_zero_file(cls.zero5, FIVE, 5)

    @classmethod
    def tearDownClass(cls):
        import shutil
        shutil.rmtree(cls.models, ignore_errors=True)

    def job(self, inputs, rate=44100, **params):
        return Job("stemvane-model", rate, params=params, inputs=inputs)

    def stems(self, run, channels):
        return [run.audio[:, g * channels:(g + 1) * channels] for g in range(run.audio.shape[1] // channels)]


class StemvaneModelChecks(StemvaneModelFolder):
    def test_messages_in_the_order_of_the_checks(self):
        stereo = self.wav("in.wav", noise(4410, 2, 1), 44100)
        three = self.wav("three.wav", noise(4410, 3, 1), 44100)
        other_rate = self.wav("other.wav", noise(4800, 2, 1), 48000)
        missing = str(self.models / "absent.bin")
        damaged = self.path("damaged.bin")
        damaged.write_bytes(b"RAVIVID1\x05\0\0\0{bad}")
        another = self.path("another.bin")
        write_zero_file(another, FOUR_BLENDED, 1)
        short = self.path("short.bin")
        write_zero_file(short, FOUR, 4)
        text = short.read_bytes().replace(b'"conv2d_3/kernel"', b'"conv2d_3/kernex"')
        short.write_bytes(text)
        z4, z5 = str(self.zero4), str(self.zero5)
        cases = [
            ([stereo, stereo], {"model": z4}, "a Stemvane split takes one input"),
            ([stereo], {"model": 1}, "the job's model is not a string"),
            ([stereo], {"model": z4, "keysModel": None}, "the job's keysModel is not a string"),
            ([stereo], {"model": z4, "separator": 4}, "the job's separator is not a string"),
            ([stereo], {"model": z4, "partSeconds": "3"}, "the job's partSeconds is not a number"),
            ([stereo], {"model": z4, "partSeconds": 2.9}, "a Stemvane split's parts are 3 to 300 seconds long"),
            ([stereo], {"model": z4, "partSeconds": 300.5}, "a Stemvane split's parts are 3 to 300 seconds long"),
            ([stereo], {"model": z4, "separator": "spleeter-4stems-3"},
             "this version of Doru Vivido does not have the separator spleeter-4stems-3"),
            ([stereo], {"model": z4, "separator": "spleeter"},
             "this version of Doru Vivido does not have the separator spleeter"),
            ([stereo], {"separator": FOUR}, "Stemvane's 4-stem model is not on this computer"),
            ([stereo], {"model": z4, "separator": FIVE}, "Stemvane Zav's 5-stem model is not on this computer"),
            ([other_rate], {"model": z4}, "the input is not at the job's rate"),
            ([three], {"model": z4}, "Stemvane splits audio of one or two channels"),
            ([stereo], {"model": missing}, "Stemvane's 4-stem model is not on this computer (download it again)"),
            ([stereo], {"model": str(damaged)}, "Stemvane's 4-stem model file is damaged (download it again)"),
            ([stereo], {"model": str(another)}, "Stemvane's 4-stem model file is of another version (download it again)"),
            ([stereo], {"model": str(short)}, "Stemvane's 4-stem model file lacks conv2d_3/kernel (download it again)"),
            ([stereo], {"model": z4, "keysModel": str(self.zero4), "separator": FIVE},
             "Stemvane Zav's 5-stem model file is of another version (download it again)"),
        ]
        for inputs, params, message in cases:
            with self.subTest(message=message, params=params):
                self.fails(self.job(inputs, **params), message)
        # A 5-stem file without its network 4.
        partial = self.path("partial5.bin")
        write_zero_file(partial, FIVE, 4)
        self.fails(self.job([stereo], model=z4, keysModel=str(partial), separator=FIVE),
                   "Stemvane Zav's 5-stem model file lacks conv2d_28/kernel (download it again)")
        # A failed job leaves a file already at the output path as it was.
        out = self.path("kept.wav")
        out.write_bytes(b"earlier")
        job, blob = self.job([stereo], model=missing).write(self.dir)
        done = subprocess.run([ENGINE, "job", str(job), str(blob), str(out)], capture_output=True, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(out.read_bytes(), b"earlier")

    def test_channels_lengths_and_rates(self):
        # Each rate with both channel counts, each count with both separators.
        for rate, channels, separator, groups in ((44100, 2, FOUR, 5), (44100, 1, FIVE, 6), (48000, 2, FIVE, 6),
                                                  (48000, 1, FOUR, 5), (22050, 2, FOUR, 5), (22050, 1, FIVE, 6)):
            with self.subTest(rate=rate, channels=channels, separator=separator):
                frames = rate * 2 + 17
                source = self.wav(f"in{rate}{channels}.wav", noise(frames, channels, rate), rate)
                run = self.ok(self.job([source], rate, model=str(self.zero4), keysModel=str(self.zero5),
                                       separator=separator))
                self.assertEqual(run.rate, rate)
                self.assertEqual(run.audio.shape, (frames, groups * channels))

    def test_a_zero_network_gives_every_stem_a_quarter(self):
        x = noise(44100 * 8, 2, 5)
        source = self.wav("in.wav", x, 44100)
        peak = np.abs(x).max()
        for separator in (FOUR, FOUR_BLENDED):
            for params in ({}, {"partSeconds": 3}):
                with self.subTest(separator=separator, **params):
                    run = self.ok(self.job([source], model=str(self.zero4), separator=separator, **params))
                    stems = self.stems(run, 2)
                    for g in (0, 1, 2, 3):
                        self.assertLess(np.abs(stems[g] - x / 4).max(), 1e-5 * peak, g)
                    self.assertLess(np.abs(stems[4]).max(), 1e-5 * peak)

    def test_mono_threads_and_progress(self):
        mono = noise(44100 * 3, 1, 7)
        model = self.path("four.bin")
        write_separator_file(model, FOUR, 4, 3)
        one = self.ok(self.job([self.wav("mono.wav", mono, 44100)], model=str(model)))
        both = self.ok(self.job([self.wav("both.wav", np.repeat(mono, 2, axis=1), 44100)], model=str(model)))
        for g in range(5):
            mean = (both.audio[:, 2 * g] + both.audio[:, 2 * g + 1]) * 0.5
            self.assertLess(np.abs(one.audio[:, g] - mean).max(), 1e-6 * np.abs(mono).max())

        stereo = self.wav("stereo.wav", noise(44100 * 3, 2, 8), 44100)
        files = []
        for threads in ("1", "4"):
            job = self.job([stereo], model=str(model), separator=FOUR_BLENDED)
            out = self.path(f"threads{threads}.wav")
            run = job.run(self.dir, "--progress", out=out, env={"ZENT_ENGINE_JOB_THREADS": threads})
            self.assertEqual(run.status, 0, run.output)
            progress = [line["progress"] for line in run.lines if "progress" in line]
            self.assertEqual(progress, sorted(progress))
            self.assertEqual(progress[-1], 1.0)
            self.assertTrue(run.last["ok"])
            files.append(out.read_bytes())
        self.assertEqual(files[0], files[1])


# ---- numpy models of the engine, fed with torch's networks ----

WINDOW = 0.5 - 0.5 * np.cos(np.arange(4096) * 2 * np.pi * 2.0 ** -12)


def padded_frames(x):
    n = x.shape[0]
    padded = np.zeros((n + 8192, 2), dtype=np.float32)
    padded[4096:4096 + n] = x
    last = (n + 4096) // 1024
    frames = np.stack([padded[1024 * g:1024 * g + 4096] for g in range(last + 1)]).astype(np.float64)
    spectra = np.fft.rfft(frames * WINDOW[None, :, None], axis=1)  # frames x 2049 x 2
    return spectra, last


def run_networks(networks, spectra, start, raws):
    """The networks on frames start..start+511 (rows outside zero): outputs
    as frames x 1024 x 2 float32 arrays, and the largest magnitude seen."""
    rows = np.zeros((512, 1024, 2), dtype=np.float32)
    lo, hi = max(start, 0), min(start + 511, spectra.shape[0] - 1)
    magnitude = np.abs(spectra[lo:hi + 1])
    rows[lo - start:hi - start + 1] = magnitude[:, :1024].astype(np.float32)
    x = torch.from_numpy(rows.transpose(2, 0, 1).copy()).unsqueeze(0)
    outputs = []
    with torch.no_grad():
        for network, raw in zip(networks, raws):
            outputs.append(network.forward(x, raw).squeeze(0).permute(1, 2, 0).numpy().astype(np.float32))
    return outputs, magnitude.max() if magnitude.size else 0.0


def ratio_masks(p, stems):
    """p: stems x frames x 1024 x 2 powers -> masks over 2049 bins."""
    total = 1e-10 + np.sum(p, axis=0)
    masks = (p + 1e-10 / stems) / total[None]
    mean = masks[:, :, 512:1024].sum(axis=2) * 0.001953125
    return np.concatenate([masks, np.repeat(mean[:, :, None], 1025, axis=2)], axis=2)


def overlap_add(stem_spectra, last, n):
    """stem_spectra: frames x 2049 x 2 -> n x 2 of normalised audio."""
    y = np.fft.irfft(stem_spectra, n=4096, axis=1) * WINDOW[None, :, None]
    acc = np.zeros((n + 8192, 2))
    power = np.zeros(n + 8192)
    for g in range(last + 1):
        acc[1024 * g:1024 * g + 4096] += y[g]
        power[1024 * g:1024 * g + 4096] += WINDOW ** 2
    acc, power = acc[4096:4096 + n], power[4096:4096 + n]
    return np.where(power[:, None] > 1e-9, acc / np.where(power > 1e-9, power, 1)[:, None], 0.0)


def direct_model(x, networks):
    spectra, last = padded_frames(x)
    n, stems = x.shape[0], len(networks)
    masked = np.zeros((stems,) + spectra.shape, dtype=complex)
    for s in range((last + 512) // 512):
        start = 512 * s
        outputs, _ = run_networks(networks, spectra, start, [False] * stems)
        end = min(start + 511, last)
        p = np.stack([o[:end - start + 1].astype(np.float64) ** 2 for o in outputs])
        masked[:, start:end + 1] = ratio_masks(p, stems) * spectra[None, start:end + 1]
    return [overlap_add(masked[j], last, n) for j in range(stems)]


def bfloat16(values):
    y = np.where(values > 0, values, np.float32(0)).astype(np.float32)
    b = y.view(np.uint32).astype(np.uint64)
    u = ((b + 0x7FFF + ((b >> 16) & 1)) >> 16).astype(np.uint32)
    return (u << 16).view(np.float32).astype(np.float64)


def blended_model(x, networks, five):
    spectra, last = padded_frames(x)
    n = x.shape[0]
    stems = 5 if five else 4
    v, hop = 128, 384
    t = np.arange(512)
    weight = np.ones(512)
    weight[:v] = np.sin((t[:v] + 0.5) * np.pi / (2 * v)) ** 2
    weight[512 - v:] = np.cos((t[512 - v:] - (512 - v) + 0.5) * np.pi / (2 * v)) ** 2
    weight = weight.astype(np.float32)
    ring = np.zeros((last + 1, stems, 1024, 2), dtype=np.float32)
    largest = 0.0
    raws = [False] * 4 + [True] * (len(networks) - 4)
    for s in range((last + 512) // hop):
        start = -v + s * hop
        outputs, peak = run_networks(networks, spectra, start, raws)
        largest = max(largest, peak)
        if five:
            o3, o4, o5 = (o.astype(np.float64) for o in outputs[3:6])
            share = (1 / (np.exp(o5 - o4) + 1)) * o3
            outputs[4] = share.astype(np.float32)
            outputs[3] = (o3 - share).astype(np.float32)
        for row in range(512):
            g = start + row
            if 0 <= g <= last:
                for j in range(stems):
                    ring[g, j] += weight[row] * outputs[j][row]
    store = bfloat16(ring)                                  # frames x stems x 1024 x 2
    scale = max(largest / 10, 1.0)
    xs = spectra / scale                                    # frames x 2049 x 2
    masks = ratio_masks(store.transpose(1, 0, 2, 3), stems)  # exponent 1: p = m
    y = masks * xs[None]                                    # stems x frames x 2049 x 2
    p = np.abs(y) ** 2
    r00 = p[..., 0].sum(axis=1)
    r11 = p[..., 1].sum(axis=1)
    r01 = (y[..., 0] * np.conj(y[..., 1])).sum(axis=1)
    w = 2.0 ** -23 + ((p[..., 0] + p[..., 1]) * 0.5).sum(axis=1)
    r00, r11, r01 = r00 / w, r11 / w, r01 / w               # stems x 2049
    power = (p[..., 0] + p[..., 1]) * 0.5                   # stems x frames x 2049
    reg = 2.0 ** -11.5
    c00 = reg + (power * r00[:, None]).sum(axis=0)
    c11 = reg + (power * r11[:, None]).sum(axis=0)
    c01 = (power * r01[:, None]).sum(axis=0)
    det = c00 * c11 - np.abs(c01) ** 2
    g0 = (c11 * xs[..., 0] - c01 * xs[..., 1]) / det
    g1 = (c00 * xs[..., 1] - np.conj(c01) * xs[..., 0]) / det
    y0 = power * (r00[:, None] * g0[None] + r01[:, None] * g1[None])
    y1 = power * (np.conj(r01)[:, None] * g0[None] + r11[:, None] * g1[None])
    filtered = np.stack([y0, y1], axis=-1)
    residual = xs - filtered.sum(axis=0)
    final = (filtered + masks * residual[None]) * scale
    return [overlap_add(final[j], last, n) for j in range(stems)]


class StemvaneModelPaths(StemvaneModelFolder):
    def check(self, run, expected, x, tolerance):
        peak = np.abs(x).max()
        stems = self.stems(run, 2)
        for k, reference in enumerate(expected):
            error = np.abs(stems[GROUPS[k]] - reference).max() / peak
            print(f"stem {k}: largest difference {error:.3g} of the input's peak")
            self.assertLess(error, tolerance)
        self.assertLess(np.abs(stems[4]).max(), 1e-5 * peak)

    def test_direct_path(self):
        x = noise(44100 * 3, 2, 11)
        model = self.path("four.bin")
        write_separator_file(model, FOUR, 4, 12)
        tensors = read_weights(model)
        expected = direct_model(x, [Network(tensors, i) for i in range(4)])
        run = self.ok(self.job([self.wav("in.wav", x, 44100)], model=str(model)))
        self.check(run, expected, x, 1e-4)

    def test_blended_path_with_five_stems(self):
        x = noise(300000, 2, 13)  # L = 296: two segments
        four, five = self.path("four.bin"), self.path("five.bin")
        write_separator_file(four, FOUR, 4, 14)
        write_separator_file(five, FIVE, 5, 15)
        t4, t5 = read_weights(four), read_weights(five)
        networks = [Network(t4, i) for i in range(4)] + [Network(t5, 1), Network(t5, 4)]
        expected = blended_model(x, networks, True)
        run = self.ok(self.job([self.wav("in.wav", x, 44100)], model=str(four), keysModel=str(five),
                               separator=FIVE))
        self.check(run, expected, x, 1e-3)


if __name__ == "__main__":
    unittest.main()
