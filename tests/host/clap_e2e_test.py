"""zent-plugin-host with CLAP plug-ins, end to end: scanning the test
plug-ins, and (through the frame peer) loading and processing them.

Run: python3 clap_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program;
the test plug-ins lie in test-plugins beside it).
"""

import json
import os
import struct
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import TYPES, Host, parse_processed, process_payload, program  # noqa: E402


def plugin(name):
    return os.path.join(os.path.dirname(program()), "test-plugins", "Zent Test %s.clap" % name)


def scan(path, env=None):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([program(), "--scan", "CLAP", path], capture_output=True, timeout=20,
                          stdin=subprocess.DEVNULL, env=environment)


def described(uid, name, kind, category, inputs=2, outputs=2, ara=False):
    d = {"format": "CLAP", "uid": uid, "name": name, "vendor": "zent", "version": "1.0.1", "kind": kind,
         "category": category, "inputs": inputs, "outputs": outputs, "hasEditor": False, "sidechain": 0}
    if ara:
        d["ara"] = True
    return d


class Scan(unittest.TestCase):
    def test_gain_exact_lines(self):
        result = scan(plugin("Gain"))
        self.assertEqual(result.returncode, 0, result.stderr)
        gain = ('{"format":"CLAP","uid":"zent.test.gain","name":"Zent Test Gain","vendor":"zent",'
                '"version":"1.0.1","kind":"effect","category":"audio-effect,stereo","inputs":2,"outputs":2,'
                '"hasEditor":false,"sidechain":0}')
        self.assertEqual(result.stdout.decode(), '{"found":%s}\n{"ok":true,"plugins":[%s]}\n' % (gain, gain))

    def test_descriptor_rules(self):
        # Kind table, an empty name, ARA from a feature of a plug-in that cannot
        # be made, a plug-in whose init fails (described from its descriptor).
        result = scan(plugin("Faults"))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.decode().splitlines()]
        expected = [
            described("zent.test.kinds", "Kinds", "instrument", "analyzer,instrument"),
            described("zent.test.unnamed", "zent.test.unnamed", "midi", "note-detector"),
            described("zent.test.ara-only", "ARA Only", "unknown", "ara:required", 0, 0, ara=True),
            described("zent.test.bare", "Bare", "unknown", ""),
            described("zent.test.noinit", "No Init", "effect", "audio-effect", 0, 0),
            described("zent.test.talker", "Talker", "unknown", ""),
            described("zent.test.logs", "Logs", "effect", "audio-effect"),
            described("zent.test.latency", "Latency", "effect", "audio-effect"),
        ]
        self.assertEqual(lines[:-1], [{"found": d} for d in expected])
        self.assertEqual(lines[-1], {"ok": True, "plugins": expected})
        self.assertEqual(list(lines[2]["found"])[-1], "ara")
        # The warning while scanned is shown, the debug line is not.
        self.assertIn("[plug-in] warn: a warning while scanned\n", result.stderr.decode())
        self.assertNotIn("debug", result.stderr.decode())

    def test_refusals(self):
        deinit = {"ZENT_TEST_PLUGIN_SAY_DEINIT": "1"}
        folder = os.path.dirname(plugin("Gain"))
        cases = [
            (plugin("Old"), plugin("Old") + " is built for CLAP 0.9, which this host cannot load", False),
            (plugin("No Create"), plugin("No Create") + " has no CLAP plug-in factory", True),
            (plugin("Empty"), "There are no plug-ins in " + plugin("Empty") + ".", True),
            (folder, folder + " is not a bundle (a CLAP plug-in on Linux is a .clap shared library)", False),
            ("/nowhere.clap", "There is no plug-in at /nowhere.clap.", False),
            ("/etc/hostname", "Linux could not load /etc/hostname: ", False),
        ]
        for path, message, deinit_runs in cases:
            with self.subTest(path=path):
                result = scan(path, deinit)
                self.assertEqual(result.returncode, 1)
                line = json.loads(result.stdout)
                self.assertEqual(list(line), ["ok", "error"])
                self.assertFalse(line["ok"])
                self.assertTrue(line["error"].startswith(message), line["error"])
                self.assertEqual("[zent-test-plugin] deinit\n" in result.stderr.decode(), deinit_runs)

    def test_two_entries_pass(self):
        # Every plug-in of the effects file is described from a made instance.
        result = scan(plugin("Plugins"))
        self.assertEqual(result.returncode, 0)
        uids = [d["uid"] for d in json.loads(result.stdout.decode().splitlines()[-1])["plugins"]]
        self.assertEqual(uids, ["zent.test.delay", "zent.test.crash", "zent.test.hang", "zent.test.nan",
                                "zent.test.midi"])



def load_request(uid="zent.test.gain", name="Gain", **extra):
    request = {"format": "CLAP", "path": plugin(name), "uid": uid, "sampleRate": 48000, "maxFrames": 64}
    request.update(extra)
    return json.dumps(request)


class Loaded(unittest.TestCase):
    """A host with zent.test.gain loaded (32-bit unless a test loads again)."""

    def start(self, **extra):
        self.host = Host()
        self.addCleanup(self.host.kill)
        self.assertEqual(self.host.read_frame()[0], TYPES["HELLO"])
        self.host.request("LOAD", 1, load_request(**extra))
        while True:
            kind, ident, payload = self.host.read_json()
            if kind != TYPES["LOG"]:
                return kind, ident, payload

    def process(self, ident, left, right, events=()):
        self.host.request("PROCESS", ident, process_payload(len(left), planes=[left, right], events=events))
        kind, got, payload = self.host.read_frame()
        self.assertEqual((kind, got), (TYPES["PROCESSED"], ident))
        return parse_processed(payload)["planes"]

    def reply(self):
        kind, ident, payload = self.host.read_frame()
        return kind, ident, payload

    def test_loaded_members_and_precision(self):
        for asked, given in [(64, 64), (32, 32), (None, 64)]:
            with self.subTest(precision=asked):
                kind, ident, loaded = self.start(**({} if asked is None else {"precision": asked}))
                self.assertEqual((kind, ident), (TYPES["LOADED"], 1))
                self.assertEqual(list(loaded), ["format", "uid", "name", "vendor", "version", "kind", "category",
                                                "inputs", "outputs", "hasEditor", "sidechain", "latency",
                                                "precision", "tail", "params"])
                self.assertEqual(loaded["precision"], given)
                self.assertEqual((loaded["latency"], loaded["tail"]), (0, 0))
                self.assertEqual(loaded["params"], [{"id": 1, "name": "Gain", "module": "", "min": 0, "max": 2,
                                                     "default": 0.5, "steps": 0, "flags": 1, "unit": "",
                                                     "value": 0.5}])
                self.host.kill()

    def test_loaded_with_latency_and_ara_asked(self):
        kind, _, loaded = self.start(uid="zent.test.delay", name="Plugins", ara=True)
        self.assertEqual(kind, TYPES["LOADED"])
        self.assertEqual(loaded["latency"], 64)
        self.assertEqual(list(loaded)[-2:], ["ara", "araError"])
        self.assertEqual((loaded["ara"], loaded["araError"]), (False, "the plug-in does not offer clip access (ARA)"))

    def test_load_errors(self):
        gain = plugin("Gain")
        cases = [
            ({"precision": 48, "sampleRate": 999.99}, "BAD_FRAME", "LOAD's precision is 32 or 64."),
            ({"sampleRate": 999.99}, "LOAD_FAILED", "The sample rate must be between 1,000 and 1,536,000 Hz."),
            ({"sampleRate": 1536000.5}, "LOAD_FAILED", "The sample rate must be between 1,000 and 1,536,000 Hz."),
            ({"maxFrames": 0}, "LOAD_FAILED", "maxFrames must be a whole number from 1 to 65,536."),
            ({"maxFrames": 65537}, "LOAD_FAILED", "maxFrames must be a whole number from 1 to 65,536."),
            ({"maxFrames": 512.5}, "LOAD_FAILED", "maxFrames must be a whole number from 1 to 65,536."),
            ({"format": "clap"}, "FORMAT_UNAVAILABLE", "This zent-plugin-host cannot load clap plug-ins."),
            ({"path": gain + ".missing"}, "NO_SUCH_PLUGIN", "There is no plug-in at %s.missing." % gain),
            ({"uid": "zent.test.none"}, "LOAD_FAILED", "There is no plug-in zent.test.none in %s." % gain),
            ({"uid": "zent.test.noinit", "path": plugin("Faults")}, "LOAD_FAILED",
             "The plug-in zent.test.noinit did not initialise."),
            ({"path": plugin("Old")}, "LOAD_FAILED",
             plugin("Old") + " is built for CLAP 0.9, which this host cannot load"),
        ]
        self.host = Host()
        self.addCleanup(self.host.kill)
        self.host.read_frame()
        for n, (change, code, message) in enumerate(cases):
            with self.subTest(change=change):
                request = json.loads(load_request())
                request.update(change)
                self.host.request("LOAD", 10 + n, json.dumps(request))
                kind, ident, payload = self.host.read_json()
                while kind == TYPES["LOG"]:
                    kind, ident, payload = self.host.read_json()
                self.assertEqual((kind, ident, payload), (TYPES["ERROR"], 10 + n, {"code": code, "message": message}))
        # The failures left no plug-in: a good LOAD works, a second one does not.
        self.host.request("LOAD", 30, load_request())
        kind = TYPES["LOG"]
        while kind == TYPES["LOG"]:
            kind, ident, _ = self.host.read_json()
        self.assertEqual((kind, ident), (TYPES["LOADED"], 30))
        self.host.request("LOAD", 31, "not even json")
        self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 31, {
            "code": "LOAD_FAILED", "message": "A plug-in is already loaded in this host."}))

    def test_gain_process_and_parameters(self):
        for precision in (32, 64):
            with self.subTest(precision=precision):
                self.start(precision=precision)
                left = [0.1 * k - 3.0 for k in range(100)]
                right = [1.0 / (k + 1) for k in range(100)]
                out = self.process(2, left, right)
                f32 = lambda x: struct.unpack("<f", struct.pack("<f", x))[0]  # noqa: E731
                self.assertEqual(out, [tuple(f32(f32(x) * 0.5) for x in left), tuple(f32(f32(x) * 0.5) for x in right)])
                # Two changes before a PROCESS: the last one, from the call's first frame; an
                # event in the frame applies from its own frame on.
                self.host.request("SET_PARAM", 3, '{"id":1,"value":0.75}')
                self.host.request("SET_PARAM", 4, '{"id":1,"value":1.5}')
                out = self.process(5, [1.0] * 6, [-2.0] * 6, events=[(4, 1, 1, 2.0)])
                self.assertEqual(out, [(1.5,) * 4 + (2.0,) * 2, (-3.0,) * 4 + (-4.0,) * 2])
                self.host.kill()

    def test_text_and_state(self):
        self.start()
        self.host.request("PARAM_TEXT", 2, '{"id":1,"value":0.5}')
        self.assertEqual(self.reply(), (TYPES["PARAM_TEXT_REPLY"], 2, b'{"id":1,"value":0.5,"text":"0.50"}'))
        self.host.request("GET_STATE", 3)
        self.assertEqual(self.reply(), (TYPES["STATE"], 3, struct.pack("<d", 0.5)))
        self.host.request("SET_STATE", 4, struct.pack("<d", 0.25))
        kind, ident, payload = self.host.read_json()
        self.assertEqual((kind, ident, payload["params"][0]["value"]), (TYPES["STATE_SET"], 4, 0.25))
        self.host.request("GET_STATE", 5)
        self.assertEqual(self.reply(), (TYPES["STATE"], 5, struct.pack("<d", 0.25)))
        self.host.request("SET_STATE", 6, b"short")
        self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 6, {
            "code": "STATE_FAILED", "message": "The plug-in did not take that state."}))
        # A change, a state, a change: the state, then the second change.
        self.host.request("SET_PARAM", 7, '{"id":1,"value":1.75}')
        self.host.request("SET_STATE", 8, struct.pack("<d", 0.125))
        self.host.request("SET_PARAM", 9, '{"id":1,"value":1.25}')
        self.assertEqual(self.host.read_json()[:2], (TYPES["STATE_SET"], 8))
        self.assertEqual(self.process(10, [1.0] * 4, [2.0] * 4), [(1.25,) * 4, (2.5,) * 4])
        self.host.request("GET_STATE", 11)
        self.assertEqual(self.reply(), (TYPES["STATE"], 11, struct.pack("<d", 1.25)))

    def test_set_param_refusals(self):
        self.start()
        bad = "SET_PARAM needs {id, value}: a parameter id and a finite value."
        cases = [('{"id":1.5,"value":0}', "BAD_FRAME", bad), ('{"id":-1,"value":0}', "BAD_FRAME", bad),
                 ('{"id":4294967296,"value":0}', "BAD_FRAME", bad), ('{"id":1,"value":1e999}', "BAD_FRAME", bad),
                 ('{"id":1}', "BAD_FRAME", bad), ('{"id":9,"value":1}', "PARAM_UNKNOWN", "No parameter 9."),
                 ('{"id":-0,"value":1}', "PARAM_UNKNOWN", "No parameter 0.")]
        for n, (payload, code, message) in enumerate(cases):
            with self.subTest(payload=payload):
                self.host.request("SET_PARAM", 20 + n, payload)
                self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 20 + n, {"code": code, "message": message}))
        self.host.request("PARAM_TEXT", 40, '{"id":9,"value":1}')
        self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 40, {"code": "PARAM_UNKNOWN",
                                                                       "message": "No parameter 9."}))
        self.host.request("PARAM_TEXT", 41, '{"id":1}')
        self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 41, {"code": "BAD_FRAME",
                                                                       "message": "PARAM_TEXT needs {id, value}."}))

    def test_idle_change_reaches_plugin_by_flush(self):
        # No PROCESS: the change goes to the plug-in through a flush.
        self.start()
        self.host.request("SET_PARAM", 2, '{"id":1,"value":1.5}')
        time.sleep(0.2)
        self.host.request("GET_STATE", 3)
        self.assertEqual(self.reply(), (TYPES["STATE"], 3, struct.pack("<d", 1.5)))


class Faults(unittest.TestCase):
    def test_crash_ends_only_the_host(self):
        host = Host()
        self.addCleanup(host.kill)
        host.read_frame()
        host.request("LOAD", 1, load_request("zent.test.crash", "Plugins", maxFrames=4096))
        kind = TYPES["LOG"]
        while kind == TYPES["LOG"]:
            kind, _, _ = host.read_frame()
        self.assertEqual(kind, TYPES["LOADED"])
        for n in range(6):  # 24,576 frames pass
            host.request("PROCESS", 2 + n, process_payload(4096))
            self.assertEqual(host.read_frame()[0], TYPES["PROCESSED"])
        host.request("PROCESS", 9, process_payload(64))
        self.assertTrue(host.output_ends())
        self.assertEqual(host.wait(), -11)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=1)
