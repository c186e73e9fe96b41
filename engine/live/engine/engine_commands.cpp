// The live engine's commands: the drain of the engine ring at each block
// start on the device thread (transport, click, count-in, MIDI, window,
// taps, slots, forwarding), and each node's drain of its own ring on the
// thread that runs it.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/live/engine/engine.h"
#include "engine/mix/clip_playback.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Sets a lane that follows no automation to v; an automated lane keeps
// following its automation.
void setLane(AutomatedValue& lane, double v) {
  if (!lane.events.empty() || lane.segments.size() != 1) return;
  lane.value = v;
  lane.segments[0].startValue = v;
  lane.segments[0].endValue = v;
}

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Command types a split track's tail applies (the strip from the split on).
bool goesToTail(const LiveCommand& c, int32_t splitAt) {
  switch (static_cast<CommandType>(c.type)) {
    case CommandType::fader:
    case CommandType::pan:
    case CommandType::mute:
    case CommandType::param:
    case CommandType::send:
    case CommandType::mode:
    case CommandType::touch:
    case CommandType::write:
    case CommandType::vca:
    case CommandType::listen:
    case CommandType::meter:
      return true;
    case CommandType::stage:
      return splitAt >= 0 && c.a >= 2 * splitAt;
    case CommandType::tap:
      return c.a >= splitAt;
    default:
      return false;
  }
}

}  // namespace

template <typename T>
void Engine<T>::forward(const LiveCommand& c) {
  if (c.track < 0 || static_cast<size_t>(c.track) >= graph.tracks.size()) return;
  const EngineNode& node = nodes.nodes[static_cast<size_t>(c.track)];
  int32_t target = c.track;
  if (node.splitTail >= 0 && c.type <= 26 && goesToTail(c, node.splitAt)) target = node.splitTail;
  nodeCommands[static_cast<size_t>(target)].push(c);  // a full node ring drops the command
}

template <typename T>
void Engine<T>::applyTap(const LiveCommand& c) {
  if (c.b < 0 || c.b >= kTapSlots) return;
  TapSlot& slot = tapTable[static_cast<size_t>(c.b)];
  auto holder = [&](int32_t track, int32_t insert) {
    const EngineNode& node = nodes.nodes[static_cast<size_t>(track)];
    return node.splitTail >= 0 && insert >= node.splitAt ? node.splitTail : track;
  };
  if (slot.active) {
    LiveCommand off;
    off.type = static_cast<uint8_t>(CommandType::tap);
    off.track = slot.track;
    off.a = slot.insert;
    off.b = c.b;
    nodeCommands[static_cast<size_t>(holder(slot.track, slot.insert))].push(off);
  }
  int32_t track = c.track;
  int32_t insert = c.a;
  const bool valid = track >= 0 && insert >= 0 && static_cast<size_t>(track) < graph.tracks.size() &&
                     static_cast<size_t>(insert) < graph.tracks[static_cast<size_t>(track)].inserts.size();
  if (!valid) track = insert = -1;
  slot.active = track >= 0;
  slot.track = track;
  slot.insert = insert;
  slot.stamp = ++tapStamp;
  if (!valid) return;
  LiveCommand on = c;
  on.start = slot.stamp;
  on.flag = 1;
  nodeCommands[static_cast<size_t>(holder(track, insert))].push(on);
}

template <typename T>
void Engine<T>::applySlot(const LiveCommand& c, int64_t b) {
  if (c.track < 0 || static_cast<size_t>(c.track) >= graph.tracks.size()) return;
  const Track& track = graph.tracks[static_cast<size_t>(c.track)];
  TrackNodeState& s = trackStates[static_cast<size_t>(c.track)];
  const int32_t old = s.selectedSlot;
  const int32_t now = c.b >= 0 && static_cast<size_t>(c.b) < track.slots.size() ? c.b : -1;
  const int64_t f = b * blockFrames;
  s.selectedSlot = now;
  s.switchFrame = f + std::max<int64_t>(c.start, 0);
  auto wide = [&](int32_t k) {
    const int32_t source = track.slots[static_cast<size_t>(k)].source;
    return (*sources)[static_cast<size_t>(source)].channels > 1;
  };
  // The slot playback window, on 128-frame steps: the head is carried in
  // two channels while a wide slot plays.
  TrackRuntime<T>& rt = runtimes[static_cast<size_t>(c.track)];
  if (old >= 0 && wide(old) && f < rt.stereoUntil) rt.stereoUntil = f / 128 * 128 + 128;
  if (now >= 0 && wide(now)) {
    const int64_t x = (f + 127) / 128 * 128;
    if (rt.stereoUntil <= x) rt.stereoFrom = x;
    rt.stereoUntil = std::numeric_limits<int64_t>::max();
  }
}

// Hands a "midi" command to the track's first live processor, else to its
// instrument; true when taken. On the thread that runs the track's node.
template <typename T>
bool Engine<T>::deliverMidi(size_t t, const LiveCommand& c, int64_t frame) {
  Processor* receiver = midiTargets[t] != nullptr              ? midiTargets[t]
                        : trackStates[t].extraProcessors.empty() ? nullptr
                                                                 : trackStates[t].extraProcessors.front();
  if (receiver != nullptr) return receiver->queueMidi(static_cast<uint32_t>(c.b) & 0xffffffu, c.start);
  if (runtimes[t].instrument) return runtimes[t].instrument->queueEvent(c.b, frame, c.start, c.value);
  return false;
}

template <typename T>
void Engine<T>::drainCommands(int64_t b) {
  const int32_t n = blockFrames;
  TransportState working = current;
  bool planWaiting = false;
  bool changed = false;
  if (pending) {
    if (b < planStart) {
      planWaiting = true;
    } else {
      working = planned;
      pending = false;
      changed = true;
    }
  }
  if (working.playing && stopAtActive(working) &&
      working.anchorFrame + (b - working.anchorBlock) * n >= working.stopAt) {
    stopAtMailbox.store(working.stopAt);
    working.anchorBlock = b;
    working.anchorFrame = working.stopAt;
    working.playing = 0;
    working.stopAt = -1;
    changed = true;
  }
  TransportEdit edit;
  edit.next = planWaiting ? planned : working;

  LiveCommand c;
  while (commands.pop(c)) {
    switch (static_cast<CommandType>(c.type)) {
      case CommandType::play:
      case CommandType::stop:
      case CommandType::locate:
      case CommandType::loop:
      case CommandType::stopAt:
        applyTransportCommand(edit, working, b, n, planWaiting, static_cast<TransportCommand>(c.type), c.start, c.end,
                              c.flag != 0);
        break;
      case CommandType::click:
        click.on = c.flag != 0;
        break;
      case CommandType::countIn: {
        if (edit.next.playing || !graph.click.enabled || c.b < 1 || c.b > 256) break;
        double beat = c.value;
        int32_t numerator = c.c;
        if (!(beat > 0.01 && beat <= 60.0 && numerator >= 1 && numerator <= 64)) {
          beat = graph.click.beat;
          numerator = graph.click.numerator;
        }
        if (!(beat > 0.01 && numerator > 0)) break;
        countInClick.setCountInBeat(beat, numerator);
        const CountIn plan = planCountIn(b, n, rate, beat, c.b);
        countInEndBlock = plan.endBlock;
        countInOffset = plan.offset;
        countInFrames = plan.frames;
        countInBeatsLeft = c.b;
        edit.stopOrLocate = false;
        break;
      }
      case CommandType::midi: {
        if (c.track < 0 || static_cast<size_t>(c.track) >= graph.tracks.size()) break;
        if (offerToArpeggiator(c, b)) break;
        if (c.flag != 0) echoMidi(static_cast<size_t>(c.track), static_cast<uint32_t>(c.b), b * n, c.start);
        // A node rendered ahead may be running now: it takes the message
        // itself when it next runs.
        if (!nodes.nodes[static_cast<size_t>(c.track)].live) {
          LiveCommand timed = c;
          timed.end = b * n;
          forward(timed);
          break;
        }
        if (deliverMidi(static_cast<size_t>(c.track), c, b * n)) {
          reports.push(MidiReport{c.track, static_cast<uint32_t>(c.b), b * n, transportPositionAt(current, b, n),
                                  current.playing, 0});
        }
        break;
      }
      case CommandType::window:
        windowFrom = c.start;
        windowTo = c.end;
        break;
      case CommandType::tap:
        applyTap(c);
        break;
      case CommandType::loudness:
        if (scope && scopeReset >= 0) scope->setParameter(scopeReset, c.value);
        break;
      case CommandType::slot:
        applySlot(c, b);
        break;
      case CommandType::repeat:
        applyRepeat(c, b);
        break;
      case CommandType::mute:
        if (c.track >= 0 && static_cast<size_t>(c.track) < midiOut.routes.size()) {
          midiOut.routes[static_cast<size_t>(c.track)].audible =
              c.value != 0.0 && trackStates[static_cast<size_t>(c.track)].graphAudible != 0.0;
        }
        forward(c);
        break;
      default:
        forward(c);
        break;
    }
  }

  if (countInEndBlock >= 0) {
    if (edit.stopOrLocate || edit.next.playing) {
      countInEndBlock = -1;
      countInBeatsLeft = 0;
    } else if (b >= countInEndBlock) {
      if (!edit.touched && !planWaiting) {
        edit.next.anchorBlock = b;
        edit.next.anchorFrame = transportPositionAt(working, b, n);
      }
      edit.next.playing = 1;
      edit.touched = true;
      countInEndBlock = -1;
    }
  }
  const bool fadeArmed = options.declickOnStop != 0 && edit.stopOrLocate && edit.touched && !planWaiting &&
                         working.playing != 0 && heard;
  if (changed || edit.touched) {
    const int64_t done = scheduler.holdAhead(steadyNowNs());
    bool planned_ = false;
    if (edit.touched) {
      if (planWaiting) {
        planned = edit.next;
      } else if ((heard && done >= b) || fadeArmed) {
        planStart = heard && done >= b ? done + 1 + (fadeArmed ? fade : 0) : b + fade;
        planned = edit.next;
        planned.anchorBlock = planStart;
        if (!edit.located) planned.anchorFrame = transportPositionAt(working, planStart, n);
        pending = true;
        planned_ = true;
      } else {
        working = edit.next;
        scheduler.discardAhead(std::min(done, b - 1));
        changed = true;
      }
    }
    if (changed) {
      current = working;
      if (heard) reports.push(MidiReport{-1, 0, b * n, transportPositionAt(current, b, n), current.playing, 0});
    }
    if (fadeArmed && planned_) {
      outputFadeGain = outputFadePlanBlock < 0
                           ? 1.0
                           : live::outputFadeGain(outputFadePlanBlock, latencyOfGraph, fade, n, outputFadeGain, b * n);
      outputFadePlanBlock = planStart;
      const JumpFade old = trackFade;
      const int64_t s = planStart * n;
      const int64_t length = static_cast<int64_t>(fade) * n;
      trackFade = JumpFade{s, length, old.at >= 0 ? fadeGain(old, s - length) : 1.0, old.at, old.gain};
    }
  }
  int64_t limit = std::numeric_limits<int64_t>::max();
  if (pending) limit = planStart;
  if (countInEndBlock >= 0) limit = std::min(limit, countInEndBlock);
  aheadLimit = limit;
  scheduler.setAheadLimit(limit);
  if (changed || edit.touched) scheduler.resumeAhead();
  runMidiServices(b);
}

template <typename T>
void Engine<T>::drainNode(int32_t node, size_t t) {
  LiveCommand c;
  CommandRing<LiveCommand>& ring = nodeCommands[static_cast<size_t>(node)];
  const bool tail = nodes.nodes[static_cast<size_t>(node)].kind == NodeKind::splitTail;
  while (ring.pop(c)) {
    // A tail applies what it is sent to the track's own state, except taps.
    applyNodeCommand(t, tail && c.type != static_cast<uint8_t>(CommandType::tap) ? static_cast<int32_t>(t) : node, c);
  }
}

template <typename T>
void Engine<T>::queueStageParameter(size_t t, int32_t stage, int32_t parameter, int32_t part, int32_t steps,
                                    double value, double from) {
  if (stage < 0 && part != 0) return;
  dsp::Processor* p = stageOf(static_cast<int32_t>(t), stage < 0 ? -1 : stage, part);
  if (p == nullptr) return;
  TrackRuntime<T>& rt = runtimes[t];
  const int32_t side = rt.splitSlot >= 0 && stage >= 2 * rt.splitSlot ? 1 : 0;
  ParamQueue& q = rt.sides[side].queue;
  const int32_t target = stage < 0 ? -1 : stage;
  if (q.pendingCount < static_cast<int32_t>(q.pending.size())) {
    q.pending[static_cast<size_t>(q.pendingCount++)] = PendingParamChange{target, part, parameter, value, from, steps};
    return;
  }
  for (int32_t k = 0; k < q.rampCount; ++k) {
    const ParamRamp& r = q.ramps[static_cast<size_t>(k)];
    if (r.target == target && r.stage == part && r.param == parameter) {
      q.ramps[static_cast<size_t>(k)] = q.ramps[static_cast<size_t>(--q.rampCount)];
      break;
    }
  }
  p->setParameter(parameter, value);
  ++q.pendingOverflows;
}

template <typename T>
void Engine<T>::applyNodeCommand(size_t t, int32_t node, const LiveCommand& c) {
  Track& track = graph.tracks[t];
  TrackNodeState& s = trackStates[t];
  switch (static_cast<CommandType>(c.type)) {
    case CommandType::fader:
      setLane(track.fader, c.value);
      break;
    case CommandType::pan: {
      Surround& sur = track.surround;
      switch (c.b) {
        case 1:
          setLane(track.panLeft, clamp(c.value, -1.0, 1.0));
          break;
        case 2:
          setLane(track.panRight, clamp(c.value, -1.0, 1.0));
          break;
        case 3:
          setLane(sur.x, clamp(c.value, -1.0, 1.0));
          break;
        case 4:
          setLane(sur.y, clamp(c.value, -1.0, 1.0));
          break;
        case 5:
          setLane(sur.z, clamp(c.value, 0.0, 1.0));
          break;
        case 6:
          setLane(sur.width, clamp(c.value, 0.0, 1.0));
          break;
        case 7:
          setLane(sur.centre, clamp(c.value, 0.0, 1.0));
          break;
        case 8:
          setLane(sur.lfe, clamp(c.value, 0.0, 3.1622776601683795));
          break;
        default:
          setLane(track.pan, clamp(c.value, -1.0, 1.0));
          break;
      }
      if (c.b >= 3 && c.b <= 8) sur.controlBlock = std::numeric_limits<int64_t>::min();
      break;
    }
    case CommandType::mute:
      // The strip glides to the new level over 10 ms; the static mute gain
      // stays unapplied, as offline.
      track.audible = c.value != 0.0 ? s.graphAudible : 0.0;
      break;
    case CommandType::param:
      if (c.a >= 0 && static_cast<size_t>(c.a) < s.extraProcessors.size()) {
        s.extraProcessors[static_cast<size_t>(c.a)]->setParameter(c.b, c.value);
      }
      break;
    case CommandType::stage:
      if (c.a == -2 && c.b >= 0) {
        if (s.inputStage) s.inputStage->setParameter(c.b, c.value);
      } else if (c.b >= 0) {
        const int32_t steps =
            c.extraFlag != 0 ? std::max<int32_t>(1, static_cast<int32_t>(std::lround(rate * 0.03 / 128.0))) : 0;
        queueStageParameter(t, c.a, c.b, c.c, steps, c.value, c.extra);
      }
      break;
    case CommandType::send:
      if (c.a >= 0 && static_cast<size_t>(c.a) < track.sends.size()) {
        Send& send = track.sends[static_cast<size_t>(c.a)];
        if (c.b == 2) {
          send.halo = clamp(c.value, 0.0, 1.0);
        } else if (c.b == 1) {
          send.pan = clamp(c.value, -1.0, 1.0);
        } else {
          setLane(send.level, c.value);
        }
      }
      break;
    case CommandType::monitor:
      s.monitor = c.value != 0.0;  // NaN counts as on
      break;
    case CommandType::input:
      if (c.a >= 0) s.autoInput = c.a == 1 && s.inputChannel >= 0;
      if (!s.autoInput) {
        s.monitor = c.flag != 0;
        s.playback = c.b != 0;
      }
      if (std::isfinite(c.value)) s.inputGain = c.value;
      break;
    case CommandType::tap: {
      std::vector<int32_t>& row = insertTaps[static_cast<size_t>(node)];
      if (c.a < 0 || static_cast<size_t>(c.a) >= row.size()) break;
      if (c.flag != 0) {
        for (int32_t& v : row) {
          if (v == c.b) v = -1;
        }
        row[static_cast<size_t>(c.a)] = c.b;
        telemetryState.insertStamps[static_cast<size_t>(node)][static_cast<size_t>(c.a)] = static_cast<uint32_t>(c.start);
      } else if (row[static_cast<size_t>(c.a)] == c.b) {
        row[static_cast<size_t>(c.a)] = -1;
      }
      break;
    }
    case CommandType::vca:
      setLane(track.vca, c.value);
      break;
    case CommandType::midi:
      deliverMidi(t, c, c.end);
      break;
    case CommandType::listen:
      track.listening = c.value != 0.0 ? 1.0 : 0.0;
      break;
    case CommandType::meter:
      track.meterPre = c.value != 0.0 ? 1.0 : 0.0;
      break;
    case CommandType::mode:
    case CommandType::touch:
    case CommandType::write:
      applyAutomationCommand(automation[t], c);
      break;
    default:
      break;
  }
}

#define ZENT_ENGINE_COMMANDS(T)                                                                         \
  template void Engine<T>::forward(const LiveCommand&);                                                 \
  template bool Engine<T>::deliverMidi(size_t, const LiveCommand&, int64_t);                            \
  template void Engine<T>::applyTap(const LiveCommand&);                                                \
  template void Engine<T>::applySlot(const LiveCommand&, int64_t);                                      \
  template void Engine<T>::drainCommands(int64_t);                                                      \
  template void Engine<T>::drainNode(int32_t, size_t);                                                  \
  template void Engine<T>::queueStageParameter(size_t, int32_t, int32_t, int32_t, int32_t, double, double); \
  template void Engine<T>::applyNodeCommand(size_t, int32_t, const LiveCommand&);
ZENT_ENGINE_COMMANDS(float)
ZENT_ENGINE_COMMANDS(double)
#undef ZENT_ENGINE_COMMANDS

}  // namespace zent::engine::live
