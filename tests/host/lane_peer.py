"""The engine's side of a shared-memory lane, written from the lane's
published layout: makes the shared memory and the doorbell semaphore,
fills slots, rings and reads the host's output ring and counters.
"""

import ctypes
import mmap
import os
import struct
import time

HEADER = 256
SLOT_HEAD = struct.Struct("<qddIIIIHHI")
MIDI_ENTRY = struct.Struct("<qII")
O_CREAT, O_EXCL = 0o100, 0o200
OFFSETS = {"published": (128, "<Q"), "closing": (140, "<I"), "consumed": (192, "<Q"), "produced": (200, "<Q"),
           "hostWaiting": (208, "<I"), "hostPid": (212, "<I"), "pluginLatency": (216, "<I"),
           "silentChunks": (220, "<I"), "hostPrecision": (224, "<I"), "midiWritten": (232, "<Q"),
           "midiLost": (240, "<I"), "doorbellRings": (136, "<I")}
_counter = [0]


def _round64(v):
    return (v + 63) & ~63


class Lane:
    def __init__(self, slots=8, chunk=128, events=16, ring=1024, midi=16):
        self.slots, self.chunk, self.events, self.ring, self.midi = slots, chunk, events, ring, midi
        _counter[0] += 1
        self.name = "/zent-lane-%d-%d" % (os.getpid(), 9000 + _counter[0])
        self.stride = _round64(48 + 24 * events + 32 * chunk)
        self.ring_offset = HEADER + slots * self.stride
        self.midi_offset = _round64(self.ring_offset + 16 * ring)
        self.size = self.midi_offset + 16 * midi
        path = "/dev/shm/" + self.name[1:]
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.ftruncate(fd, self.size)
        self.map = mmap.mmap(fd, self.size)
        os.close(fd)
        self.libc = ctypes.CDLL("libc.so.6", use_errno=True)
        self.libc.sem_open.restype = ctypes.c_void_p
        self.libc.sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
        self.libc.sem_post.argtypes = [ctypes.c_void_p]
        self.bell = self.libc.sem_open((self.name + "b").encode(), O_CREAT | O_EXCL, 0o600, 0)
        assert self.bell, "sem_open failed"
        struct.pack_into("<8sIIIIIIQQQQIIQ", self.map, 0, b"ZENTLANE", 4, HEADER, slots, chunk, events, ring,
                         self.stride, HEADER, self.ring_offset, self.size, midi, 0, self.midi_offset)

    def unlink(self):
        for path in ("/dev/shm/" + self.name[1:], "/dev/shm/sem." + self.name[1:] + "b"):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass

    def get(self, field):
        offset, form = OFFSETS[field]
        return struct.unpack_from(form, self.map, offset)[0]

    def put(self, field, value):
        offset, form = OFFSETS[field]
        struct.pack_into(form, self.map, offset, value)

    def ring_doorbell(self):
        self.put("doorbellRings", self.get("doorbellRings") + 1)
        if self.get("hostWaiting"):
            self.libc.sem_post(self.bell)

    def publish(self, frame_index, planes, channels=2, events=(), tempo=120.0, beat=0.0, flags=1, frames=None):
        """Fills the next slot (planes: `channels` lists of floats) and rings."""
        number = self.get("published")
        base = HEADER + (number % self.slots) * self.stride
        frames = len(planes[0]) if frames is None else frames
        SLOT_HEAD.pack_into(self.map, base, frame_index, tempo, beat, frames, channels, flags, len(events), 4, 4, 0)
        for k, (offset, kind, data, value) in enumerate(events):
            struct.pack_into("<IHHIId", self.map, base + 48 + 24 * k, offset, kind, 0, data, 0, value)
        audio = base + 48 + 24 * self.events
        for k, plane in enumerate(planes):
            struct.pack_into("<%dd" % len(plane), self.map, audio + 8 * self.chunk * k, *plane)
        self.put("published", number + 1)
        self.ring_doorbell()

    def wait_consumed(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while self.get("consumed") < count:
            if time.monotonic() > deadline:
                raise TimeoutError("the host did not finish slot %d" % count)
            time.sleep(0.0005)

    def output(self, start, count):
        """Ring frames [start, start + count) of both planes."""
        planes = []
        for k in range(2):
            base = self.ring_offset + 8 * self.ring * k
            planes.append([struct.unpack_from("<d", self.map, base + 8 * ((start + n) % self.ring))[0]
                           for n in range(count)])
        return planes

    def midi_entries(self):
        return [MIDI_ENTRY.unpack_from(self.map, self.midi_offset + 16 * (n % self.midi))[:2]
                for n in range(self.get("midiWritten"))]

    def close(self):
        self.put("closing", 1)
        self.put("hostWaiting", 1)
        self.ring_doorbell()
        self.libc.sem_post(self.bell)
