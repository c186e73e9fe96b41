"""zent-one through `zent-engine render --bits 64f`, against references
worked here with numpy: sine notes sample by sample against the voice's
formula (phase, attack, decay to sustain, release, pan and level), the
three partials of a chord, the arpeggiator's onsets and the echo's repeat.

Run: python3 zent_one_reference_test.py [Class] (ZENT_ENGINE names the engine).
"""

import json
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "jobs"))
from jobfiles import ENGINE, JobFolder, read_wav  # noqa: E402

RATE = 48000


class Rendered(JobFolder):
    def render(self, params, notes, seconds):
        """Renders one zent-one track; notes are (key, time, duration, velocity)."""
        voices = [{"kind": "note", "note": k, "time": t, "duration": d, "velocity": v} for k, t, d, v in notes]
        graph = {"version": 4, "rate": RATE, "frames": int(seconds * RATE), "sources": [],
                 "tracks": [{"instrument": {"engine": {"name": "zent-one", "params": params}, "voices": voices}}]}
        self.path("graph.json").write_text(json.dumps(graph))
        done = subprocess.run([ENGINE, "render", str(self.path("graph.json")), str(self.path("out.wav")),
                               "--bits", "64f", "--dither", "none"], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        rate, audio = read_wav(self.path("out.wav"))
        self.assertEqual(rate, RATE)
        return audio


def envelope(frames, on, off, attack, decay, sustain, release):
    """The amplitude envelope per frame from the voice's start (index 0)."""
    step = 1.0 / (attack * RATE)
    down = np.exp(-4.6 / (decay * RATE))
    fall = np.exp(-4.6 / (release * RATE))
    level, stage, out = 0.0, 0, np.zeros(frames)
    for i in range(frames):
        if i == off - on:
            stage = 2
        if stage == 0:
            level += step
            if level >= 1.0:
                level, stage = 1.0, 1
        elif stage == 1:
            level = (level - sustain) * down + sustain
        else:
            level *= fall
        out[i] = level
        if stage == 2 and level < 1e-5:
            break
    return out


class SineNotes(Rendered):
    def test_sine_notes_are_the_voice_formula(self):
        notes = [(69, 0.1, 0.3, 1.0), (57, 0.2, 0.25, 0.5), (81, 0.25, 0.1, 0.8)]
        audio = self.render({"a.waveA": 3, "a.levelB": 0, "a.filter": 4}, notes, 1.0)
        want = np.zeros(len(audio))
        for key, time, duration, velocity in notes:
            on, off = round(time * RATE), round((time + duration) * RATE)
            n = len(audio) - on
            f = 440.0 * 2.0 ** ((key - 69) / 12)
            phase = np.arange(n) * (f / RATE) % 1.0
            level = envelope(n, on, off, 0.005, 0.3, 0.8, 0.3)
            gain = 1 - 0.7 + 0.7 * velocity ** 1.5
            want[on:] += np.sin(2 * np.pi * phase) * np.cos(np.pi / 4) * level * gain * 0.25
        self.assertLess(np.max(np.abs(audio[:, 0] - want)), 1e-5)
        self.assertLess(np.max(np.abs(audio[:, 1] - want)), 1e-5)
        self.assertTrue(np.all(audio[:4800] == 0.0))


class Chord(Rendered):
    def test_major_chord_on_middle_c(self):
        audio = self.render({"chord": 1, "a.levelB": 0, "a.sustain": 1}, [(60, 0.0, 2.0, 1.0)], 2.0)
        x = audio[RATE // 2: RATE // 2 + RATE, 0] * np.hanning(RATE)
        spectrum = np.abs(np.fft.rfft(x, 8 * RATE))
        hz = np.fft.rfftfreq(8 * RATE, 1 / RATE)
        band = (hz > 200) & (hz < 450)
        s, h = spectrum[band], hz[band]
        peaks = [i for i in range(1, len(s) - 1) if s[i] > s[i - 1] and s[i] >= s[i + 1] and s[i] > 0.1 * s.max()]
        self.assertEqual(len(peaks), 3, h[peaks])
        for peak, want in zip(h[peaks], (261.63, 329.63, 392.00)):
            self.assertAlmostEqual(peak, want, delta=0.2)


class Arpeggiator(Rendered):
    def test_steps_every_6000_frames_at_120_bpm(self):
        params = {"arp": 1, "a.waveA": 2, "a.levelB": 0, "a.filter": 4, "a.attack": 0, "a.release": 0.001}
        audio = self.render(params, [(60, 0.1, 0.8, 1.0)], 1.0)
        sounding = audio[:, 0] != 0.0
        onsets = [i for i in range(1, len(sounding)) if sounding[i] and not sounding[i - 1]]
        self.assertEqual(onsets, [4800 + 6000 * k for k in range(7)])


class Echo(Rendered):
    def test_repeat_at_the_echo_time(self):
        notes = [(72, 0.1, 0.02, 1.0)]
        base = {"a.release": 0.005, "echoMode": 0, "echoFeedback": 0}
        dry = self.render(base, notes, 1.0)[:, 0]
        wet = self.render(dict(base, echo=1, echoMix=0.5), notes, 1.0)[:, 0]
        repeat = wet - dry * (wet[4800:6000] @ dry[4800:6000]) / (dry[4800:6000] @ dry[4800:6000])
        lags = np.arange(1000, 30000)
        corr = np.array([repeat[lag:] @ dry[:len(dry) - lag] for lag in lags])
        # Three quarters of a beat at 120 bpm: 375 ms.
        self.assertLessEqual(abs(lags[np.argmax(corr)] - 18000), 2)


if __name__ == "__main__":
    unittest.main()
