"""The "voxolve" job end to end, with weights files written here
(voxolve_files.py): every refusal of the job and of its weights reader in
the order of the checks; the outputs of a background of 0 dB, where the
network does not run; and the network's voice against a reference forward
pass (voxolve_network_reference.py) on seeded weights, weights with known
answers, thread counts and progress; the voice against a second, separately
written forward pass (voxolve_batched_reference.py); memory running out
under an address-space limit.

Run: python3 voxolve_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import json
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parents[1] / "engine" / "jobs"))
from jobfiles import ENGINE, Job, JobFolder  # noqa: E402
from voxolve_files import MODEL_ID, read_voxolve_file, voxolve_tensors, write_raw, write_voxolve_file  # noqa: E402
from voxolve_network_reference import isolate  # noqa: E402
import voxolve_batched_reference as batched  # noqa: E402

RESULT = {"model": MODEL_ID}


def signal(frames, channels, seed, rate=48000):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / rate
    tone = 0.4 * np.sin(2 * np.pi * 330 * t)[:, None] * np.ones((1, channels))
    return (tone + rng.uniform(-0.3, 0.3, (frames, channels))).astype(np.float32)


class VoxolveFolder(JobFolder):
    @classmethod
    def setUpClass(cls):
        cls.models = Path(tempfile.mkdtemp(prefix="zent-voxolve-"))
        cls.model = cls.models / "voxolve.bin"
        write_voxolve_file(cls.model, seed=1)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.models, ignore_errors=True)

    def job(self, inputs, rate=48000, **params):
        return Job("voxolve", rate, params=params, inputs=inputs)

    def src(self, x, rate_from, rate_to, name):
        run = self.ok(Job("src", rate_to, params={"from": rate_from, "to": rate_to},
                          inputs=[self.wav(name, x, rate_from)]))
        return run.audio.astype(np.float32)


def _drop(*names):
    return lambda name, item: None if name in names else item


def _change(target, **members):
    return lambda name, item: dict(item, **members) if name == target else item


class VoxolveMessages(VoxolveFolder):
    def model_files(self):
        """(file path, expected sentence) for the weights reader's refusals."""
        damaged = "Voxolve's model file is damaged (download it again)"
        version = "Voxolve's model file is of another version (download it again)"
        missing = "Voxolve's model is not on this computer (download it again)"

        def lacks(name):
            return f"Voxolve's model file lacks {name} (download it again)"

        header = json.dumps({"model": MODEL_ID, "tensors": []}).encode()
        cases = []

        def file(name, message, writer):
            path = self.path(name)
            writer(path)
            cases.append((str(path), message))

        cases.append((str(self.path("absent.bin")), missing))
        (self.path("folder.bin")).mkdir()
        cases.append((str(self.path("folder.bin")), missing))
        file("short.bin", damaged, lambda p: p.write_bytes(b"RAVIVID1\x02\0"))
        file("magic.bin", damaged, lambda p: write_raw(p, header, b"", magic=b"RAVIVID2"))
        file("long.bin", damaged, lambda p: write_raw(p, header, b"", length=16777217))
        # 16 MiB of header passes the length check: a padded header of another id.
        file("largest.bin", version, lambda p: write_raw(
            p, json.dumps({"model": "other"}).encode().ljust(16777216, b" "), b""))
        file("header-cut.bin", damaged, lambda p: write_raw(p, header, b"", length=len(header) + 1))
        file("array.bin", damaged, lambda p: write_raw(p, b"[1, 2]", b""))
        file("syntax.bin", damaged, lambda p: write_raw(p, b"{\"model\": ", b""))
        file("no-id.bin", version, lambda p: write_voxolve_file(p, model=None))
        file("other-id.bin", version, lambda p: write_voxolve_file(p, model="deepfilternet3-2"))
        file("number-id.bin", version, lambda p: write_raw(p, b'{"model": 5, "tensors": []}', b""))
        file("ten-bytes.bin", damaged, lambda p: write_raw(p, header, b"\0" * 10))
        file("no-list.bin", damaged, lambda p: write_raw(p, b'{"model": "%s", "tensors": {}}' % MODEL_ID.encode(),
                                                         b"\0" * 8))
        last = "df_dec.df_out.0.weight"
        file("past.bin", damaged, lambda p: write_voxolve_file(p, entry=_change(last, shape=[16, 16, 61])))
        for label, members in (("negative-shape", {"shape": [-1, 1]}), ("huge-shape", {"shape": [1e300, 1]}),
                               ("negative-offset", {"offset": -4}), ("huge-offset", {"offset": 1e300})):
            file(label + ".bin", damaged,
                 lambda p, m=members: write_voxolve_file(p, entry=_change("enc.df_conv0.2.weight", **m)))

        def listed_twice(path):
            # The first listing has a wrong shape; the right one after it is never tried.
            tensors = voxolve_tensors(1)
            values = next(v for n, _, v in tensors if n == "enc.erb_conv3.1.weight")
            write_voxolve_file(path, tensors=[("enc.erb_conv3.1.weight", [64, 64], values)] + tensors)
        file("twice.bin", lacks("enc.erb_conv3.1.weight"), listed_twice)
        file("string-offset.bin", lacks("enc.erb_conv1.1.weight"),
             lambda p: write_voxolve_file(p, entry=_change("enc.erb_conv1.1.weight", offset="0")))
        file("norm.bin", lacks("enc.erb_conv0.2.bias"),
             lambda p: write_voxolve_file(p, entry=_drop("enc.erb_conv0.2.bias", "enc.erb_conv0.2.running_var")))
        file("gru.bin", lacks("enc.emb_gru.gru.weight_ih_l0"),
             lambda p: write_voxolve_file(p, entry=_change("enc.emb_gru.gru.weight_ih_l0", shape=[256, 768])))
        file("last.bin", lacks(last), lambda p: write_voxolve_file(p, entry=_drop(last)))
        return cases

    def test_every_refusal_in_the_order_of_the_checks(self):
        mono = self.wav("mono.wav", signal(4800, 1, 1), 48000)
        stereo = self.wav("stereo.wav", signal(4800, 2, 2), 48000)
        three = self.wav("three.wav", signal(4800, 3, 3), 48000)
        longer = self.wav("longer.wav", signal(4801, 2, 4), 48000)
        at44 = self.wav("at44.wav", signal(4800, 2, 5), 44100)
        mono44 = self.wav("mono44.wav", signal(4800, 1, 5), 44100)
        model = str(self.model)
        inputs = "Voxolve takes the audio, and at most the audio it was before"
        shape = "Voxolve's audio before is not the shape of its audio"
        rate = "Voxolve's audio is not at the job's rate"
        output = "Voxolve's output is voice, removed or both"
        background = "Voxolve's background is 0 to 100 dB"
        absent = "Voxolve's model is not downloaded on this computer"
        cases = [
            ([], {"model": model}, inputs),
            ([stereo, stereo, stereo], {"model": model}, inputs),
            ([three], {"model": model}, "Voxolve takes one or two channels"),
            ([three, stereo], {"output": "Voice"}, "Voxolve takes one or two channels"),
            ([stereo, mono], {"model": model}, shape),
            ([stereo, longer], {"model": model}, shape),
            ([stereo, mono44], {"model": 5}, shape),
            ([at44], {"model": model}, rate),
            ([stereo, at44], {"model": model}, rate),
            ([at44], {"model": 5}, rate),
            ([stereo], {"model": 5}, "the job's model is not a string"),
            ([stereo], {"model": None}, "the job's model is not a string"),
            ([stereo], {"output": 1, "background": "x"}, "the job's output is not a string"),
            ([stereo], {"background": "x"}, "the job's background is not a number"),
            ([stereo], {"background": None}, "the job's background is not a number"),
            ([stereo], {"model": model, "output": "Voice"}, output),
            ([stereo], {"output": "", "background": -1}, output),
            ([stereo], {"model": model, "background": -1}, background),
            ([stereo], {"model": model, "background": 101}, background),
            ([stereo], {"model": model, "background": float("inf")}, background),
            ([stereo], {"background": 101}, background),
            ([stereo], {}, absent),
            ([stereo], {"model": ""}, absent),
            ([stereo], {"model": "", "output": "both", "background": 0}, absent),
        ]
        for path, message in self.model_files():
            cases.append(([stereo], {"model": path, "background": 0}, message))
        for job_inputs, params, message, *job_rate in cases:
            with self.subTest(message=message, params=params, inputs=len(job_inputs)):
                self.fails(self.job(job_inputs, *job_rate, **params), message)


class VoxolveOutputs(VoxolveFolder):
    def run_job(self, inputs, rate, **params):
        run = self.ok(self.job(inputs, rate, model=str(self.model), background=0, **params))
        self.assertEqual(run.result, RESULT)
        self.assertEqual(run.rate, rate)
        return run

    def test_background_zero_at_48k_gives_the_input(self):
        for channels in (1, 2):
            x = signal(48000 + 7, channels, 10 + channels)
            source = self.wav(f"in{channels}.wav", x, 48000)
            before = signal(48000 + 7, channels, 20 + channels)
            earlier = self.wav(f"before{channels}.wav", before, 48000)
            with self.subTest(channels=channels):
                voice = self.run_job([source], 48000).audio
                self.assertEqual(voice.dtype, np.float64)
                np.testing.assert_array_equal(voice.astype(np.float32), x)
                removed = self.run_job([source], 48000, output="removed").audio
                np.testing.assert_array_equal(removed, np.zeros_like(x))
                removed = self.run_job([source, earlier], 48000, output="removed").audio
                np.testing.assert_array_equal(removed.astype(np.float32), before - x)
                both = self.run_job([source, earlier], 48000, output="both").audio
                np.testing.assert_array_equal(both.astype(np.float32), np.concatenate([x, before - x], axis=1))

    def test_background_zero_at_other_rates_gives_the_input_at_its_length(self):
        for rate, frames in ((44100, 44100), (44100, 44101), (22050, 1000), (96000, 9601)):
            x = signal(frames, 2, rate, rate)
            source = self.wav(f"in{rate}-{frames}.wav", x, rate)
            before = signal(frames, 2, rate + 1, rate)
            earlier = self.wav(f"before{rate}-{frames}.wav", before, rate)
            with self.subTest(rate=rate, frames=frames):
                run = self.run_job([source, earlier], rate, output="both")
                self.assertEqual(run.audio.shape, (frames, 4))
                out = run.audio.astype(np.float32)
                np.testing.assert_array_equal(out[:, :2], x)
                np.testing.assert_array_equal(out[:, 2:], before - x)

    def test_sixteen_bit_input_reads_full_scale_as_one(self):
        # Positive full scale of a 16-bit file is corrected to 1.0 by the
        # job's input reader; the voice keeps it.
        from jobfiles import write_wav
        samples = np.array([[32767], [-32768], [16384], [0]], dtype=np.int16)
        write_wav(self.path("pcm16.wav"), samples, 48000, fmt="i16")
        voice = self.run_job([self.path("pcm16.wav")], 48000).audio[:, 0]
        np.testing.assert_array_equal(voice.astype(np.float32),
                                      np.array([1.0, -1.0, np.float32(0.5) * np.float32(32768 / 32767), 0.0],
                                               dtype=np.float32))


class VoxolveNetwork(VoxolveFolder):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scaled = []
        for seed in (1, 2):
            path = cls.models / f"scaled{seed}.bin"
            write_voxolve_file(path, seed=seed, scaled=True)
            cls.scaled.append((path, read_voxolve_file(path)))

    def voice(self, x, rate, model, background, *options, env=None, name="in.wav"):
        source = self.wav(name, x, rate)
        return self.ok(self.job([source], rate, model=str(model), background=background), *options, env=env)

    def test_voice_matches_the_reference_forward_pass(self):
        worst = 0.0
        cases = [(1, 1, n, 100) for n in (0, 1, 479, 48000, 512 * 480 - 960, 512 * 480 - 480)]
        cases += [(2, 2, 48000, 100), (2, 2, 512 * 480 - 480, 6), (1, 2, 4800, 40)]
        for seed, channels, frames, background in cases:
            with self.subTest(seed=seed, channels=channels, frames=frames, background=background):
                x = signal(frames, channels, seed * 1000 + frames)
                path, tensors = self.scaled[seed - 1]
                run = self.voice(x, 48000, path, background)
                self.assertEqual(run.audio.shape, (frames, channels))
                if frames == 0:
                    continue
                gain = 0.0 if background == 100 else np.float32(10.0 ** (-background / 20.0))
                for c in range(channels):
                    want = isolate(tensors, x[:, c], gain)
                    peak = np.abs(want).max()
                    difference = np.abs(run.audio[:, c] - want).max()
                    self.assertLess(difference, 1e-4 * peak)
                    worst = max(worst, difference / peak)
        print(f"largest difference from the reference: {worst:.3g} of the output's peak")

    def test_other_rates_convert_the_difference_back(self):
        frames = 44100
        x = signal(frames, 1, 9, 44100)
        path, tensors = self.scaled[0]
        run = self.voice(x, 44100, path, 20)
        self.assertEqual(run.audio.shape, (frames, 1))
        # The same conversions through the src job, the network by the reference.
        x48 = self.src(x, 44100, 48000, "to48.wav")[:48000, 0]
        self.assertEqual(x48.size, 48000)
        removed48 = x48 - isolate(tensors, x48, np.float32(0.1))
        removed = self.src(removed48[:, None], 48000, 44100, "back.wav")[:frames, 0]
        want = x[:, 0] - removed
        self.assertLess(np.abs(run.audio[:, 0] - want).max(), 1e-3 * np.abs(want).max())

    def test_identity_weights_give_the_input(self):
        def identity(name, shape, values):
            if name.endswith(".weight") and len(shape) == 1:
                values = np.zeros_like(values)  # every norm's scale 0
            elif name.endswith(".bias") and len(shape) == 1:
                values = np.zeros_like(values)
                if name == "erb_dec.conv0_out.1.bias":
                    values[:] = 30  # gains of 1
                elif name == "df_dec.df_convp.3.bias":
                    values[4] = 1  # the real part of the middle tap
            elif name == "df_dec.df_out.0.weight":
                values = np.zeros_like(values)
            return (name, shape, values)

        path = self.models / "identity.bin"
        write_voxolve_file(path, tensors=[identity(*t) for t in voxolve_tensors(3, scaled=True)])
        x = signal(48000 + 333, 2, 12)
        run = self.voice(x, 48000, path, 100)
        self.assertLess(np.abs(run.audio - x).max(), 1e-5)

    def test_zero_weights_halve_high_tones_and_remove_low_ones(self):
        path = self.models / "zero.bin"
        write_voxolve_file(path, tensors=[(n, s, np.zeros_like(v)) for n, s, v in voxolve_tensors(4)])
        t = np.arange(48000) / 48000.0
        for bin_ in (40, 89, 101, 150, 400):
            with self.subTest(bin=bin_):
                x = (0.5 * np.sin(2 * np.pi * bin_ * 50 * t + 0.3))[:, None].astype(np.float32)
                run = self.voice(x, 48000, path, 100, name=f"tone{bin_}.wav")
                middle = run.audio[4800:-4800, 0]
                basis = np.stack([np.sin(2 * np.pi * bin_ * 50 * t[4800:-4800] + 0.3),
                                  np.cos(2 * np.pi * bin_ * 50 * t[4800:-4800] + 0.3)], axis=1)
                amplitude = np.hypot(*np.linalg.lstsq(basis, middle, rcond=None)[0])
                self.assertAlmostEqual(amplitude, 0.25 if bin_ > 100 else 0.0, delta=1e-4)

    def test_thread_counts_runs_and_kernels_give_the_same_bits_and_progress_ends_per_channel(self):
        x = signal(512 * 480 - 480, 2, 13)
        source = self.wav("in.wav", x, 48000)
        path, _ = self.scaled[0]
        files = []
        # The last run takes the portable kernels instead of the AVX2 ones.
        for threads, kernels in (("1", ""), ("2", ""), ("3", ""), ("8", ""), ("8", ""), ("3", "generic")):
            out = self.path(f"threads{threads}-{len(files)}.wav")
            job = self.job([source], model=str(path), background=10)
            env = {"ZENT_ENGINE_JOB_THREADS": threads, "ZENT_ENGINE_KERNELS": kernels}
            run = job.run(self.dir, "--progress", out=out, env=env)
            self.assertEqual(run.status, 0, run.output)
            progress = [line["progress"] for line in run.lines if "progress" in line]
            self.assertEqual(progress, sorted(progress))
            self.assertIn(0.5, progress)
            self.assertEqual(progress[-1], 1.0)
            files.append(out.read_bytes())
        for other in files[1:]:
            self.assertEqual(other, files[0])


class VoxolveBatched(VoxolveFolder):
    """The job against the second forward pass (voxolve_batched_reference.py),
    whose pieces are first checked against torch's layers."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scaled = []
        for seed in (1, 2):
            path = cls.models / f"scaled{seed}.bin"
            write_voxolve_file(path, seed=seed, scaled=True)
            cls.scaled.append((path, batched.read_weights(path)))

    def test_pieces_agree_with_torch_layers(self):
        import torch
        rng = np.random.default_rng(5)
        w = self.scaled[0][1]
        # GRU: torch's layer takes the file's [768, 256] matrices as they are.
        x = rng.uniform(-1, 1, (40, 256)).astype(np.float32)
        h0 = rng.uniform(-1, 1, 256).astype(np.float32)
        prefix = "erb_dec.emb_gru.gru"
        layer = torch.nn.GRU(256, 256)
        with torch.no_grad():
            for name in ("weight_ih_l0", "weight_hh_l0", "bias_ih_l0", "bias_hh_l0"):
                getattr(layer, name).copy_(torch.from_numpy(w[f"{prefix}.{name}"]))
            want, last = layer(torch.from_numpy(x)[:, None], torch.from_numpy(h0)[None, None])
        got, state = batched.gru_layer(x, w, prefix, 0, h0)
        np.testing.assert_allclose(got, want[:, 0].numpy(), atol=2e-6)
        np.testing.assert_array_equal(state, got[-1])
        # The up stages: torch's grouped transposed convolution (stride 2,
        # padding 1, one extra output row) and ordinary convolution (padding 1).
        y = rng.uniform(-1, 1, (3, 16, 64)).astype(np.float32)
        kernel = w["erb_dec.convt2.0.weight"]
        convt = torch.nn.functional.conv_transpose1d(torch.from_numpy(y).permute(0, 2, 1),
                                                     torch.from_numpy(kernel[:, :, 0, :]), stride=2, padding=1,
                                                     output_padding=1, groups=64)
        np.testing.assert_allclose(batched.transposed(y, kernel), convt.permute(0, 2, 1).numpy(), atol=1e-6)
        conv = torch.nn.functional.conv1d(torch.from_numpy(y).permute(0, 2, 1),
                                          torch.from_numpy(kernel[:, :, 0, :]), padding=1, groups=64)
        np.testing.assert_allclose(batched.depthwise(y, kernel, 1), conv.permute(0, 2, 1).numpy(), atol=1e-6)
        conv = torch.nn.functional.conv1d(torch.from_numpy(y).permute(0, 2, 1),
                                          torch.from_numpy(kernel[:, :, 0, :]), padding=1, stride=2, groups=64)
        np.testing.assert_allclose(batched.depthwise(y, kernel, 2), conv.permute(0, 2, 1).numpy(), atol=1e-6)
        # Grouped linear: one dense matrix per group on a block diagonal.
        weight = w["enc.emb_gru.linear_in.0.weight"]
        dense = np.zeros((512, 256), dtype=np.float64)
        for g in range(16):
            dense[32 * g:32 * g + 32, 16 * g:16 * g + 16] = weight[g]
        v = rng.uniform(-1, 1, (4, 512)).astype(np.float32)
        np.testing.assert_allclose(batched.grouped_linear(v, weight), v @ dense, atol=1e-5)
        # The band widths as listed, and the window's squares 480 apart adding to 1.
        self.assertEqual(batched.erb_widths(), [2] * 13 + [5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37,
                                                           42, 50, 56, 67])
        win = batched.window().astype(np.float64)
        np.testing.assert_allclose(win[:480] ** 2 + win[480:] ** 2, 1.0, atol=1e-6)

    def voice(self, x, rate, model, background, name="in.wav"):
        source = self.wav(name, x, rate)
        return self.ok(self.job([source], rate, model=str(model), background=background))

    def test_voice_matches_the_batched_forward_pass(self):
        worst = 0.0
        cases = [(seed, 1, n, 100) for seed in (1, 2) for n in (0, 1, 479, 48000, 512 * 480 - 960, 512 * 480 - 480)]
        cases += [(1, 2, 48000, 100), (2, 2, 512 * 480 - 480, 20), (1, 1, 9600, 3)]
        for seed, channels, frames, background in cases:
            with self.subTest(seed=seed, channels=channels, frames=frames, background=background):
                x = signal(frames, channels, seed * 7919 + frames)
                path, weights = self.scaled[seed - 1]
                run = self.voice(x, 48000, path, background)
                self.assertEqual(run.audio.shape, (frames, channels))
                gain = 0.0 if background == 100 else np.float32(10.0 ** (-background / 20.0))
                for c in range(channels if frames else 0):
                    want = batched.isolate(weights, x[:, c], gain)
                    peak = np.abs(want).max()
                    difference = np.abs(run.audio[:, c] - want).max()
                    self.assertLess(difference, 1e-4 * peak)
                    worst = max(worst, difference / peak)
        print(f"largest difference from the batched reference: {worst:.3g} of the output's peak")

    def test_background_at_44k_through_the_same_conversions(self):
        frames = 44100
        x = signal(frames, 1, 31, 44100)
        path, weights = self.scaled[1]
        run = self.voice(x, 44100, path, 20)
        self.assertEqual(run.audio.shape, (frames, 1))
        x48 = self.src(x, 44100, 48000, "to48.wav")[:48000, 0]
        removed48 = x48 - batched.isolate(weights, x48, np.float32(0.1))
        removed = self.src(removed48[:, None], 48000, 44100, "back.wav")[:frames, 0]
        want = x[:, 0] - removed
        self.assertLess(np.abs(run.audio[:, 0] - want).max(), 1e-3 * np.abs(want).max())


class VoxolveMemory(VoxolveFolder):
    def test_exhaustion_ends_the_job_with_the_memory_sentence(self):
        # 500 s at 3000 Hz becomes 24 million samples at 48 kHz, 96 MB per
        # buffer: under 100 MB of address space the conversion to 48 kHz runs
        # short, under 250 MB the network's buffers do.
        x = np.random.default_rng(3).uniform(-0.3, 0.3, (1500000, 1)).astype(np.float32)
        job, blob = self.job([self.wav("slow.wav", x, 3000)], 3000, model=str(self.model), background=100).write(
            self.dir)
        for limit in (100, 250):
            with self.subTest(limit=limit):
                out = self.path(f"out{limit}.wav")

                def cap(megabytes=limit):
                    size = megabytes * 1000 * 1024
                    resource.setrlimit(resource.RLIMIT_AS, (size, size))

                done = subprocess.run([ENGINE, "job", str(job), str(blob), str(out)], capture_output=True, text=True,
                                      preexec_fn=cap, check=False)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertEqual(done.stdout, '{"ok":false,"error":"there is not enough memory for this job"}\n')
                self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
