// The live engine's block path: process on the device thread and the node
// routines the scheduler runs on whichever thread claims a node.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/live/engine/capture_sink.h"
#include "engine/live/engine/engine.h"
#include "engine/mix/channel_strip.h"
#include "engine/mix/midi_chain.h"
#include "engine/mix/track_processing.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

// Stands in when the engine has no source table. The static lives for the whole program, so the
// reference can be held for a block without owning anything.
const std::vector<Source>& noSources() {
  static const std::vector<Source> none;
  return none;
}

// Carries samples from the mix precision, float or double, to the double buffers that
// finishOutputs fills. The two buffers must each hold n samples.
template <typename T>
void widen(const T* from, double* to, int32_t n) {
  for (int32_t i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
}

}  // namespace

// A ring stores its slots one after another, each slot as a full left plane followed by a full
// right plane. With 3 slots of 256 frames, block 7 lands in slot 1 and side 1 starts at (1 * 2 +
// 1) * 256 = 768. The ring index must not be negative, so callers test optional rings first. The
// pointer serves block b only until block b + slots takes the same slot.
template <typename T>
T* Engine<T>::plane(int32_t ring, int64_t b, int32_t side) {
  BlockRing<T>& r = rings[static_cast<size_t>(ring)];
  const auto slot = static_cast<size_t>(b % r.slots);
  return r.planes.data() + (slot * 2 + static_cast<size_t>(side)) * static_cast<size_t>(r.frames);
}

// The flag belongs to a slot, so it speaks for block b only once that block's writer has set it;
// until then it still describes block b - slots. A silent slot's planes may hold old samples,
// which is why readers test this before they touch plane().
template <typename T>
bool Engine<T>::silentAt(int32_t ring, int64_t b) const {
  const BlockRing<T>& r = rings[static_cast<size_t>(ring)];
  return r.silent[static_cast<size_t>(b % r.slots)] != 0;
}

// Clears both sides and marks the slot audible. Without the clear, frames the node does not write
// would still hold block b - slots.
template <typename T>
void Engine<T>::openRing(int32_t ring, int64_t b) {
  BlockRing<T>& r = rings[static_cast<size_t>(ring)];
  const auto slot = static_cast<size_t>(b % r.slots);
  std::fill_n(r.planes.data() + slot * 2 * static_cast<size_t>(r.frames), 2 * static_cast<size_t>(r.frames), T(0));
  r.silent[slot] = 0;
}

// Points every list of the wires at block b's ring slots, `offset` frames in;
// rings read while silent give the zero plane.
template <typename T>
void Engine<T>::pointWires(TrackWires<T>& w, int64_t b, int32_t offset) {
  // Readers get a pointer in either case: a missing ring and a silent one both become zeros, so
  // the mix code needs no test of its own. The offset applies to the zero plane too, which
  // therefore has to cover a whole block.
  auto read = [&](typename TrackWires<T>::List& list) {
    for (size_t k = 0; k < list.rings.size(); ++k) {
      const int32_t r = list.rings[k];
      const bool none = r < 0 || silentAt(r, b);
      list.left[k] = none ? zeroPlane.data() + offset : plane(r, b, 0) + offset;
      list.right[k] = none ? zeroPlane.data() + offset : plane(r, b, 1) + offset;
    }
  };
  // Writers get null for a missing ring, since writing into the shared zero plane would leak into
  // every silent read. The silent flag is not consulted here.
  auto write = [&](typename TrackWires<T>::List& list) {
    for (size_t k = 0; k < list.rings.size(); ++k) {
      const int32_t r = list.rings[k];
      list.left[k] = r < 0 ? nullptr : plane(r, b, 0) + offset;
      list.right[k] = r < 0 ? nullptr : plane(r, b, 1) + offset;
    }
  };
  read(w.inputs);
  read(w.leaks);
  read(w.insertKeys);
  read(w.keyMix);
  write(w.sends);
  write(w.surround);
  // The io side sees routed outputs as arrays of pointer arrays, so the outer entries are
  // refreshed together with the inner ones.
  for (size_t j = 0; j < w.routed.size(); ++j) {
    write(w.routed[j]);
    w.routedLeft[j] = w.routed[j].left.data();
    w.routedRight[j] = w.routed[j].right.data();
  }
  TrackIo<T>& io = w.io;
  io.outLeft = plane(w.outRing, b, 0) + offset;
  io.outRight = plane(w.outRing, b, 1) + offset;
  // A missing feed and a silent feed differ. No feed ring gives null, which runSplitHead takes as
  // its cue to run the MIDI chain itself, while a silent feed gives zeros.
  const bool fed = w.feedRing >= 0;
  io.feedLeft = fed ? (silentAt(w.feedRing, b) ? zeroPlane.data() : plane(w.feedRing, b, 0)) + offset : nullptr;
  io.feedRight = fed ? (silentAt(w.feedRing, b) ? zeroPlane.data() : plane(w.feedRing, b, 1)) + offset : nullptr;
  io.tapLeft = w.tapRing >= 0 ? plane(w.tapRing, b, 0) + offset : nullptr;
  io.tapRight = w.tapRing >= 0 ? plane(w.tapRing, b, 1) + offset : nullptr;
  // A silent listen ring gives null pointers instead of zeros. The callers mark the ring silent
  // before they call this, and that order is what switches the listen output off for the block.
  const bool listening = w.listenRing >= 0 && !silentAt(w.listenRing, b);
  io.listenLeft = listening ? plane(w.listenRing, b, 0) + offset : nullptr;
  io.listenRight = listening ? plane(w.listenRing, b, 1) + offset : nullptr;
  io.listenLevel = listening ? plane(w.listenLevelRing, b, 0) + offset : nullptr;
  // Counts device frames since block 0 and runs on while the transport stands still, unlike a
  // segment's position. With 256-frame blocks, block 10 at offset 100 gives 2660.
  io.timelineAt = b * blockFrames + offset;
  // The value -1 means no loop. Playback anchored at or beyond the loop end also gets -1, even
  // with looping switched on.
  io.loopStart = current.playing && current.looping && current.anchorFrame < current.loopEnd ? current.loopStart : -1;
}

// The slot the track's head plays, from its switch frame; none when no
// slot is selected.
template <typename T>
void Engine<T>::slotHead(size_t t, TrackIo<T>& io) const {
  const TrackNodeState& s = trackStates[t];
  const std::vector<Slot>& slots = graph.tracks[t].slots;
  // Only the source pointer is cleared. With no slot selected, slotStart and slotSide keep their
  // former values, so slotSource has to be tested first.
  io.slotSource = nullptr;
  if (s.selectedSlot < 0 || static_cast<size_t>(s.selectedSlot) >= slots.size()) return;
  const Slot& slot = slots[static_cast<size_t>(s.selectedSlot)];
  io.slotSource = &(*sources)[static_cast<size_t>(slot.source)];
  io.slotStart = s.switchFrame;
  io.slotSide = slot.side;
}

// The live input the strip hears: the selected slot, the input stage's
// output at gain 1, or the device channels at the track's input gain while
// it monitors.
template <typename T>
void Engine<T>::liveInput(size_t t, TrackIo<T>& io, int32_t offset) {
  const TrackNodeState& s = trackStates[t];
  slotHead(t, io);
  io.liveInLeft = nullptr;
  io.liveInRight = nullptr;
  io.liveInWidth = 0;
  // A track without a device input always plays its clips; one with an input plays them only while
  // its playback flag is set, which process() decides for auto-input tracks.
  io.clipsOn = s.inputChannel < 0 || s.playback;
  // stageStripFeed sets stripChannels to 0 when there is no usable feed, so the audition needs
  // both the matching track and a staged signal.
  const bool auditioned = static_cast<int32_t>(t) == auditionTrack && stripChannels > 0;
  io.stripFeedLeft = auditioned ? stripPlanes.data() + offset : nullptr;
  io.stripFeedRight = auditioned ? stripPlanes.data() + blockFrames + offset : nullptr;
  io.stripFeedChannels = auditioned ? stripChannels : 0;
  // Leaves the input pointers null and the width 0. Blocks without device inputs end here too,
  // because process() then sets the input count to 0.
  if (s.inputChannel < 0 || currentInputs == nullptr || inputCountForNodes <= s.inputChannel) return;
  // A stereo input whose second channel is out of range falls back to mono: with 8 device inputs,
  // a pair starting at channel 7 is read as one channel.
  const bool stereo = s.inputChannels == 2 && s.inputChannel + 1 < inputCountForNodes;
  // runInputStage has already multiplied the input gain in, so the gain is 1 here; passing
  // inputGain again would apply it twice. The stage's output covers the whole block, hence the
  // segment offset.
  if (s.inputStage) {
    const double* stage = s.inputStageBuffers.data();
    io.liveInLeft = stage + offset;
    io.liveInRight = stereo ? stage + blockFrames + offset : nullptr;
    io.liveInGain = 1.0;
  } else if (s.monitor) {
    io.liveInLeft = currentInputs[s.inputChannel] + offset;
    io.liveInRight = stereo ? currentInputs[s.inputChannel + 1] + offset : nullptr;
    io.liveInGain = s.inputGain;
  } else {
    return;
  }
  io.liveInWidth = stereo ? 2 : 1;
}

// The session's audition signal for this block, in the mix precision.
template <typename T>
void Engine<T>::stageStripFeed() {
  // Reset first, so each early return below leaves the audition off for this block and last
  // block's planes are not heard again.
  stripChannels = 0;
  if (stripFeed == nullptr || auditionTrack < 0 || stripFeed->channels <= 0) return;
  // A mono feed fills both planes from its left channel, while stripChannels still reports 1.
  const float* from[2] = {stripFeed->left, stripFeed->channels > 1 ? stripFeed->right : stripFeed->left};
  if (from[0] == nullptr || from[1] == nullptr) return;
  for (int c = 0; c < 2; ++c) {
    T* to = stripPlanes.data() + static_cast<size_t>(c) * static_cast<size_t>(blockFrames);
    for (int32_t i = 0; i < blockFrames; ++i) to[i] = static_cast<T>(from[c][i]);
  }
  stripChannels = stripFeed->channels > 1 ? 2 : 1;
}

// The track's input stage over the whole block, in chunks that end on a
// 128-frame grid carried from block to block.
template <typename T>
void Engine<T>::runInputStage(size_t t, int32_t frames) {
  TrackNodeState& s = trackStates[t];
  if (!s.inputStage || currentInputs == nullptr || s.inputChannel >= inputCountForNodes) return;
  const bool stereo = s.inputChannels == 2 && s.inputChannel + 1 < inputCountForNodes;
  // inputStageBuffers holds four planes of blockFrames each: 0 and 1 are the stage's output, which
  // liveInput reads, and 2 and 3 are its gained input.
  double* in = s.inputStageBuffers.data() + 2 * static_cast<size_t>(blockFrames);
  for (int32_t c = 0; c < (stereo ? 2 : 1); ++c) {
    const double* from = currentInputs[s.inputChannel + c];
    double* to = in + static_cast<size_t>(c) * static_cast<size_t>(blockFrames);
    for (int32_t i = 0; i < frames; ++i) to[i] = from[i] * s.inputGain;
  }
  for (int32_t done = 0; done < frames;) {
    // The phase outlives the block, so chunk ends do not depend on the block size. Starting at
    // phase 100, a 256-frame block is cut into 28, 128 and 100 frames and leaves the phase at 100
    // again.
    const int32_t k = std::min(128 - s.stagePhase, frames - done);
    s.stagePhase = (s.stagePhase + k) % 128;
    const double* channels[2] = {in + done, in + blockFrames + done};
    dsp::InputBus bus{channels, stereo ? 2 : 1};
    double* outs[2] = {s.inputStageBuffers.data() + done, s.inputStageBuffers.data() + blockFrames + done};
    s.inputStage->process(&bus, 1, outs, stereo ? 2 : 1, k);
    readStageMeters(t);  // each chunk's values, before the next replaces them
    done += k;
  }
}

// True when the track may skip block b: nothing reaches it and nothing in
// it can still sound. Anything with a memory (inserts, the desk, delay
// lines, halos, the listen path, processors the session added) keeps it
// running.
template <typename T>
bool Engine<T>::trackIdle(size_t t, const TransportSegment* segments, int32_t count, int64_t b) const {
  // A skipIdle option of 0 turns skipping off, so every unsplit track is processed in full.
  if (options.skipIdle == 0) return false;
  const Track& track = graph.tracks[t];
  const TrackRuntime<T>& rt = runtimes[t];
  const TrackNodeState& s = trackStates[t];
  if (static_cast<int32_t>(t) == auditionTrack && stripChannels > 0) return false;
  // A new kind of track state that can sound or ring on without input has to be added to these
  // tests, or the track would be cut off as soon as its inputs fall silent.
  if (s.inputChannel >= 0 || s.selectedSlot >= 0 || rt.instrument || rt.desk || !rt.slots.empty() ||
      !s.extraProcessors.empty() || rt.delayLine.length > 0 || rt.listenLine.length > 0 || track.listen != 0 ||
      rt.keySource || rt.leakReady || !rt.followers.empty()) {
    return false;
  }
  for (const DelayLine<T>& line : rt.sendDelays) {
    if (line.length > 0) return false;
  }
  for (const Send& send : track.sends) {
    if (send.halo != 0.0) return false;
  }
  const TrackWires<T>& w = wires[t];
  // These flags are set by the nodes that write the input rings, so those nodes must have finished
  // block b before this one runs.
  for (int32_t r : w.inputs.rings) {
    if (r >= 0 && !silentAt(r, b)) return false;
  }
  for (int32_t k = 0; k < count; ++k) {
    const TransportSegment& seg = segments[k];
    if (!seg.playing) continue;
    for (const Clip& clip : track.clips) {
      // Both ranges are half open. A clip at 1000 with length 500 overlaps a 256-frame segment at
      // 1244 but not one at 1500. Stopped segments are passed over above, since clips under a
      // standing transport do not keep a track awake.
      if (clip.at < seg.position + seg.frames && seg.position < clip.at + clip.length) return false;
    }
  }
  return true;
}

// The plain function form the scheduler can call; self must be the engine of the same sample type,
// as the cast is unchecked.
template <typename T>
void Engine<T>::runNode(void* self, int32_t node, int64_t b, int32_t thread, int64_t startNs) {
  static_cast<Engine<T>*>(self)->processNode(node, b, thread, startNs);
}

// Runs the node's routine, then books the time since `began`. A track's node and its input node
// share one record, a split tail has its own, the master uses the entry after the last track, and
// buses are not recorded. The counters are atomics because several threads can add to one record.
template <typename T>
void Engine<T>::processNode(int32_t node, int64_t b, int32_t thread, int64_t began) {
  const EngineNode& me = nodes.nodes[static_cast<size_t>(node)];
  switch (me.kind) {
    case NodeKind::track:
      runTrack(node, b, thread);
      break;
    case NodeKind::trackInput:
      runTrackInput(node, b, thread);
      break;
    case NodeKind::splitTail:
      runSplitTail(node, b, thread);
      break;
    case NodeKind::bus:
    case NodeKind::master:
      runSum(node, b);
      break;
  }
  CostRecord* cost = nullptr;
  if (me.kind == NodeKind::splitTail) {
    cost = &tailCosts[static_cast<size_t>(me.index)];
  } else if (me.kind == NodeKind::master) {
    cost = &trackCosts[graph.tracks.size()];
  } else if (me.kind != NodeKind::bus) {
    cost = &trackCosts[static_cast<size_t>(me.index)];
  }
  if (cost == nullptr) return;
  // Clamped at zero before the cast, as a negative difference would turn into a huge unsigned
  // time.
  const auto elapsed = static_cast<uint64_t>(std::max<int64_t>(0, steadyNowNs() - began));
  // A track node and its input node may add at once.
  if (cost->stamp.exchange(statisticsStamp, std::memory_order_relaxed) != statisticsStamp) {
    cost->largestNs.store(0, std::memory_order_relaxed);
  }
  // The first node to add under a new statistics stamp has reset the maximum above; the total only
  // grows.
  cost->totalNs.fetch_add(elapsed, std::memory_order_relaxed);
  uint64_t largest = cost->largestNs.load(std::memory_order_relaxed);
  // A failed exchange reloads `largest`, so the loop ends once another thread has stored a value
  // at least as big. With 900 ns against a stored 500, a rival store of 1200 ends it without a
  // write.
  while (elapsed > largest && !cost->largestNs.compare_exchange_weak(largest, elapsed, std::memory_order_relaxed)) {
  }
}

// Track nodes come first in the node list, so the node number is also the track number. Draining
// and automation capture come before the idle test, so a skipped track still gets both.
template <typename T>
void Engine<T>::runTrack(int32_t node, int64_t b, int32_t thread) {
  const auto t = static_cast<size_t>(node);
  const EngineNode& me = nodes.nodes[t];
  // A split track is handled in two halves: this node runs only the head, and the splitTail node
  // runs the strip, meters and automation capture.
  if (me.splitTail >= 0) {
    runSplitHead(t, b, thread);
    return;
  }
  drainNode(node, t);
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, blockFrames, segments);
  captureTrackAutomation(t, segments, count);
  taps[t].beginBlock(b);
  for (MeterTap* tap : wires[t].sendMeters) tap->beginBlock(b);
  ThreadStats& stats = scheduler.stats(thread);
  if (trackIdle(t, segments, count, b)) {
    // Marking the owned rings silent replaces clearing them: readers turn to the zero plane, and
    // the old samples in the slots stay unread.
    for (int32_t r : me.owned) rings[static_cast<size_t>(r)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(r)].slots)] = 1;
    // The meters still receive a full block of zeros, so a skipped track's tap covers as many
    // frames as a worked one.
    taps[t].push(zeroPlane.data(), zeroPlane.data(), blockFrames, static_cast<const T*>(nullptr),
                 static_cast<const T*>(nullptr), 1.0);
    for (MeterTap* tap : wires[t].sendMeters) {
      tap->push(zeroPlane.data(), zeroPlane.data(), blockFrames, static_cast<const T*>(nullptr),
                static_cast<const T*>(nullptr), 1.0);
    }
    stats.skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stats.worked.fetch_add(1, std::memory_order_relaxed);
  for (int32_t r : me.owned) openRing(r, b);
  TrackWires<T>& w = wires[t];
  // Nobody listens and the listen tail has run out, so both listen rings are silenced again. This
  // must come after openRing, which marks them audible, and before pointWires, which turns the
  // flag into null listen pointers.
  if (w.listenRing >= 0 && graph.tracks[t].listening == 0.0 && runtimes[t].listenTail <= 0) {
    rings[static_cast<size_t>(w.listenRing)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(w.listenRing)].slots)] = 1;
    rings[static_cast<size_t>(w.listenLevelRing)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(w.listenLevelRing)].slots)] = 1;
  }
  runtimes[t].sides[0].meterFrame = b;
  // Runs once over the whole block, ahead of the segment loop; each segment then reads its own
  // part of the result through liveInput.
  runInputStage(t, blockFrames);
  const std::vector<Source>& src = sources != nullptr ? *sources : noSources();
  // At most two segments make up the block. The wires are pointed anew for each, so processTrack
  // sees its buffers starting at the segment's first frame.
  for (int32_t k = 0; k < count; ++k) {
    const TransportSegment& seg = segments[k];
    pointWires(w, b, seg.offset);
    pointTelemetry(w, node, t, b, seg.offset);
    liveInput(t, w.io, seg.offset);
    // Scratch memory is picked by thread, not by track, so nothing in it can be relied on after
    // this node returns.
    processTrack(graph.tracks[t], src, seg.position, seg.frames, seg.playing != 0, w.io, static_cast<double>(rate),
                 scratch[static_cast<size_t>(thread)]);
  }
}

// The head of a split track: its material and the inserts before the split,
// stretch by stretch, handed to the tail through the hand-over ring.
template <typename T>
void Engine<T>::runSplitHead(size_t t, int64_t b, int32_t thread) {
  drainNode(static_cast<int32_t>(t), t);
  const EngineNode& me = nodes.nodes[t];
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, blockFrames, segments);
  scheduler.stats(thread).worked.fetch_add(1, std::memory_order_relaxed);
  BlockRing<T>& ring = rings[static_cast<size_t>(me.handOverRing)];
  const auto slot = static_cast<size_t>(b % ring.slots);
  // pieceCounts is divided evenly among the tracks, one entry per ring slot. With 12 entries for 4
  // tracks, track 2 in slot 1 uses entry 7. runSplitTail computes the same index, so the two
  // expressions must change together.
  const size_t at = t * pieceCounts.size() / graph.tracks.size() + slot;
  HandOverPiece* list = pieces.data() + at * kHandOverPieces;
  int32_t used = 0;
  T* left = plane(me.handOverRing, b, 0);
  T* right = plane(me.handOverRing, b, 1);
  // The head stamps side 0 and the tail side 1, so neither half overwrites the other's block
  // number.
  runtimes[t].sides[0].meterFrame = b;
  runInputStage(t, blockFrames);
  Track& track = graph.tracks[t];
  TrackRuntime<T>& rt = runtimes[t];
  TrackWires<T>& w = wires[t];
  MixScratch<T>& sc = scratch[static_cast<size_t>(thread)];
  const std::vector<Source>& src = sources != nullptr ? *sources : noSources();
  for (int32_t k = 0; k < count; ++k) {
    const TransportSegment& seg = segments[k];
    const bool rolling = seg.playing != 0;
    pointWires(w, b, seg.offset);
    pointTelemetry(w, static_cast<int32_t>(t), t, b, seg.offset);
    liveInput(t, w.io, seg.offset);
    // Runs once per segment, before the segment is cut into stretches, and only when no feed ring
    // supplies the track's material.
    if (w.io.feedLeft == nullptr) runMidiChain(rt, seg.position, seg.frames, rolling, w.io, sc);
    for (int32_t offset = 0; offset < seg.frames;) {
      int32_t n = framesToNextBoundary(track, &rt, seg.position, seg.frames, rolling, w.io, offset);
      // A block cut into more stretches than the ring records keeps the
      // rest in one last stretch.
      if (used == kHandOverPieces - 1) n = seg.frames - offset;
      // The position advances with the stretch only while the transport rolls; a stopped segment
      // keeps one position throughout.
      const int64_t p = rolling ? seg.position + offset : seg.position;
      const int32_t width = processTrackInput(track, src, p, n, rolling, w.io, static_cast<double>(rate), sc, offset);
      // processTrackInput leaves its result in this thread's scratch. The tail may run on another
      // thread, so the samples go through the ring.
      std::memcpy(left + seg.offset + offset, sc.t(0), sizeof(T) * static_cast<size_t>(n));
      std::memcpy(right + seg.offset + offset, sc.t(1), sizeof(T) * static_cast<size_t>(n));
      // Records what the tail needs to repeat the same stretches: segment, offset within it,
      // length, position, playing state and channel width.
      list[used++] = HandOverPiece{k, offset, n, p, seg.playing, width};
      offset += n;
    }
  }
  pieceCounts[at] = used;
  // The ring is not opened first, because the stretches copied above overwrite each segment
  // completely. It is marked audible even if the material is all zeros.
  ring.silent[slot] = 0;
}

// Finishes what runSplitHead began for the same block, so it must run after the head. It replays
// the recorded stretches in order instead of working out the boundaries again, which keeps both
// halves cut at the same frames.
template <typename T>
void Engine<T>::runSplitTail(int32_t node, int64_t b, int32_t thread) {
  const EngineNode& me = nodes.nodes[static_cast<size_t>(node)];
  const auto t = static_cast<size_t>(me.index);
  const EngineNode& head = nodes.nodes[t];
  drainNode(node, t);
  TransportSegment segments[2];
  // Must yield the same segments the head saw, since each piece names its segment by index.
  captureTrackAutomation(t, segments, splitBlockAtTransport(current, b, blockFrames, segments));
  scheduler.stats(thread).worked.fetch_add(1, std::memory_order_relaxed);
  taps[t].beginBlock(b);
  for (MeterTap* tap : tailWires[t].sendMeters) tap->beginBlock(b);
  // The output rings are listed on the head node, but the tail fills them and therefore opens
  // them. The hand-over ring is left out, as opening it would erase the samples waiting there.
  for (int32_t r : head.owned) {
    if (r != head.handOverRing) openRing(r, b);
  }
  TrackWires<T>& w = tailWires[t];
  runtimes[t].sides[1].meterFrame = b;
  if (w.listenRing >= 0 && graph.tracks[t].listening == 0.0 && runtimes[t].listenTail <= 0) {
    rings[static_cast<size_t>(w.listenRing)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(w.listenRing)].slots)] = 1;
    rings[static_cast<size_t>(w.listenLevelRing)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(w.listenLevelRing)].slots)] = 1;
  }
  const BlockRing<T>& ring = rings[static_cast<size_t>(head.handOverRing)];
  const auto slot = static_cast<size_t>(b % ring.slots);
  const size_t at = t * pieceCounts.size() / graph.tracks.size() + slot;
  const HandOverPiece* list = pieces.data() + at * kHandOverPieces;
  const T* left = plane(head.handOverRing, b, 0);
  const T* right = plane(head.handOverRing, b, 1);
  MixScratch<T>& sc = scratch[static_cast<size_t>(thread)];
  // Wires are pointed again only when a piece belongs to another segment. Within a segment they
  // stay at its start, and piece.offset tells the strip how far in to work.
  int32_t pointed = -1;
  for (int32_t k = 0; k < pieceCounts[at]; ++k) {
    const HandOverPiece& piece = list[k];
    const TransportSegment& seg = segments[piece.segment];
    if (piece.segment != pointed) {
      pointWires(w, b, seg.offset);
      pointTelemetry(w, node, t, b, seg.offset);
      pointed = piece.segment;
    }
    std::memcpy(sc.t(0), left + seg.offset + piece.offset, sizeof(T) * static_cast<size_t>(piece.frames));
    std::memcpy(sc.t(1), right + seg.offset + piece.offset, sizeof(T) * static_cast<size_t>(piece.frames));
    processTrackStrip(graph.tracks[t], piece.position, piece.frames, piece.playing != 0, w.io, sc,
                      static_cast<double>(rate), piece.offset, piece.width);
  }
}

// Renders a track's material ahead of the track's own node, into a feed ring and a key ring. Its
// first owned ring must be the feed and its second the key.
template <typename T>
void Engine<T>::runTrackInput(int32_t node, int64_t b, int32_t thread) {
  const EngineNode& me = nodes.nodes[static_cast<size_t>(node)];
  const auto t = static_cast<size_t>(me.index);
  TrackRuntime<T>& rt = runtimes[t];
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, blockFrames, segments);
  const int32_t feed = me.owned[0];
  const int32_t key = me.owned[1];
  TrackWires<T>& w = inputWires[t];
  bool heard = false;
  for (int32_t r : w.inputs.rings) heard = heard || (r >= 0 && !silentAt(r, b));
  bool clips = false;
  for (int32_t k = 0; k < count; ++k) {
    if (!segments[k].playing) continue;
    for (const Clip& clip : graph.tracks[t].clips) {
      clips = clips || (clip.at < segments[k].position + segments[k].frames && segments[k].position < clip.at + clip.length);
    }
  }
  ThreadStats& stats = scheduler.stats(thread);
  // This node has its own idle test, narrower than trackIdle: it asks only about what it renders
  // itself. Both leak states must have reached exactly 0, otherwise a decaying leak would be cut
  // short.
  if (options.skipIdle != 0 && !heard && rt.leakState[0] == 0.0 && rt.leakState[1] == 0.0 && !rt.instrument &&
      !clips && trackStates[t].selectedSlot < 0) {
    rings[static_cast<size_t>(feed)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(feed)].slots)] = 1;
    rings[static_cast<size_t>(key)].silent[static_cast<size_t>(b % rings[static_cast<size_t>(key)].slots)] = 1;
    stats.skipped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  stats.worked.fetch_add(1, std::memory_order_relaxed);
  openRing(feed, b);
  openRing(key, b);
  const std::vector<Source>& src = sources != nullptr ? *sources : noSources();
  for (int32_t k = 0; k < count; ++k) {
    const TransportSegment& seg = segments[k];
    pointWires(w, b, seg.offset);
    // The feed is this node's result, handed over as a destination below, so it must not also
    // appear as an input in the io.
    w.io.feedLeft = nullptr;
    w.io.feedRight = nullptr;
    slotHead(t, w.io);
    // Only the key ring's left plane is passed on; its right plane keeps the zeros from openRing.
    renderTrackInput(graph.tracks[t], rt, src, seg.position, seg.frames, seg.playing != 0, static_cast<double>(rate),
                     graph.leakLevel, w.io, plane(feed, b, 0) + seg.offset, plane(feed, b, 1) + seg.offset,
                     plane(key, b, 0) + seg.offset, scratch[static_cast<size_t>(thread)]);
  }
}

// A bus or the master: the sum of its audible inputs, metered.
template <typename T>
void Engine<T>::runSum(int32_t node, int64_t b) {
  const EngineNode& me = nodes.nodes[static_cast<size_t>(node)];
  const int32_t outRing = me.owned.front();
  T* left = plane(outRing, b, 0);
  T* right = plane(outRing, b, 1);
  const auto n = static_cast<size_t>(blockFrames);
  bool any = false;
  for (int32_t r : me.reads) {
    if (silentAt(r, b)) continue;
    // The output is cleared at the first audible input. If all inputs are silent it is never
    // touched and keeps old samples, so the silent flag below is what protects the readers.
    if (!any) {
      std::fill_n(left, n, T(0));
      std::fill_n(right, n, T(0));
      any = true;
    }
    const T* l = plane(r, b, 0);
    const T* rr = plane(r, b, 1);
    for (size_t i = 0; i < n; ++i) left[i] += l[i];
    for (size_t i = 0; i < n; ++i) right[i] += rr[i];
  }
  BlockRing<T>& ring = rings[static_cast<size_t>(outRing)];
  ring.silent[static_cast<size_t>(b % ring.slots)] = any ? 0 : 1;
  // Buses end here; only the master is pushed to a meter, with the zero plane in place of an
  // untouched output.
  if (me.kind != NodeKind::master) return;
  master.beginBlock(b);
  const T* l = any ? left : zeroPlane.data();
  const T* r = any ? right : zeroPlane.data();
  master.push(l, r, blockFrames, static_cast<const T*>(nullptr), static_cast<const T*>(nullptr), 1.0);
}

// The listen bus over the main pair: the listened tracks added, the rest
// ducked frame by frame.
template <typename T>
void Engine<T>::applyListenOverlay(int64_t b, double* left, double* right) {
  const auto n = static_cast<size_t>(blockFrames);
  bool any = false;
  T* sumL = listenLeft.data();
  T* sumR = listenRight.data();
  T* duck = listenMix.data();
  for (size_t t = 0; t < wires.size(); ++t) {
    const TrackWires<T>& w = wires[t];
    // When no listen ring is audible the function returns below without changing the outputs.
    if (w.listenRing < 0 || silentAt(w.listenRing, b)) continue;
    if (!any) {
      std::fill_n(sumL, n, T(0));
      std::fill_n(sumR, n, T(0));
      std::fill_n(duck, n, T(0));
      any = true;
    }
    const T* l = plane(w.listenRing, b, 0);
    const T* r = plane(w.listenRing, b, 1);
    const T* d = silentAt(w.listenLevelRing, b) ? zeroPlane.data() : plane(w.listenLevelRing, b, 0);
    for (size_t i = 0; i < n; ++i) {
      sumL[i] += l[i];
      sumR[i] += r[i];
      // The deepest request wins instead of adding up: tracks at 0.4 and 0.7 duck by 0.7, leaving
      // the main signal at 0.3.
      duck[i] = std::max(duck[i], d[i]);
    }
  }
  if (!any) return;
  const int32_t outputs = outputCount();
  for (size_t i = 0; i < n; ++i) {
    const double g = 1.0 - std::min(static_cast<double>(duck[i]), 1.0);
    left[i] = static_cast<double>(sumL[i]) + left[i] * g;
    right[i] = static_cast<double>(sumR[i]) + right[i] * g;
    // Extra outputs are ducked with the main pair but get none of the listened signal.
    for (int32_t c = 2; c < outputs; ++c) extraOutputs[static_cast<size_t>(c) * n + i] *= g;
  }
}

// Steps after the graph: master, extra outputs, scope, listen, direct
// outputs, the transport fade and the non-finite count.
template <typename T>
void Engine<T>::finishOutputs(double* left, double* right, int64_t b) {
  const int32_t n = blockFrames;
  const auto un = static_cast<size_t>(n);
  const int32_t masterRing = nodes.nodes[static_cast<size_t>(nodes.master)].owned.front();
  const bool silent = silentAt(masterRing, b);
  // Without master processors the ring is widened straight to the output. Otherwise it is copied
  // first, as the chain works in place and the ring should keep the signal before the chain. A
  // silent master still sends zeros through the chain, so its processors keep running.
  if (masterChain.processors.empty()) {
    if (silent) {
      std::fill_n(left, un, 0.0);
      std::fill_n(right, un, 0.0);
    } else {
      widen(plane(masterRing, b, 0), left, n);
      widen(plane(masterRing, b, 1), right, n);
    }
  } else {
    if (silent) {
      std::fill_n(masterLeft.data(), un, T(0));
      std::fill_n(masterRight.data(), un, T(0));
    } else {
      std::copy_n(plane(masterRing, b, 0), un, masterLeft.data());
      std::copy_n(plane(masterRing, b, 1), un, masterRight.data());
    }
    const int64_t chainStart = steadyNowNs();
    runMasterChain(masterChain, masterLeft.data(), masterRight.data(), n);
    finishMasterChain(steadyNowNs() - chainStart);
    output.beginBlock(b);
    output.push(masterLeft.data(), masterRight.data(), n, static_cast<const T*>(nullptr),
                static_cast<const T*>(nullptr), 1.0);
    widen(masterLeft.data(), left, n);
    widen(masterRight.data(), right, n);
  }
  const int32_t outputs = outputCount();
  for (int32_t c = 2; c < outputs; ++c) {
    double* to = extraOutputs.data() + static_cast<size_t>(c) * un;
    // Bed rings hold channel pairs: output 5 reads side 1 of pair 2. Outputs beyond the last pair
    // are silent.
    const size_t pair = static_cast<size_t>(c / 2);
    const int32_t ring = pair < nodes.bedRings.size() ? nodes.bedRings[pair] : -1;
    if (ring < 0 || silentAt(ring, b)) {
      std::fill_n(to, un, 0.0);
    } else {
      widen(plane(ring, b, c % 2), to, n);
    }
  }
  // Captured here, the scope sees the signal after the master chain but before the reference
  // stage, room, listen, click and fade. During a hand-over the capture only stays armed, and
  // crossfadeFrom has to be called later with the previous generation's output.
  if (scope) {
    const size_t planes = static_cast<size_t>(std::max(graph.bedChannels, 2));
    std::copy_n(left, un, scopeCapture.data());
    std::copy_n(right, un, scopeCapture.data() + un);
    for (size_t c = 2; c < planes; ++c) {
      if (static_cast<int32_t>(c) < outputs) std::copy_n(extraOutputs.data() + c * un, un, scopeCapture.data() + c * un);
    }
    scopeArmed = true;
    if (!handOver) crossfadeFrom(nullptr);
  }
  applyReferenceStage(left, right, b);
  // A room track replaces the main pair with its own output, discarding what was built so far. The
  // listen overlay and click come afterwards and so still reach it.
  if (graph.room.track >= 0 && static_cast<size_t>(graph.room.track) < wires.size()) {
    const int32_t ring = wires[static_cast<size_t>(graph.room.track)].outRing;
    if (silentAt(ring, b)) {
      std::fill_n(left, un, 0.0);
      std::fill_n(right, un, 0.0);
    } else {
      widen(plane(ring, b, 0), left, n);
      widen(plane(ring, b, 1), right, n);
    }
  }
  if (graph.listen != 0) applyListenOverlay(b, left, right);
  renderClick(b, left, right);
  if (direct.count > 0) {
    // Cleared each block because feeds are added, and several may share a channel. A mono feed
    // contributes only its left side.
    std::fill(direct.buffers.begin(), direct.buffers.end(), 0.0);
    for (const DirectOutputs::Feed& f : direct.feeds) {
      if (silentAt(f.ring, b)) continue;
      for (int32_t side = 0; side < (f.mono ? 1 : 2); ++side) {
        double* to = direct.buffers.data() + static_cast<size_t>(f.channel + side) * un;
        const T* from = plane(f.ring, b, side);
        for (size_t i = 0; i < un; ++i) to[i] += static_cast<double>(from[i]);
      }
    }
    addClickToDirectOutputs();
  }
  if (outputFadePlanBlock >= 0) {
    const int64_t p = outputFadePlanBlock * n;
    const int64_t length = static_cast<int64_t>(fade) * n;
    const int64_t t0 = b * n;
    // Skips the work while the gain is still full and the fade starts after this block. With 256
    // frames, plan block 100 and a fade of 4 blocks, the fade starts at frame 24576, so block 95
    // is skipped and block 96 is not.
    if (!(outputFadeGain >= 1.0 && p - length >= t0 + n)) {
      // Frames from here on are left untouched. Continuing the example with 512 frames of latency,
      // that is frame 25600 + 512 + 1024 = 27136, the start of block 106.
      const int64_t stop = p + latencyOfGraph + length;
      for (int32_t i = 0; i < n && t0 + i < stop; ++i) {
        // Qualified because the member outputFadeGain hides the free function of the same name.
        const double g = live::outputFadeGain(outputFadePlanBlock, latencyOfGraph, fade, n, outputFadeGain, t0 + i);
        left[i] *= g;
        right[i] *= g;
        for (int32_t c = 2; c < direct.count; ++c) direct.buffers[static_cast<size_t>(c) * un + static_cast<size_t>(i)] *= g;
        for (int32_t c = 2; c < outputs; ++c) extraOutputs[static_cast<size_t>(c) * un + static_cast<size_t>(i)] *= g;
      }
    }
  }
  // Counts NaN and infinite samples after all other steps and leaves them in place. The shared
  // counter is touched only when something was found.
  uint64_t bad = 0;
  auto count = [&](const double* x) {
    for (size_t i = 0; i < un; ++i) bad += std::isfinite(x[i]) ? 0 : 1;
  };
  count(left);
  count(right);
  for (int32_t c = 2; c < direct.count; ++c) count(direct.buffers.data() + static_cast<size_t>(c) * un);
  for (int32_t c = 2; c < outputs; ++c) count(extraOutputs.data() + static_cast<size_t>(c) * un);
  if (bad > 0) nonFinite.fetch_add(bad, std::memory_order_relaxed);
}

// One device block from start to end: take commands, settle transport and monitoring, run the
// graph, then build the outputs and publish. The order matters, as the nodes read members set here
// and finishOutputs reads rings the graph has filled.
template <typename T>
void Engine<T>::process(const double* const* inputs, double* left, double* right) {
  const unsigned entry = _mm_getcsr();
  // These two control bits make the processor treat denormal numbers as zero, both as results and
  // as operands, which avoids their heavy slowdown in decaying tails. The register belongs to the
  // thread, so this covers only the calling one.
  const bool flushed = (entry & 0x8040u) == 0x8040u;
  if (!flushed) _mm_setcsr(entry | 0x8040u);
  const int64_t b = block;
  const int32_t n = blockFrames;
  const int64_t start = steadyNowNs();
  publishLiveBlockDeadline(start + period / 2);
  // The caller's buffers are borrowed for this call only, and the pointer is cleared again at the
  // end.
  currentInputs = inputs;
  inputCountForNodes = inputs != nullptr ? options.inputChannels : 0;

  drainCommands(b);
  stageStripFeed();
  TransportSegment segments[2];
  splitBlockAtTransport(current, b, n, segments);
  const int64_t p = segments[0].position;
  // The window includes its start and excludes its end, and a negative end leaves it open. The
  // block's first frame decides for the whole block: with a window from 48000 to 96000, a block
  // starting at 95990 still counts as inside.
  const bool inWindow = windowFrom >= 0 && p >= windowFrom && (windowTo < 0 || p < windowTo);
  const bool rolling = current.playing != 0 && segments[0].playing != 0;
  for (TrackNodeState& s : trackStates) {
    if (!s.autoInput) continue;
    // Stopped, an auto-input track has monitor and playback both on. Rolling outside the window
    // gives playback only, and rolling inside it gives monitor only.
    s.monitor = !rolling || inWindow;
    s.playback = !(rolling && inWindow);
  }
  scheduler.setStopped(current.playing == 0);
  if (captureSink != nullptr) captureSink->capture(b, n, current, inputs, options.inputChannels);

  for (size_t i = 0; i < deviceInputTaps.size(); ++i) {
    MeterTap& tap = deviceInputTaps[i];
    tap.beginBlock(b);
    // Each tap reads the device channel of its own index, so inputs must hold at least as many
    // channels as there are taps. Without inputs the taps receive zeros.
    if (inputs != nullptr) {
      tap.push(inputs[i], static_cast<const double*>(nullptr), n, static_cast<const double*>(nullptr),
               static_cast<const double*>(nullptr), 1.0);
    } else {
      tap.push(zeroPlane.data(), static_cast<const T*>(nullptr), n, static_cast<const T*>(nullptr),
               static_cast<const T*>(nullptr), 1.0);
    }
  }

  // begin and collect bracket the graph run: the sends are handed this block's device inputs
  // before any node starts, and are gathered once runBlock has returned.
  hardwareSends.begin(inputs, options.inputChannels, b);
  const bool workers = lease != nullptr;
  scheduler.runBlock(b, start, workers);
  hardwareSends.collect(b);
  sendChainMidiOut();
  finishOutputs(left, right, b);
  collectMeters(b);

  block = b + 1;
  currentInputs = nullptr;
  publishBlockStatistics(start, b);
  // The release store comes after the block's results are written, so a thread that loads this
  // counter with acquire also sees them. It holds the number of finished blocks: 1 after block 0.
  blocksDone.store(b + 1, std::memory_order_release);
  scheduler.endBlock(current.playing != 0, workers);
  // Restores only the two bits changed on entry and keeps the rest of the register, such as
  // exception flags raised meanwhile.
  if (!flushed) _mm_setcsr((_mm_getcsr() & ~0x8040u) | (entry & 0x8040u));
}

// Stages the block for the scope (blended with the previous generation
// during a hand-over), rounded to 32-bit precision, and runs the scope.
template <typename T>
void Engine<T>::crossfadeFrom(const CrossfadeSource* source) {
  if (!scopeArmed || !scope) return;
  // Disarming here lets the scope run at most once per captured block, however often this is
  // called.
  scopeArmed = false;
  const int32_t n = blockFrames;
  const auto un = static_cast<size_t>(n);
  const int32_t planes = std::max(graph.bedChannels, 2);
  for (int32_t c = 0; c < planes; ++c) {
    double* x = scopeCapture.data() + static_cast<size_t>(c) * un;
    const double* y = nullptr;
    if (source != nullptr) {
      if (c == 0) {
        y = source->left;
      } else if (c == 1) {
        y = source->right;
      } else if (source->previous != nullptr && c < source->previous->outputCount()) {
        y = source->previous->outputChannel(c);
      }
      for (int32_t j = 0; j < n; ++j) {
        // A quarter sine wave whose square is the new generation's share, while w is the old
        // one's; the two add up to 1. When elapsed + j + 0.5 reaches half of total, both are 0.5.
        // The cap at 1 keeps the new signal at full level after the end.
        const double s = std::sin(std::min((source->elapsed + j + 0.5) / source->total, 1.0) * 1.5707963267948966);
        const double w = 1.0 - s * s;
        // A channel the previous generation lacks counts as silence, so the new one simply fades
        // in.
        const double prev = y != nullptr ? y[j] : 0.0;
        x[j] = static_cast<double>(static_cast<float>((prev - x[j]) * w + x[j]));
      }
    } else {
      for (size_t j = 0; j < un; ++j) x[j] = static_cast<double>(static_cast<float>(x[j]));
    }
  }
  const double* channels[12] = {};
  // The bus passes at most 12 channels, the size of the pointer array; captured planes beyond that
  // do not reach the scope.
  for (int32_t c = 0; c < planes && c < 12; ++c) channels[c] = scopeCapture.data() + static_cast<size_t>(c) * un;
  dsp::InputBus bus{channels, std::min(planes, 12)};
  double* outs[2] = {scopeSecond.data(), scopeSecond.data() + un};
  scope->process(&bus, 1, outs, 2, n);
  storeProcessorMeters(*scope, 0);
}

// The member bodies live in this source file, so other files can link to them only through these
// explicit instantiations. A member added here and called from elsewhere needs its own line, with
// the signature matching exactly.
#define ZENT_ENGINE_BLOCK(T)                                                                     \
  template T* Engine<T>::plane(int32_t, int64_t, int32_t);                                       \
  template bool Engine<T>::silentAt(int32_t, int64_t) const;                                     \
  template void Engine<T>::openRing(int32_t, int64_t);                                           \
  template void Engine<T>::pointWires(TrackWires<T>&, int64_t, int32_t);                         \
  template void Engine<T>::liveInput(size_t, TrackIo<T>&, int32_t);                              \
  template void Engine<T>::slotHead(size_t, TrackIo<T>&) const;                                  \
  template void Engine<T>::stageStripFeed();                                                     \
  template void Engine<T>::runInputStage(size_t, int32_t);                                       \
  template bool Engine<T>::trackIdle(size_t, const TransportSegment*, int32_t, int64_t) const;   \
  template void Engine<T>::runNode(void*, int32_t, int64_t, int32_t, int64_t);                   \
  template void Engine<T>::processNode(int32_t, int64_t, int32_t, int64_t);                      \
  template void Engine<T>::runTrack(int32_t, int64_t, int32_t);                                  \
  template void Engine<T>::runSplitHead(size_t, int64_t, int32_t);                               \
  template void Engine<T>::runSplitTail(int32_t, int64_t, int32_t);                              \
  template void Engine<T>::runTrackInput(int32_t, int64_t, int32_t);                             \
  template void Engine<T>::runSum(int32_t, int64_t);                                             \
  template void Engine<T>::applyListenOverlay(int64_t, double*, double*);                        \
  template void Engine<T>::finishOutputs(double*, double*, int64_t);                             \
  template void Engine<T>::process(const double* const*, double*, double*);                      \
  template void Engine<T>::crossfadeFrom(const CrossfadeSource*);
// The engine exists in these two mix precisions; another sample type would need its own line here.
ZENT_ENGINE_BLOCK(float)
ZENT_ENGINE_BLOCK(double)
#undef ZENT_ENGINE_BLOCK

}  // namespace zent::engine::live
