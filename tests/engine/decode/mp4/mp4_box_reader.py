#!/usr/bin/env python3
"""Reads an MP4/M4A file's boxes for the tests, independently of the engine.

Prints one JSON object: "boxes" (the box tree: type, offset, size, header
length, children), "movieTimescale", "movieDuration" and, per track,
"handler", "mediaTimescale", "mediaDuration", "entryType", "entryChannels",
"entrySampleSize", "entryRate", "edits" ([segment duration, media time]),
"stts", "stsc", "sampleSizes", "chunkOffsets" (and "chunkOffsetBox"),
"codecBox" (the hex payload of the entry's 'alac' or 'esds' box).
Usage: mp4_box_reader.py <file>
"""
import json
import struct
import sys

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"udta"}


def boxes(data, start, end):
    out = []
    at = start
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        header = 8
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
            header = 16
        elif size == 0:
            size = end - at
        if size < header or at + size > end:
            break
        node = {"type": kind.decode("latin-1"), "offset": at, "size": size, "header": header, "children": []}
        if kind in CONTAINERS:
            node["children"] = boxes(data, at + header, at + size)
        out.append(node)
        at += size
    return out


def find(nodes, kind):
    return next((n for n in nodes if n["type"] == kind), None)


def payload(data, node):
    return data[node["offset"] + node["header"]:node["offset"] + node["size"]]


def media_header(body):
    if body[0] == 1:
        return struct.unpack(">IQ", body[20:32])
    return struct.unpack(">II", body[12:20])


def track_facts(data, trak):
    facts = {}
    mdia = find(trak["children"], "mdia")
    hdlr = payload(data, find(mdia["children"], "hdlr"))
    facts["handler"] = hdlr[8:12].decode("latin-1")
    facts["mediaTimescale"], facts["mediaDuration"] = media_header(payload(data, find(mdia["children"], "mdhd")))
    edits = []
    edts = find(trak["children"], "edts")
    if edts:
        elst = payload(data, find(edts["children"], "elst"))
        count = struct.unpack(">I", elst[4:8])[0]
        wide = elst[0] == 1
        for i in range(count):
            if wide:
                duration, time = struct.unpack(">Qq", elst[8 + 20 * i:24 + 20 * i])
            else:
                duration, time = struct.unpack(">Ii", elst[8 + 12 * i:16 + 12 * i])
            edits.append([duration, time])
    facts["edits"] = edits
    stbl = find(find(mdia["children"], "minf")["children"], "stbl")
    stsd = payload(data, find(stbl["children"], "stsd"))
    entry_size, entry_type = struct.unpack(">I4s", stsd[8:16])
    entry = stsd[16:8 + entry_size]
    facts["entryType"] = entry_type.decode("latin-1")
    facts["entryChannels"], facts["entrySampleSize"] = struct.unpack(">HH", entry[16:20])
    facts["entryRate"] = struct.unpack(">I", entry[24:28])[0] >> 16
    codec = boxes(entry, 28, len(entry))
    facts["codecBox"] = payload(entry, codec[0]).hex() if codec else ""
    stts = payload(data, find(stbl["children"], "stts"))
    facts["stts"] = [list(struct.unpack(">II", stts[8 + 8 * i:16 + 8 * i]))
                     for i in range(struct.unpack(">I", stts[4:8])[0])]
    stsc = payload(data, find(stbl["children"], "stsc"))
    facts["stsc"] = [list(struct.unpack(">III", stsc[8 + 12 * i:20 + 12 * i]))
                     for i in range(struct.unpack(">I", stsc[4:8])[0])]
    stsz = payload(data, find(stbl["children"], "stsz"))
    fixed, count = struct.unpack(">II", stsz[4:12])
    facts["sampleSizes"] = [fixed] * count if fixed else list(struct.unpack(">%dI" % count, stsz[12:12 + 4 * count]))
    for kind, fmt in (("stco", ">I"), ("co64", ">Q")):
        node = find(stbl["children"], kind)
        if node:
            body = payload(data, node)
            width = struct.calcsize(fmt)
            facts["chunkOffsetBox"] = kind
            facts["chunkOffsets"] = [struct.unpack(fmt, body[8 + width * i:8 + width * (i + 1)])[0]
                                     for i in range(struct.unpack(">I", body[4:8])[0])]
            break
    return facts


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    tree = boxes(data, 0, len(data))
    out = {"boxes": tree, "tracks": []}
    moov = find(tree, "moov")
    if moov:
        mvhd = find(moov["children"], "mvhd")
        if mvhd:
            out["movieTimescale"], out["movieDuration"] = media_header(payload(data, mvhd))
        out["tracks"] = [track_facts(data, t) for t in moov["children"] if t["type"] == "trak"]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
