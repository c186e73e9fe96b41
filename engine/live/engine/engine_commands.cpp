// The live engine's commands: the drain of the engine ring at each block
// start on the device thread and each node's drain of its own ring on the
// thread that runs it, both led by the type's row in kEngineCommands, and
// every type's effects.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/engine.h"
#include "engine/mix/clip_playback.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Sets a lane that follows no automation to v; an automated lane keeps
// following its automation.
void setLane(AutomatedValue& lane, double v) {
  // Any event, or a segment count other than one, marks the lane as automated. Otherwise both ends
  // of the single segment get the same value, which keeps the lane flat.
  if (!lane.events.empty() || lane.segments.size() != 1) return;
  lane.value = v;
  lane.segments[0].startValue = v;
  lane.segments[0].endValue = v;
}

double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Whether a split track's tail (the strip from the split on) takes c.
bool goesToTail(SplitSide side, const LiveCommand& c, int32_t splitAt) {
  switch (side) {
    case SplitSide::tail:
      return true;
    case SplitSide::byStage:
      // Stages are numbered two to an insert, so a split at insert 3 sends stages 6 and up to the
      // tail and leaves 0 to 5, and the negative stages, with the head.
      return splitAt >= 0 && readStage(c).stage >= 2 * splitAt;
    case SplitSide::byInsert:
      return readTap(c).insert >= splitAt;
    case SplitSide::head:
      break;
  }
  return false;
}

}  // namespace

// Passes a command to the ring of the node that will apply it. A track outside the graph drops the
// command. A command without a table row goes to the track's own node, as nothing tells which side
// of a split it belongs to.
template <typename T>
void Engine<T>::forward(const LiveCommand& c) {
  const int32_t track = commandTrack(c);
  if (track < 0 || static_cast<size_t>(track) >= graph.tracks.size()) return;
  const EngineNode& node = nodes.nodes[static_cast<size_t>(track)];
  const EngineCommand<T>* row = engineCommandOf<T>(c);
  int32_t target = track;
  if (node.splitTail >= 0 && row != nullptr && goesToTail(row->split, c, node.splitAt)) target = node.splitTail;
  nodeCommands[static_cast<size_t>(target)].push(c);  // a full node ring drops the command
}

// Moves a tap slot to another insert. The node that holds the slot is told to let go before the
// new one is told to take it; when both are the same node, its ring keeps that order, so the
// release can't undo the new tap. A target outside the graph just leaves the slot inactive.
template <typename T>
void Engine<T>::applyTap(const TapCommand& tap) {
  if (tap.slot < 0 || tap.slot >= kTapSlots) return;
  TapSlot& slot = tapTable[static_cast<size_t>(tap.slot)];
  auto holder = [&](int32_t track, int32_t insert) {
    const EngineNode& node = nodes.nodes[static_cast<size_t>(track)];
    return node.splitTail >= 0 && insert >= node.splitAt ? node.splitTail : track;
  };
  if (slot.active) {
    const LiveCommand off = makeTap({.track = slot.track, .insert = slot.insert, .slot = tap.slot});
    nodeCommands[static_cast<size_t>(holder(slot.track, slot.insert))].push(off);
  }
  int32_t track = tap.track;
  int32_t insert = tap.insert;
  const bool valid = track >= 0 && insert >= 0 && static_cast<size_t>(track) < graph.tracks.size() &&
                     static_cast<size_t>(insert) < graph.tracks[static_cast<size_t>(track)].inserts.size();
  if (!valid) track = insert = -1;
  slot.active = track >= 0;
  slot.track = track;
  slot.insert = insert;
  // The stamp advances on every change, including a plain removal, so two uses of one slot carry
  // different stamps.
  slot.stamp = ++tapStamp;
  if (!valid) return;
  TapCommand on = tap;
  on.on = true;
  on.stamp = slot.stamp;
  nodeCommands[static_cast<size_t>(holder(track, insert))].push(makeTap(on));
}

// Selects the slot a track plays, from block b plus a delay in frames. A slot index outside the
// track's list becomes -1, no slot, and a negative delay counts as 0.
template <typename T>
void Engine<T>::applySlot(const SlotCommand& choice, int64_t b) {
  if (choice.track < 0 || static_cast<size_t>(choice.track) >= graph.tracks.size()) return;
  const Track& track = graph.tracks[static_cast<size_t>(choice.track)];
  TrackNodeState& s = trackStates[static_cast<size_t>(choice.track)];
  const int32_t old = s.selectedSlot;
  const int32_t now = choice.slot >= 0 && static_cast<size_t>(choice.slot) < track.slots.size() ? choice.slot : -1;
  const int64_t f = b * blockFrames;
  s.selectedSlot = now;
  s.switchFrame = f + std::max<int64_t>(choice.delay, 0);
  auto wide = [&](int32_t k) {
    const int32_t source = track.slots[static_cast<size_t>(k)].source;
    return (*sources)[static_cast<size_t>(source)].channels > 1;
  };
  // The slot playback window, on 128-frame steps: the head is carried in
  // two channels while a wide slot plays.
  TrackRuntime<T>& rt = runtimes[static_cast<size_t>(choice.track)];
  // Closes the old wide slot's window at the next 128-frame step strictly after f: 300 gives 384,
  // and 256 also gives 384.
  if (old >= 0 && wide(old) && f < rt.stereoUntil) rt.stereoUntil = f / 128 * 128 + 128;
  if (now >= 0 && wide(now)) {
    // Rounds f up to a step, where 300 gives 384 but 256 stays 256. If the earlier window reaches
    // beyond that point, stereoFrom is kept, so the two windows join without a gap. The end stays
    // open until another choice closes it.
    const int64_t x = (f + 127) / 128 * 128;
    if (rt.stereoUntil <= x) rt.stereoFrom = x;
    rt.stereoUntil = std::numeric_limits<int64_t>::max();
  }
}

// Hands a "midi" command to the track's first live processor, else to its
// instrument; true when taken. On the thread that runs the track's node.
template <typename T>
bool Engine<T>::deliverMidi(size_t t, const MidiCommand& m, int64_t frame) {
  Processor* receiver = midiTargets[t] != nullptr              ? midiTargets[t]
                        : trackStates[t].extraProcessors.empty() ? nullptr
                                                                 : trackStates[t].extraProcessors.front();
  // A processor gets only the low three bytes of the message and no frame or pitch; the instrument
  // below gets the whole word with both.
  if (receiver != nullptr) return receiver->queueMidi(m.message & 0xffffffu, m.length);
  if (runtimes[t].instrument) {
    return runtimes[t].instrument->queueEvent(static_cast<int32_t>(m.message), frame, m.length, m.pitch);
  }
  return false;
}

// Settles the transport for block b in a fixed order: a due plan is taken up, a reached stop point
// is applied, the ring is emptied into one edit, the count-in is advanced, and then the edit is
// applied at once or planned for a later block. The scheduler's limit and the MIDI services come
// last, so they see the result.
template <typename T>
void Engine<T>::drainCommands(int64_t b) {
  const int32_t n = blockFrames;
  // Changes collect in this copy, and current is replaced in one step further down. Until then the
  // effects run by the ring still read the old transport through current.
  TransportState working = current;
  bool planWaiting = false;
  bool changed = false;
  if (pending) {
    // While a plan waits for its block, new commands edit the plan and not the running transport,
    // so a second command adds to the first instead of replacing it.
    if (b < planStart) {
      planWaiting = true;
    } else {
      working = planned;
      pending = false;
      changed = true;
    }
  }
  // The position is the anchor frame plus the blocks since the anchor: frame 1000 anchored at
  // block 10 is 2024 at block 14 with 256-frame blocks. Once it reaches stopAt, the transport is
  // anchored at exactly stopAt, so the overshoot within the block is not kept.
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

  CommandDrain drain{edit, working, b, n, planWaiting};
  LiveCommand c;
  while (commands.pop(c)) {
    const EngineCommand<T>* row = engineCommandOf<T>(c);
    if (row != nullptr && row->onDrain != nullptr) row->onDrain(*this, c, drain);
    // A command can have an effect here and still travel on to its node, as mute does. Only a row
    // routed to the engine stops here.
    if (row == nullptr || row->route != CommandRoute::engine) forward(c);
  }

  // A stop, a locate or a transport that is already playing cancels the count-in. Otherwise
  // playback starts once its end block is reached. If no other edit or plan set an anchor, the
  // current position is anchored at b first, so playback starts from where the transport stands.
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
  // The fade needs something to fade: a heard, playing transport hit by a stop or locate, with no
  // earlier plan still waiting.
  const bool fadeArmed = options.declickOnStop != 0 && edit.stopOrLocate && edit.touched && !planWaiting &&
                         working.playing != 0 && heard;
  if (changed || edit.touched) {
    // Rendering ahead is held while the transport changes, and done tells how far it got. The
    // resume near the end tests the same condition, so the two calls must stay paired.
    const int64_t done = scheduler.holdAhead(steadyNowNs());
    bool planned_ = false;
    if (edit.touched) {
      if (planWaiting) {
        planned = edit.next;
      } else if ((heard && done >= b) || fadeArmed) {
        // A heard change can't alter blocks that are done, so it starts after them, and later
        // still by the fade's length. With b 10, done 12 and fade 4 the plan starts at block 17;
        // with done 9 it starts at b + fade, block 14.
        planStart = heard && done >= b ? done + 1 + (fadeArmed ? fade : 0) : b + fade;
        planned = edit.next;
        planned.anchorBlock = planStart;
        // Unless a locate set the position, the plan carries on from where the running transport
        // will be at planStart, so the delay causes no jump.
        if (!edit.located) planned.anchorFrame = transportPositionAt(working, planStart, n);
        pending = true;
        planned_ = true;
      } else {
        working = edit.next;
        // The new state holds from b itself, so the bound given to the scheduler is at most b - 1,
        // even when done is further on.
        scheduler.discardAhead(std::min(done, b - 1));
        changed = true;
      }
    }
    if (changed) {
      current = working;
      // Track -1 marks a report that carries no MIDI message, only the transport's new position
      // and playing state at this block.
      if (heard) reports.push(MidiReport{-1, 0, b * n, transportPositionAt(current, b, n), current.playing, 0});
    }
    if (fadeArmed && planned_) {
      // The level of a fade already under way must be worked out before outputFadePlanBlock is
      // overwritten, so that a second stop goes on from the current level instead of jumping back
      // to full.
      outputFadeGain = outputFadePlanBlock < 0
                           ? 1.0
                           : live::outputFadeGain(outputFadePlanBlock, latencyOfGraph, fade, n, outputFadeGain, b * n);
      outputFadePlanBlock = planStart;
      const JumpFade old = trackFade;
      const int64_t s = planStart * n;
      const int64_t length = static_cast<int64_t>(fade) * n;
      // The track fade covers the last frames before the plan: planStart 17, fade 4 and 256-frame
      // blocks give s 4352 and length 1024. The old fade is therefore read at 3328, where the new
      // one begins, and its start and gain are kept alongside.
      trackFade = JumpFade{s, length, old.at >= 0 ? fadeGain(old, s - length) : 1.0, old.at, old.gain};
    }
  }
  int64_t limit = std::numeric_limits<int64_t>::max();
  // The limit is the earlier of the plan's start and the count-in's end, as the transport may
  // change at either block.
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
    // A tail applies what it is sent to the track's own state, except what
    // addresses its own inserts.
    const EngineCommand<T>* row = engineCommandOf<T>(c);
    // Effects that index track state get the track's number even on a tail. Insert taps keep the
    // tail's own number, because tapNode looks up its row by node.
    const bool own = tail && (row == nullptr || row->split != SplitSide::byInsert);
    applyNodeCommand(t, own ? static_cast<int32_t>(t) : node, c);
  }
}

// Queues a parameter change for the side of the track that runs the stage. Any negative stage
// becomes target -1 and has only part 0. A stage that stageOf doesn't find drops the change.
template <typename T>
void Engine<T>::queueStageParameter(size_t t, int32_t stage, int32_t parameter, int32_t part, int32_t steps,
                                    double value, double from) {
  if (stage < 0 && part != 0) return;
  dsp::Processor* p = stageOf(static_cast<int32_t>(t), stage < 0 ? -1 : stage, part);
  if (p == nullptr) return;
  TrackRuntime<T>& rt = runtimes[t];
  // Uses the same two-stages-per-insert rule as goesToTail: with splitSlot 3, stage 6 and up use
  // the second side's queue.
  const int32_t side = rt.splitSlot >= 0 && stage >= 2 * rt.splitSlot ? 1 : 0;
  ParamQueue& q = rt.sides[side].queue;
  const int32_t target = stage < 0 ? -1 : stage;
  if (q.pendingCount < static_cast<int32_t>(q.pending.size())) {
    q.pending[static_cast<size_t>(q.pendingCount++)] = PendingParamChange{target, part, parameter, value, from, steps};
    return;
  }
  // With the queue full, the value is set at once and no glide takes place. A ramp still running
  // on the same parameter is removed first, or it would go on moving the value afterwards. The
  // last ramp fills the hole, so the order of ramps is not kept.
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
  const EngineCommand<T>* row = engineCommandOf<T>(c);
  if (row != nullptr && row->onNode != nullptr) row->onNode(*this, t, node, c);
}

// The drain's effects, on the device thread at a block start.

namespace {

void transport(CommandDrain& d, TransportCommand command, int64_t start, int64_t end, bool on) {
  applyTransportCommand(d.edit, d.working, d.block, d.blockFrames, d.planWaiting, command, start, end, on);
}

}  // namespace

template <typename T>
void CommandEffects<T>::play(Engine<T>&, const LiveCommand&, CommandDrain& d) {
  transport(d, TransportCommand::play, 0, 0, false);
}

template <typename T>
void CommandEffects<T>::stop(Engine<T>&, const LiveCommand&, CommandDrain& d) {
  transport(d, TransportCommand::stop, 0, 0, false);
}

template <typename T>
void CommandEffects<T>::locate(Engine<T>&, const LiveCommand& c, CommandDrain& d) {
  transport(d, TransportCommand::locate, readLocate(c).frame, 0, false);
}

template <typename T>
void CommandEffects<T>::loop(Engine<T>&, const LiveCommand& c, CommandDrain& d) {
  const LoopCommand loop = readLoop(c);
  transport(d, TransportCommand::loop, loop.start, loop.end, loop.on);
}

template <typename T>
void CommandEffects<T>::stopAt(Engine<T>&, const LiveCommand& c, CommandDrain& d) {
  transport(d, TransportCommand::stopAt, readStopAt(c).frame, 0, false);
}

template <typename T>
void CommandEffects<T>::click(Engine<T>& e, const LiveCommand& c, CommandDrain&) {
  e.click.on = readClick(c).on;
}

template <typename T>
void CommandEffects<T>::countIn(Engine<T>& e, const LiveCommand& c, CommandDrain& d) {
  const CountInCommand count = readCountIn(c);
  // A count-in is refused while the transport is to play, when the graph has no click, or outside
  // 1 to 256 beats.
  if (d.edit.next.playing || !e.graph.click.enabled || count.beats < 1 || count.beats > 256) return;
  double beat = count.beatSeconds;
  int32_t numerator = count.numerator;
  // An unusable beat or numerator replaces both with the graph's own pair, never just one of them.
  // Writing the test as a negated range also rejects NaN, which fails every comparison.
  if (!(beat > 0.01 && beat <= 60.0 && numerator >= 1 && numerator <= 64)) {
    beat = e.graph.click.beat;
    numerator = e.graph.click.numerator;
  }
  if (!(beat > 0.01 && numerator > 0)) return;
  e.countInClick.setCountInBeat(beat, numerator);
  const CountIn plan = planCountIn(d.block, d.blockFrames, e.rate, beat, count.beats);
  e.countInEndBlock = plan.endBlock;
  e.countInOffset = plan.offset;
  e.countInFrames = plan.frames;
  e.countInBeatsLeft = count.beats;
  // Clears the mark of a stop or locate that came earlier in the same drain, since it would cancel
  // this count-in as soon as the ring is empty. One that comes later in the ring still cancels it.
  d.edit.stopOrLocate = false;
}

template <typename T>
void CommandEffects<T>::midi(Engine<T>& e, const LiveCommand& c, CommandDrain& d) {
  const MidiCommand m = readMidi(c);
  if (m.track < 0 || static_cast<size_t>(m.track) >= e.graph.tracks.size()) return;
  const auto t = static_cast<size_t>(m.track);
  const int64_t b = d.block;
  const int32_t n = d.blockFrames;
  // A message taken by the arpeggiator ends here: it is neither echoed, delivered nor reported
  // from this function.
  if (e.offerToArpeggiator(m, b)) return;
  if (m.echo) e.echoMidi(t, m.message, b * n, m.length);
  // A node rendered ahead may be running now: it takes the message itself
  // when it next runs.
  if (!e.nodes.nodes[t].live) {
    MidiCommand timed = m;
    // The frame is stamped before forwarding, because the node may drain its ring at another time;
    // midiNode then delivers with this frame and not its own.
    timed.frame = b * n;
    e.forward(makeMidi(timed));
    return;
  }
  if (e.deliverMidi(t, m, b * n)) {
    e.reports.push(MidiReport{m.track, m.message, b * n, transportPositionAt(e.current, b, n), e.current.playing, 0});
  }
}

template <typename T>
void CommandEffects<T>::window(Engine<T>& e, const LiveCommand& c, CommandDrain&) {
  const WindowCommand window = readWindow(c);
  e.windowFrom = window.from;
  e.windowTo = window.to;
}

template <typename T>
void CommandEffects<T>::tap(Engine<T>& e, const LiveCommand& c, CommandDrain&) {
  e.applyTap(readTap(c));
}

template <typename T>
void CommandEffects<T>::loudness(Engine<T>& e, const LiveCommand& c, CommandDrain&) {
  if (e.scope && e.scopeReset >= 0) e.scope->setParameter(e.scopeReset, readLoudness(c).resets);
}

template <typename T>
void CommandEffects<T>::slot(Engine<T>& e, const LiveCommand& c, CommandDrain& d) {
  e.applySlot(readSlot(c), d.block);
}

template <typename T>
void CommandEffects<T>::repeat(Engine<T>& e, const LiveCommand& c, CommandDrain& d) {
  e.applyRepeat(readRepeat(c), d.block);
}

// The track's MIDI out follows its mute; the node then mutes the strip.
template <typename T>
void CommandEffects<T>::mute(Engine<T>& e, const LiveCommand& c, CommandDrain&) {
  const MuteCommand mute = readMute(c);
  if (mute.track >= 0 && static_cast<size_t>(mute.track) < e.midiOut.routes.size()) {
    // An unmute can't make a track audible that the graph holds silent: graphAudible 0 keeps the
    // route off either way.
    e.midiOut.routes[static_cast<size_t>(mute.track)].audible =
        mute.audible && e.trackStates[static_cast<size_t>(mute.track)].graphAudible != 0.0;
  }
}

// The nodes' effects, on the thread that runs the node: t is the track whose
// state changes, node the node that drained the command.

template <typename T>
void CommandEffects<T>::fader(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  setLane(e.graph.tracks[t].fader, readFader(c).level);
}

template <typename T>
void CommandEffects<T>::pan(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  Track& track = e.graph.tracks[t];
  const PanCommand pan = readPan(c);
  Surround& sur = track.surround;
  switch (pan.axis) {
    case 1:
      setLane(track.panLeft, clamp(pan.value, -1.0, 1.0));
      break;
    case 2:
      setLane(track.panRight, clamp(pan.value, -1.0, 1.0));
      break;
    case 3:
      setLane(sur.x, clamp(pan.value, -1.0, 1.0));
      break;
    case 4:
      setLane(sur.y, clamp(pan.value, -1.0, 1.0));
      break;
    case 5:
      setLane(sur.z, clamp(pan.value, 0.0, 1.0));
      break;
    case 6:
      setLane(sur.width, clamp(pan.value, 0.0, 1.0));
      break;
    case 7:
      setLane(sur.centre, clamp(pan.value, 0.0, 1.0));
      break;
    case 8:
      setLane(sur.lfe, clamp(pan.value, 0.0, 3.1622776601683795));
      break;
    default:
      setLane(track.pan, clamp(pan.value, -1.0, 1.0));
      break;
  }
  // Any surround axis, 3 to 8, puts controlBlock back to the lowest value, below every real block
  // number. The stereo axes leave it alone.
  if (pan.axis >= 3 && pan.axis <= 8) sur.controlBlock = std::numeric_limits<int64_t>::min();
}

// The strip glides to the new level over 10 ms; the static mute gain stays
// unapplied, as offline.
template <typename T>
void CommandEffects<T>::muteNode(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  e.graph.tracks[t].audible = readMute(c).audible ? e.trackStates[t].graphAudible : 0.0;
}

template <typename T>
void CommandEffects<T>::param(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  const ParamCommand param = readParam(c);
  auto& live = e.trackStates[t].extraProcessors;
  // The index counts the track's live extra processors, not the inserts of the graph, and one past
  // the end is ignored.
  if (param.insert >= 0 && static_cast<size_t>(param.insert) < live.size()) {
    live[static_cast<size_t>(param.insert)]->setParameter(param.id, param.value);
  }
}

template <typename T>
void CommandEffects<T>::stage(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  const StageCommand stage = readStage(c);
  TrackNodeState& s = e.trackStates[t];
  // Stage -2 is the input stage, which is set directly without queue or glide. Every other stage
  // goes through queueStageParameter.
  if (stage.stage == -2 && stage.parameter >= 0) {
    if (s.inputStage) s.inputStage->setParameter(stage.parameter, stage.value);
  } else if (stage.parameter >= 0) {
    // A glide lasts about 30 ms in steps of 128 frames: 48000 * 0.03 / 128 is 11.25, so 11 steps.
    // Very low rates still get one step, as 0 means no glide.
    const int32_t steps = stage.glide ? std::max<int32_t>(1, static_cast<int32_t>(std::lround(e.rate * 0.03 / 128.0)))
                                      : 0;
    e.queueStageParameter(t, stage.stage, stage.parameter, stage.part, steps, stage.value, stage.glideFrom);
  }
}

template <typename T>
void CommandEffects<T>::send(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  const SendCommand send = readSend(c);
  Track& track = e.graph.tracks[t];
  if (send.send < 0 || static_cast<size_t>(send.send) >= track.sends.size()) return;
  Send& to = track.sends[static_cast<size_t>(send.send)];
  // Halo and pan are written straight into the send, while the level is a lane and so ignores the
  // command when it is automated.
  if (send.control == 2) {
    to.halo = clamp(send.value, 0.0, 1.0);
  } else if (send.control == 1) {
    to.pan = clamp(send.value, -1.0, 1.0);
  } else {
    setLane(to.level, send.value);
  }
}

template <typename T>
void CommandEffects<T>::monitor(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  e.trackStates[t].monitor = readMonitor(c).on;
}

template <typename T>
void CommandEffects<T>::input(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  const InputCommand input = readInput(c);
  TrackNodeState& s = e.trackStates[t];
  // A negative autoInput leaves the mode as it is, and a track without an input channel can't turn
  // it on. While it is on, the monitor and playback values of the command are ignored; the gain
  // below is taken in both modes, unless it isn't finite.
  if (input.autoInput >= 0) s.autoInput = input.autoInput == 1 && s.inputChannel >= 0;
  if (!s.autoInput) {
    s.monitor = input.monitor;
    s.playback = input.playback;
  }
  if (std::isfinite(input.gain)) s.inputGain = input.gain;
}

template <typename T>
void CommandEffects<T>::tapNode(Engine<T>& e, size_t, int32_t node, const LiveCommand& c) {
  const TapCommand tap = readTap(c);
  std::vector<int32_t>& row = e.insertTaps[static_cast<size_t>(node)];
  if (tap.insert < 0 || static_cast<size_t>(tap.insert) >= row.size()) return;
  const auto insert = static_cast<size_t>(tap.insert);
  if (tap.on) {
    // A slot sits on at most one insert of a node, so its earlier place in the row is cleared
    // before it is set.
    for (int32_t& v : row) {
      if (v == tap.slot) v = -1;
    }
    row[insert] = tap.slot;
    e.telemetryState.insertStamps[static_cast<size_t>(node)][insert] = static_cast<uint32_t>(tap.stamp);
  } else if (row[insert] == tap.slot) {
    // A release counts only while the insert still holds that slot. If slot 2 has since taken the
    // insert from slot 1, a release of slot 1 changes nothing.
    row[insert] = -1;
  }
}

template <typename T>
void CommandEffects<T>::vca(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  setLane(e.graph.tracks[t].vca, readVca(c).level);
}

template <typename T>
void CommandEffects<T>::midiNode(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  const MidiCommand m = readMidi(c);
  // The result is dropped, so a message delivered on the node's thread sends no MidiReport, unlike
  // one delivered in midi.
  e.deliverMidi(t, m, m.frame);
}

template <typename T>
void CommandEffects<T>::listen(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  e.graph.tracks[t].listening = readListen(c).on ? 1.0 : 0.0;
}

template <typename T>
void CommandEffects<T>::meter(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  e.graph.tracks[t].meterPre = readMeter(c).preFader ? 1.0 : 0.0;
}

template <typename T>
void CommandEffects<T>::mode(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  applyAutomationMode(e.automation[t], readMode(c));
}

template <typename T>
void CommandEffects<T>::touch(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  // Touch and write share one gesture function, told apart by the last argument: true here, false
  // for write.
  applyAutomationGesture(e.automation[t], readTouch(c), true);
}

template <typename T>
void CommandEffects<T>::write(Engine<T>& e, size_t t, int32_t, const LiveCommand& c) {
  applyAutomationGesture(e.automation[t], readWrite(c), false);
}
// The member templates are defined in this source file, so each one used elsewhere must be
// instantiated here for both sample types. A new member needs its own line in this list.
#define ZENT_ENGINE_COMMANDS(T)                                                                         \
  template void Engine<T>::forward(const LiveCommand&);                                                 \
  template bool Engine<T>::deliverMidi(size_t, const MidiCommand&, int64_t);                            \
  template void Engine<T>::applyTap(const TapCommand&);                                                 \
  template void Engine<T>::applySlot(const SlotCommand&, int64_t);                                      \
  template void Engine<T>::drainCommands(int64_t);                                                      \
  template void Engine<T>::drainNode(int32_t, size_t);                                                  \
  template void Engine<T>::queueStageParameter(size_t, int32_t, int32_t, int32_t, int32_t, double, double); \
  template void Engine<T>::applyNodeCommand(size_t, int32_t, const LiveCommand&);
ZENT_ENGINE_COMMANDS(float)
ZENT_ENGINE_COMMANDS(double)
template struct CommandEffects<float>;
// Instantiating the whole struct covers every effect defined above, so a new effect needs no entry
// of its own.
template struct CommandEffects<double>;
#undef ZENT_ENGINE_COMMANDS

}  // namespace zent::engine::live
