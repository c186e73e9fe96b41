"""zent-engine live and render with a third-party plug-in insert, driven as
the controlling app drives them: read the "lanes" line, start
zent-plugin-host --serve, LOAD the plug-in with the lane, then watch the
"external" lines, the output and, under strace, the audio threads' calls.

ZENT_ENGINE and ZENT_PLUGIN_HOST name the programs (the test plug-ins lie
in test-plugins beside the host). Run one class by name.
"""

import json
import mmap
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "host"))
import frame_peer  # noqa: E402

RATE = 48000
SECONDS = 12


def write_float_wav(path, samples):
    data = struct.pack("<%df" % len(samples), *samples)
    fmt = struct.pack("<HHIIHH", 3, 1, RATE, RATE * 4, 4, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav_64(path):
    """The channels of a 64-bit float WAV as lists."""
    with open(path, "rb") as f:
        raw = f.read()
    at, channels, frames = 12, 0, []
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], struct.unpack_from("<I", raw, at + 4)[0]
        body = raw[at + 8:at + 8 + size]
        if tag == b"fmt ":
            channels = struct.unpack_from("<H", body, 2)[0]
        elif tag == b"data":
            values = struct.unpack("<%dd" % (len(body) // 8), body)
            frames = [values[c::channels] for c in range(channels)]
        at += 8 + size + (size & 1)
    return frames


class Engine:
    """A running `zent-engine live` with its lines read as they come."""

    def __init__(self, args, prefix=()):
        self.proc = subprocess.Popen([*prefix, os.environ["ZENT_ENGINE"], "live", *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.buffer = b""
        self.lines = []

    def send(self, command):
        self.proc.stdin.write((json.dumps(command) + "\n").encode())

    def wait_for(self, test, timeout):
        """The first line (parsed) for which test holds, reading for at most timeout s."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            while seen < len(self.lines):
                line = self.lines[seen]
                seen += 1
                if test(line):
                    return line
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no such line; lines so far: %r" % self.lines[-20:])
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 1 << 16)
            if not chunk:
                raise EOFError("the engine ended; lines: %r" % self.lines[-20:])
            self.buffer += chunk
            while b"\n" in self.buffer:
                text, self.buffer = self.buffer.split(b"\n", 1)
                self.lines.append((time.monotonic(), text.decode(), json.loads(text)))

    def finish(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=60)
        return self.proc.returncode


def start_host(case, lane, offline, uid="zent.test.gain", oversample=1, loaded=True):
    """zent-plugin-host --serve with `uid` loaded on `lane`, as the app starts
    it; with `loaded`, after its LOADED answer."""
    host = frame_peer.Host(env={"ZENT_HOST_NO_REALTIME": "1"})
    kind, _, _ = host.read_frame()
    case.assertEqual(kind, frame_peer.TYPES["HELLO"])
    plugin = os.path.join(os.path.dirname(frame_peer.program()), "test-plugins",
                          "Zent Test %s.clap" % ("Gain" if uid == "zent.test.gain" else "Plugins"))
    host.request("LOAD", 1, json.dumps({"format": "CLAP", "path": plugin, "uid": uid, "sampleRate": RATE * oversample,
                                        "maxFrames": 128 * oversample, "offline": offline, "lane": lane}))
    while loaded:
        kind, _, payload = host.read_frame()
        if kind != frame_peer.TYPES["LOG"]:
            case.assertEqual(kind, frame_peer.TYPES["LOADED"], payload)
            break
    return host


class LaneWords:
    """The engine's and the host's chunk counts of a lane, read from a
    mapping of its shared memory made while its name still exists."""

    PUBLISHED, CONSUMED = 128, 192  # byte offsets in the lane's header

    def __init__(self, lane):
        fd = os.open("/dev/shm" + lane, os.O_RDONLY)
        try:
            self.map = mmap.mmap(fd, 256, mmap.MAP_SHARED, mmap.PROT_READ)
        finally:
            os.close(fd)

    def read(self):
        return struct.unpack_from("<Q", self.map, self.PUBLISHED)[0], struct.unpack_from("<Q", self.map, self.CONSUMED)[0]


def event(name, **members):
    def test(line):
        value = line[2]
        return value.get("event") == name and all(value.get(k) == v for k, v in members.items())
    return test


class Live(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zent-live-external-")
        # Never 0, so every frame tells the insert's output from its input.
        self.source = [((i * 7919) % 2000 - 999.5) / 2048.0 for i in range(RATE * SECONDS)]
        write_float_wav(os.path.join(self.folder, "s.wav"), self.source)

    def graph(self, bridge, name="g.json", more=()):
        """Track "t" with the plug-in insert, and `more` tracks after it."""
        path = os.path.join(self.folder, name)
        with open(path, "w") as f:
            json.dump({"version": 5, "rate": RATE, "frames": RATE * SECONDS,
                       "sources": [os.path.join(self.folder, "s.wav")],
                       "tracks": [{"id": "t", "clips": [{"source": 0, "at": 0, "length": RATE * SECONDS}],
                                   "inserts": [{"external": {"instance": 7, "bridge": bridge, "latency": 0},
                                                "latency": 0}]}, *more]}, f)
        return path

    def test_a_host_plays_stalls_when_killed_and_is_marked_dead(self):
        # Synchronous, and behind a latency bridge of 256 frames.
        for bridge in (0, 256):
            with self.subTest(bridge=bridge):
                self.kill_the_host(bridge)

    def kill_the_host(self, bridge):
        capture = os.path.join(self.folder, "c.wav")
        # Paced: a stall is a matter of wall time, and the capture must hold
        # the moment the host dies (a free-running device races far past it).
        engine = Engine(["--graph", self.graph(bridge), "--play", "--no-realtime", "--midi-out", "none",
                         "--capture", capture, "--capture-seconds", "10"])
        lanes = engine.wait_for(event("lanes"), 10)
        name = "/zent-lane-%d-" % engine.proc.pid
        self.assertRegex(lanes[1], r'^\{"event":"lanes","lanes":\[\{"instance":7,"lane":"' + name + r'\d+"\}\]\}$')
        host = start_host(self, lanes[2]["lanes"][0]["lane"], False)
        engine.wait_for(event("started"), 15)
        running = engine.wait_for(event("external", state="running"), 10)
        self.assertEqual(running[2]["instance"], 7)
        self.assertEqual(running[2]["bridge"], bridge)
        self.assertEqual(running[2]["precision"], 64)
        self.assertFalse(os.path.exists("/dev/shm" + lanes[2]["lanes"][0]["lane"]))  # names gone once attached
        time.sleep(0.1)

        killed = time.monotonic()
        os.kill(host.proc.pid, signal.SIGKILL)
        host.proc.wait()
        stalled = engine.wait_for(event("external", state="stalled"), 10)
        # Half a second after the host's last answer, which may come a block
        # or two before the kill.
        self.assertGreaterEqual(stalled[0] - killed, 0.45)
        self.assertLess(stalled[0] - killed, 5.0)

        # The session keeps answering; a dead host is marked so.
        engine.send({"cmd": "external", "instance": 8, "dead": True})
        engine.wait_for(lambda l: l[2].get("error", "").startswith("external takes an instance"), 5)
        engine.send({"cmd": "external", "instance": 7, "dead": True})
        engine.wait_for(event("external", state="dead"), 5)
        engine.send({"cmd": "quit"})
        self.assertEqual(engine.finish(), 0)

        # The capture: a stretch of the plug-in's half gain, silence once the
        # host is gone, then the input fading in over 128 frames and passing.
        left = numpy.asarray(read_wav_64(capture)[0])
        dry = numpy.asarray(self.dry_capture(len(left)))
        self.assertEqual(len(dry), len(left))  # the dry run is the longer
        dry = numpy.concatenate([numpy.zeros(bridge), dry[:len(dry) - bridge]])  # as late as the insert
        last = numpy.nonzero(left != dry)[0][-1]
        ramp = numpy.arange(1, 129) / 128.0
        fades = [f for f in range(last - 130, last - 122)
                 if numpy.abs(left[f:f + 128] - dry[f:f + 128] * ramp).max() <= 1e-12]
        self.assertTrue(fades, "no 128-frame fade to the input before frame %d" % last)
        fade = fades[0]
        self.assertEqual(left[fade - 1], 0.0)
        # Before it, the plug-in played (a late answer on a loaded machine is a
        # silent chunk now and then).
        played = numpy.count_nonzero(left[:fade] == 0.5 * dry[:fade])
        self.assertGreater(played, RATE // 10)

    def test_a_swap_keeping_the_insert_plays_each_block_through_the_plugin_once(self):
        capture = os.path.join(self.folder, "c.wav")
        engine = Engine(["--graph", self.graph(0), "--play", "--no-realtime", "--no-skip", "--block", "128",
                         "--midi-out", "none", "--capture", capture, "--capture-seconds", "10"])
        lane = engine.wait_for(event("lanes"), 10)[2]["lanes"][0]["lane"]
        words = LaneWords(lane)  # mapped before the host takes the names away
        host = start_host(self, lane, False)
        engine.wait_for(event("external", state="running"), 10)
        time.sleep(0.5)
        # The same track and insert, and a silent track more: the insert is kept.
        engine.send({"cmd": "graph", "id": 1, "file": self.graph(0, "swap.json", [{"id": "u"}])})
        swapped = engine.wait_for(lambda l: l[2].get("event") == "graph" and l[2].get("id") == 1, 10)[2]
        self.assertTrue(swapped["ok"], swapped)
        self.assertEqual(swapped["generation"], 2)
        time.sleep(0.5)
        engine.send({"cmd": "quit"})
        stopped = engine.wait_for(event("stopped"), 10)[2]
        self.assertEqual(engine.finish(), 0)
        host.proc.kill()
        host.proc.wait()

        # One chunk per block at most: had the old generation's slot sent its
        # blocks of the hand-over too, the lane would hold more chunks than
        # the device played blocks.
        published, consumed = words.read()
        self.assertLessEqual(published, stopped["blocks"], stopped)
        self.assertGreater(published, stopped["blocks"] * 9 // 10, stopped)
        self.assertEqual(consumed, published)
        # Through the swap the output is the plug-in's half gain: the old
        # slot replayed what the new one played (a chunk answered late on a
        # loaded machine is silent).
        left = numpy.asarray(read_wav_64(capture)[0])
        dry = numpy.asarray(self.dry_capture(len(left)))
        swap = swapped["atBlock"] * 128
        self.assertLess(swap + 2 * RATE // 10, len(left))
        for at in range(0, len(left) - 127, 128):
            if numpy.abs(left[at:at + 128] - 0.5 * dry[at:at + 128]).max() > 1e-12:
                self.assertFalse(left[at:at + 128].any(),
                                 "the chunk at frame %d is neither the plug-in's nor silent (the swap at %d)" % (at, swap))

    def dry_capture(self, frames):
        """The same run without the insert's plug-in: the input the insert passes."""
        path = os.path.join(self.folder, "dry.json")
        with open(path, "w") as f:
            json.dump({"version": 5, "rate": RATE, "frames": RATE * SECONDS,
                       "sources": [os.path.join(self.folder, "s.wav")],
                       "tracks": [{"id": "t", "clips": [{"source": 0, "at": 0, "length": RATE * SECONDS}]}]}, f)
        capture = os.path.join(self.folder, "dry.wav")
        engine = Engine(["--graph", path, "--play", "--free", "--no-realtime", "--midi-out", "none",
                         "--capture", capture, "--capture-seconds", "10"])
        self.assertEqual(engine.finish(), 0)
        return read_wav_64(capture)[0][:frames]


class Trace(unittest.TestCase):
    """The system calls of a live session's audio threads with a host
    attached, under strace -f: from the "running" event to the stop the
    device thread and the workers make none but futex (the lane's wake word
    and doorbell), clock_nanosleep (the device's own wait) and sched_yield."""

    ALLOWED = {"futex", "clock_nanosleep", "sched_yield"}

    def setUp(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        probe = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here (ptrace refused): " + probe.stderr.decode().strip())
        self.folder = tempfile.mkdtemp(prefix="zent-live-trace-")
        write_float_wav(os.path.join(self.folder, "s.wav"), [((i * 7919) % 2000 - 999.5) / 2048.0 for i in range(RATE)])

    def graph(self):
        path = os.path.join(self.folder, "g.json")
        clip = {"source": 0, "at": 0, "length": RATE}
        with open(path, "w") as f:
            json.dump({"version": 5, "rate": RATE, "frames": RATE, "sources": [os.path.join(self.folder, "s.wav")],
                       "tracks": [{"id": "a", "clips": [clip],
                                   "inserts": [{"external": {"instance": 7, "bridge": 0, "latency": 0}, "latency": 0}]},
                                  {"id": "b", "clips": [clip]}, {"id": "c", "clips": [clip]}]}, f)
        return path

    def test_the_audio_threads_only_wait(self):
        for mode in (["--free"], []):  # free-running, and paced by the device's own clock
            with self.subTest(mode=mode):
                self.check_calls(mode)

    def check_calls(self, mode):
        trace = os.path.join(self.folder, "trace")
        engine = Engine(["--graph", self.graph(), "--play", *mode, "--no-realtime", "--threads", "3",
                         "--midi-out", "none"], prefix=("strace", "-f", "-qq", "-ttt", "-o", trace))
        lanes = engine.wait_for(event("lanes"), 20)
        lane = lanes[2]["lanes"][0]["lane"]
        pid = int(lane.rsplit("-", 2)[1])
        host = start_host(self, lane, False)
        engine.wait_for(event("external", state="running"), 20)
        begin = time.time()
        time.sleep(1.0)
        names = {}
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names[int(task)] = f.read().strip()
        end = time.time()
        engine.send({"cmd": "quit"})
        self.assertEqual(engine.finish(), 0)
        host.proc.kill()
        host.proc.wait()

        audio = {tid for tid, name in names.items() if name in ("zent-device", "zent-worker")}
        self.assertIn("zent-device", names.values(), names)
        self.assertIn("zent-worker", names.values(), names)
        calls = {}
        with open(trace) as f:
            for line in f:
                fields = line.split(None, 2)
                if len(fields) < 3 or int(fields[0]) not in audio or not begin <= float(fields[1]) <= end:
                    continue
                if fields[2].startswith(("---", "+++")):
                    continue  # a signal or an exit, not a call
                name = fields[2].split("(", 1)[0].lstrip("<. ").split(" ")[0]
                made = calls.setdefault(names[int(fields[0])], {})
                made[name] = made.get(name, 0) + 1
        self.assertIn("futex", calls.get("zent-device", {}), calls)  # the insert waited for its host
        self.assertIn("zent-worker", calls)  # the workers took their share of the graph
        for thread, made in calls.items():
            self.assertLessEqual(set(made), self.ALLOWED, (thread, made))


def failure_line(reason, detail, latency=None):
    """A render's failure line for a problem of instance 7, written out."""
    line = ('{"ok":false,"error":"the third-party plug-in of instance 7 %s","reason":"%s","instance":7,"detail":"%s"'
            % (detail, reason, detail))
    return line + (',"latency":%d}' % latency if latency is not None else "}")


class Render(unittest.TestCase):
    """zent-engine render with a plug-in insert: the app reads the "lanes"
    line and starts an offline host on each lane."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="zent-render-external-")
        self.source = [((i * 7919) % 2000 - 999.5) / 2048.0 for i in range(RATE)]
        write_float_wav(os.path.join(self.folder, "s.wav"), self.source)
        self.out = os.path.join(self.folder, "out.wav")

    def graph(self, external, oversample=1, latency=0, lead=0):
        insert = {"external": dict({"instance": 7, "bridge": 0, "latency": 0}, **external), "latency": latency}
        if oversample > 1:
            insert["oversample"] = oversample
        path = os.path.join(self.folder, "g.json")
        with open(path, "w") as f:
            json.dump({"version": 5, "rate": RATE, "frames": RATE, "sources": [os.path.join(self.folder, "s.wav")],
                       "tracks": [{"clips": [{"source": 0, "at": 0, "length": RATE}], "inserts": [insert]}],
                       "lead": lead}, f)
        return path

    def render(self, graph, uid, wait="5", oversample=1):
        """Runs the render with a host playing `uid` (None: no host); the
        exit status and the lines."""
        proc = subprocess.Popen([os.environ["ZENT_ENGINE"], "render", graph, self.out, "--bits", "64f",
                                 "--host-wait", wait], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = proc.stdout.readline().decode()
        lanes = json.loads(first)
        self.assertEqual(lanes["event"], "lanes")
        self.assertRegex(first.strip(), r'^\{"event":"lanes","lanes":\[\{"instance":7,"lane":"/zent-lane-%d-\d+"\}\]\}$'
                         % proc.pid)
        host = None
        if uid is not None:
            host = start_host(self, lanes["lanes"][0]["lane"], True, uid, oversample, loaded=False)
        rest = proc.stdout.read().decode().splitlines()
        proc.wait()
        if host is not None:
            host.proc.kill()
            host.proc.wait()
        self.assertEqual([n for n in os.listdir("/dev/shm") if n.startswith("zent-lane-%d-" % proc.pid)], [])
        return proc.returncode, rest

    def render_gain(self, external, oversample=1):
        """The left channel of a render through zent.test.gain, as numpy floats."""
        if os.path.exists(self.out):
            os.remove(self.out)
        status, lines = self.render(self.graph(external, oversample, 128 if oversample > 1 else 0), "zent.test.gain",
                                    oversample=oversample)
        self.assertEqual(status, 0, lines)
        out = numpy.asarray(read_wav_64(self.out)[0])
        self.assertEqual(len(out), RATE)
        return out

    def test_gain_and_its_automation(self):
        source = numpy.asarray(self.source)
        for name, external, switch in [
                ("plain", {}, None),
                ("a row switches the gain at its frame", {"rows": [20000, 1, 0.25]}, 20000)]:
            with self.subTest(name):
                out = self.render_gain(external)
                # Every frame: the source x 0.5, and x 0.25 from the row's frame on.
                gain = numpy.full(RATE, 0.5)
                if switch is not None:
                    gain[switch:] = 0.25
                worst = numpy.abs(out - gain * source)
                self.assertLessEqual(worst.max(), 1e-12, "frame %d" % worst.argmax())

    def test_an_oversampled_insert_gets_its_rows_at_twice_the_frame(self):
        # Through the oversampling filters the output is no longer the source
        # x 0.5, only nearly so in level; the same render without the row is
        # the reference. With the row at frame F (2 F at the plug-in's rate)
        # the output equals it before F and is exactly half of it from F plus
        # the insert's latency (128) on; a row at F of the plug-in's rate
        # would switch near frame F / 2.
        plain = self.render_gain({}, 2)
        switched = self.render_gain({"rows": [20000, 1, 0.25]}, 2)
        source = numpy.asarray(self.source)
        level = numpy.abs(plain[1128:40128]).sum() / numpy.abs(source[1000:40000]).sum()
        self.assertAlmostEqual(level, 0.5, delta=0.01)
        self.assertLessEqual(numpy.abs(switched[:20000] - plain[:20000]).max(), 1e-12)
        self.assertLessEqual(numpy.abs(switched[20128:] - 0.5 * plain[20128:]).max(), 1e-12)
        self.assertGreater(numpy.abs(switched[20000:20128] - plain[20000:20128]).max(), 1e-3)

    def test_a_render_led_in_by_the_paths_latency_meets_its_source(self):
        # An insert's path takes the bridge, the plug-in's latency and,
        # oversampled, exactly the latency the insert declares; the graph's
        # "lead" takes that many frames off the front, so the render meets
        # the source x the plug-in's gain at the source's own frames (through
        # the oversampling filters nearly so, and no other shift comes nearer).
        source = numpy.asarray(self.source)
        for name, uid, external, oversample, latency, lead, gain in [
                ("gain", "zent.test.gain", {}, 1, 0, 0, 0.5),
                ("64 frames of the plug-in's latency", "zent.test.delay", {"latency": 64}, 1, 64, 64, 1.0),
                ("a bridge of 256 frames", "zent.test.gain", {"bridge": 256}, 1, 0, 256, 0.5),
                ("twice, declared 79", "zent.test.gain", {}, 2, 79, 79, 0.5),
                ("twice, declared 128", "zent.test.gain", {}, 2, 128, 128, 0.5),
                ("twice, declared 200", "zent.test.gain", {}, 2, 200, 200, 0.5),
                ("four times, declared 88", "zent.test.gain", {}, 4, 88, 88, 0.5)]:
            with self.subTest(name):
                if os.path.exists(self.out):
                    os.remove(self.out)
                status, lines = self.render(self.graph(external, oversample, latency, lead), uid,
                                            oversample=oversample)
                self.assertEqual(status, 0, lines)
                out = numpy.asarray(read_wav_64(self.out)[0])
                self.assertEqual(len(out), RATE)
                wanted = gain * source
                if oversample == 1:
                    self.assertLessEqual(numpy.abs(out - wanted).max(), 1e-12)
                    continue
                errors = [numpy.abs(out[1000 + lag:40000 + lag] - wanted[1000:40000]).max() for lag in range(-200, 201)]
                self.assertEqual(int(numpy.argmin(errors)) - 200, 0)
                self.assertLessEqual(errors[200], 0.02 * gain)

    def test_failures_leave_the_output_as_it_was(self):
        with open(self.out, "wb") as f:
            f.write(b"kept")
        for name, uid, wait, reason, detail, latency in [
                ("no host", None, "0.5", "plugin", "did not take Doru Vivido's audio lane within 0.5 s", None),
                ("a latency other than declared", "zent.test.delay", "5", "latency",
                 "is 64 frames late, not the 0 the render was planned with", 64),
                ("a host that crashes", "zent.test.crash", "2", "plugin", "did not answer for 2 s", None),
                ("a host that hangs", "zent.test.hang", "2", "plugin", "did not answer for 2 s", None),
                # The first block's 256 samples, and the render ends.
                ("a host that answers NaN", "zent.test.nan", "5", "plugin", "gave 256 samples that are not numbers",
                 None)]:
            with self.subTest(name):
                status, lines = self.render(self.graph({}), uid, wait)
                self.assertEqual(status, 1, lines)
                self.assertEqual(lines[-1], failure_line(reason, detail, latency))
                with open(self.out, "rb") as f:
                    self.assertEqual(f.read(), b"kept")
                self.assertEqual([n for n in os.listdir(self.folder) if n not in ("s.wav", "g.json", "out.wav")], [])

    def test_graphs_a_render_cannot_play(self):
        def graph(inserts, tracks=1):
            path = os.path.join(self.folder, "bad%d.json" % tracks)
            with open(path, "w") as f:
                json.dump({"version": 5, "rate": RATE, "frames": RATE, "sources": [os.path.join(self.folder, "s.wav")],
                           "tracks": [{"clips": [{"source": 0, "at": 0, "length": RATE}], "inserts": inserts}] * tracks},
                          f)
            return path
        plugin = {"external": {"instance": 7, "bridge": 0, "latency": 0}, "latency": 0}
        for name, path, error in [
                ("a hardware insert", graph([{"hardware": {"out": 2, "in": 0}}]),
                 "a hardware insert plays live only, never in a render"),
                ("instance 7 twice", graph([plugin], tracks=2),
                 "instance 7 is named by two third-party inserts of the render")]:
            with self.subTest(name):
                result = subprocess.run([os.environ["ZENT_ENGINE"], "render", path, self.out, "--host-wait", "0.5"],
                                        capture_output=True)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.decode().strip(), '{"ok":false,"error":"%s"}' % error)

    def test_more_events_than_a_chunk_holds_end_the_render(self):
        rows = []
        for i in range(600):  # 600 changes within the first 128 frames
            rows += [i // 5, 1, 0.25 + (i % 2) * 0.25]
        status, lines = self.render(self.graph({"rows": rows}), "zent.test.gain")
        self.assertEqual(status, 1, lines)
        self.assertEqual(lines[-1], failure_line("plugin", "lost 88 automation events"))


if __name__ == "__main__":
    suite = unittest.TestSuite()
    for name in sys.argv[1:]:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromName(name, sys.modules[__name__]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
