"""zent-plugin-host with ARA clip access, end to end: zent.test.ara bound at
LOAD, ARA_MODEL edit cycles over WAV files the test writes, the "ZENTARA1"
archives of ARA_SAVE and ARA_RESTORE, and the plug-in's playback requests.

zent.test.ara logs one line per edit cycle naming the ARA calls it received,
"ara activated" whenever the host activates it, and the samples it reads of
each short source from 100 frames before its start to 50 past its end.

Run: python3 ara_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program).
"""

import json
import os
import struct
import sys
import tempfile
import unittest
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import TYPES, Host  # noqa: E402
from clap_e2e_test import load_request  # noqa: E402

ARCHIVE_ID = b"org.zent.test.ara"


def write_wav(path, channels, values):
    """16-bit WAV; values[frame][channel] as integers."""
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(48000)
        w.writeframes(b"".join(struct.pack("<%dh" % channels, *frame) for frame in values))


def source(ident, path, name=""):
    return {"id": ident, "path": str(path), "name": name}


def region(ident, src, at=0.0, start=0.0, duration=0.001, name=""):
    return {"id": ident, "source": src, "start": start, "duration": duration, "at": at, "name": name}


def archive(ident, body, magic=b"ZENTARA1", length=None):
    return magic + struct.pack("<I", len(ident) if length is None else length) + ident + body


class Ara(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        folder = Path(self.folder.name)
        # A: 50 frames, mono, frame k = 100 k - 2500. B: 30 frames, stereo.
        self.a = folder / "a.wav"
        write_wav(self.a, 1, [(100 * k - 2500,) for k in range(50)])
        self.b = folder / "b.wav"
        write_wav(self.b, 2, [(k, -k) for k in range(30)])
        self.c = folder / "c.wav"
        write_wav(self.c, 1, [(7,)] * 20)

    def start(self, uid="zent.test.ara", name="Plugins", load=True, **extra):
        self.host = Host()
        self.addCleanup(self.host.kill)
        self.assertEqual(self.host.read_frame()[0], TYPES["HELLO"])
        if not load:
            return None
        self.host.request("LOAD", 1, load_request(uid, name, ara=True, **extra))
        kind, _, loaded, _ = self.reply()
        self.assertEqual(kind, TYPES["LOADED"])
        return loaded

    def reply(self, raw=False):
        """The next frame that is not a LOG or a playback request:
        (type, id, payload, [LOG messages before it])."""
        logs = []
        while True:
            kind, ident, payload = self.host.read_frame()
            if kind == TYPES["LOG"]:
                logs.append(json.loads(payload)["message"])
            elif kind == TYPES["ARA_PLAYBACK_REQUEST"]:
                self.requests.append((ident, json.loads(payload)))
            else:
                return kind, ident, (payload if raw else json.loads(payload)), logs

    requests = []

    def model(self, ident, model):
        self.host.request("ARA_MODEL", ident, json.dumps(model).encode())
        kind, got, payload, logs = self.reply()
        self.assertEqual(got, ident)
        return kind, payload, [line for line in logs if line.startswith("ara ")]

    def test_binding_table(self):
        cases = [
            ("zent.test.ara", "Plugins", {"ara": True}),
            ("zent.test.gain", "Gain", {"ara": False, "araError": "the plug-in does not offer clip access (ARA)"}),
        ]
        for uid, name, members in cases:
            with self.subTest(uid=uid):
                loaded = self.start(uid, name)
                self.assertEqual({k: loaded[k] for k in loaded if k.startswith("ara")}, members)
                self.assertEqual(list(loaded)[-1], list(members)[-1])

    def test_unavailable_table(self):
        self.start(load=False)
        for kind in ("ARA_MODEL", "ARA_SAVE", "ARA_RESTORE"):
            self.host.request(kind, 5, b"{}")
            self.assertEqual(self.reply()[:3], (TYPES["ERROR"], 5, {"code": "NOT_LOADED", "message": "No plug-in is loaded."}))
        self.start("zent.test.gain", "Gain")
        for kind in ("ARA_MODEL", "ARA_SAVE", "ARA_RESTORE"):
            self.host.request(kind, 6, b'{"sources":[],"regions":[]}')
            self.assertEqual(self.reply()[:3], (TYPES["ERROR"], 6, {
                "code": "ARA_UNAVAILABLE", "message": "This plug-in is not bound to the track's clips."}))

    def test_edit_cycles(self):
        self.start()
        first = {"name": "Track", "sources": [source("a", self.a), source("b", self.b)],
                 "regions": [region("r1", "a"), region("r2", "b", at=1.0), region("r3", "a", at=2.0)]}
        kind, payload, logs = self.model(2, first)
        self.assertEqual((kind, payload), (TYPES["ARA_MODEL_APPLIED"], {"sources": 2, "regions": 3}))
        self.assertEqual(logs[0], "ara edits: createMusicalContext=1 createRegionSequence=1 createAudioSource=2 "
                                  "enableAudioSourceSamplesAccess=2 createAudioModification=3 createPlaybackRegion=3 "
                                  "addRegionSequence=1")
        # Each source read from -100: 100 zeros, its frames, 50 zeros.
        a = [0.0] * 100 + [(100 * k - 2500) / 32768 for k in range(50)] + [0.0] * 50
        b = [0.0] * 100 + [k / 32768 for k in range(30)] + [0.0] * 50
        reads = {line.split(":")[0]: [float(v) for v in line.split(": ")[1].split(",")] for line in logs[1:3]}
        self.assertEqual(reads, {"ara read a": a, "ara read b": b})
        self.assertEqual(logs[3], "ara activated")  # stopped for the new regions, then activated again

        cases = [
            # (what changes, model, reply, ARA lines)
            ("nothing", first, {"sources": 2, "regions": 3}, ["ara edits: none"]),
            ("a source's name only", dict(first, sources=[source("a", self.a, "Renamed"), source("b", self.b)]),
             {"sources": 2, "regions": 3}, ["ara edits: none"]),
            ("a region moved", dict(first, regions=[region("r1", "a"), region("r2", "b", at=1.5), region("r3", "a", at=2.0)]),
             {"sources": 2, "regions": 3}, ["ara edits: updatePlaybackRegionProperties=1"]),
            ("the tempo", dict(first, regions=[region("r1", "a"), region("r2", "b", at=1.5), region("r3", "a", at=2.0)],
                               tempo=[{"time": 0, "beat": 0}, {"time": 1, "beat": 3}]),
             {"sources": 2, "regions": 3}, ["ara edits: updateMusicalContextContent=1"]),
            ("an unreadable file", dict(first, sources=[source("a", self.a), source("b", self.b),
                                                        source("x", Path(self.folder.name) / "missing.wav")]),
             None, []),
            ("a source's path", dict(first, sources=[source("a", self.c), source("b", self.b)],
                                     regions=[region("r1", "a"), region("r2", "b", at=1.5), region("r3", "a", at=2.0)]),
             {"sources": 2, "regions": 3},
             ["ara edits: updateMusicalContextContent=1 destroyPlaybackRegion=2 destroyAudioModification=2 "
              "destroyAudioSource=1 createAudioSource=1 enableAudioSourceSamplesAccess=1 createAudioModification=2 "
              "createPlaybackRegion=2", "ara read a: " + ",".join(["0"] * 100 + ["0.000213623046875"] * 20 + ["0"] * 50),
              "ara activated"]),
            ("a region and its source gone", dict(first, sources=[source("a", self.c)], regions=[region("r1", "a")]),
             {"sources": 1, "regions": 1},
             ["ara edits: destroyPlaybackRegion=2 destroyAudioModification=2 destroyAudioSource=1",
              "ara activated"]),
        ]
        ident = 3
        for what, model, answer, lines in cases:
            with self.subTest(what=what):
                kind, payload, logs = self.model(ident, model)
                if answer is None:
                    missing = str(Path(self.folder.name) / "missing.wav")
                    self.assertEqual((kind, payload), (TYPES["ERROR"], {
                        "code": "ARA_MODEL_FAILED",
                        "message": "the audio of source x (%s) could not be read: cannot open %s: "
                                   "no such file or directory" % (missing, missing)}))
                else:
                    self.assertEqual((kind, payload), (TYPES["ARA_MODEL_APPLIED"], answer))
                self.assertEqual(logs, lines)
            ident += 1

    def test_model_refused(self):
        self.start()
        for text, message in [(b"[1]", "ARA_MODEL is a JSON object"),
                              (b'{"sources":[]}', "ARA_MODEL needs {sources: [...], regions: [...]}")]:
            self.host.request("ARA_MODEL", 9, text)
            self.assertEqual(self.reply()[:3], (TYPES["ERROR"], 9, {"code": "BAD_FRAME", "message": "ARA_MODEL: " + message}))

    def test_archives(self):
        self.start()
        self.model(2, {"sources": [source("a", self.a)], "regions": [region("r1", "a"), region("r2", "a")]})
        self.host.request("ARA_SAVE", 3)
        kind, ident, saved, _ = self.reply(raw=True)
        self.assertEqual((kind, ident), (TYPES["ARA_ARCHIVE"], 3))
        self.assertEqual(saved, b"ZENTARA1" + struct.pack("<I", 17) + b"org.zent.test.ara" + b"r1 r2")
        cases = [
            ("its own archive", saved, None, "ara restored org.zent.test.ara: r1 r2"),
            ("a compatible id", archive(b"org.zent.test.ara.1", b"r9"), None, "ara restored org.zent.test.ara.1: r9"),
            ("another magic", archive(ARCHIVE_ID, b"", magic=b"ZENTARA2"), "this is not a saved set of clip edits", None),
            ("eleven bytes", saved[:11], "this is not a saved set of clip edits", None),
            ("L past the end", archive(b"org.z", b"", length=6), "the saved clip edits are cut short", None),
            ("another plug-in", archive(b"org.other", b"r1"),
             "the saved clip edits were made by another plug-in (org.other)", None),
            ("no id", archive(b"", b"r1"), "the saved clip edits were made by another plug-in ()", None),
            ("refused by the plug-in", archive(ARCHIVE_ID, b"refuse"), "the plug-in could not read its saved edits",
             "ara restored org.zent.test.ara: refuse"),
        ]
        for what, data, error, line in cases:
            with self.subTest(what=what):
                self.host.request("ARA_RESTORE", 4, data)
                kind, ident, payload, logs = self.reply()
                if error:
                    self.assertEqual((kind, ident, payload), (TYPES["ERROR"], 4, {"code": "ARA_ARCHIVE_FAILED", "message": error}))
                else:
                    self.assertEqual((kind, ident, payload), (TYPES["ARA_RESTORED"], 4, {}))
                self.assertEqual([m for m in logs if m.startswith("ara restored")], [line] if line else [])

    def test_restore_before_first_model(self):
        self.start()
        self.host.request("ARA_RESTORE", 2, archive(ARCHIVE_ID, b"r1"))
        kind, ident, payload, logs = self.reply()
        self.assertEqual((kind, ident, payload), (TYPES["ARA_RESTORED"], 2, {}))
        self.assertEqual([m for m in logs if m.startswith("ara restored")], [])
        _, _, lines = self.model(3, {"sources": [], "regions": []})
        self.assertNotIn("ara restored org.zent.test.ara: r1", lines)
        _, answer, lines = self.model(4, {"sources": [source("a", self.a)], "regions": [region("r1", "a")]})
        self.assertEqual(answer, {"sources": 1, "regions": 1})
        self.assertIn("ara restored org.zent.test.ara: r1", lines)
        # A refusal in a cycle warns and the cycle still succeeds.
        self.host.request("ARA_RESTORE", 5, archive(ARCHIVE_ID, b"refuse"))
        self.reply()
        self.host.request("ARA_MODEL", 6, json.dumps({"sources": [source("a", self.a)],
                                                      "regions": [region("r1", "a"), region("r2", "a")]}).encode())
        kind, _, payload, logs = self.reply()
        self.assertEqual((kind, payload), (TYPES["ARA_MODEL_APPLIED"], {"sources": 1, "regions": 2}))
        self.assertIn("The plug-in did not take its saved edits for the clips just added.", logs)

    def test_playback_requests(self):
        self.requests = []
        self.start()
        self.model(2, {"sources": [source("a", self.a)], "regions": [region("r1", "a", name="requests")]})
        while len(self.requests) < 5:
            kind, ident, payload = self.host.read_frame()
            if kind == TYPES["ARA_PLAYBACK_REQUEST"]:
                self.requests.append((ident, json.loads(payload)))
        self.assertEqual(self.requests, [
            (0, {"request": "play"}), (0, {"request": "stop"}), (0, {"request": "locate", "time": 1.5}),
            (0, {"request": "cycle", "time": 4, "duration": 2}), (0, {"request": "loop", "on": True})])


if __name__ == "__main__":
    unittest.main()
