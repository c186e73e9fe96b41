"""zent-plugin-host's editor windows, end to end: OPEN_EDITOR and
CLOSE_EDITOR with the CLAP test editor zent.test.editor and the VST3 module
"Zent Test Editor.vst3", on an Xvfb display of the test's own (started with
-displayfd; the caller's DISPLAY is never used). The test looks at the
windows with xwininfo and python3-xlib, and acts as the user by sending
WM_DELETE_WINDOW and resizing the window itself.

The test editors behave as ZENT_TEST_EDITOR says (see
tests/host/plugins/editor_config.h) and log what reaches them ("editor
create", "editor parent <window>", "editor size W x H", "editor destroy").

Without Xvfb or python3-xlib the display classes are skipped with the
reason printed; the class NoDisplay always runs.

Run: python3 editor_e2e_test.py [Class] (ZENT_PLUGIN_HOST names the program).
"""

import fcntl
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from frame_peer import TYPES, Host  # noqa: E402
from clap_e2e_test import load_request as clap_load  # noqa: E402
from vst3_e2e_test import load_request as vst3_load  # noqa: E402

try:
    from Xlib import X, Xatom  # noqa: E402
    from Xlib import display as xdisplay  # noqa: E402
    from Xlib import error as xerror  # noqa: E402
    from Xlib.protocol import event as xevent  # noqa: E402
except ImportError:
    xdisplay = None

EDITOR_VST3 = "ZENTTESTEDITVST3".encode().hex().upper()
NO_DISPLAY = "There is no X display to show the editor on."
LOAD_WARNING = "the plug-in opened a window of its own as it loaded; it was brought to the front and waits for you"


def missing_tools():
    """Why the display tests cannot run here, or None."""
    if shutil.which("Xvfb") is None:
        return "Xvfb is not installed"
    if shutil.which("xwininfo") is None:
        return "xwininfo (x11-utils) is not installed"
    if xdisplay is None:
        return "python3-xlib is not installed"
    return None


def skip_if_no_display(cls):
    reason = missing_tools()
    if reason:
        print("editor tests skipped: %s" % reason, file=sys.stderr)
    return unittest.skipIf(reason is not None, reason or "")(cls)


class Xvfb:
    """An X server of the test's own; `name` is its display, such as ":5".
    By default it does not start over when its last client leaves
    (-noreset); `x` is the test's connection to it unless asked not to
    connect."""

    def __init__(self, options=("-noreset",), connect=True):
        reader, writer = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(writer), "-screen", "0", "1280x1024x24",
                                      "-nolisten", "tcp", *options], pass_fds=(writer,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(writer)
        text = b""
        deadline = time.monotonic() + 20
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([reader], [], [], left)[0]:
                self.stop()
                raise RuntimeError("Xvfb did not tell its display number")
            chunk = os.read(reader, 64)
            if not chunk:
                self.stop()
                raise RuntimeError("Xvfb ended before it told its display number")
            text += chunk
        os.close(reader)
        self.name = ":" + text.decode().strip()
        self.x = xdisplay.Display(self.name) if connect else None

    def stop(self):
        if getattr(self, "x", None) is not None:
            try:
                self.x.close()
            except Exception:  # the server may be gone already
                pass
            self.x = None
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def atom(self, name):
        return self.x.intern_atom(name)

    def windows_of(self, pid):
        """The top-level windows whose _NET_WM_PID is `pid`, bottom to top."""
        found = []
        for window in self.x.screen().root.query_tree().children:
            try:
                prop = window.get_full_property(self.atom("_NET_WM_PID"), Xatom.CARDINAL)
            except xerror.BadWindow:  # gone since the tree was read
                continue
            if prop is not None and list(prop.value) == [pid]:
                found.append(window)
        return found

    def title(self, window):
        prop = window.get_full_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"))
        return prop.value.decode() if prop is not None else None

    def states(self, window):
        prop = window.get_full_property(self.atom("_NET_WM_STATE"), Xatom.ATOM)
        return [] if prop is None else list(prop.value)

    def xwininfo(self, window):
        """(title shown, width, height) as xwininfo reports them."""
        out = subprocess.run(["xwininfo", "-display", self.name, "-id", str(window.id)], capture_output=True,
                             timeout=10, text=True).stdout
        title = re.search(r'Window id: 0x[0-9a-f]+ "(.*)"', out)
        width = re.search(r"Width: (\d+)", out)
        height = re.search(r"Height: (\d+)", out)
        return (title.group(1) if title else None, int(width.group(1)), int(height.group(1)))

    def size(self, window):
        geometry = window.get_geometry()
        return geometry.width, geometry.height

    def delete_window(self, window):
        """What a window manager sends when the user clicks the close button."""
        message = xevent.ClientMessage(window=window, client_type=self.atom("WM_PROTOCOLS"),
                                       data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        window.send_event(message)
        self.x.sync()

    def resize(self, window, width, height):
        window.configure(width=width, height=height)
        self.x.sync()


class EditorHost:
    """One host with a test editor loaded on the given display (or none)."""

    def __init__(self, test, display=None, config="", request=None, env=None):
        environment = {"ZENT_TEST_EDITOR": config}
        if display is not None:
            environment["DISPLAY"] = display.name
        environment.update(env or {})
        self.host = Host(env=environment)
        test.addCleanup(self.host.kill)
        test.assertEqual(self.host.read_frame()[0], TYPES["HELLO"])
        self.logs = []
        if request is not None:
            self.host.request("LOAD", 1, request)
            kind, _, loaded = self.reply()
            test.assertEqual(kind, TYPES["LOADED"], loaded)
            self.loaded = loaded

    @property
    def pid(self):
        return self.host.proc.pid

    def reply(self, timeout=10.0):
        """The next frame that is not a LOG, as (type, id, payload); LOG
        messages on the way are kept in `logs`."""
        while True:
            kind, ident, payload = self.host.read_frame(timeout)
            if kind == TYPES["LOG"]:
                self.logs.append(json.loads(payload))
                continue
            try:
                payload = json.loads(payload)
            except ValueError:
                pass
            return kind, ident, payload

    def raw_reply(self):
        while True:
            kind, ident, payload = self.host.read_frame()
            if kind == TYPES["LOG"]:
                self.logs.append(json.loads(payload))
                continue
            return kind, ident, payload

    def said(self, prefix="editor"):
        """The plug-in's own messages that start with `prefix`, taken."""
        lines = [log["message"] for log in self.logs if log["message"].startswith(prefix)]
        self.logs = []
        return lines

    def open(self, ident, payload="{}"):
        self.host.request("OPEN_EDITOR", ident, payload)
        return self.reply()

    def close(self, ident):
        self.host.request("CLOSE_EDITOR", ident)
        return self.reply()

    def wait_for_log(self, message, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not any(log["message"] == message for log in self.logs):
            kind, ident, payload = self.host.read_frame(max(0.01, deadline - time.monotonic()))
            if kind != TYPES["LOG"]:
                raise AssertionError("unexpected frame %d %d %r" % (kind, ident, payload))
            self.logs.append(json.loads(payload))


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def opened(width, height):
    return {"width": width, "height": height, "above": True}


class DisplayCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()

    def clap(self, config="", title=None, uid="zent.test.editor", name="Editor"):
        extra = {} if title is None else {"title": title}
        return EditorHost(self, self.display, config, clap_load(uid, name, **extra))

    def vst3(self, config="", title=None):
        extra = {} if title is None else {"title": title}
        return EditorHost(self, self.display, config, vst3_load(EDITOR_VST3, "Editor", **extra))

    def only_window(self, host):
        windows = self.display.windows_of(host.pid)
        self.assertEqual(len(windows), 1)
        return windows[0]


@skip_if_no_display
class ClapEditor(DisplayCase):
    def test_open_again_and_close(self):
        host = self.clap("size 320 240", title="Bass")
        self.assertTrue(host.loaded["hasEditor"])
        host.host.request("OPEN_EDITOR", 2, "{}")
        kind, ident, payload = host.raw_reply()
        self.assertEqual((kind, ident, payload), (TYPES["EDITOR_OPENED"], 2,
                                                   b'{"width":320,"height":240,"above":true}'))
        window = self.only_window(host)
        self.assertEqual(self.display.xwininfo(window), ("Bass", 320, 240))
        self.assertIn(self.display.atom("_NET_WM_STATE_ABOVE"), self.display.states(window))
        # The plug-in was given this window; the window's size is not pushed back on it.
        self.assertEqual(host.said(), ["editor create", "editor parent %d" % window.id])
        self.assertNotIn(LOAD_WARNING, [log["message"] for log in host.logs])
        # Again: retitled and raised, the plug-in not asked.
        self.assertEqual(host.open(3, '{"title":"Lead"}'), (TYPES["EDITOR_OPENED"], 3, opened(320, 240)))
        self.assertEqual(host.said(), [])
        self.assertEqual(self.display.xwininfo(window)[0], "Lead")
        self.assertEqual(self.display.windows_of(host.pid), [window])
        # Closed on request, then a close with no window still answers.
        self.assertEqual(host.close(4), (TYPES["EDITOR_CLOSED"], 4, {}))
        self.assertEqual(host.said(), ["editor destroy"])
        self.assertEqual(self.display.windows_of(host.pid), [])
        self.assertEqual(host.close(5), (TYPES["EDITOR_CLOSED"], 5, {}))
        # A new window after the close.
        self.assertEqual(host.open(6), (TYPES["EDITOR_OPENED"], 6, opened(320, 240)))
        self.assertEqual(len(self.display.windows_of(host.pid)), 1)

    def test_title_rule(self):
        cases = [
            ("Bass", "{}", "Bass"),
            (None, "{}", "Zent Test Editor"),
            ("Bass", '{"title":"Lead"}', "Lead"),
            ("Bass", '{"title":""}', "Bass"),
            ("Bass", "not an object", "Bass"),
            ("Bass", '{"title":7}', "Bass"),
            ("Bass", '{"title":"Caf\u00e9 \u266b"}', "Caf\u00e9 \u266b"),
        ]
        for load_title, payload, shown in cases:
            with self.subTest(title=load_title, payload=payload):
                host = self.clap(title=load_title)
                self.assertEqual(host.open(2, payload.encode()), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
                self.assertEqual(self.display.title(self.only_window(host)), shown)
                host.host.kill()

    def test_sizes_the_plugin_gives(self):
        # A 0 x 0 editor gets 400 x 300; others their own size.
        for config, size in [("size 0 0", (400, 300)), ("size 0 240", (400, 300)), ("size 1 1", (1, 1)),
                             ("size 777 555", (777, 555))]:
            with self.subTest(config=config):
                host = self.clap(config)
                self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(*size)))
                self.assertEqual(self.display.xwininfo(self.only_window(host))[1:], size)
                host.host.kill()

    def test_user_close_sends_one_notice(self):
        host = self.clap()
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        host.said()
        self.display.delete_window(self.only_window(host))
        self.assertEqual(host.reply(), (TYPES["EDITOR_CLOSED"], 0, {}))
        self.assertEqual(host.said(), ["editor destroy"])
        self.assertTrue(wait_until(lambda: self.display.windows_of(host.pid) == []))
        # The plug-in saying it closed after the window is gone sends nothing:
        # the next frame is the answer to the next request.
        host.host.request("SET_STATE", 3, b"close")
        self.assertEqual(host.reply(), (TYPES["STATE_SET"], 3, {"params": []}))
        self.assertEqual(host.close(4), (TYPES["EDITOR_CLOSED"], 4, {}))

    def test_plugin_closes_its_editor(self):
        host = self.clap()
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        host.said()
        host.host.request("SET_STATE", 3, b"close")
        frames = [host.reply(), host.reply()]
        self.assertIn((TYPES["STATE_SET"], 3, {"params": []}), frames)
        self.assertIn((TYPES["EDITOR_CLOSED"], 0, {}), frames)
        self.assertEqual(host.said(), ["editor closes itself", "editor destroy"])
        self.assertEqual(self.display.windows_of(host.pid), [])
        self.assertEqual(host.close(4), (TYPES["EDITOR_CLOSED"], 4, {}))

    def test_user_resize_snaps_to_what_the_plugin_takes(self):
        host = self.clap("size 600 500 resizable")
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(600, 500)))
        window = self.only_window(host)
        host.said()
        self.display.resize(window, 512, 401)
        host.wait_for_log("editor size 510 x 400")
        self.assertTrue(wait_until(lambda: self.display.size(window) == (510, 400)), self.display.size(window))
        self.assertEqual(host.open(3), (TYPES["EDITOR_OPENED"], 3, opened(510, 400)))
        # A size the plug-in takes as it is stays.
        self.display.resize(window, 300, 200)
        host.wait_for_log("editor size 300 x 200")
        self.assertEqual(host.open(4), (TYPES["EDITOR_OPENED"], 4, opened(300, 200)))
        self.assertEqual(self.display.size(window), (300, 200))

    def test_user_resize_of_a_fixed_editor_changes_nothing(self):
        host = self.clap("size 320 240")
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        window = self.only_window(host)
        host.said()
        hints = window.get_wm_normal_hints()
        self.assertEqual((hints.min_width, hints.min_height, hints.max_width, hints.max_height), (320, 240, 320, 240))
        self.display.resize(window, 512, 401)
        time.sleep(0.3)
        self.assertEqual(host.open(3), (TYPES["EDITOR_OPENED"], 3, opened(320, 240)))
        self.assertEqual(host.said(), [])

    def test_plugin_asks_for_a_size(self):
        # (editor, asked, then the size agreed): a fixed editor gets what it
        # asked for; a resizable one is snapped by its own rule; 0 is ignored.
        cases = [("size 320 240", (640, 480), (640, 480)),
                 ("size 320 240 resizable", (645, 483), (640, 480)),
                 ("size 320 240 resizable", (0, 300), (320, 240)),
                 ("size 320 240", (300, 0), (320, 240))]
        for config, asked, agreed in cases:
            with self.subTest(config=config, asked=asked):
                host = self.clap(config)
                self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
                host.host.request("SET_STATE", 3, ("resize %d %d" % asked).encode())
                self.assertEqual(host.reply(), (TYPES["STATE_SET"], 3, {"params": []}))
                self.assertEqual(host.open(4), (TYPES["EDITOR_OPENED"], 4, opened(*agreed)))
                window = self.only_window(host)
                self.assertTrue(wait_until(lambda: self.display.size(window) == agreed), self.display.size(window))
                host.host.kill()

    def test_failures_leave_no_window(self):
        cases = [
            ("zent.test.editor", "Editor", "refuse-create", "EDITOR_FAILED", "The plug-in could not create its editor."),
            ("zent.test.editor", "Editor", "refuse-parent", "EDITOR_FAILED",
             "The plug-in's editor would not go into the host's window."),
            ("zent.test.editor", "Editor", "type cocoa", "NO_EDITOR", "This plug-in has no editor."),
            ("zent.test.gain", "Gain", "", "NO_EDITOR", "This plug-in has no editor."),
        ]
        for uid, name, config, code, message in cases:
            with self.subTest(uid=uid, config=config):
                host = self.clap(config, uid=uid, name=name)
                self.assertEqual(host.open(2), (TYPES["ERROR"], 2, {"code": code, "message": message}))
                self.assertEqual(self.display.windows_of(host.pid), [])
                steps = {"refuse-create": ["editor create"],
                         "refuse-parent": ["editor create", "editor parent N", "editor destroy"]}
                self.assertEqual([re.sub(r"\d+$", "N", line) for line in host.said()], steps.get(config, []))
                self.assertEqual(host.close(3), (TYPES["EDITOR_CLOSED"], 3, {}))
                host.host.kill()

    def test_protocol_errors_do_not_end_the_host(self):
        # The plug-in's own failing request: reported, and the editor opens.
        host = self.clap("x-error")
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        # Another client destroys the editor's window, and a request comes in
        # at the same time: the window counts as closed by the user, in
        # either order.
        window = self.only_window(host)
        window.destroy()
        self.display.x.sync()
        host.host.request("OPEN_EDITOR", 3, "{}")
        frames = [host.reply(), host.reply()]
        self.assertIn((TYPES["EDITOR_CLOSED"], 0, {}), frames)
        self.assertIn((TYPES["EDITOR_OPENED"], 3), [frame[:2] for frame in frames])
        self.assertEqual(host.open(4), (TYPES["EDITOR_OPENED"], 4, opened(320, 240)))
        self.assertEqual(len(self.display.windows_of(host.pid)), 1)
        host.host.request("QUIT")
        self.assertEqual(host.host.wait(), 0)
        self.assertIn("[zent-plugin-host] X error: BadWindow", host.host.stderr_text)

    def test_quit_with_an_editor_open(self):
        host = self.clap()
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        host.said()
        host.host.request("QUIT")
        frames = []
        while not host.host.output_ends():
            frames.append(host.host.read_frame())
        self.assertEqual(host.host.wait(), 0)
        self.assertEqual([(kind, json.loads(payload)["message"]) for kind, _, payload in frames],
                         [(TYPES["LOG"], "editor destroy")])

    def test_a_window_the_plugin_shows_while_loading_comes_to_the_front(self):
        # A window of the test's own lies above the plug-in's, which it lowers
        # as it shows it.
        mine = self.display.x.screen().root.create_window(0, 0, 50, 50, 0, X.CopyFromParent)
        mine.map()
        self.display.x.sync()
        self.addCleanup(mine.destroy)
        host = self.clap("popup")
        warnings = [log for log in host.logs if log["level"] == "warn"]
        self.assertEqual(warnings, [{"level": "warn", "message": LOAD_WARNING}])
        popup = self.only_window(host)
        top = self.display.x.screen().root.query_tree().children[-1]
        self.assertEqual(top.id, popup.id)
        # The editor afterwards is not taken for a loading window.
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        self.assertEqual([log for log in host.logs if log["level"] == "warn"], warnings)


@skip_if_no_display
class Vst3Editor(DisplayCase):
    def test_open_again_and_close(self):
        host = self.vst3("size 300 200", title="Pad")
        self.assertTrue(host.loaded["hasEditor"])
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(300, 200)))
        window = self.only_window(host)
        self.assertEqual(self.display.xwininfo(window), ("Pad", 300, 200))
        self.assertIn(self.display.atom("_NET_WM_STATE_ABOVE"), self.display.states(window))
        self.assertEqual(host.open(3), (TYPES["EDITOR_OPENED"], 3, opened(300, 200)))
        self.assertEqual(host.close(4), (TYPES["EDITOR_CLOSED"], 4, {}))
        self.assertEqual(self.display.windows_of(host.pid), [])

    def test_user_resize_and_close(self):
        host = self.vst3("size 600 500 resizable")
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(600, 500)))
        window = self.only_window(host)
        self.display.resize(window, 512, 401)
        self.assertTrue(wait_until(lambda: self.display.size(window) == (510, 400)), self.display.size(window))
        self.assertEqual(host.open(3), (TYPES["EDITOR_OPENED"], 3, opened(510, 400)))
        self.display.delete_window(window)
        self.assertEqual(host.reply(), (TYPES["EDITOR_CLOSED"], 0, {}))
        self.assertEqual(host.close(4), (TYPES["EDITOR_CLOSED"], 4, {}))

    def test_refusals(self):
        cases = [("type NSView", "NO_EDITOR", "This plug-in's editor cannot be shown on this system."),
                 ("refuse-attach", "EDITOR_FAILED", "The plug-in's editor did not attach to its window.")]
        for config, code, message in cases:
            with self.subTest(config=config):
                host = self.vst3(config)
                self.assertEqual(host.open(2), (TYPES["ERROR"], 2, {"code": code, "message": message}))
                self.assertEqual(self.display.windows_of(host.pid), [])
                host.host.kill()


@skip_if_no_display
class LostDisplay(unittest.TestCase):
    def test_a_lost_display_closes_the_editor_not_the_host(self):
        display = Xvfb()
        self.addCleanup(display.stop)
        host = EditorHost(self, display, "", clap_load("zent.test.editor", "Editor"))
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        display.stop()
        self.assertEqual(host.reply(), (TYPES["EDITOR_CLOSED"], 0, {}))
        host.host.request("GET_STATE", 3)
        self.assertEqual(host.raw_reply(), (TYPES["STATE"], 3, b"320 240"))
        self.assertEqual(host.open(4), (TYPES["ERROR"], 4, {"code": "EDITOR_FAILED", "message": NO_DISPLAY}))
        self.assertIsNone(host.host.proc.poll())


@skip_if_no_display
class FreshDisplay(unittest.TestCase):
    def test_the_load_watch_leaves_the_display_a_client(self):
        # The host is the display's only client and the server ends when its
        # last client leaves: the load watch must not leave it empty between
        # LOAD and OPEN_EDITOR.
        display = Xvfb(options=("-terminate",), connect=False)
        self.addCleanup(display.stop)
        host = EditorHost(self, display, "", clap_load("zent.test.editor", "Editor"))
        self.assertEqual(host.open(2), (TYPES["EDITOR_OPENED"], 2, opened(320, 240)))
        self.assertIsNone(display.proc.poll())


class NoDisplay(unittest.TestCase):
    """Always runs: a host without DISPLAY."""

    def test_without_a_display(self):
        cases = [(clap_load("zent.test.editor", "Editor"), "EDITOR_FAILED", NO_DISPLAY),
                 (vst3_load(EDITOR_VST3, "Editor"), "EDITOR_FAILED", NO_DISPLAY),
                 (clap_load("zent.test.gain", "Gain"), "NO_EDITOR", "This plug-in has no editor.")]
        for request, code, message in cases:
            with self.subTest(request=request):
                host = EditorHost(self, None, "size 320 240", request)
                self.assertEqual(host.open(2), (TYPES["ERROR"], 2, {"code": code, "message": message}))
                self.assertEqual(host.close(3), (TYPES["EDITOR_CLOSED"], 3, {}))
                host.host.kill()

    def test_before_load(self):
        host = EditorHost(self, None)
        for ident, kind in [(2, "OPEN_EDITOR"), (3, "CLOSE_EDITOR")]:
            host.host.request(kind, ident, "{}")
            self.assertEqual(host.reply(), (TYPES["ERROR"], ident, {"code": "NOT_LOADED",
                                                                    "message": "No plug-in is loaded."}))


def hold_the_displays():
    """Runs this file's classes one at a time across processes.

    CTest runs the classes in parallel, and Xvfb gives a new server the
    lowest free display number: a server started while another class has
    just stopped its own takes that number, and the other class's host,
    which must find no display there, finds one. The lock is held until
    this process ends.
    """
    lock = open(os.path.join(tempfile.gettempdir(), "zent-editor-e2e-displays.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


if __name__ == "__main__":
    displays = hold_the_displays()
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=1)
