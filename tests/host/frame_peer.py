"""A frame peer for zent-plugin-host, written from the protocol alone: it
starts the host on two pipes, writes frames and reads the host's frames.

ZENT_PLUGIN_HOST names the program. Frames are (type, id, payload bytes).
A host never inherits the caller's DISPLAY; `env` may give it one.
"""

import json
import os
import resource
import select
import struct
import subprocess
import time

HEAD = struct.Struct("<IHHII")

TYPES = {
    "HELLO": 1, "ERROR": 2, "LOG": 3, "LOAD": 10, "LOADED": 11, "RESET": 20,
    "RESET_DONE": 21, "SET_PARAM": 22, "PARAM_CHANGED": 23, "PARAMS": 24,
    "PARAM_TEXT": 25, "PARAM_TEXT_REPLY": 26, "GET_STATE": 30, "STATE": 31,
    "SET_STATE": 32, "STATE_SET": 33, "STATE_DIRTY": 34, "OPEN_EDITOR": 40,
    "EDITOR_OPENED": 41, "CLOSE_EDITOR": 42, "EDITOR_CLOSED": 43, "LATENCY": 50,
    "PROCESS": 60, "PROCESSED": 61, "QUIT": 70, "ATTACH_LANE": 80,
    "LANE_ATTACHED": 81, "DETACH_LANE": 82, "LANE_DETACHED": 83, "ARA_MODEL": 90,
    "ARA_MODEL_APPLIED": 91, "ARA_SAVE": 92, "ARA_ARCHIVE": 93, "ARA_RESTORE": 94,
    "ARA_RESTORED": 95, "ARA_PLAYBACK_REQUEST": 96,
}


def program():
    return os.environ["ZENT_PLUGIN_HOST"]


def frame(kind, ident=0, payload=b"", length=None, reserved=(0, 0)):
    """The bytes of one frame; `length` overrides the head's total length."""
    if isinstance(payload, str):
        payload = payload.encode()
    total = 16 + len(payload) if length is None else length
    return HEAD.pack(total, kind, reserved[0], ident, reserved[1]) + payload


def process_payload(frames, inputs=2, outputs=2, position=0.0, tempo=120.0, beats=0.0,
                    events=(), flags=0, numerator=4, denominator=4, planes=None):
    """A PROCESS payload; `events` are (offset, kind, data, value) tuples and
    `planes` a list of `inputs` sequences of `frames` floats (zeros when None)."""
    head = struct.pack("<dddIHHIIHH4x", position, tempo, beats, frames, inputs, outputs,
                       len(events), flags, numerator, denominator)
    body = b"".join(struct.pack("<IHHIId", o, k, 0, d, 0, v) for o, k, d, v in events)
    if planes is None:
        audio = bytes(4 * frames * inputs)
    else:
        audio = b"".join(struct.pack("<%df" % frames, *p) for p in planes)
    return head + body + audio


def parse_processed(payload):
    position, frames, outputs = struct.unpack_from("<dIH", payload, 0)
    reserved = payload[14:24]
    planes = [struct.unpack_from("<%df" % frames, payload, 24 + 4 * frames * k) for k in range(outputs)]
    return {"position": position, "frames": frames, "outputs": outputs,
            "reserved": reserved, "planes": planes, "size": len(payload)}


class Host:
    """One running host on pipes. Its own stdout is the frame stream."""

    def __init__(self, args=("--serve",), env=None, address_space=None):
        """`address_space` (bytes) limits the host's address space."""
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)  # a host sees only the display a test gives it
        environment.update(env or {})

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        self.proc = subprocess.Popen([program(), *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=environment, bufsize=0,
                                     preexec_fn=limit if address_space else None)
        self.buffer = b""

    def send(self, data):
        self.proc.stdin.write(data)

    def request(self, kind, ident=0, payload=b""):
        self.send(frame(TYPES[kind] if isinstance(kind, str) else kind, ident, payload))

    def close_input(self):
        self.proc.stdin.close()

    def _fill(self, want, timeout):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while len(self.buffer) < want:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no frame from the host")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise EOFError("the host closed its output")
            self.buffer += chunk

    def read_frame(self, timeout=10.0):
        """(type, id, payload bytes) of the next frame."""
        self._fill(16, timeout)
        total, kind, _, ident, _ = HEAD.unpack_from(self.buffer, 0)
        self._fill(total, timeout)
        payload = self.buffer[16:total]
        self.buffer = self.buffer[total:]
        return kind, ident, payload

    def read_json(self, timeout=10.0):
        kind, ident, payload = self.read_frame(timeout)
        return kind, ident, json.loads(payload)

    def exchange(self, kind, payload, count, reply, batch=256):
        """Sends `count` requests of one kind and payload, `batch` at a time
        before reading their replies (LOG notices between them are skipped);
        each reply must be of type `reply`."""
        request = frame(TYPES[kind], 1, payload)
        for start in range(0, count, batch):
            n = min(batch, count - start)
            self.send(request * n)
            while n:
                got, _, body = self.read_frame()
                if got == TYPES["LOG"]:
                    continue
                if got != TYPES[reply]:
                    raise AssertionError("frame %d instead of %s: %r" % (got, reply, body[:200]))
                n -= 1

    def rss_kib(self):
        """The host's resident memory in KiB, from /proc."""
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for the host")

    def output_ends(self, timeout=10.0):
        """True when the host's output ends with no further frame."""
        try:
            self._fill(len(self.buffer) + 1, timeout)
        except EOFError:
            return True
        return False

    def wait(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        finally:
            self.stderr_text = self.proc.stderr.read().decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass


def state_growth_kib(host, state, warm=4000, counted=16000):
    """How far the host's resident memory grows over `counted` SET_STATEs of
    `state`, after `warm` of them have let its allocator settle."""
    host.exchange("SET_STATE", state, warm, "STATE_SET")
    before = host.rss_kib()
    host.exchange("SET_STATE", state, counted, "STATE_SET")
    return host.rss_kib() - before
