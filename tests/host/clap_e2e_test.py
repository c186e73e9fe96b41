"""zent-plugin-host with CLAP plug-ins, end to end: scanning the test
plug-ins, and (through the frame peer) loading and processing them.

Run: python3 clap_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program;
the test plug-ins lie in test-plugins beside it).
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import TYPES, Host, parse_processed, process_payload, program, state_growth_kib  # noqa: E402
from lane_peer import Lane  # noqa: E402


def plugin(name):
    return os.path.join(os.path.dirname(program()), "test-plugins", "Zent Test %s.clap" % name)


def scan(path, env=None, fmt="CLAP"):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([program(), "--scan", fmt, path], capture_output=True, timeout=20,
                          stdin=subprocess.DEVNULL, env=environment)


def cut_copy(folder, name, size):
    """The first `size` bytes of a test plug-in, as a copy that did not finish
    leaves them, and the message that refuses it: the linker puts the section
    headers last, so the headers describe the whole file."""
    whole = plugin(name)
    cut = os.path.join(folder, "Cut %d.clap" % size)
    with open(whole, "rb") as source, open(cut, "wb") as out:
        out.write(source.read(size))
    return cut, "Linux could not load %s: %s is cut short: it holds %d bytes of the %d its ELF headers describe" % (
        cut, cut, size, os.path.getsize(whole))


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
        # The command line names the format in any case.
        for fmt in ["clap", "Clap"]:
            self.assertEqual(scan(plugin("Gain"), fmt=fmt).stdout, result.stdout, fmt)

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

    def test_file_cut_short(self):
        # The system's loader would map pages past the end of the file and
        # die of SIGBUS on the first touch: the file is refused before it.
        with tempfile.TemporaryDirectory() as folder:
            for size in (4096, os.path.getsize(plugin("Gain")) - 1):
                with self.subTest(size=size):
                    path, message = cut_copy(folder, "Gain", size)
                    result = scan(path)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stdout.decode(), json.dumps({"ok": False, "error": message},
                                                                        separators=(",", ":")) + "\n")

    def test_two_entries_pass(self):
        # Every plug-in of the effects file is described from a made instance.
        result = scan(plugin("Plugins"))
        self.assertEqual(result.returncode, 0)
        uids = [d["uid"] for d in json.loads(result.stdout.decode().splitlines()[-1])["plugins"]]
        self.assertEqual(uids, ["zent.test.delay", "zent.test.crash", "zent.test.hang", "zent.test.nan",
                                "zent.test.midi", "zent.test.ara"])



def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def load_request(uid="zent.test.gain", name="Gain", **extra):
    request = {"format": "CLAP", "path": plugin(name), "uid": uid, "sampleRate": 48000, "maxFrames": 64}
    request.update(extra)
    return json.dumps(request)


class Loaded(unittest.TestCase):
    """A host with zent.test.gain loaded (32-bit unless a test loads again)."""

    def start(self, address_space=None, **extra):
        self.host = Host(address_space=address_space)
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
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        cut, cut_message = cut_copy(folder, "Gain", 4096)
        cases = [
            ({"path": cut}, "LOAD_FAILED", cut_message),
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

    def test_long_session_of_states_keeps_its_memory(self):
        # Every SET_STATE lists the parameters again; an unchanged id list is
        # not kept once more, so 16,000 of them leave the host's memory where
        # it was (one list kept per request grew it by about 1.2 MB).
        self.start(address_space=1 << 30)
        self.assertLess(state_growth_kib(self.host, struct.pack("<d", 0.25)), 256)
        self.host.request("SET_PARAM", 2, '{"id":9,"value":1}')
        self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 2, {"code": "PARAM_UNKNOWN",
                                                                      "message": "No parameter 9."}))
        self.assertEqual(self.process(3, [1.0] * 4, [2.0] * 4), [(0.25,) * 4, (0.5,) * 4])

    def test_frames_take_effect_in_the_order_they_came(self):
        # A change, a state that takes 0.3 s to load, a change, then audio
        # sent at once: the audio meets the state and the second change.
        self.start()
        self.host.request("SET_PARAM", 2, '{"id":1,"value":1.75}')
        self.host.request("SET_STATE", 3, struct.pack("<dd", 0.125, 0.3))
        self.host.request("SET_PARAM", 4, '{"id":1,"value":1.25}')
        self.host.request("PROCESS", 5, process_payload(4, planes=[[1.0] * 4, [2.0] * 4]))
        self.assertEqual(self.host.read_json()[:2], (TYPES["STATE_SET"], 3))
        kind, ident, payload = self.host.read_frame()
        self.assertEqual((kind, ident), (TYPES["PROCESSED"], 5))
        self.assertEqual(parse_processed(payload)["planes"], [(1.25,) * 4, (2.5,) * 4])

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
    def loaded_host(self, uid, name="Faults", **extra):
        host = Host()
        self.addCleanup(host.kill)
        host.read_frame()
        host.request("LOAD", 1, load_request(uid, name, **extra))
        kind = TYPES["LOG"]
        while kind == TYPES["LOG"]:
            kind, _, _ = host.read_frame()
        self.assertEqual(kind, TYPES["LOADED"])
        return host

    def test_audio_thread_logs_arrive_through_the_tick(self):
        host = self.loaded_host("zent.test.logs")
        host.request("PROCESS", 2, process_payload(16))
        # The tick may relay lines between the call's end and its reply, so
        # the reply can come anywhere among them; the lines keep their order.
        frames = [host.read_frame() for _ in range(17)]
        self.assertEqual([f[:2] for f in frames if f[0] == TYPES["PROCESSED"]], [(TYPES["PROCESSED"], 2)])
        self.assertEqual([json.loads(f[2]) for f in frames if f[0] != TYPES["PROCESSED"]],
                         [{"level": "error", "message": "audio line %d" % (k + 1)} for k in range(16)])
        host.request("PARAM_TEXT", 3, '{"id":1,"value":1}')  # the 17th line never comes
        self.assertEqual(host.read_frame()[:2], (TYPES["ERROR"], 3))

    def test_latency_change_after_a_restart(self):
        host = self.loaded_host("zent.test.latency")
        host.request("PROCESS", 2, process_payload(16))
        # The tick may restart the plug-in between the call's end and its
        # reply, so LATENCY can come first.
        frames = sorted([host.read_frame(), host.read_frame()])
        self.assertEqual(frames[0], (TYPES["LATENCY"], 0, b'{"latency":32}'))
        self.assertEqual(frames[1][:2], (TYPES["PROCESSED"], 2))
        host.request("PROCESS", 3, process_payload(16, planes=[[1.0] * 16, [2.0] * 16]))
        self.assertEqual(parse_processed(host.read_frame()[2])["planes"], [(1.0,) * 16, (2.0,) * 16])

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



class Lanes(unittest.TestCase):
    """A host on a lane this test makes itself."""

    def start(self, uid="zent.test.gain", name="Gain", lane=None, **extra):
        self.lane = lane or Lane()
        self.addCleanup(self.lane.unlink)
        self.host = Host()
        self.addCleanup(self.host.kill)
        self.host.read_frame()
        self.host.request("LOAD", 1, load_request(uid, name, maxFrames=128, **extra))
        kind = TYPES["LOG"]
        while kind == TYPES["LOG"]:
            kind, _, loaded = self.host.read_json()
        self.assertEqual(kind, TYPES["LOADED"])
        return loaded

    def attach(self, ident=2, lane=None, **extra):
        request = {"lane": (lane or self.lane).name}
        request.update(extra)
        self.host.request("ATTACH_LANE", ident, json.dumps(request))
        kind, got, reply = self.host.read_json()
        self.assertEqual((kind, got), (TYPES["LANE_ATTACHED"], ident))
        if reply["ok"]:
            self.expect_priority_line(extra.get("offline", False))
        return reply

    def expect_priority_line(self, render=False):
        # The lane thread says how it was raised, through the tick.
        kind, ident, line = self.host.read_json()
        self.assertEqual((kind, ident, line["level"]), (TYPES["LOG"], 0, "info"))
        lines = (["the engine's audio lane runs on a thread at normal priority (a render)"] if render else
                 ["the engine's audio lane runs on a thread raised as: time-constraint",
                  "the engine's audio lane runs on a thread raised as: normal"])
        self.assertIn(line["message"], lines)

    def test_render_lane(self):
        self.start(offline=True)
        self.assertEqual(self.attach(), {"ok": False, "error":
                                         "An instance that serves a render takes only a render's lane."})
        self.assertEqual(self.attach(3, offline=True), {"ok": True, "latency": 0})
        self.lane.publish(0, [[1.0] * 128, [-1.0] * 128], flags=9)
        self.lane.wait_consumed(1)
        self.assertEqual([p[:2] for p in self.lane.output(0, 128)], [[0.5, 0.5], [-0.5, -0.5]])

    def test_attach_writes_the_header_and_slots_follow_parameter_events(self):
        self.start(precision=32)
        self.assertEqual(self.attach(), {"ok": True, "latency": 0})
        self.assertEqual((self.lane.get("hostPid"), self.lane.get("hostPrecision"), self.lane.get("pluginLatency")),
                         (self.host.proc.pid, 32, 0))
        # The reference: float32 input times the float32 gain in force at each frame.
        rng = random.Random(7)
        changes = {1: (37, 1.25), 3: (0, 0.0), 4: (127, 2.0)}
        gain, source = 0.5, [[], []]
        expected = [[], []]
        for n in range(5):
            planes = [[f32(rng.uniform(-1, 1)) for _ in range(128)] for _ in range(2)]
            events = [(changes[n][0], 1, 1, changes[n][1])] if n in changes else []
            self.lane.publish(n * 128, planes, events=events)
            self.lane.wait_consumed(n + 1)
            for k in range(128):
                if n in changes and k == changes[n][0]:
                    gain = changes[n][1]
                for c in range(2):
                    expected[c].append(f32(planes[c][k] * f32(gain)))
        self.assertEqual(self.lane.output(0, 5 * 128), expected)
        self.assertEqual((self.lane.get("produced"), self.lane.get("silentChunks")), (640, 0))

    def test_skipped_slot_gap_and_midi_out(self):
        self.start("zent.test.midi", "Plugins")
        self.attach()
        self.lane.publish(0, [[1.0] * 128, [1.0] * 128], events=[(5, 2, 0x90 | 60 << 8 | 99 << 16, 0.0)])
        self.lane.publish(128, [[1.0] * 128] * 3, channels=3)
        self.lane.wait_consumed(2)
        self.assertEqual((self.lane.get("produced"), self.lane.get("silentChunks")), (128, 0))
        self.assertEqual(self.lane.midi_entries(), [(5, 0x90 | 72 << 8 | 99 << 16)])
        # Ten frames the engine never sent are zeroed before the slot's own.
        self.lane.map[self.lane.ring_offset + 8 * 130:self.lane.ring_offset + 8 * 140] = struct.pack("<10d", *[9.0] * 10)
        self.lane.publish(138, [[0.25] * 128, [0.5] * 128])
        self.lane.wait_consumed(3)
        out = self.lane.output(128, 138)
        self.assertEqual(out[0][:10], [0.0] * 10)
        self.assertEqual(out[0][10:], [0.25] * 128)
        self.assertEqual(out[1][10:], [0.5] * 128)

    def test_closing_detach_and_reattach(self):
        self.start()
        self.assertTrue(self.attach()["ok"])
        self.host.request("PROCESS", 3, process_payload(4, planes=[[1.0] * 4, [1.0] * 4]))
        self.assertEqual(parse_processed(self.host.read_frame()[2])["planes"][0], (0.0,) * 4)
        self.lane.close()
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:  # the thread ends: PROCESS plays the plug-in again
            self.host.request("PROCESS", 4, process_payload(4, planes=[[1.0] * 4, [1.0] * 4]))
            if parse_processed(self.host.read_frame()[2])["planes"][0] == (0.5,) * 4:
                break
            time.sleep(0.01)
        else:
            self.fail("PROCESS stayed silent after the lane closed")
        self.host.request("DETACH_LANE", 5)
        self.assertEqual(self.host.read_frame(), (TYPES["LANE_DETACHED"], 5, b"{}"))
        second = Lane()
        self.addCleanup(second.unlink)
        self.assertTrue(self.attach(6, second)["ok"])
        third = Lane()
        self.addCleanup(third.unlink)
        self.assertTrue(self.attach(7, third)["ok"])  # stops the second lane's thread first
        third.publish(0, [[2.0] * 128, [2.0] * 128])
        third.wait_consumed(1)
        self.assertEqual(third.output(0, 2)[0], [1.0, 1.0])
        self.assertEqual(second.get("consumed"), 0)

    def test_attach_refusals(self):
        self.start()
        long_lane = Lane(chunk=256, ring=1024)
        self.addCleanup(long_lane.unlink)
        cases = [
            ({"lane": ""}, "ATTACH_LANE needs {lane}."),
            ({}, "ATTACH_LANE needs {lane}."),
            ({"lane": self.lane.name, "offline": True}, "A live instance takes no render's lane."),
            ({"lane": "/zent-lane-1-999999"},
             "The engine's audio lane could not be opened: there is no lane /zent-lane-1-999999 (2)"),
            ({"lane": long_lane.name},
             "The engine's audio lane could not be opened: the lane's chunks are longer than maxFrames"),
        ]
        for n, (request, message) in enumerate(cases):
            with self.subTest(request=request):
                self.host.request("ATTACH_LANE", 10 + n, json.dumps(request))
                self.assertEqual(self.host.read_json(), (TYPES["LANE_ATTACHED"], 10 + n,
                                                         {"ok": False, "error": message}))

    def test_render_lane_restarts_between_slots(self):
        # The plug-in asks for a restart in its first slot; the second slot waits
        # for it, and nothing is answered with silence.
        self.start("zent.test.latency", "Faults", offline=True)
        self.attach(offline=True)
        for n in range(3):
            self.lane.publish(n * 128, [[1.0] * 128, [2.0] * 128], flags=9)
            self.lane.wait_consumed(n + 1)
            if n == 1:
                self.assertEqual(self.lane.get("pluginLatency"), 32)
        self.assertEqual(self.host.read_json(), (TYPES["LATENCY"], 0, {"latency": 32}))
        self.assertEqual(self.lane.get("silentChunks"), 0)
        self.assertEqual(self.lane.output(0, 384), [[1.0] * 384, [2.0] * 384])

    def test_load_with_a_lane(self):
        lane = Lane()
        self.addCleanup(lane.unlink)
        self.host = Host()
        self.addCleanup(self.host.kill)
        self.host.read_frame()
        self.host.request("LOAD", 1, load_request("zent.test.delay", "Plugins", maxFrames=128, lane=lane.name))
        kind = TYPES["LOG"]
        while kind == TYPES["LOG"]:
            kind, _, loaded = self.host.read_json()
        self.assertEqual((kind, loaded["lane"], list(loaded)[-1]), (TYPES["LOADED"], True, "lane"))
        self.expect_priority_line()
        self.assertEqual((lane.get("pluginLatency"), lane.get("hostPrecision")), (64, 64))
        lane.publish(0, [[float(k) for k in range(128)]] * 2)
        lane.wait_consumed(1)
        self.assertEqual(lane.output(0, 128)[0], [0.0] * 64 + [float(k) for k in range(64)])

    def test_hang_leaves_the_host_answering(self):
        self.start("zent.test.hang", "Plugins")
        self.attach()
        for n in range(188):  # 24,064 frames
            self.lane.publish(n * 128, [[0.0] * 128] * 2)
            self.lane.wait_consumed(n + 1)
        self.lane.publish(188 * 128, [[0.0] * 128] * 2)  # this slot hangs for 3 s
        time.sleep(0.3)
        self.host.request("PROCESS", 3, process_payload(16))
        with self.assertRaises(TimeoutError):
            self.host.read_frame(timeout=0.25)
        started = time.monotonic()
        self.host.request("DETACH_LANE", 4)
        kinds = {}
        for _ in range(2):
            kind, ident, payload = self.host.read_json(timeout=5)
            kinds[kind] = (ident, payload)
        self.assertGreater(time.monotonic() - started, 1.9)
        self.assertEqual(kinds[TYPES["LANE_DETACHED"]], (4, {
            "ok": False, "error": "the plug-in is stuck in a chunk on the lane's thread, which was left"}))
        self.assertEqual(kinds[TYPES["LOG"]][1]["level"], "error")
        self.assertTrue(kinds[TYPES["LOG"]][1]["message"].startswith("The plug-in has been inside one chunk"))
        self.host.request("ATTACH_LANE", 5, json.dumps({"lane": self.lane.name}))
        self.assertEqual(self.host.read_json(), (TYPES["LANE_ATTACHED"], 5, {
            "ok": False, "error": "The plug-in is stuck in a chunk on its last lane's thread."}))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=1)
