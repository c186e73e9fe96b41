"""zent-plugin-host with VST3 modules, end to end: scanning the test modules,
and (through the frame peer) loading, processing, parameters and the saved
state "ZVS3".

Run: python3 vst3_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program;
the test modules lie in test-plugins beside it).
"""

import json
import os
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

GAIN_UID = "5A454E54544553544741494E56535433"  # "ZENTTESTGAINVST3"
SPLIT_UID = "ZENTTESTSPLITCMP".encode().hex().upper()
BAD_STATE = "That state is not a VST3 state saved by Rero Rodadu."


def module(name):
    return os.path.join(os.path.dirname(program()), "test-plugins", "Zent Test %s.vst3" % name)


def cut_bundle(folder, name, size):
    """A bundle holding the first `size` bytes of a test module's shared
    object, as a copy that did not finish leaves it, and the message that
    refuses it (the section headers come last: they describe the whole file)."""
    whole = os.path.join(module(name), "Contents", "x86_64-linux", "Zent Test %s.so" % name)
    bundle = os.path.join(folder, "Cut.vst3")
    inside = os.path.join(bundle, "Contents", "x86_64-linux")
    os.makedirs(inside, exist_ok=True)
    with open(whole, "rb") as source, open(os.path.join(inside, "Cut.so"), "wb") as out:
        out.write(source.read(size))
    return bundle, "Could not load %s: %s/Cut.so is cut short: it holds %d bytes of the %d its ELF headers describe." % (
        bundle, inside, size, os.path.getsize(whole))


def scan(path, env=None):
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([program(), "--scan", "VST3", path], capture_output=True, timeout=20,
                          stdin=subprocess.DEVNULL, env=environment)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def zvs3(component, controller=b"", version=1, c=None, k=None):
    """A state in the "ZVS3" layout, worked out here from the layout table."""
    c = len(component) if c is None else c
    k = len(controller) if k is None else k
    return b"ZVS3" + struct.pack("<IQ", version, c) + component + struct.pack("<Q", k) + controller


def read_zvs3(state):
    """(component bytes, controller bytes) of a state, checking its whole length."""
    magic, version, c = struct.unpack_from("<4sIQ", state, 0)
    (k,) = struct.unpack_from("<Q", state, 16 + c)
    assert (magic, version) == (b"ZVS3", 1), state
    assert len(state) == 24 + c + k, (len(state), c, k)
    return state[16:16 + c], state[24 + c:]


class Scan(unittest.TestCase):
    def test_gain_exact_lines(self):
        result = scan(module("Gain"))
        self.assertEqual(result.returncode, 0, result.stderr)
        gain = ('{"format":"VST3","uid":"5A454E54544553544741494E56535433","name":"Zent Test Gain VST3",'
                '"vendor":"zent","version":"1.0.1","kind":"effect","category":"Fx","inputs":2,"outputs":2,'
                '"hasEditor":false,"sidechain":0}')
        self.assertEqual(result.stdout.decode(), '{"found":%s}\n{"ok":true,"plugins":[%s]}\n' % (gain, gain))

    def test_split_and_faults_descriptions(self):
        # The split class takes the factory's vendor (its own is empty) and
        # lists its side-chain; a controller class is no audio class.
        result = scan(module("Split"))
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = json.loads(result.stdout.decode().splitlines()[-1])["plugins"]
        self.assertEqual(listed, [{"format": "VST3", "uid": SPLIT_UID, "name": "Zent Test Split",
                                   "vendor": "zent split", "version": "1.0.1", "kind": "effect",
                                   "category": "Fx|Dynamics", "inputs": 2, "outputs": 2, "hasEditor": False,
                                   "sidechain": 2}])
        # The last class of the faults module fails to initialise: the scan
        # still succeeds with the other three and says nothing of it.
        result = scan(module("Faults"))
        self.assertEqual(result.returncode, 0, result.stderr)
        names = [d["name"] for d in json.loads(result.stdout.decode().splitlines()[-1])["plugins"]]
        self.assertEqual(names, ["Restarter", "Only 32", "Refusing", "Throws On Activation", "Throws In Calls"])
        self.assertNotIn("Init Fails", result.stdout.decode())

    def test_kind_table(self):
        # The first matching row wins: Instrument, Generator without an effect
        # word, no main output with event buses both ways, an effect word,
        # audio both ways, else unknown.
        result = scan(module("Shapes"))
        self.assertEqual(result.returncode, 0, result.stderr)
        listed = [(d["name"], d["kind"], d["inputs"], d["outputs"])
                  for d in json.loads(result.stdout.decode().splitlines()[-1])["plugins"]]
        self.assertEqual(listed, [
            ("Fx Generator", "effect", 2, 2), ("Synth", "instrument", 0, 2), ("Generator", "instrument", 0, 2),
            ("Plain", "effect", 2, 2), ("Midi Fx", "midi", 2, 0), ("Midi Instrument", "instrument", 0, 0),
            ("Out Only", "unknown", 0, 2), ("Mono In", "effect", 1, 2), ("Mono Synth", "instrument", 0, 1),
            ("Quad", "effect", 4, 4), ("Ara First", "effect", 2, 2), ("Ara Both", "effect", 2, 2),
            ("No Controller", "effect", 2, 2)])
        # ARA only when both of its entry points answer; no controller, no editor.
        plugins = json.loads(result.stdout.decode().splitlines()[-1])["plugins"]
        self.assertEqual([d.get("ara", False) for d in plugins[-3:]], [False, True, False])
        self.assertEqual(plugins[-1]["hasEditor"], False)

    def test_refusals(self):
        with tempfile.TemporaryDirectory() as folder:
            bundle = os.path.join(folder, "Nothing.vst3")
            os.makedirs(os.path.join(bundle, "Contents", "x86_64-linux"))
            not_elf = os.path.join(folder, "Text.vst3")
            with open(not_elf, "w") as f:
                f.write("not a module")
            cut, cut_message = cut_bundle(folder, "Gain", 4096)
            # The system loader's reason follows the path (its words are the
            # loader's: only their start is the host's).
            loader = "Could not load %s: %s" % (bundle, os.path.join(bundle, "Contents", "x86_64-linux", "Nothing.so"))
            cases = [
                (bundle, loader + ": "),
                (not_elf, "Could not load %s: %s: " % (not_elf, not_elf)),
                (cut, cut_message),
                (module("Empty"), "No VST3 audio classes in %s." % module("Empty")),
                (module("Broken"), "Init Fails: The plug-in's component did not initialise. "
                                   "Thrower: the plug-in threw. "),
                ("/nowhere.vst3", "There is no plug-in at /nowhere.vst3."),
            ]
            for path, message in cases:
                with self.subTest(path=path):
                    result = scan(path)
                    self.assertEqual(result.returncode, 1)
                    line = json.loads(result.stdout)
                    self.assertEqual((list(line), line["ok"]), (["ok", "error"], False))
                    if message.endswith(": "):
                        self.assertTrue(line["error"].startswith(message) and line["error"].endswith("."), line)
                        self.assertGreater(len(line["error"]), len(message) + 1)
                    else:
                        self.assertEqual(line["error"], message)

    def test_module_entry_and_exit(self):
        result = scan(module("Gain"), {"ZENT_TEST_PLUGIN_SAY_ENTRY": "1", "ZENT_TEST_PLUGIN_SAY_TERMINATE": "1"})
        self.assertEqual(result.returncode, 0)
        lines = [line for line in result.stderr.decode().splitlines() if line.startswith("[zent-test-plugin]")]
        self.assertEqual(lines, ["[zent-test-plugin] ModuleEntry", "[zent-test-plugin] terminate Zent Test Gain VST3",
                                 "[zent-test-plugin] ModuleExit"])


def load_request(uid=GAIN_UID, name="Gain", **extra):
    request = {"format": "VST3", "path": module(name), "uid": uid, "sampleRate": 48000, "maxFrames": 64}
    request.update(extra)
    return json.dumps(request)


class Session(unittest.TestCase):
    def start(self, uid=GAIN_UID, name="Gain", address_space=None, **extra):
        self.host = Host(address_space=address_space)
        self.addCleanup(self.host.kill)
        self.assertEqual(self.host.read_frame()[0], TYPES["HELLO"])
        self.host.request("LOAD", 1, load_request(uid, name, **extra))
        while True:
            kind, ident, payload = self.host.read_json()
            if kind != TYPES["LOG"]:
                self.assertEqual((kind, ident), (TYPES["LOADED"], 1), payload)
                return payload

    def process(self, ident, planes, events=()):
        self.host.request("PROCESS", ident, process_payload(len(planes[0]), inputs=len(planes), planes=planes,
                                                            events=events))
        kind, got, payload = self.host.read_frame()
        self.assertEqual((kind, got), (TYPES["PROCESSED"], ident))
        return parse_processed(payload)["planes"]

    def state(self, ident):
        self.host.request("GET_STATE", ident)
        kind, got, payload = self.host.read_frame()
        self.assertEqual((kind, got), (TYPES["STATE"], ident))
        return payload


class Loaded(Session):
    def test_loaded_by_either_case_and_precision(self):
        for uid, asked, given in [(GAIN_UID, 64, 64), (GAIN_UID.lower(), 32, 32), (GAIN_UID, None, 64)]:
            with self.subTest(uid=uid, precision=asked):
                loaded = self.start(uid, **({} if asked is None else {"precision": asked}))
                self.assertEqual(list(loaded), ["format", "uid", "name", "vendor", "version", "kind", "category",
                                                "inputs", "outputs", "hasEditor", "sidechain", "latency",
                                                "precision", "tail", "params"])
                self.assertEqual((loaded["uid"], loaded["precision"]), (GAIN_UID, given))
                self.assertEqual(loaded["params"], [{"id": 1, "name": "Gain", "module": "", "min": 0, "max": 1,
                                                     "default": 0.25, "steps": 0, "flags": 1, "unit": "",
                                                     "value": 0.25}])
                self.host.kill()
        # A class that takes only 32-bit audio plays 32 bits when 64 are asked.
        self.assertEqual(self.start("ZENTTESTONLY32BT".encode().hex(), "Faults", precision=64)["precision"], 32)

    def test_load_errors(self):
        short = GAIN_UID[:31]
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        cut, cut_message = cut_bundle(folder, "Gain", 4096)
        cases = [
            ({"uid": short}, '"%s" is not a VST3 class id.' % short),
            ({"uid": GAIN_UID + "0"}, '"%s0" is not a VST3 class id.' % GAIN_UID),
            ({"uid": "g" + GAIN_UID[1:]}, '"g%s" is not a VST3 class id.' % GAIN_UID[1:]),
            ({"uid": "00" * 16}, "No VST3 audio class %s in %s." % ("00" * 16, module("Gain"))),
            ({"uid": "ZENTTESTSPLITCTL".encode().hex(), "path": module("Split")},
             "No VST3 audio class %s in %s." % ("ZENTTESTSPLITCTL".encode().hex(), module("Split"))),
            ({"uid": "ZENTTESTINITFAIL".encode().hex(), "path": module("Broken")},
             "The plug-in's component did not initialise."),
            ({"uid": "ZENTTESTTHROWER!".encode().hex(), "path": module("Broken")}, "The plug-in threw while loading."),
            ({"path": cut}, cut_message),
        ]
        self.host = Host()
        self.addCleanup(self.host.kill)
        self.host.read_frame()
        for n, (change, message) in enumerate(cases):
            with self.subTest(change=change):
                request = json.loads(load_request())
                request.update(change)
                self.host.request("LOAD", 10 + n, json.dumps(request))
                kind, ident, payload = self.host.read_json()
                while kind == TYPES["LOG"]:
                    kind, ident, payload = self.host.read_json()
                self.assertEqual((kind, ident, payload), (TYPES["ERROR"], 10 + n,
                                                          {"code": "LOAD_FAILED", "message": message}))
        self.host.request("LOAD", 30, load_request())
        kind = TYPES["LOG"]
        while kind == TYPES["LOG"]:
            kind, ident, _ = self.host.read_json()
        self.assertEqual((kind, ident), (TYPES["LOADED"], 30))

    def test_gain_process_and_parameters(self):
        for precision in (32, 64):
            with self.subTest(precision=precision):
                self.start(precision=precision)
                left = [0.1 * k - 3.0 for k in range(64)]
                right = [1.0 / (k + 1) for k in range(64)]
                self.assertEqual(self.process(2, [left, right]),
                                 [tuple(f32(f32(x) * 0.5) for x in left), tuple(f32(f32(x) * 0.5) for x in right)])
                # A normalised change before the call acts from frame 0; an
                # event inside the call from its own frame.
                self.host.request("SET_PARAM", 3, '{"id":1,"value":0.75}')
                out = self.process(4, [[1.0] * 6, [-2.0] * 6], events=[(4, 1, 1, 1.0)])
                self.assertEqual(out, [(1.5,) * 4 + (2.0,) * 2, (-3.0,) * 4 + (-4.0,) * 2])
                self.host.kill()

    def test_text(self):
        self.start()
        self.host.request("PARAM_TEXT", 2, '{"id":1,"value":0.5}')
        self.assertEqual(self.host.read_frame(), (TYPES["PARAM_TEXT_REPLY"], 2, b'{"id":1,"value":0.5,"text":"1.00"}'))

    def test_state_layout_round_trip_and_refusals(self):
        self.start()
        state = self.state(2)
        component, controller = read_zvs3(state)
        self.assertEqual((component, controller), (struct.pack("<d", 0.25), b""))
        self.assertEqual(state[-8:], bytes(8))  # a single object: K = 0
        self.host.request("SET_STATE", 3, zvs3(struct.pack("<d", 0.375)))
        kind, ident, payload = self.host.read_json()
        self.assertEqual((kind, ident, payload["params"][0]["value"]), (TYPES["STATE_SET"], 3, 0.375))
        self.assertEqual(self.process(4, [[1.0] * 4, [2.0] * 4]), [(0.75,) * 4, (1.5,) * 4])
        good = zvs3(struct.pack("<d", 0.5))
        cases = [
            ("23 bytes", good[:23]),
            ("version 2", zvs3(struct.pack("<d", 0.5), version=2)),
            ("a trailing byte", good + b"\0"),
            ("a wrong stored K", zvs3(struct.pack("<d", 0.5), k=1)),
            ("C past the end", zvs3(struct.pack("<d", 0.5), c=4096)),
            ("another magic", b"ZVS4" + good[4:]),
        ]
        for n, (what, data) in enumerate(cases):
            with self.subTest(what):
                self.host.request("SET_STATE", 10 + n, data)
                self.assertEqual(self.host.read_json(), (TYPES["ERROR"], 10 + n,
                                                         {"code": "STATE_FAILED", "message": BAD_STATE}))
        # The refusals changed nothing.
        self.assertEqual(read_zvs3(self.state(20))[0], struct.pack("<d", 0.375))

    def test_long_session_of_states_keeps_its_memory(self):
        # An unchanged id list is not kept once more for each STATE_SET.
        self.start(address_space=1 << 30)
        self.assertLess(state_growth_kib(self.host, zvs3(struct.pack("<d", 0.375))), 256)
        self.assertEqual(self.process(2, [[1.0] * 4, [2.0] * 4]), [(0.75,) * 4, (1.5,) * 4])

    def test_refused_state_that_the_component_holds_loads(self):
        self.start("ZENTTESTREFUSING".encode().hex(), "Faults")
        self.host.request("SET_STATE", 2, zvs3(struct.pack("<d", 0.125)))
        self.assertEqual(self.host.read_json()[:2], (TYPES["STATE_SET"], 2))


class Split(Session):
    def test_parameters_units_flags_and_connection(self):
        loaded = self.start(SPLIT_UID, "Split")
        self.assertEqual((loaded["sidechain"], loaded["vendor"]), (2, "zent split"))
        # "Heard" is 1: the component's message reached the controller through the host's proxies.
        self.assertEqual(loaded["params"], [
            {"id": 7, "name": "Level", "module": "Synth/Osc", "min": 0, "max": 1, "default": 0.5, "steps": 4,
             "flags": 17, "unit": "dB", "value": 0.5},
            {"id": 8, "name": "Heard", "module": "", "min": 0, "max": 1, "default": 0, "steps": 1, "flags": 2,
             "unit": "", "value": 1}])

    def test_controller_echoes_the_state(self):
        self.start(SPLIT_UID, "Split")
        component, controller = read_zvs3(self.state(2))
        self.assertEqual(component, struct.pack("<dd", 0.5, 0.0))
        self.assertEqual(controller, component)
        self.host.request("SET_STATE", 3, zvs3(struct.pack("<dd", 0.25, 0.0), struct.pack("<dd", 0.25, 0.0)))
        kind, _, payload = self.host.read_json()
        self.assertEqual((kind, payload["params"][0]["value"]), (TYPES["STATE_SET"], 0.25))
        self.assertEqual(self.process(4, [[1.0] * 4, [2.0] * 4]), [(0.5,) * 4, (1.0,) * 4])

    def test_midi_cc7_drives_its_parameter(self):
        self.start(SPLIT_UID, "Split")
        cc7_full = 0xB0 | 7 << 8 | 127 << 16
        cc8 = 0xB0 | 8 << 8 | 0 << 16  # not mapped: nothing changes
        out = self.process(2, [[1.0] * 8, [1.0] * 8], events=[(2, 2, cc8, 0.0), (4, 2, cc7_full, 0.0)])
        self.assertEqual(out, [(1.0,) * 4 + (2.0,) * 4] * 2)
        # The component's value moved; no PARAM_CHANGED came for a host change.
        self.assertEqual(read_zvs3(self.state(3))[0], struct.pack("<dd", 1.0, 0.0))

    def test_sidechain_after_four_planes(self):
        self.start(SPLIT_UID, "Split")
        main, side = [1.0] * 8, [0.25] * 8
        self.assertEqual(self.process(2, [main, main]), [(1.0,) * 8] * 2)
        # Four planes: the session asks for the side-chain and restarts the
        # plug-in on its tick; from then on the side-chain is mixed in.
        deadline = time.monotonic() + 3
        ident = 3
        while time.monotonic() < deadline:
            out = self.process(ident, [main, main, side, side])
            ident += 1
            if out == [(1.25,) * 8] * 2:
                break
            self.assertEqual(out, [(1.0,) * 8] * 2)
            time.sleep(0.02)
        else:
            self.fail("the side-chain never arrived")


if __name__ == "__main__":
    unittest.main()
