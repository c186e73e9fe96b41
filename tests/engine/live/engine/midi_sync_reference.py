#!/usr/bin/env python3
"""Expected MIDI clock, Song Position Pointer, Start/Stop/Continue and MIDI
time code for a transport moved block by block, worked frame by frame.

The values come from the MIDI 1.0 standard: 24 timing clocks per
quarter note, the pointer counts sixteenths in 14 bits (LSB first), quarter
frame message n carries nibble n of the time code (frames, seconds, minutes,
hours; the last one with the rate code 0rrh), and SMPTE drop frame skips
labels 0 and 1 at every minute not divisible by ten. The transport's rules
(when a jump relocates, where Continue falls) are the engine's documented
behaviour.

Usage: midi_sync_reference.py CASE (a sync case or a route case). Prints
  setup rate fps bpm clock mtc block latency
  state block anchorFrame playing looping loopStart loopEnd stopAt   (from that block on)
  blocks count
  expect frame port message                                         (port 0 clock, 1 time code)
and for a route case also
  event frame message                                               (the clip's events, in order)
with every expected message on port 1.
"""
import math
import sys

RATE = 48000
BLOCK = 64
LATENCY = 100

# Each case: settings and moves. A move applies from its block on; "at"
# locates there, else the position carries on from the previous move.
CASES = {
    "StartFromZero": dict(fps=25.0, bpm=120.0, clock=1, mtc=1, blocks=90,
                          moves=[(0, dict(playing=0, at=0)), (3, dict(playing=1))]),
    "LoopWrapShorterThanJump": dict(fps=25.0, bpm=120.0, clock=1, mtc=1, blocks=240,
                                    moves=[(0, dict(playing=1, at=20000, loop=(24000, 30000)))]),
    "LocateWhileStopped": dict(fps=25.0, bpm=120.0, clock=1, mtc=0, blocks=12,
                               moves=[(0, dict(playing=0, at=0)), (2, dict(playing=0, at=11000)),
                                      (4, dict(playing=0, at=12000)), (6, dict(playing=0, at=12000)),
                                      (8, dict(playing=0, at=96001)), (10, dict(playing=0, at=96001))]),
    "JumpWhilePlayingThenStop": dict(fps=30.0, bpm=97.0, clock=1, mtc=1, blocks=160,
                                     moves=[(0, dict(playing=1, at=48000)), (40, dict(playing=1, at=200000)),
                                            (80, dict(playing=1, at=205000)), (120, dict(playing=0))]),
    "SmallJumpAheadKeepsClock": dict(fps=24.0, bpm=120.0, clock=1, mtc=1, blocks=100,
                                     moves=[(0, dict(playing=1, at=1)), (50, dict(playing=1, at=5001))]),
    "StopAtInsideBlock": dict(fps=25.0, bpm=133.0, clock=1, mtc=1, blocks=60,
                              moves=[(0, dict(playing=1, at=0, stopAt=3000))]),
    "DropFrameTenMinutes": dict(fps=29.97, bpm=120.0, clock=0, mtc=1, blocks=60,
                                moves=[(0, dict(playing=1, at=28799000))]),
    "DropFrameFromZero": dict(fps=29.97, bpm=120.0, clock=0, mtc=1, blocks=80,
                              moves=[(0, dict(playing=1, at=0))]),
    "ThirtyFramesAnHourIn": dict(fps=30.0, bpm=120.0, clock=0, mtc=1, blocks=40,
                                 moves=[(0, dict(playing=1, at=RATE * 3600 * 25 - 600))]),
}


def quarter_frames_per_second(fps):
    return 30000.0 / 1001.0 * 4.0 if fps == 29.97 else 4.0 * fps


def label(count, fps):
    """Hours, minutes, seconds, frames of frame number `count`."""
    if fps == 29.97:
        tens, r = divmod(count, 17982)
        if r < 1800:
            minute, f = 0, r
        else:
            minute, f = 1 + (r - 1800) // 1798, (r - 1800) % 1798 + 2
        minutes = tens * 10 + minute
        return (minutes // 60) % 24, minutes % 60, f // 30, f % 30
    whole = int(round(fps))
    seconds, frames = divmod(count, whole)
    return (seconds // 3600) % 24, (seconds // 60) % 60, seconds % 60, frames


def quarter_frame(q, fps):
    hh, mm, ss, ff = label(q // 8 * 2, fps)
    rate_code = {24.0: 0, 25.0: 1, 29.97: 2, 30.0: 3}[fps]
    nibbles = [ff & 15, ff >> 4, ss & 15, ss >> 4, mm & 15, mm >> 4, hh & 15, (rate_code << 1) | (hh >> 4)]
    piece = q % 8
    return 0xF1 | ((piece << 4) | nibbles[piece]) << 8


def main(name):
    case = CASES[name]
    fps, bpm = case["fps"], case["bpm"]
    clock_on, mtc_on = case["clock"], case["mtc"]
    frames_per_quarter = RATE / quarter_frames_per_second(fps)
    frames_per_beat = RATE * 60.0 / bpm
    print(f"setup {RATE} {fps} {bpm} {clock_on} {mtc_on} {BLOCK} {LATENCY}")

    out = []

    def emit(frame, port, message):
        out.append((frame, port, message))

    def beats(p):
        return p / frames_per_beat

    def tick_frame(k):
        return int(math.floor(k * frames_per_beat / 24.0 + 0.5))

    def q_frame(q):
        return int(math.floor(q * frames_per_quarter + 0.5))

    moves = dict(case["moves"])
    expected = None  # next song frame while playing
    last_spp = None
    tick = 0
    q = 0
    pos = 0
    playing = 0
    loop = None
    stop_at = None
    for b in range(case["blocks"]):
        if b in moves:
            m = moves[b]
            if "at" in m:
                pos = m["at"]
            playing = m["playing"]
            loop = m.get("loop", loop if "at" not in m else None)
            stop_at = m.get("stopAt")
            loop_live = loop is not None and pos < loop[1]
            ls, le = loop if loop else (0, 0)
            print(f"state {b} {pos} {playing} {1 if loop else 0} {ls} {le} {stop_at if stop_at is not None else -1}")
        for i in range(BLOCK):
            f = LATENCY + b * BLOCK + i
            if playing and stop_at is not None and pos >= stop_at:
                playing = 0
            if not playing:
                if clock_on and expected is not None:
                    emit(f, 0, 0xFC)
                expected = None
                if clock_on:
                    spp = min(max(math.ceil(beats(pos) * 4 - 1e-6), 0), 16383)
                    if spp != last_spp:
                        emit(f, 0, 0xF2 | (spp & 127) << 8 | (spp >> 7) << 16)
                        last_spp = spp
                continue
            last_spp = None
            if pos != expected:
                wrapped = loop is not None and pos == loop[0] and expected == loop[1]
                if expected is None or wrapped or abs(pos - expected) >= RATE // 4:
                    if clock_on:
                        if expected is not None:
                            emit(f, 0, 0xFC)
                        if pos < 1:
                            emit(f, 0, 0xFA)
                            tick = 0
                        else:
                            s = min(max(math.ceil(beats(pos) * 4 - 1e-6), 0), 16383)
                            e = int(math.floor(RATE * (s / 4.0 * 60.0 / bpm - 0.001) + 0.5))
                            at = f + max(e - pos, 0)
                            emit(at, 0, 0xF2 | (s & 127) << 8 | (s >> 7) << 16)
                            emit(at, 0, 0xFB)
                            tick = s * 6
                    if mtc_on:
                        q = max(math.ceil(pos / frames_per_quarter - 1e-6), 0)
                elif pos > expected:
                    q = max(q, math.ceil(pos / frames_per_quarter - 1e-6))
            if clock_on:
                while tick_frame(tick) <= pos:
                    emit(f, 0, 0xF8)
                    tick += 1
            if mtc_on:
                while q_frame(q) <= pos:
                    if q_frame(q) == pos:
                        emit(f, 1, quarter_frame(q, fps))
                    q += 1
            pos += 1
            expected = pos
            if loop_live and pos == loop[1]:
                pos = loop[0]
    print(f"blocks {case['blocks']}")
    out.sort(key=lambda e: e[0])  # stable: same-frame messages keep their order
    for frame, port, message in out:
        print(f"expect {frame} {port} {message}")


# Routes: clip events played through a route that keeps held notes and
# sustain pedals (MIDI: a note sounds from its note-on with a velocity above
# 0 until a note-off or a note-on with velocity 0 on the same channel and
# key; controller 64 at 64 or more holds the pedal). A stop or a jump ends
# every held note (velocity 0), channel by channel and key by key, then lifts
# every held pedal; a jump then sends again the latest value before the new
# position of each controller, channel pressure and pitch bend.
ROUTES = {
    "SustainHeldAtStop": dict(blocks=40, events=[
        (100, 0x403C91), (200, 0x7F40B1), (300, 0x504090), (400, 0x003C81), (450, 0x003C81),
        (500, 0x605493), (600, 0x6440B3), (700, 0x004090), (800, 0x403C91), (900, 0x2040B1),
        (1000, 0x7F40B1), (1100, 0x7F4A90), (1200, 0x00C2)],
        moves=[(0, dict(playing=1, at=0)), (20, dict(playing=0))]),
    "JumpChasesLanes": dict(blocks=60, events=[
        (0, 0x0107B0), (50, 0x403C90), (120, 0x0207B0), (130, 0x100AB2), (140, 0x2000E0), (150, 0x30D0),
        (160, 0x7F40B0), (3000, 0x0307B0), (3010, 0x404090), (3500, 0x004090), (3600, 0x3000E0)],
        moves=[(0, dict(playing=1, at=0)), (10, dict(playing=1, at=2990)), (30, dict(playing=1, at=100)),
               (45, dict(playing=0))]),
}


def chase_key(message):
    kind = message & 0xF0
    if kind == 0xB0:
        return message & 0x7FFF
    if kind in (0xD0, 0xE0):
        return message & 0xFF
    return None


def route(name):
    case = ROUTES[name]
    events = case["events"]
    print(f"setup {RATE} 25.0 120.0 0 0 {BLOCK} {LATENCY}")
    for frame, message in events:
        print(f"event {frame} {message}")
    out = []
    held = set()      # (channel, key)
    pedals = set()    # channels
    lanes = []        # chase keys in order of first appearance
    for _, message in events:
        k = chase_key(message)
        if k is not None and k not in lanes:
            lanes.append(k)

    def play(f, message):
        kind, channel = message & 0xF0, message & 0x0F
        key, value = message >> 8 & 0x7F, message >> 16 & 0x7F
        if kind == 0x90 and value > 0:
            held.add((channel, key))
        elif kind in (0x80, 0x90):
            if (channel, key) not in held:
                return
            held.discard((channel, key))
        elif kind == 0xB0 and key == 64:
            (pedals.add if value >= 64 else pedals.discard)(channel)
        out.append((f, 1, message))

    def release(f):
        for channel, key in sorted(held):
            out.append((f, 1, 0x80 | channel | key << 8))
        held.clear()
        for channel in sorted(pedals):
            out.append((f, 1, 0xB0 | channel | 64 << 8))
        pedals.clear()

    moves = dict(case["moves"])
    expected = None
    pos, playing = 0, 0
    for b in range(case["blocks"]):
        if b in moves:
            m = moves[b]
            if "at" in m:
                pos = m["at"]
            playing = m["playing"]
            print(f"state {b} {pos} {playing} 0 0 0 -1")
        for i in range(BLOCK):
            f = LATENCY + b * BLOCK + i
            if not playing:
                release(f)
                expected = None
                continue
            if pos != expected:
                release(f)
                for lane in lanes:
                    before = [m for t, m in events if t < pos and chase_key(m) == lane]
                    if before:
                        play(f, before[-1])
            for t, message in events:
                if t == pos:
                    play(f, message)
            pos += 1
            expected = pos
    print(f"blocks {case['blocks']}")
    for frame, port, message in out:
        print(f"expect {frame} {port} {message}")


if __name__ == "__main__":
    if sys.argv[1] in ROUTES:
        route(sys.argv[1])
    else:
        main(sys.argv[1])
