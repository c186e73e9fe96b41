"""zent-plugin-host's AU format on Linux, end to end: no Audio Unit is
installed, so a full scan and every LOAD fail with their texts, and a bundle
scan reads the Info.plist the test writes (plistlib makes it, XML or binary)
and finds none of its units registered.

Run: python3 au_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program).
"""

import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import TYPES, Host, program  # noqa: E402


def scan(path):
    return subprocess.run([program(), "--scan", "AU", path], capture_output=True, timeout=20,
                          stdin=subprocess.DEVNULL)


def component(type_, subtype, maker):
    return {"type": type_, "subtype": subtype, "manufacturer": maker, "name": "Zent: Test", "version": 65536}


def unregistered(*uids):
    return "".join("%s is not registered with the system. " % uid for uid in uids)


class Scan(unittest.TestCase):
    def test_installed(self):
        result = scan("")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b'{"ok":false,"error":"No Audio Units are installed."}\n')

    def test_bundles(self):
        with tempfile.TemporaryDirectory() as folder:
            def bundle(name, info=None, raw=None, binary=False):
                path = os.path.join(folder, name + ".component")
                os.makedirs(os.path.join(path, "Contents"))
                if info is not None:
                    raw = plistlib.dumps(info, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
                if raw is not None:
                    with open(os.path.join(path, "Contents", "Info.plist"), "wb") as f:
                        f.write(raw)
                return path

            def refused(path):
                return "%s is not an Audio Unit bundle (no AudioComponents in its Info.plist)." % path

            two = [component("aufx", "abcd", "wxyz"), component("aumu", "Synt", "Zent")]
            skipped = ["not a dictionary", {"type": "aufx", "subtype": "abc", "manufacturer": "wxyz"},
                       {"type": "aufx", "subtype": "abcde", "manufacturer": "wxyz"},
                       {"type": "aufx", "subtype": 1234, "manufacturer": "wxyz"}, {"type": "aufx"},
                       component("augn", "Gen1", "Zent")]
            rows = [
                ("no Info.plist", bundle("Bare"), refused),
                ("not a property list", bundle("Text", raw=b"not a property list"), refused),
                ("empty file", bundle("Empty", raw=b""), refused),
                ("no AudioComponents", bundle("Other", {"CFBundleName": "Other"}), refused),
                ("AudioComponents not an array", bundle("Dict", {"AudioComponents": {"type": "aufx"}}), refused),
                ("a list that is no dictionary", bundle("List", raw=plistlib.dumps([two[0]])), refused),
                ("empty list", bundle("None", {"AudioComponents": []}), lambda p: "No Audio Units in %s." % p),
                ("only an output unit", bundle("Out", {"AudioComponents": [component("auou", "ahal", "appl")]}),
                 lambda p: "No Audio Units in %s." % p),
                ("two units, XML", bundle("Two", {"AudioComponents": two}),
                 lambda p: unregistered("aufx:abcd:wxyz", "aumu:Synt:Zent")),
                ("two units, binary", bundle("TwoBin", {"AudioComponents": two}, binary=True),
                 lambda p: unregistered("aufx:abcd:wxyz", "aumu:Synt:Zent")),
                ("malformed entries skipped", bundle("Skips", {"AudioComponents": skipped}),
                 lambda p: unregistered("augn:Gen1:Zent")),
                ("no such bundle", os.path.join(folder, "Nowhere.component"),
                 lambda p: "There is no plug-in at %s." % p),
            ]
            for name, path, message in rows:
                with self.subTest(name):
                    result = scan(path)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(json.loads(result.stdout), {"ok": False, "error": message(path)})


class Load(unittest.TestCase):
    def test_load_failures(self):
        rows = [
            ("aufx:abcd:wxyz", "No Audio Unit aufx:abcd:wxyz is installed."),
            ("aumu:Synt:Zent", "No Audio Unit aumu:Synt:Zent is installed."),
            ("auou:ahal:appl", "No Audio Unit auou:ahal:appl is installed."),
            ("aufx:abcd:wxy", '"aufx:abcd:wxy" is not an Audio Unit id (type:subtype:manufacturer).'),
            ("aufx:abcd:wxyzz", '"aufx:abcd:wxyzz" is not an Audio Unit id (type:subtype:manufacturer).'),
            ("aufx-abcd:wxyz", '"aufx-abcd:wxyz" is not an Audio Unit id (type:subtype:manufacturer).'),
            ("aufx:abcdXwxyz", '"aufx:abcdXwxyz" is not an Audio Unit id (type:subtype:manufacturer).'),
            ("", '"" is not an Audio Unit id (type:subtype:manufacturer).'),
        ]
        host = Host()
        self.addCleanup(host.kill)
        self.assertEqual(host.read_frame()[0], TYPES["HELLO"])
        for n, (uid, message) in enumerate(rows):
            with self.subTest(uid=uid):
                host.request("LOAD", 10 + n, json.dumps({"format": "AU", "path": "", "uid": uid,
                                                          "sampleRate": 48000, "maxFrames": 64}))
                kind, ident, payload = host.read_json()
                while kind == TYPES["LOG"]:
                    kind, ident, payload = host.read_json()
                self.assertEqual((kind, ident, payload),
                                 (TYPES["ERROR"], 10 + n, {"code": "LOAD_FAILED", "message": message}))
        host.request("QUIT")
        self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
