/*
 * Turns the transport's segments into MIDI clock, song position and time code messages stamped
 * with queue frames. setUpMidiSync fixes the rates and the tempo map; after that runMidiSync takes
 * the segments in order, calls relocateMidiSync when playback starts or jumps, and queues what
 * falls due before the segment's end. MidiSyncState carries the next tick, the next quarter frame
 * and the expected position from one segment to the next.
 */
#include "engine/live/engine/midi_sync.h"

#include <algorithm>
#include <cmath>

#include "engine/live/engine/midi_out_sender.h"

namespace zent::engine::live {

namespace {

constexpr uint32_t kTimingClock = 0xF8;
constexpr uint32_t kStart = 0xFA;
constexpr uint32_t kContinue = 0xFB;
constexpr uint32_t kStop = 0xFC;
constexpr int32_t kMostPerSegment = 8192;

void sendAll(MidiOutSender& queue, const std::array<int32_t, kMaxSyncPorts>& ports, int32_t count,
             uint32_t message, int64_t time) {
  for (int32_t i = 0; i < count; ++i) queue.queueScheduled(ports[static_cast<size_t>(i)], message, time);
}

// Sixteenths from the song start at `frame`, within what a pointer carries.
int64_t songPosition(const MidiSyncSetup& setup, int64_t frame) {
  const double beats = beatsAtSeconds(setup.tempo, static_cast<double>(frame) / setup.rate);
  // Rounds up to the next sixteenth; the small subtraction keeps rounding noise on a boundary from
  // skipping one. At 120 beats a minute and 48000 frames a second, frame 24000 gives 4 and frame
  // 25000 gives 5.
  const double s = std::ceil(beats * 4.0 - 0.000001);
  return static_cast<int64_t>(std::clamp(s, 0.0, 16383.0));
}

uint32_t pointerMessage(int64_t sixteenths) {
  // The low seven bits go first: 200 is 1 * 128 + 72, so the data bytes are 72 and 1.
  return 0xF2u | static_cast<uint32_t>(sixteenths & 0x7F) << 8 | static_cast<uint32_t>((sixteenths >> 7) & 0x7F) << 16;
}

}  // namespace

void setUpMidiSync(MidiSyncSetup& out, const Graph& graph) {
  const SyncSettings& sync = graph.sync;
  out.clockOn = sync.on && !sync.clock.empty();
  out.timeCodeOn = sync.on && !sync.mtc.empty();
  out.frameRate = sync.rate;
  out.rate = std::max(1, graph.rate);
  out.quarterFramesPerSecond = sync.rate == 29.97 ? 119.88011988011988 : 4.0 * sync.rate;
  out.samplesPerQuarterFrame = out.rate / out.quarterFramesPerSecond;
  out.jumpThreshold = out.rate / 4;
  buildTempoMap(out.tempo, graph.tempo, graph.click.beat > 0.01 ? 60.0 / graph.click.beat : 120.0);
}

void resetMidiSync(MidiSyncState& state) {
  state.expected = -1;
  state.lastSongPosition = -1;
  state.clockTick = 0;
  state.quarterFrame = 0;
}

uint32_t timeCodeQuarterFrame(int64_t q, double frameRate) {
  const auto piece = static_cast<uint32_t>(q % 8);
  // Eight pieces describe one time and span two frames, so q from 8 to 15 encodes frame count 2
  // throughout.
  int64_t count = q / 8 * 2;
  int64_t fps = std::llround(frameRate);
  uint32_t code = 6;
  if (frameRate == 29.97) {
    // Drop-frame numbering skips 2 numbers each minute except every tenth, 18 in the 17982 frames
    // of ten minutes. Count 1800 becomes 1802, which reads 00:01:00:02.
    const int64_t d = count / 17982;
    const int64_t m = count % 17982;
    count += 18 * d + (m >= 2 ? 2 * ((m - 2) / 1798) : 0);
    fps = 30;
    code = 4;
  } else if (fps == 24) {
    code = 0;
  } else if (fps == 25) {
    code = 2;
  }
  fps = std::max<int64_t>(fps, 1);
  const auto frames = static_cast<uint32_t>(count % fps);
  const auto seconds = static_cast<uint32_t>(count / fps % 60);
  const auto minutes = static_cast<uint32_t>(count / (fps * 60) % 60);
  const auto hours = static_cast<uint32_t>(count / (fps * 3600) % 24);
  uint32_t value = 0;
  switch (piece) {
    case 0: value = frames & 0xF; break;
    case 1: value = frames >> 4 & 0x1; break;
    case 2: value = seconds & 0xF; break;
    case 3: value = seconds >> 4 & 0x3; break;
    case 4: value = minutes & 0xF; break;
    case 5: value = minutes >> 4 & 0x3; break;
    case 6: value = hours & 0xF; break;
    // The last piece packs the rate code above the hour's top bit: hour 17 at 25 frames a second
    // gives 1 | 2 = 3.
    default: value = (hours >> 4 & 0x1) | code; break;
  }
  return 0xF1u | (piece * 16 + value) << 8;
}

void relocateMidiSync(const MidiSyncSetup& setup, MidiSyncState& state, int64_t position, int64_t time,
                      bool wasPlaying, MidiOutSender& queue) {
  if (setup.clockOn) {
    if (wasPlaying) sendAll(queue, state.clockPorts, state.clockPortCount, kStop, time);
    if (position < 1) {
      sendAll(queue, state.clockPorts, state.clockPortCount, kStart, time);
      state.clockTick = 0;
    } else {
      const int64_t s = songPosition(setup, position);
      const double at = secondsAtBeats(setup.tempo, static_cast<double>(s) / 4.0) - 0.001;
      const int64_t e = std::llround(setup.rate * at);
      // Continue goes out 1 ms before the sixteenth, so that the clock on it follows, but not
      // before position. From position 25000 at 48000 and 120 beats a minute, s is 5, e is 29952
      // and Continue falls 4952 frames after time.
      const int64_t continueAt = time + std::max(e, position) - position;
      sendAll(queue, state.clockPorts, state.clockPortCount, pointerMessage(s), continueAt);
      sendAll(queue, state.clockPorts, state.clockPortCount, kContinue, continueAt);
      const double beats = beatsAtSeconds(setup.tempo, static_cast<double>(position) / setup.rate);
      const auto tick = static_cast<int64_t>(std::max(0.0, std::ceil(beats * 24.0 - 0.000001)));
      // Ticks before the pointer's sixteenth are left out, as the receiver resumes there. The
      // plain tick wins once the pointer is clamped at 16383; without it, ticks long past would go
      // out in a burst.
      state.clockTick = std::max(tick, s * 6);
    }
  }
  if (setup.timeCodeOn) {
    const double q = std::ceil(static_cast<double>(std::max<int64_t>(position, 0)) / setup.samplesPerQuarterFrame -
                               0.000001);
    state.quarterFrame = static_cast<int64_t>(std::max(q, 0.0));
  }
}

void runMidiSync(const MidiSyncSetup& setup, MidiSyncState& state, const TransportSegment& segment, int64_t time,
                 const TransportState& transport, MidiOutSender& queue) {
  const int64_t p = segment.position;
  if (!segment.playing) {
    if (setup.clockOn && state.expected >= 0) sendAll(queue, state.clockPorts, state.clockPortCount, kStop, time);
    // Stop goes out once, since later stopped segments find -1 here.
    state.expected = -1;
    if (setup.clockOn) {
      const int64_t s = songPosition(setup, p);
      if (s != state.lastSongPosition) {
        sendAll(queue, state.clockPorts, state.clockPortCount, pointerMessage(s), time);
        state.lastSongPosition = s;
      }
    }
    return;
  }
  // Lets the next stop send its pointer even when the position is the same as before.
  state.lastSongPosition = -1;
  if (p != state.expected) {
    // A short loop can jump back by less than jumpThreshold, so the wrap is recognised by its end
    // points.
    const bool wrapped = transport.looping != 0 && p == transport.loopStart && state.expected == transport.loopEnd;
    if (state.expected < 0 || wrapped || std::llabs(p - state.expected) >= setup.jumpThreshold) {
      relocateMidiSync(setup, state, p, time, state.expected >= 0, queue);
    } else if (p > state.expected) {
      // A small forward gap skips the quarter frames it passed. Clock ticks are counted by the
      // receiver, so the loop below still sends the missed ones, at the segment's first frame.
      const double q = std::ceil(static_cast<double>(p) / setup.samplesPerQuarterFrame - 0.000001);
      state.quarterFrame = std::max(state.quarterFrame, static_cast<int64_t>(q));
    }
  }
  const int64_t end = p + segment.frames;
  state.expected = end;
  if (setup.clockOn) {
    for (int32_t i = 0; i < kMostPerSegment; ++i) {
      const double seconds = secondsAtBeats(setup.tempo, static_cast<double>(state.clockTick) / 24.0);
      const int64_t at = std::llround(setup.rate * seconds);
      if (at >= end) break;
      sendAll(queue, state.clockPorts, state.clockPortCount, kTimingClock, time + std::max<int64_t>(at - p, 0));
      ++state.clockTick;
    }
  }
  if (setup.timeCodeOn) {
    for (int32_t i = 0; i < kMostPerSegment; ++i) {
      const int64_t at = std::llround(static_cast<double>(state.quarterFrame) * setup.samplesPerQuarterFrame);
      if (at >= end) break;
      if (at >= p) {
        const uint32_t message = timeCodeQuarterFrame(state.quarterFrame, setup.frameRate);
        sendAll(queue, state.timeCodePorts, state.timeCodePortCount, message, time + at - p);
      }
      ++state.quarterFrame;
    }
  }
}

}  // namespace zent::engine::live
