"""zent-plugin-host with CLAP plug-ins, end to end: scanning the test
plug-ins, and (through the frame peer) loading and processing them.

Run: python3 clap_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program;
the test plug-ins lie in test-plugins beside it).
"""

import json
import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import program  # noqa: E402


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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=1)
