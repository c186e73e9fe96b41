"""Reads a lane's header through its own mapping, by the published offset
table, and prints the fields as one JSON object.

Run: python3 lane_header.py /zent-lane-P-N
"""

import json
import mmap
import struct
import sys

FIELDS = [
    ("magic", 0, "8s"), ("version", 8, "<I"), ("headerSize", 12, "<I"),
    ("slots", 16, "<I"), ("chunkFrames", 20, "<I"), ("eventsPerChunk", 24, "<I"),
    ("ringFrames", 28, "<I"), ("slotStride", 32, "<Q"), ("slotsOffset", 40, "<Q"),
    ("ringOffset", 48, "<Q"), ("totalSize", 56, "<Q"), ("midiEntries", 64, "<I"),
    ("midiOffset", 72, "<Q"), ("published", 128, "<Q"), ("doorbellRings", 136, "<I"),
    ("closing", 140, "<I"), ("engineWaiting", 144, "<I"), ("consumed", 192, "<Q"),
    ("produced", 200, "<Q"), ("hostWaiting", 208, "<I"), ("hostPid", 212, "<I"),
    ("pluginLatency", 216, "<I"), ("silentChunks", 220, "<I"), ("hostPrecision", 224, "<I"),
    ("wakeWord", 228, "<I"), ("midiWritten", 232, "<Q"), ("midiLost", 240, "<I"),
]
RESERVED = [(68, 4), (80, 48), (148, 44), (244, 12)]


def main():
    with open("/dev/shm/" + sys.argv[1].lstrip("/"), "rb") as f:
        m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        out = {"mappingSize": len(m)}
        for name, offset, form in FIELDS:
            (value,) = struct.unpack_from(form, m, offset)
            out[name] = value.decode("ascii") if isinstance(value, bytes) else value
        out["reservedZero"] = all(b == 0 for off, n in RESERVED for b in m[off:off + n])
    print(json.dumps(out))


main()
