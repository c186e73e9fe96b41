"""The "zent-loops" and "zent-drums" note engines end to end through
`zent-engine render --bits 64f`, against references computed here with
numpy: one-shots, transposed reads and releases of the loop player; the drum
machine's body voices, sample layers, mute and solo, and its effect returns.

Run: python3 sample_instruments_reference_test.py [Class] (ZENT_ENGINE names
the engine).
"""

import json
import math
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "jobs"))
from jobfiles import ENGINE, JobFolder, read_wav, write_wav  # noqa: E402

RATE = 48000
HIT = 4800  # every note starts at 0.1 s


def noise(frames, seed=3):
    """Mono noise exact in single precision."""
    return (np.random.default_rng(seed).uniform(-0.5, 0.5, frames)).astype(np.float32).astype(np.float64)


def note(key, velocity=1.0, duration=0.5, time=0.1):
    return {"kind": "note", "note": key, "time": time, "duration": duration, "velocity": velocity}


class Render(JobFolder):
    def render(self, engine, params, notes, frames, source=None, samples=()):
        sources = []
        if source is not None:
            write_wav(self.path("src.wav"), source.astype(np.float32), RATE)
            sources = [str(self.path("src.wav"))]
        graph = {"version": 4, "rate": RATE, "frames": frames, "sources": sources,
                 "tracks": [{"instrument": {"engine": {"name": engine, "params": params, "samples": list(samples)},
                                            "voices": notes}}]}
        self.path("g.json").write_text(json.dumps(graph))
        out = self.path("out.wav")
        done = subprocess.run([ENGINE, "render", str(self.path("g.json")), str(out), "--bits", "64f"],
                              capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertTrue(json.loads(done.stdout.splitlines()[-1])["ok"], done.stdout)
        rate, audio = read_wav(out)
        self.assertEqual((rate, audio.shape), (RATE, (frames, 2)))
        return audio

    def near(self, got, want, tolerance):
        worst = float(np.max(np.abs(got - want)))
        self.assertLess(worst, tolerance, f"worst {worst} at {int(np.argmax(np.abs(got - want)))}")


def attack(frames, length):
    return np.minimum(1.0, (np.arange(frames) + 1.0) / length)


def edge_fade(positions, end, length=64.0):
    return np.minimum(1.0, (end - positions) / length)


class Loops(Render):
    FRAMES = 12000

    def one_shot(self, params, velocity=0.5, duration=0.5):
        source = noise(self.FRAMES)
        params = {"s0.sample": 0, **params}
        audio = self.render("zent-loops", params, [note(60, velocity, duration)], 4 * RATE // 10, source,
                            [{"source": 0, "end": self.FRAMES}])
        return source, audio

    def test_one_shot_at_tune_0(self):
        source, audio = self.one_shot({"s0.mode": 1})
        n = np.arange(self.FRAMES)
        # 2 ms attack, velocity gain 1 - (1 - 0.5) x 0.5, the 64-frame edge.
        want = source * attack(self.FRAMES, 96) * 0.75 * edge_fade(n, self.FRAMES)
        for side in (0, 1):
            self.assertEqual(np.max(np.abs(audio[:HIT, side])), 0.0)
            self.near(audio[HIT:HIT + self.FRAMES, side], want, 1e-7)
            self.assertEqual(np.max(np.abs(audio[HIT + self.FRAMES:, side])), 0.0)

    def test_an_octave_up_reads_every_second_frame(self):
        source, audio = self.one_shot({"s0.mode": 1, "s0.tune": 12}, velocity=1.0)
        half = self.FRAMES // 2
        want = source[0::2] * attack(half, 96) * edge_fade(2.0 * np.arange(half), self.FRAMES)
        self.near(audio[HIT:HIT + half, 0], want, 1e-7)
        self.assertEqual(np.max(np.abs(audio[HIT + half:, 0])), 0.0)

    def test_gated_slot_releases_over_30_ms(self):
        source, audio = self.one_shot({"s0.mode": 2}, velocity=1.0, duration=0.05)
        off = 2400  # the note-off, 50 ms after the start
        level = np.concatenate([attack(off, 96), np.maximum(0.0, 1.0 - (np.arange(1440) + 1.0) / 1440.0)])
        self.near(audio[HIT:HIT + off + 1440, 0], source[:off + 1440] * level, 1e-7)
        self.assertLess(np.max(np.abs(audio[HIT + off + 1440:, 0])), 1e-12)


def body_voice(frames, tune=55.0, sweep=24.0, sweep_time=0.04, decay=0.45, hold=0.0, shape=0.0, velocity=1.0,
               amount=0.7, level=0.8, pan=0.0, global_level=0.8, pitch=0.0):
    """A drum body with no noise and no click: a sine whose frequency sweeps
    down from sweep semitones above the tune, a hold, then a fall of 60 dB
    over the decay; the equal-power pan of the velocity law's gain."""
    r = float(RATE)
    f = min(0.45 * r, tune * 2.0 ** (pitch / 12.0))
    sweep_start, sweep_coef = 2.0 ** (sweep / 12.0), math.exp(-1.0 / (sweep_time * r))
    amp_coef = math.exp(math.log(0.001) / (decay * r))
    hold_left = math.floor(hold * r + 0.5)
    g = (amount * velocity * velocity + 1.0 - amount) * level * global_level
    theta = (pan + 1.0) * math.pi / 4.0
    out = np.zeros((frames, 2))
    phase, sweep_env, amp = 0.0, 1.0, 1.0
    for i in range(frames):
        phase += ((sweep_start - 1.0) * sweep_env + 1.0) * f / r
        if phase >= 1.0:
            phase -= math.floor(phase)
        s = math.sin(2.0 * math.pi * phase)
        if shape > 0.0:
            s = math.tanh(6.0 * shape * s) / math.tanh(6.0 * shape)
        y = s * amp
        out[i] = (y * g * math.sqrt(2.0) * math.cos(theta), y * g * math.sqrt(2.0) * math.sin(theta))
        sweep_env = sweep_env * sweep_coef
        sweep_env = 0.0 if sweep_env < 1e-20 else sweep_env
        if hold_left > 0:
            hold_left -= 1
        else:
            amp = amp * amp_coef
            amp = 0.0 if amp < 1e-20 else amp
        if hold_left <= 0 and amp < 1e-5:
            break
    return out


class Drums(Render):
    def test_body_panned_left_has_a_silent_right_side(self):
        audio = self.render("zent-drums", {"p0.click": 0, "p0.pan": -1}, [note(36)], RATE)
        want = body_voice(RATE - HIT, pan=-1.0)
        self.assertEqual(np.max(np.abs(audio[:HIT])), 0.0)
        self.near(audio[HIT:, 0], want[:, 0], 1e-6)
        self.assertEqual(np.max(np.abs(audio[:, 1])), 0.0)

    def test_shaped_held_body_an_octave_up(self):
        params = {"p14.click": 0, "p14.pan": 0.3, "p14.shape": 0.5, "p14.hold": 0.01, "p14.decay": 0.3,
                  "p14.sweep": 12, "p14.tune": 80, "p14.velocity": 0.4}
        audio = self.render("zent-drums", params, [note(72, velocity=0.6)], RATE)
        want = body_voice(RATE - HIT, tune=80.0, sweep=12.0, decay=0.3, hold=0.01, shape=0.5, velocity=0.6,
                          amount=0.4, pan=0.3, pitch=12.0)
        self.near(audio[HIT:], want, 1e-6)

    def test_sample_layer(self):
        source = noise(9600, seed=5)
        params = {"p3.sample": 0, "p3.layer": 1, "p3.pan": -1, "p3.sampleLevel": 0.5}
        audio = self.render("zent-drums", params, [note(39)], RATE // 2, source, [{"source": 0, "end": 9600}])
        gain = math.sqrt(2.0) * 0.8 * 0.8 * 0.5
        # A 0.5 ms attack, the sample's own speed, the 64-frame edge.
        want = source * attack(9600, 24) * gain * edge_fade(np.arange(9600), 9600)
        self.assertEqual(np.max(np.abs(audio[:HIT])), 0.0)
        self.near(audio[HIT:HIT + 9600, 0], want, 1e-7)
        self.assertEqual(np.max(np.abs(audio[HIT + 9600:, 0])), 0.0)
        self.assertEqual(np.max(np.abs(audio[:, 1])), 0.0)

    def test_mute_and_solo(self):
        base = {"p0.pan": -1, "p1.pan": 1}
        cases = [({}, True, True), ({"p0.mute": 1}, False, True), ({"p1.solo": 1}, False, True),
                 ({"p0.solo": 1, "p1.mute": 1, "p1.solo": 1}, True, False)]
        for extra, left, right in cases:
            with self.subTest(extra=extra):
                audio = self.render("zent-drums", {**base, **extra}, [note(36), note(37)], RATE // 2)
                # A right-panned pad leaves cos(pi / 2) of itself on the left.
                self.assertEqual(np.max(np.abs(audio[:, 0])) > 1e-9, left)
                self.assertEqual(np.max(np.abs(audio[:, 1])) > 1e-9, right)

    def test_effect_returns_ring_after_the_hit(self):
        # A 50 ms body: the dry hit is over after about 83 ms.
        base = {"p0.click": 0, "p0.decay": 0.05, "p0.sweep": 0}
        after = slice(HIT + RATE * 3 // 10, HIT + RATE * 8 // 10)
        dry = self.render("zent-drums", base, [note(36)], RATE)
        self.assertLess(np.max(np.abs(dry[after])), 1e-12)
        verb = self.render("zent-drums", {**base, "p0.verbSend": 1}, [note(36)], RATE)
        self.assertGreater(np.sqrt(np.mean(verb[after] ** 2)), 1e-4)
        echo = self.render("zent-drums", {**base, "p0.echoSend": 1}, [note(36)], RATE)
        # The first repeat: 0.75 beat at 120 bpm.
        repeat = HIT + 18000
        self.assertGreater(np.max(np.abs(echo[repeat:repeat + 2400])), 0.05)
        self.assertLess(np.max(np.abs(echo[HIT + 6000:repeat - 200])), 1e-3)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:])
