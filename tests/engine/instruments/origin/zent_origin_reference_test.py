"""zent-origin through `zent-engine render --bits 64f`, against references
worked here with numpy: a body layer playing a sample (Catmull-Rom reads at
the key's speed, the decay and release coefficients, the velocity
sensitivity), the pitch of a built-in tone, slices per key, a pulse layer's
steps on the beat grid, granular output, and two runs giving the same bits.

Run: python3 zent_origin_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import json
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "jobs"))
from jobfiles import ENGINE, JobFolder, read_wav, write_wav  # noqa: E402

RATE = 48000
ON = 4800  # notes start at 0.1 s, on the 16-frame grid


def noise(frames, seed):
    """Stereo noise exact in single precision."""
    return np.random.default_rng(seed).uniform(-0.5, 0.5, (frames, 2)).astype(np.float32).astype(np.float64)


def note(key, time=0.1, duration=0.5, velocity=1.0):
    return {"kind": "note", "note": key, "time": time, "duration": duration, "velocity": velocity}


class Render(JobFolder):
    def render(self, params, notes, seconds, source=None, samples=(), name="out"):
        sources = []
        if source is not None:
            write_wav(self.path("src.wav"), source.astype(np.float32), RATE)
            sources = [str(self.path("src.wav"))]
        graph = {"version": 4, "rate": RATE, "frames": int(seconds * RATE), "sources": sources,
                 "tracks": [{"instrument": {"engine": {"name": "zent-origin", "params": params,
                                                       "samples": list(samples)}, "voices": notes}}]}
        self.path("g.json").write_text(json.dumps(graph))
        out = self.path(name + ".wav")
        done = subprocess.run([ENGINE, "render", str(self.path("g.json")), str(out), "--bits", "64f",
                               "--dither", "none"], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(json.loads(done.stdout.splitlines()[-1])["ok"], done.stdout)
        rate, audio = read_wav(out)
        self.assertEqual(rate, RATE)
        return audio

    def near(self, got, want, tolerance):
        worst = float(np.max(np.abs(got - want)))
        self.assertLess(worst, tolerance, f"worst {worst} at {int(np.argmax(np.abs(got - want)))}")


def catmull_rom(x, positions):
    """Cubic reads of x (frames x channels, zeros outside) at positions."""
    padded = np.vstack([np.zeros((2, x.shape[1])), x, np.zeros((4, x.shape[1]))])
    i = np.floor(positions).astype(int)
    t = (positions - i)[:, None]
    p0, p1, p2, p3 = (padded[i + 2 + k] for k in (-1, 0, 1, 2))
    return p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)))


def amplitude(frames, off, attack=0.0, decay=0.24, sustain=0.72, release=0.68):
    """The layer's envelope per frame from the note's start (attack 0)."""
    down = np.exp(-6.9 / (decay * RATE))
    fall = np.exp(-6.9 / (release * RATE))
    level, stage, out = 1.0, 1, np.zeros(frames)
    for i in range(frames):
        if i == off:
            stage = 3
        if stage == 1:
            level = (level - sustain) * down + sustain
            if abs(level - sustain) < 1e-5:
                level, stage = sustain, 2
        elif stage == 3:
            level *= fall
            if level < 1e-4:
                break
        out[i] = level
    return out


class SampleBody(Render):
    def test_body_sample_is_the_voice_formula(self):
        frames = 30000
        source = noise(frames, 5)
        params = {"body.sample": 0, "body.attack": 0, "body.loop": 0}
        notes = [(60, 0.6), (67, 1.0), (55, 0.3)]
        for key, velocity in notes:
            with self.subTest(key=key):
                audio = self.render(params, [note(key, 0.1, 0.3, velocity)], 1.0, source,
                                    [{"source": 0, "end": frames}])
                ratio = 2.0 ** ((key - 60) / 12)
                n = len(audio) - ON
                positions = np.arange(n) * ratio
                playing = positions < frames
                read = catmull_rom(source, np.where(playing, positions, 0.0))
                edge = np.minimum(1.0, (frames - positions) / 64.0)[:, None]
                voice = (read * edge).astype(np.float32).astype(np.float64) * playing[:, None]
                gain = amplitude(n, round(0.3 * RATE)) * (1 - (1 - velocity) * 0.7)
                want = np.zeros_like(audio)
                want[ON:] = voice * gain[:, None]
                self.near(audio, want, 1e-5)
                self.assertTrue(np.all(audio[:ON] == 0.0))


class Tone(Render):
    def test_built_in_tone_sounds_at_the_key(self):
        for key in (60, 67, 48):
            with self.subTest(key=key):
                audio = self.render({"body.sustain": 100}, [note(key, 0.1, 1.4)], 1.5)
                x = audio[RATE // 2: RATE // 2 + RATE, 0] * np.hanning(RATE)
                spectrum = np.abs(np.fft.rfft(x, 8 * RATE))
                hz = np.fft.rfftfreq(8 * RATE, 1 / RATE)
                want = 261.6256 * 2 ** ((key - 60) / 12)
                band = (hz > 0.8 * want) & (hz < 1.2 * want)
                self.assertAlmostEqual(hz[band][np.argmax(spectrum[band])], want, delta=0.3)
                self.assertGreater(spectrum[band].max(), 0.1 * spectrum.max())


class Slices(Render):
    def test_each_key_plays_its_slice(self):
        frames = 8 * 6000
        source = noise(frames, 9)
        params = {"body.sample": 0, "body.attack": 0, "body.mode": 1, "body.sustain": 100}
        for key, slice_index in ((60, 0), (61, 1), (59, 7), (68, 0), (63, 3)):
            with self.subTest(key=key):
                audio = self.render(params, [note(key, 0.1, 0.2)], 0.3, source, [{"source": 0, "end": frames}])
                segment = source[slice_index * 6000: slice_index * 6000 + 5900]
                want = segment.astype(np.float32).astype(np.float64)
                self.near(audio[ON: ON + 5900], want, 1e-6)


class Pulse(Render):
    def test_steps_on_the_beat_grid(self):
        params = {"body.on": 0, "pulse.on": 1, "pulse.rate": 0, "pulse.attack": 0, "pulse.gate": 25}
        audio = self.render(params, [note(60, 0.1, 2.4)], 2.6)
        sounding = audio[:, 0] != 0.0
        onsets = [i for i in range(1, len(sounding)) if sounding[i] and not sounding[i - 1]]
        self.assertEqual(onsets, [ON + 24000 * k for k in range(5)])


class Granular(Render):
    def test_grains_sound_while_the_key_is_held(self):
        params = {"body.on": 0, "texture.on": 1, "texture.release": 50}
        audio = self.render(params, [note(60, 0.1, 0.8)], 1.5)
        self.assertTrue(np.all(np.isfinite(audio)))
        held = audio[ON + RATE // 10: ON + 3 * RATE // 4]
        rms = np.sqrt(np.mean(held ** 2))
        self.assertGreater(rms, 1e-3)
        self.assertLess(np.max(np.abs(audio)), 2.0)
        self.assertTrue(np.all(audio[:ON] == 0.0))
        # Left and right differ: each grain has its own pan.
        self.assertGreater(np.max(np.abs(held[:, 0] - held[:, 1])), 1e-3)
        self.assertTrue(np.all(audio[int(1.2 * RATE):] == 0.0))


class Determinism(Render):
    def test_two_runs_give_the_same_bits(self):
        params = {"detail.on": 1, "texture.on": 1, "pulse.on": 1, "pulse.chance": 60, "space": 30,
                  "echo": 30, "motion": 30, "s1.body.gain": -12, "morphX": 0.4, "body.cutoff": 3000}
        notes = [note(60, 0.1, 0.6, 0.8), note(64, 0.3, 0.5, 0.6), note(67, 0.35, 0.2, 1.0)]
        a = self.render(params, notes, 1.5, name="a")
        b = self.render(params, notes, 1.5, name="b")
        self.assertGreater(np.max(np.abs(a)), 0.01)
        self.assertTrue(np.array_equal(a, b))


if __name__ == "__main__":
    unittest.main()
