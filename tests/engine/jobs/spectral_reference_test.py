"""The spectral job end to end, against numpy: its messages, the view's
cells, and turn-down, replace and paint-out on signals made here.

Run: python3 spectral_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import math
import sys
import time
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from jobfiles import Job, JobFolder  # noqa: E402

RATE = 48000


def hann(n):
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)


def noise(frames, channels=1, level=0.1, seed=1):
    x = np.random.default_rng(seed).standard_normal((frames, channels)) * level
    return x[:, 0] if channels == 1 else x


def box(start, end, low, high, harmonics=1):
    return [1, harmonics, start, end, low, high]


def shapes(*entries):
    flat = [len(entries)] + [v for entry in entries for v in entry]
    return np.array(flat, dtype=np.float64)


def stft_db(x, hop, n):
    """dB power of the edit grid's frames: frame j starts at (j - 3) hop."""
    x = np.asarray(x, dtype=np.float64)
    frames = (len(x) - 1) // hop + 4
    padded = np.concatenate([np.zeros(3 * hop), x, np.zeros(n)])
    w = hann(n)
    spectra = np.array([np.fft.rfft(padded[j * hop: j * hop + n] * w) for j in range(frames)])
    return 10 * np.log10(np.abs(spectra) ** 2 + 1e-30)


def view_reference(channels, rate, frm, to, columns, rows, low, high, n=4096):
    """The view's matrix, worked from the frame positions and band edges, with
    frames of n points."""
    length = channels.shape[0]
    width = (to - frm) / columns
    m = int(min(max(math.ceil(width / (n / 4)), 1), 8))
    w = hann(n)
    peak = np.zeros((columns, n // 2 + 1))
    for c in range(columns):
        for s in range(m):
            p = ((s + 0.5) / m + c) * width + frm
            start = math.floor(p) - n // 2
            power = np.zeros(n // 2 + 1)
            for ch in range(channels.shape[1]):
                frame = np.zeros(n)
                lo, hi = max(start, 0), min(start + n, length)
                if hi > lo:
                    frame[lo - start: hi - start] = channels[lo:hi, ch]
                power += np.abs(np.fft.rfft(frame * w)) ** 2
            peak[c] = np.maximum(peak[c], power / channels.shape[1])
    b = rate / n
    cells = np.zeros((rows, columns))
    for i in range(rows):
        f0 = low * (high / low) ** ((rows - 1 - i) / rows)
        f1 = low * (high / low) ** ((rows - i) / rows)
        first, last = max(math.ceil(f0 / b), 0), min(math.floor(f1 / b), n // 2)
        if first > last:
            centre = min(math.sqrt(f0 * f1) / b, n // 2)
            k0 = int(centre)
            k1 = min(k0 + 1, n // 2)
            f = centre - k0
            level = f * peak[:, k1] + (1 - f) * peak[:, k0]
        else:
            level = np.maximum(peak[:, first:last + 1].max(axis=1), 0)
        cells[i] = 10 * np.log10(level * 16 / n ** 2 + 1e-30)
    return cells


class Folder(JobFolder):
    def spectral(self, samples, params, arrays=None, rate=RATE, inputs=None):
        paths = inputs if inputs is not None else [self.wav("in.wav", samples, rate)]
        return Job("spectral", rate, params, arrays, paths).run(self.dir)

    def view(self, samples, rate=RATE, **params):
        run = self.spectral(samples, dict(params, mode="view"), rate=rate)
        self.assertEqual(run.status, 0, run.output)
        result = run.result
        return run.audio[:, 0].reshape(result["rows"], result["columns"])

    def edit(self, samples, selection, rate=RATE, **params):
        run = self.spectral(samples, dict(params, mode="edit"), {"shapes": selection}, rate)
        self.assertEqual(run.status, 0, run.output)
        return run


class SpectralMessages(Folder):
    def test_every_refusal_in_order(self):
        mono = np.zeros(4800)
        quad = np.zeros((4800, 4))
        good = shapes(box(0, 1, 100, 200))
        nyquist = RATE / 2
        cases = [
            ({"mode": "nope"}, None, 2, mono, "a spectral job takes one input"),
            ({}, None, 1, quad, "a spectral job takes one or two channels"),
            ({"mode": "View"}, None, 1, mono, "a spectral job's mode is view or edit"),
            ({"mode": 3}, None, 1, mono, "the job's mode is not a string"),
            ({"from": "0"}, None, 1, mono, "the job's from is not a number"),
            ({"from": 5, "to": 5}, None, 1, mono, "a spectral view runs forward, from a sample to a later one"),
            ({"columns": 0}, None, 1, mono, "a spectral columns is from 1 to 4096"),
            ({"columns": 2.5}, None, 1, mono, "a spectral view's columns and rows are whole numbers"),
            ({"columns": 4096.5}, None, 1, mono, "a spectral columns is from 1 to 4096"),
            ({"columns": 5000}, None, 1, mono, "a spectral columns is from 1 to 4096"),
            ({"rows": 2049, "from": 5, "to": 5}, None, 1, mono, "a spectral rows is from 1 to 2048"),
            ({"rows": 3.5}, None, 1, mono, "a spectral view's columns and rows are whole numbers"),
            ({"low": 0}, None, 1, mono, "a spectral view's frequencies rise from above 0 Hz to half the rate at most"),
            ({"high": nyquist + 1}, None, 1, mono,
             "a spectral view's frequencies rise from above 0 Hz to half the rate at most"),
            ({"low": 300, "high": 300}, None, 1, mono,
             "a spectral view's frequencies rise from above 0 Hz to half the rate at most"),
            ({"mode": "edit", "amount": 61, "operation": "erase"}, good, 1, mono,
             "a spectral amount is from 0 to 60"),
            ({"mode": "edit", "strength": -0.5}, good, 1, mono, "a spectral strength is from 0 to 1"),
            ({"mode": "edit", "operation": "erase", "output": "all"}, good, 1, mono,
             "a spectral edit is turn-down, replace or paint-out"),
            ({"mode": "edit", "output": "all"}, good, 1, mono, "a spectral edit's output is clean, removed or both"),
            ({"mode": "edit"}, None, 1, mono, "a spectral edit takes its selection as the array shapes (f64)"),
            ({"mode": "edit"}, good.astype(np.float32), 1, mono,
             "a spectral edit takes its selection as the array shapes (f64)"),
        ]
        for params, selection, count, samples, message in cases:
            with self.subTest(params=params, message=message):
                path = self.wav("in.wav", samples, RATE)
                arrays = {"shapes": selection} if selection is not None else None
                run = self.spectral(None, params, arrays, inputs=[path] * count)
                self.assertEqual(run.status, 1, run.output)
                self.assertEqual(run.lines, [{"ok": False, "error": message}])
                self.assertFalse(run.out_path.exists())

    def test_the_rate_is_checked_before_the_channels(self):
        path = self.path("in.wav")
        self.wav("in.wav", np.zeros((100, 4)), 44100)
        run = self.spectral(None, {}, inputs=[path])
        self.assertEqual(run.last["error"], "the audio is at 44100 Hz, not the job's rate")

    def test_an_empty_input_has_no_view(self):
        run = self.spectral(np.zeros(0), {})
        self.assertEqual(run.last["error"], "a spectral view runs forward, from a sample to a later one")

    def test_selection_messages(self):
        cut = "a spectral selection's numbers are cut short or run on"
        kind = "a shape is a box (1), a brush (2) or a lasso (3)"
        harmonics = "a shape's harmonics are a whole number from 1 to 16"
        box_order = "a box runs forward in time and up in frequency, from 0 Hz"
        points = "a shape's points are cut short"
        cases = [
            ([], "a spectral selection starts with its number of shapes"),
            ([1.5], "a spectral selection starts with its number of shapes"),
            ([math.nan], "a spectral selection starts with its number of shapes"),
            ([0], "a spectral selection has 1 to 64 shapes"),
            ([65, 1, 1, 0, 1, 100, 200], "a spectral selection has 1 to 64 shapes"),
            ([1, 1, 1, 0, 1, 100, 200, 7], cut),
            ([1, 1, 1, 0, 1, 100], cut),
            ([1, 1], cut),
            ([1, 4], cut),
            ([1, 4, 1], kind),
            ([1, 1.0000001, 1, 0, 1, 1, 2], kind),
            ([1, 1, 0, 0, 1, 100, 200], harmonics),
            ([1, 1, 17, 0, 1, 100, 200], harmonics),
            ([1, 1, 2.5, 0, 1, 100, 200], harmonics),
            ([1, 1, 1, 2, 1, 100, 200], box_order),
            ([1, 1, 1, 0, 1, -1, 200], box_order),
            ([1, 1, 1, 0, 1, 300, 200], box_order),
            ([1, 2, 1, 0.05, 0.5, 0], "a brush has 1 to 8192 points"),
            ([1, 2, 1, 0.05, 0.5, 8193] + [1.0] * 16386, "a brush has 1 to 8192 points"),
            ([1, 2, 1, 0.05], cut),
            ([1, 2, 1, 0.05, 0.5], points),
            ([1, 2, 1, 0.05, 0.5, 1.5, 3, 440], points),
            ([1, 2, 1, 0.05, 0.5, -1], points),
            ([1, 3, 1, 2, 0, 100, 1, 200], "a lasso has 3 to 8192 points"),
            ([1, 3, 1, 3, 0, 100, 1, 200], points),
            ([1, 3, 1, 3, 0, 100, 1, 0, 2, 300], "a lasso's points are times and frequencies above 0 Hz"),
            ([1, 3, 1, 3, 0, 100, 1, -0.0, 2, 300], "a lasso's points are times and frequencies above 0 Hz"),
            ([1, 2, 1, 0, 0.5, 1, 3, math.inf], "a brush's points are times and frequencies above 0 Hz"),
            ([1, 2, 1, 0, 0.5, 1, 3, 440], "a brush's radii are above 0"),
            ([2, 1, 1, 0, 1, 100, 200, 1, 1, 0, 1, 200], cut),
        ]
        path = self.wav("in.wav", np.zeros(4800), RATE)
        for numbers, message in cases:
            with self.subTest(numbers=numbers[:12], message=message):
                run = self.spectral(None, {"mode": "edit"}, {"shapes": np.array(numbers, dtype=np.float64)},
                                    inputs=[path])
                self.assertEqual(run.status, 1, run.output)
                self.assertEqual(run.lines, [{"ok": False, "error": message}])

    def test_accepted_selections(self):
        path = self.wav("in.wav", np.zeros(4800), RATE)
        for numbers in ([1, 1, 1, 0, 1, 100, 200], [1, 2, 1, 0.05, 0.5, 1, 3.0, 440],
                        [1, 3, 1, 3, -1, 100, 0, 200, 1, 300], [1, 1, 16, 1, 1, 300, 300]):
            with self.subTest(numbers=numbers):
                run = self.spectral(None, {"mode": "edit"}, {"shapes": np.array(numbers, dtype=np.float64)},
                                    inputs=[path])
                self.assertEqual(run.status, 0, run.output)


class SpectralView(Folder):
    def test_a_sine_on_a_bin_reads_full_scale(self):
        k = 85
        f = k * RATE / 4096
        x = np.sin(2 * np.pi * f * np.arange(RATE) / RATE)
        cells = self.view(x, columns=3, rows=1, low=f - 5, high=f + 5)
        np.testing.assert_allclose(cells, 0, atol=0.01)

    def test_silence_and_spans_outside_read_the_floor(self):
        self.assertTrue(np.all(self.view(np.zeros(9000), columns=4, rows=5) == -300))
        x = noise(9000)
        self.assertTrue(np.all(self.view(x, columns=3, rows=4, **{"from": -50000, "to": -20000}) == -300))
        self.assertTrue(np.all(self.view(x, columns=3, rows=4, **{"from": 20000, "to": 90000}) == -300))

    def test_stereo_noise_cells_match_the_frames_and_bands(self):
        x = noise(30000, 2)
        for params in ({"from": 0, "to": 30000, "columns": 7, "rows": 9},
                       {"from": -1000.5, "to": 31000.25, "columns": 2, "rows": 40, "low": 50, "high": 12000},
                       {"from": 1000, "to": 2000, "columns": 3, "rows": 300, "low": 20, "high": 200}):
            with self.subTest(params=params):
                cells = self.view(x, **params)
                reference = view_reference(x, RATE, params["from"], params["to"], params["columns"],
                                           params["rows"], params.get("low", 20), params.get("high", RATE / 2))
                np.testing.assert_allclose(cells, reference, atol=0.01)

    def test_one_channel_reads_three_decibels_below_two(self):
        x = noise(20000)
        both = self.view(np.stack([x, x], 1), columns=2, rows=6)
        one = self.view(np.stack([x, np.zeros_like(x)], 1), columns=2, rows=6)
        np.testing.assert_allclose(both - one, 10 * math.log10(2), atol=1e-3)

    def test_the_frame_size_follows_the_rate(self):
        for rate, n, other in ((70000, 4096, 8192), (88200, 8192, 4096)):
            with self.subTest(rate=rate):
                x = noise(40000, seed=rate)[:, None]
                cells = self.view(x, rate=rate, columns=2, rows=12)
                np.testing.assert_allclose(cells, view_reference(x, rate, 0, 40000, 2, 12, 20, rate / 2, n), atol=0.01)
                wrong = view_reference(x, rate, 0, 40000, 2, 12, 20, rate / 2, other)
                self.assertGreater(np.abs(cells - wrong).max(), 0.5)

    def test_the_matrix_file(self):
        run = self.spectral(noise(9000), {"columns": 5, "rows": 3})
        self.assertEqual(run.result, {"columns": 5, "rows": 3})
        self.assertEqual(run.audio.shape, (15, 1))
        run = self.spectral(noise(9000), {})
        self.assertEqual(run.result, {"columns": 1, "rows": 1})


class SpectralEdit(Folder):
    def check_untouched_outside(self, x, run):
        clean = run.audio[:, :x.shape[1]]
        removed = run.audio[:, x.shape[1]:]
        result = run.result
        outside = np.ones(len(x), dtype=bool)
        outside[result["from"]:result["to"]] = False
        np.testing.assert_array_equal(clean[outside], x.astype(np.float32)[outside])
        self.assertTrue(np.all(removed[outside] == 0))
        np.testing.assert_allclose(clean + removed, x, atol=1e-6)

    def test_turn_down_of_a_box_in_noise(self):
        x = noise(3 * RATE, 2)
        run = self.edit(x, shapes(box(1, 2, 2000, 6000)), operation="turn-down", amount=60, output="both")
        self.assertEqual(run.audio.shape, (3 * RATE, 4))
        self.assertEqual(run.result, {"from": 47104, "to": 96768, "frames": 94, "unreferenced": 0})
        self.check_untouched_outside(x, run)
        hop, n = 512, 2048
        before = stft_db(x[:, 0], hop, n)
        after = stft_db(run.audio[:, 0], hop, n)
        change = after - before
        binHz = RATE / n
        frames = np.arange(before.shape[0])
        times = (frames - 1) * hop / RATE
        inside_frames = (times >= 1 + 8 * hop / RATE) & (times <= 2 - 8 * hop / RATE)
        bins = np.arange(before.shape[1])
        inside_bins = (bins >= 2000 / binHz + 8) & (bins <= 6000 / binHz - 8)
        # Cells that were deep nulls of the noise read the leakage of the
        # untouched noise around them, so the inside is judged by its power
        # and by nearly all of its cells.
        inside = np.ix_(inside_frames, inside_bins)
        power_change = np.sum(10 ** (after[inside] / 10)) / np.sum(10 ** (before[inside] / 10))
        self.assertLess(10 * math.log10(power_change), -55)
        self.assertLess(np.percentile(change[inside], 99), -55)
        far_frames = (times < 1 - 8 * hop / RATE) | (times > 2 + 8 * hop / RATE)
        far_bins = (bins < 2000 / binHz - 8) | (bins > 6000 / binHz + 8)
        self.assertLess(np.abs(change[far_frames]).max(), 0.1)
        self.assertLess(np.abs(change[:, far_bins]).max(), 0.1)

    def test_the_grid_at_96000(self):
        x = noise(96000, 1)
        run = self.edit(x, shapes(box(0.3, 0.6, 1000, 3000)), rate=96000, operation="turn-down", output="both")
        result = run.result
        self.assertEqual(result["from"] % 1024, 0)
        self.assertEqual(result["to"] % 1024, 0)
        first = math.ceil(0.3 * 96000 / 1024) + 1
        last = math.floor(0.6 * 96000 / 1024) + 1
        self.assertEqual(result, {"from": (first - 3) * 1024, "to": (last + 1) * 1024,
                                  "frames": last - first + 1, "unreferenced": 0})
        self.check_untouched_outside(x[:, None], run)

    def test_replace_fills_a_gap_in_a_sine(self):
        length = 2 * RATE
        clean = 0.5 * np.sin(2 * np.pi * 1000 * np.arange(length) / RATE)
        gap = slice(int(0.95 * RATE), int(1.05 * RATE))
        cut = clean.copy()
        cut[gap] = 0
        run = self.edit(cut, shapes(box(0.94, 1.06, 700, 1300)), operation="replace")
        y = run.audio[:, 0]
        level = 10 * math.log10(np.mean(y[gap] ** 2) / np.mean(clean[gap] ** 2))
        self.assertLess(abs(level), 1)
        self.assertGreater(np.corrcoef(y[gap], clean[gap])[0, 1], 0.99)
        self.assertEqual(run.result["unreferenced"], 0)

    def test_runs_without_context_are_counted_and_left_alone(self):
        x = noise(RATE, 2)
        run = self.edit(x, shapes(box(-1, 5, 5000, 5100)), operation="replace", output="both")
        self.assertEqual(run.result["unreferenced"], 4)
        np.testing.assert_allclose(run.audio[:, :2], x, atol=1e-6)
        run = self.edit(x, shapes(box(-1, 5, 5000, 5100)), operation="turn-down")
        self.assertEqual(run.result["unreferenced"], 0)

    def test_paint_out_lowers_a_burst_and_keeps_a_hole(self):
        length = 3 * RATE
        x = noise(length, level=0.01, seed=5)
        burst = slice(int(1.45 * RATE), int(1.55 * RATE))
        x[burst] = noise(burst.stop - burst.start, level=0.3, seed=6)
        hole = slice(int(2.3 * RATE), int(2.4 * RATE))
        x[hole] *= 0.1
        # The hole's box holds only frames wholly inside the hole.
        selection = shapes(box(1.4, 1.6, 1000, 4000), box(2.325, 2.375, 1000, 4000))
        run = self.edit(x, selection, operation="paint-out", output="both")
        y = run.audio[:, 0]
        band = stft_db(x, 512, 2048)
        out = stft_db(y, 512, 2048)
        bins = slice(int(1200 / 23.4375), int(3800 / 23.4375))

        def frames_of(start, end):
            return slice(int(start * RATE / 512) + 1, int(end * RATE / 512) + 2)

        def mean_power(db, frames):
            return 10 * np.log10(np.mean(10 ** (db[frames, bins] / 10)))

        surroundings = mean_power(band, frames_of(0.5, 1.3))
        self.assertLess(abs(mean_power(out, frames_of(1.47, 1.53)) - surroundings), 3)
        np.testing.assert_allclose(run.audio[hole, 1], 0, atol=1e-6)
        self.check_untouched_outside(x[:, None], run)

    def test_nothing_to_do_returns_the_input(self):
        x = noise(RATE, 2)
        for params, selection in (({"strength": 0}, shapes(box(0.2, 0.5, 100, 4000))),
                                  ({}, shapes(box(3, 4, 100, 4000)))):
            with self.subTest(params=params):
                run = self.edit(x, selection, output="both", **params)
                self.assertEqual(run.result, {"from": 0, "to": 0, "frames": 0, "unreferenced": 0})
                np.testing.assert_array_equal(run.audio[:, :2], x.astype(np.float32))
                self.assertTrue(np.all(run.audio[:, 2:] == 0))

    def test_outputs(self):
        x = noise(RATE, 2)
        selection = shapes(box(0.2, 0.5, 100, 4000))
        both = self.edit(x, selection, output="both").audio
        np.testing.assert_array_equal(self.edit(x, selection).audio, both[:, :2])
        np.testing.assert_array_equal(self.edit(x, selection, output="removed").audio, both[:, 2:])


class SpectralBounds(Folder):
    def test_huge_values_finish_promptly(self):
        x = noise(RATE // 2, 2)
        started = time.monotonic()
        run = self.spectral(x, {"from": -1e300, "to": 1e300, "columns": 8, "rows": 8})
        self.assertEqual(run.status, 0, run.output)
        self.assertTrue(np.all(run.audio == -300))
        run = self.spectral(x, {"from": -1e308, "to": 1e308})
        self.assertEqual(run.status, 0, run.output)
        for selection in (shapes(box(-1e300, 1e300, 0, 1e308, 16)),
                          shapes([2, 1, 1e300, 1e300, 2, 0.1, 440, 0.2, 880]),
                          shapes([3, 16, 3, -1e300, 1e-300, 1e300, 1e308, 0.25, 440])):
            with self.subTest(selection=selection[:4]):
                run = self.edit(x, selection, operation="replace")
                self.assertEqual(run.status, 0, run.output)
        self.assertLess(time.monotonic() - started, 60)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2])
