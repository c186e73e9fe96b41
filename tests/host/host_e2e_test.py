"""zent-plugin-host end to end through the frame peer: the command line,
HELLO, dispatch before LOAD, PROCESS before LOAD, frame lengths and the exit
statuses.

Run: python3 host_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program).
"""

import ctypes
import os
import struct
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import TYPES, Host, frame, parse_processed, process_payload, program  # noqa: E402

USAGE = ("usage: zent-plugin-host --version\n"
         "       zent-plugin-host --scan <CLAP|VST3|AU|LV2> <path>\n"
         "       zent-plugin-host [--serve]\n")
BAD_LENGTH = b'{"code":"BAD_FRAME","message":"A frame\'s length is out of range; zent-plugin-host is closing."}'
SHORT = "PROCESS is shorter than its head."
WRONG = "PROCESS has the wrong length, frame count or channel count."


def run(args):
    return subprocess.run([program(), *args], capture_output=True, timeout=20, stdin=subprocess.DEVNULL)


class CommandLine(unittest.TestCase):
    def test_version(self):
        result = run(["--version"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b'{"protocol":1,"version":"1.0.1","formats":["CLAP","VST3","AU"],"os":"linux","arch":"x64"}\n')

    def test_usage_rows(self):
        rows = [["--scan", "CLAP"], ["--version", "x"], ["--serve", "x"], ["--help"], ["serve"],
                ["--scan", "CLAP", "a", "b"], ["a", "b", "c"], ["--version", "--serve"], ["--SERVE"], [""]]
        for args in rows:
            with self.subTest(args=args):
                result = run(args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stderr.decode(), USAGE)
                self.assertEqual(result.stdout, b"")

    def test_scan_failures(self):
        for fmt in ["LV2", "lv2", "CLAPS"]:
            with self.subTest(format=fmt):
                result = run(["--scan", fmt, "x"])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.decode(),
                                 '{"ok":false,"error":"This zent-plugin-host cannot load %s plug-ins."}\n' % fmt)
        # A format's name is taken in any case: the path is what fails.
        for fmt in ["au", "clap", "Vst3"]:
            with self.subTest(format=fmt):
                result = run(["--scan", fmt, "x"])
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout.decode(), '{"ok":false,"error":"There is no plug-in at x."}\n')


class Serving(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.addCleanup(self.host.kill)
        kind, ident, hello = self.host.read_json()
        self.assertEqual((kind, ident), (TYPES["HELLO"], 0))
        self.hello = hello

    def finish(self, status=0):
        self.host.request("QUIT")
        self.assertEqual(self.host.wait(), status)

    def test_hello_first(self):
        self.assertEqual(list(self.hello), ["protocol", "version", "formats", "os", "arch", "pid"])
        self.assertEqual(self.hello["pid"], self.host.proc.pid)
        self.assertEqual(self.hello["formats"], ["CLAP", "VST3", "AU"])
        self.finish()

    def test_requests_before_load(self):
        needing = ["RESET", "SET_PARAM", "PARAM_TEXT", "GET_STATE", "SET_STATE", "OPEN_EDITOR",
                   "CLOSE_EDITOR", "ATTACH_LANE", "DETACH_LANE", "ARA_MODEL", "ARA_SAVE", "ARA_RESTORE"]
        for n, name in enumerate(needing):
            self.host.request(name, 100 + n, '{"id":1,"value":0.5}')
        for n, name in enumerate(needing):
            with self.subTest(request=name):
                self.assertEqual(self.host.read_json(),
                                 (2, 100 + n, {"code": "NOT_LOADED", "message": "No plug-in is loaded."}))
        for kind in [0, 3, 11, 95, 1, 2, 61, 96, 97, 65535]:
            self.host.request(kind, 7)
            with self.subTest(type=kind):
                self.assertEqual(self.host.read_json(), (2, 7, {
                    "code": "UNKNOWN_TYPE", "message": "zent-plugin-host takes no frames of type %d." % kind}))
        self.finish()

    def test_load_checks(self):
        cases = [
            ("", "BAD_FRAME", "LOAD needs {format, path, uid, sampleRate, maxFrames}."),
            (" \n", "BAD_FRAME", "LOAD needs {format, path, uid, sampleRate, maxFrames}."),
            ('{"format":"CLAP","uid":"a","sampleRate":"48000","maxFrames":512}', "BAD_FRAME",
             "LOAD needs {format, path, uid, sampleRate, maxFrames}."),
            ('{"format":"CLAP","uid":"a","sampleRate":48000,"maxFrames":512,"precision":16}', "BAD_FRAME",
             "LOAD's precision is 32 or 64."),
            ('{"format":"CLAP","uid":"a","sampleRate":999,"maxFrames":512}', "LOAD_FAILED",
             "The sample rate must be between 1,000 and 1,536,000 Hz."),
            ('{"format":"CLAP","uid":"a","sampleRate":48000,"maxFrames":0.5}', "LOAD_FAILED",
             "maxFrames must be a whole number from 1 to 65,536."),
            ('{"format":"CLAP","uid":"a","sampleRate":48000,"maxFrames":65537}', "LOAD_FAILED",
             "maxFrames must be a whole number from 1 to 65,536."),
            ('{"format":"CLAP","path":"/nowhere","uid":"a","sampleRate":48000,"maxFrames":512}',
             "NO_SUCH_PLUGIN", "There is no plug-in at /nowhere."),
            ('{"format":"LV2","uid":"a","sampleRate":1536000,"maxFrames":65536,"precision":32}',
             "FORMAT_UNAVAILABLE", "This zent-plugin-host cannot load LV2 plug-ins."),
        ]
        for n, (payload, code, message) in enumerate(cases):
            self.host.request("LOAD", n + 1, payload)
            with self.subTest(payload=payload):
                self.assertEqual(self.host.read_json(), (2, n + 1, {"code": code, "message": message}))
        self.finish()

    def test_process_before_load(self):
        shapes = [(1, 1, 1), (128, 2, 2), (100, 1, 2), (64, 4, 1), (33, 4, 2)]
        for n, (frames, inputs, outputs) in enumerate(shapes):
            planes = [[0.5] * frames for _ in range(inputs)]
            events = [(0, 2, 0x7F3C90, 0.0), (frames + 5, 1, 3, 0.25)]
            position = 44100.0 * (n + 1) + 0.5
            self.host.request("PROCESS", 40 + n, process_payload(frames, inputs, outputs, position=position,
                                                                 events=events, planes=planes))
            with self.subTest(shape=(frames, inputs, outputs)):
                kind, ident, payload = self.host.read_frame()
                self.assertEqual((kind, ident), (TYPES["PROCESSED"], 40 + n))
                reply = parse_processed(payload)
                self.assertEqual(reply["size"], 24 + 4 * frames * outputs)
                self.assertEqual((reply["position"], reply["frames"], reply["outputs"]), (position, frames, outputs))
                self.assertEqual(reply["reserved"], bytes(10))
                self.assertEqual(reply["planes"], [tuple([0.0] * frames)] * outputs)
        self.finish()

    def test_bad_process(self):
        good = process_payload(16, 2, 2, events=[(0, 2, 0x90, 0.0)])
        cases = [
            (good[:47], SHORT),
            (b"", SHORT),
            (process_payload(0, 2, 2), WRONG),
            (process_payload(16, 3, 2)[:48] + bytes(24 + 4 * 16 * 3), WRONG),
            (process_payload(16, 2, 4), WRONG),
            (process_payload(16, 2, 0), WRONG),
            (good + b"\0", WRONG),
            (good[:-1], WRONG),
        ]
        for n, (payload, message) in enumerate(cases):
            self.host.request("PROCESS", n + 1, payload)
            with self.subTest(case=n):
                self.assertEqual(self.host.read_json(), (2, n + 1, {"code": "BAD_FRAME", "message": message}))
        # The reader goes on after a refused PROCESS.
        self.host.request("PROCESS", 99, good)
        self.assertEqual(self.host.read_frame()[:2], (TYPES["PROCESSED"], 99))
        self.finish()

    def test_length_sixteen_and_reserved_fields(self):
        self.host.send(frame(3, 5, b"", reserved=(0xFFFF, 0xFFFFFFFF)))
        self.assertEqual(self.host.read_json()[:2], (2, 5))
        self.finish()

    def test_quit_leaves_later_frames_unread(self):
        self.host.send(frame(TYPES["QUIT"], 1, b"ignored") + frame(TYPES["PROCESS"], 2, process_payload(8)))
        self.assertEqual(self.host.wait(), 0)
        self.assertTrue(self.host.output_ends())

    def test_end_of_input(self):
        self.host.close_input()
        self.assertEqual(self.host.wait(), 0)

    def test_frame_cut_short(self):
        for cut in [frame(TYPES["PROCESS"], 3, process_payload(64))[:100], frame(TYPES["LOAD"], 3, "{}")[:16],
                    frame(TYPES["LOAD"], 3, "{}")[:9]]:
            with self.subTest(size=len(cut)):
                host = Host()
                self.addCleanup(host.kill)
                host.read_frame()
                host.send(cut)
                host.close_input()
                self.assertEqual(host.wait(), 0)
                self.assertTrue(host.output_ends())
        self.finish()


class Exits(unittest.TestCase):
    def test_bad_lengths(self):
        for length in [15, 0, 268435457, 0xFFFFFFFF]:
            with self.subTest(length=length):
                host = Host()
                self.addCleanup(host.kill)
                host.read_frame()
                host.send(frame(TYPES["PROCESS"], 77, b"", length=length) + frame(TYPES["QUIT"], 1))
                self.assertEqual(host.read_frame(), (2, 77, BAD_LENGTH))
                self.assertEqual(host.wait(), 2)
                self.assertIn("[zent-plugin-host] a frame says it is %d bytes long; closing\n" % length,
                              host.stderr_text)

    def test_closed_output(self):
        read_end, write_end = os.pipe()
        os.close(read_end)
        proc = subprocess.Popen([program(), "--serve"], stdin=subprocess.PIPE, stdout=write_end,
                                stderr=subprocess.PIPE)
        os.close(write_end)
        self.assertEqual(proc.wait(10), 3)
        self.assertIn(b"[zent-plugin-host] the protocol's reader has gone; closing\n", proc.stderr.read())
        proc.stdin.close()
        proc.stderr.close()

    def test_standard_input_not_open(self):
        for args in (["--serve"], ["--scan", "CLAP", "x"]):
            with self.subTest(args=args):
                result = subprocess.run(["/bin/sh", "-c", 'exec "$0" "$@" <&-', program(), *args],
                                        capture_output=True, timeout=20)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, b"[zent-plugin-host] standard input and output are not open\n")
                self.assertEqual(result.stdout, b"")

    def test_realtime_switch_values(self):
        # Refused before serving: one line on the log, nothing on the frames.
        for value in ["yes", "2", " 1", "true"]:
            with self.subTest(value=value):
                result = subprocess.run([program(), "--serve"], capture_output=True, timeout=20,
                                        stdin=subprocess.DEVNULL, env=dict(os.environ, ZENT_HOST_NO_REALTIME=value))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.decode(),
                                 '[zent-plugin-host] ZENT_HOST_NO_REALTIME takes 0 or 1, not "%s"\n' % value)
                self.assertEqual(result.stdout, b"")
        # Taken values serve (HELLO, then the end of input ends it); --version reads no switch.
        for value in ["0", "1", ""]:
            with self.subTest(value=value):
                result = subprocess.run([program(), "--serve"], capture_output=True, timeout=20,
                                        stdin=subprocess.DEVNULL, env=dict(os.environ, ZENT_HOST_NO_REALTIME=value))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(struct.unpack_from("<IH", result.stdout)[1], TYPES["HELLO"])
        result = subprocess.run([program(), "--version"], capture_output=True, timeout=20, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, ZENT_HOST_NO_REALTIME="yes"))
        self.assertEqual(result.returncode, 0)

    def test_parent_killed(self):
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(36, 1, 0, 0, 0), 0)  # PR_SET_CHILD_SUBREAPER: the orphan comes to us
        read_end, write_end = os.pipe()
        # The host writes its frames elsewhere than the pipe the pid comes on,
        # which its hello could otherwise reach first.
        parent = subprocess.Popen(["/bin/sh", "-c", 'exec 3<&0; "$0" --serve <&3 3<&- >/dev/null & echo $!; exec sleep 60',
                                   program()],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.close(read_end)
        os.close(write_end)
        host_pid = int(parent.stdout.readline())
        time.sleep(0.3)
        parent.kill()
        parent.wait()
        start = time.monotonic()
        status = None
        while time.monotonic() - start < 5:
            pid, status = os.waitpid(host_pid, os.WNOHANG)
            if pid == host_pid:
                break
            time.sleep(0.01)
        elapsed = time.monotonic() - start
        parent.stdin.close()
        parent.stdout.close()
        self.assertTrue(os.WIFEXITED(status))
        self.assertEqual(os.WEXITSTATUS(status), 4)
        self.assertLess(elapsed, 2.0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
