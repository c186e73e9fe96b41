#!/usr/bin/env python3
"""A small client of zent-plugin-host's frame protocol: starts a host,
loads a plug-in, asks for a value's text, runs one block through it, saves
its state and quits, printing every frame the host sends as one JSON line.

    python3 protocol.py HOST [FORMAT PATH UID]

Without a plug-in it loads one that is not there, to show the error reply.
"""
import json
import struct
import subprocess
import sys

NAMES = {1: "HELLO", 2: "ERROR", 3: "LOG", 11: "LOADED", 21: "RESET_DONE", 23: "PARAM_CHANGED", 24: "PARAMS",
         26: "PARAM_TEXT_REPLY", 31: "STATE", 33: "STATE_SET", 34: "STATE_DIRTY", 50: "LATENCY", 61: "PROCESSED"}
LOAD, RESET, PARAM_TEXT, GET_STATE, PROCESS, QUIT = 10, 20, 25, 30, 60, 70


def send(host, kind, ident, payload=b""):
    if isinstance(payload, dict):
        payload = json.dumps(payload).encode()
    host.stdin.write(struct.pack("<IHHII", 16 + len(payload), kind, 0, ident, 0) + payload)
    host.stdin.flush()


def receive(host):
    """The next frame, printed; returns its type and payload."""
    length, kind, _, ident, _ = struct.unpack("<IHHII", host.stdout.read(16))
    payload = host.stdout.read(length - 16)
    if kind == 61:  # PROCESSED: position, frames, channels, then the audio
        position, frames, outputs = struct.unpack("<qIH", payload[:14])
        audio = struct.unpack("<%df" % (frames * outputs), payload[24:])
        shown = {"samplePos": position, "frames": frames, "outputs": outputs, "audio": list(audio)}
    elif kind == 31:  # STATE: raw bytes
        shown = {"bytes": len(payload)}
    else:
        shown = json.loads(payload or b"{}")
    print(json.dumps({"frame": NAMES.get(kind, kind), "id": ident, "payload": shown}), flush=True)
    return kind, shown


def answer(host, wanted):
    """Frames up to the reply of one of the wanted types (or an ERROR)."""
    while True:
        kind, shown = receive(host)
        if kind in wanted or kind == 2:
            return kind, shown


def main():
    host = subprocess.Popen([sys.argv[1], "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    receive(host)  # HELLO
    send(host, RESET, 1)  # nothing is loaded yet: an ERROR
    answer(host, {21})
    plugin = sys.argv[2:5] if len(sys.argv) >= 5 else ["CLAP", "/no/such/plugin.clap", "com.example.none"]
    send(host, LOAD, 2, {"format": plugin[0], "path": plugin[1], "uid": plugin[2],
                         "sampleRate": 48000, "maxFrames": 512, "precision": 64})
    kind, loaded = answer(host, {11})
    if kind == 11:
        if loaded["params"]:
            send(host, PARAM_TEXT, 3, {"id": loaded["params"][0]["id"], "value": loaded["params"][0]["default"]})
            answer(host, {26})
        frames, channels = 4, 2
        head = struct.pack("<qddIHHIIHHI", 0, 120.0, 0.0, frames, channels, channels, 0, 1, 4, 4, 0)
        send(host, PROCESS, 4, head + struct.pack("<%df" % (frames * channels), *([0.5] * frames * channels)))
        answer(host, {61})
        send(host, GET_STATE, 5)
        answer(host, {31})
    send(host, QUIT, 0)
    return host.wait()


if __name__ == "__main__":
    sys.exit(main())
