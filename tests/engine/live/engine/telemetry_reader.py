#!/usr/bin/env python3
"""An outside reader of the live session's telemetry and trace files, written
from their published layouts with mmap and struct (not the engine's reader).

  telemetry_reader.py telemetry FILE   one JSON line with every section
  telemetry_reader.py trace FILE       one JSON line with the header and the
                                       records whose stamps check out

Floats that are NaN are written as null; rings show at most their newest
4096 samples.
"""
import json
import math
import mmap
import struct
import sys

# The newest samples shown per ring.
SHOWN = 4096


def clean(v):
    if isinstance(v, float) and math.isnan(v):
        return None
    return v


class Mapped:
    def __init__(self, path):
        self.f = open(path, "rb")
        self.m = mmap.mmap(self.f.fileno(), 0, access=mmap.ACCESS_READ)

    def size(self):
        return len(self.m)

    def get(self, fmt, off):
        return struct.unpack_from("<" + fmt, self.m, off)

    def one(self, fmt, off):
        return clean(self.get(fmt, off)[0])

    def floats(self, fmt, off, n):
        return [clean(v) for v in struct.unpack_from("<%d%s" % (n, fmt), self.m, off)]


def telemetry(path):
    f = Mapped(path)
    out = {"fileSize": f.size(), "magic": f.m[0:8].decode("ascii", "replace"),
           "version": f.one("I", 0x8), "size": f.one("I", 0xC)}

    names = ["blocks", "dropouts", "late", "misses", "skipped"]
    load = {"counter": f.one("I", 0x10), "threads": f.one("I", 0x14)}
    for i, name in enumerate(names):
        load[name] = f.one("Q", 0x18 + 8 * i)
    for i, name in enumerate(["load", "loadAvg", "loadPeak", "cpu"]):
        load[name] = f.one("d", 0x40 + 8 * i)
    load["position"] = f.one("q", 0x60)
    load["playing"], load["rate"], load["block"], load["ahead"] = f.get("4I", 0x68)
    load["time"] = f.one("q", 0x78)
    load["threadEntries"] = []
    for i in range(min(load["threads"], 64)):
        busy, avg, peak, nodes = f.get("dddQ", 0x80 + 32 * i)
        load["threadEntries"].append([busy, avg, peak, nodes])
    out["load"] = load

    count = f.one("I", 0x880)
    out["analyser"] = {"count": count, "generation": f.one("I", 0x884), "steps": f.one("Q", 0x888),
                       "step": f.one("I", 0x890), "layout": list(f.get("4I", 0x898)),
                       "entries": [f.floats("f", 0x1000 + 32 * i, 8) for i in range(min(count, 8192))]}

    out["heartbeat"] = {"time": f.one("q", 0x8A8), "count": f.one("Q", 0x8B0)}

    voices = min(f.one("I", 0x8BC), 7)
    out["preview"] = {"counter": f.one("I", 0x8B8), "count": voices, "voices": []}
    for v in range(voices):
        vid, state, pos, periods, peak, zero = f.get("IIdQfI", 0x8C0 + 32 * v)
        out["preview"]["voices"].append({"id": vid, "state": state, "position": pos, "periods": periods,
                                         "peak": peak, "zero": zero})

    loader = f.get("QQqqqIIIIQQQ", 0xE00)
    out["loader"] = dict(zip(["missingFrames", "misses", "wholeBytes", "chunkBytes", "budgetBytes", "wholeSources",
                              "streamedSources", "chunksWaiting", "flag", "chunksLoaded", "bytesRead", "readNs"],
                             loader))

    base = 0x41000
    counter, gen, sources, tuners, values, kept, ring = f.get("7I", base)
    meters = {"counter": counter, "generation": gen, "sources": sources, "tuners": tuners, "values": values,
              "kept": kept, "ring": ring, "sourceList": [], "tunerList": []}
    for i in range(min(sources, 512)):
        key = list(f.get("3I", 0x41040 + 16 * i))
        written = f.one("Q", 0x43040 + 8 * i)
        records = []
        for k in range(8):
            slot = 0x44040 + 2176 * i + 272 * k
            start = f.one("Q", slot)
            end = f.one("Q", slot + 264)
            if start != 0 and start == end:
                records.append({"n": start - 1, "slot": k, "values": f.floats("d", slot + 8, 32)})
        records.sort(key=lambda r: r["n"])
        meters["sourceList"].append({"key": key, "written": written, "records": records})
    for j in range(min(tuners, 16)):
        key = list(f.get("2I", 0x154040 + 16 * j))
        written = f.one("Q", 0x154140 + 8 * j)
        ring_at = 0x1541C0 + 65536 * j
        first = max(0, written - 16384, written - SHOWN)
        samples = [f.one("f", ring_at + 4 * (n % 16384)) for n in range(first, written)]
        meters["tunerList"].append({"key": key, "written": written, "first": first, "samples": samples})
    out["meters"] = meters

    taps = []
    for k in range(16):
        track, insert, config, on, written = f.get("IIIIQ", 0x2541C0 + 32 * k)
        entry = {"track": track, "insert": insert, "configuration": config, "on": on, "written": written,
                 "first": max(0, written - 32768, written - SHOWN), "channels": []}
        for c in range(4):
            ring_at = 0x2543C0 + 524288 * k + 131072 * c
            entry["channels"].append([f.one("f", ring_at + 4 * (n % 32768)) for n in range(entry["first"], written)])
        taps.append(entry)
    out["taps"] = taps

    pc, last, per, gen, number, blocks, period = f.get("IIIIQII", 0xA543C0)
    out["profile"] = {"counter": pc, "last": last, "values": per, "generation": gen, "number": number,
                      "blocks": blocks, "period": period,
                      "entries": [f.floats("f", 0xA54400 + 72 * i, 18) for i in range(last + 1)] if pc else []}

    lc, last, per, gen, steps, m400, s3, step = f.get("IIIIQIII", 0xA66400)
    out["loudness"] = {"counter": lc, "last": last, "values": per, "generation": gen, "steps": steps,
                       "momentary": m400, "shortTerm": s3, "step": step,
                       "entries": [f.floats("f", 0xA66440 + 12 * i, 3) for i in range(last + 1)] if lc else []}
    return out


def trace(path):
    f = Mapped(path)
    out = {"fileSize": f.size(), "magic": f.m[0:8].decode("ascii", "replace")}
    out["version"], out["records"], out["recordSize"], out["level"] = f.get("4I", 0x8)
    out["latest"], out["steadyNs"], out["wallMs"] = f.get("Qqq", 0x18)
    out["reservedZero"] = all(b == 0 for b in f.m[0x30:0x40])
    records = []
    nonzero_slots = 0
    for slot in range(4096):
        at = 0x40 + 48 * slot
        stamp, time_ns, word, zero, a, b, c = f.get("QqIIqqd", at)
        if stamp == 0:
            continue
        nonzero_slots += 1
        records.append({"slot": slot, "sequence": stamp - 1, "time": time_ns, "code": word & 0xFFFF,
                        "level": (word >> 16) & 0xFF, "origin": (word >> 24) & 0xFF, "zero": zero,
                        "a": a, "b": b, "c": clean(c)})
    records.sort(key=lambda r: r["sequence"])
    out["written"] = nonzero_slots
    out["events"] = records
    return out


def main():
    kind, path = sys.argv[1], sys.argv[2]
    print(json.dumps(telemetry(path) if kind == "telemetry" else trace(path), allow_nan=False))


if __name__ == "__main__":
    main()
