/*
 * Plays one side of a track's insert chain in chunks cut at a 128-frame control grid.
 * runInsertPass splits the block, applies queued changes and follower values at grid starts, and
 * gives each piece to a Chunk. Side 0 runs the head (taps, desk, key alignment, followers) and the
 * slots before splitSlot; side 1 runs the slots from there on. Between slots the signal stays in
 * alternating pairs of double scratch buffers and is written back to the strip once at the end.
 * Delay positions, envelopes and the grid phase live in the runtime and so carry on from chunk to
 * chunk.
 */
#include "engine/mix/insert_pass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "engine/mix/midi_chain.h"
#include "engine/mix/param_control.h"

namespace zent::engine {

namespace {

constexpr int32_t kControlPeriod = 128;
// Chunks never exceed one control period, so four times that many zeros
// serve as the silent key at any oversampling factor.
constexpr int32_t kLargestFactor = 4;
const double kSilence[kLargestFactor * kControlPeriod] = {};

// The shell modes' matrices {a, b, c, d}: left' = a L + b R, right' = c L + d R.
constexpr double kShellModes[4][4] = {
    {1.0, 0.0, 0.0, 1.0},    // stereo, unchanged
    {0.5, 0.5, 0.5, 0.5},    // both channels the mid
    {0.5, -0.5, 0.5, -0.5},  // both channels the side
    {0.5, 0.5, 0.5, -0.5},   // left the mid, right the side
};

// Rounds a processor's output to the mix precision in place.
template <typename T>
void quantise(double* left, double* right, int32_t n) {
  if constexpr (std::is_same_v<T, float>) {
    for (int32_t i = 0; i < n; ++i) left[i] = static_cast<float>(left[i]);
    if (right != nullptr) {
      for (int32_t i = 0; i < n; ++i) right[i] = static_cast<float>(right[i]);
    }
  } else {
    (void)left, (void)right, (void)n;
  }
}

// A delay of exactly `length` frames by swapping through the line.
template <typename S>
void swapDelay(S* left, S* right, S* lineLeft, S* lineRight, int32_t length, int32_t& position, int32_t n) {
  // A swap hands out the sample stored length frames earlier and puts the new one in its place:
  // with a zeroed line of length 3, inputs a, b, c, d come out as 0, 0, 0, a. length must be above
  // 0, because the wrap test runs after the increment; the callers check this first.
  int32_t p = position;
  for (int32_t i = 0; i < n; ++i) {
    std::swap(left[i], lineLeft[p]);
    std::swap(right[i], lineRight[p]);
    if (++p == length) p = 0;
  }
  position = p;
}

// From the strip's channels, or from a pair at the mix precision held in
// doubles.
template <typename T, typename S>
void copyToTap(SendTap<T>& tap, const S* left, const S* right, int32_t channels, int32_t at, int32_t n) {
  const S* r = channels == 2 ? right : left;
  if constexpr (std::is_same_v<S, T>) {
    std::memcpy(tap.left.data() + at, left, sizeof(T) * static_cast<size_t>(n));
    std::memcpy(tap.right.data() + at, r, sizeof(T) * static_cast<size_t>(n));
  } else {
    for (int32_t i = 0; i < n; ++i) tap.left[static_cast<size_t>(at + i)] = static_cast<T>(left[i]);
    for (int32_t i = 0; i < n; ++i) tap.right[static_cast<size_t>(at + i)] = static_cast<T>(r[i]);
  }
  tap.channels = channels;
}

template <typename T>
void widen(const T* from, double* to, int32_t n) {
  for (int32_t i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
}

// One chunk of one side: at most one control period, inside one block.
template <typename T>
class Chunk {
 public:
  // offset places the chunk in the strip's channels and the taps, ioFrame in the io buffers. The
  // double scratch buffers are used from their start in every chunk.
  Chunk(TrackRuntime<T>& runtime, int32_t side, TrackIo<T>& io, int32_t ioFrame, int32_t offset, int32_t frames,
        MixScratch<T>& scratch, int64_t position, bool playing, T* tunerFeed)
      : rt(runtime), side(side), io(io), ioFrame(ioFrame), n(frames), scratch(scratch), position(position),
        playing(playing), tunerFeed(tunerFeed), L(scratch.t(0) + offset), R(scratch.t(1) + offset), offset(offset) {}

  // Returns the channel count the chunk ends with. With splitSlot below 0, side 0 takes the whole
  // chain and side 1 gets an empty range; a split at 2 in a chain of 5 gives slots 0 and 1 to side
  // 0 and slots 2 to 4 to side 1.
  int32_t run(int32_t channels) {
    c = channels;
    if (side == 0) runHead();
    const int32_t count = static_cast<int32_t>(rt.slots.size());
    const int32_t split = rt.splitSlot >= 0 ? std::min(rt.splitSlot, count) : count;
    const int32_t first = side == 0 ? 0 : split;
    const int32_t last = side == 0 ? split : count;
    int32_t timedSlot = -1;
    int64_t timedAt = 0;
    for (int32_t s = first; s < last; ++s) {
      InsertSlot& slot = rt.slots[static_cast<size_t>(s)];
      if (slot.midiIn) continue;
      // One clock reading closes the previous slot's time and opens this one's; the last slot is
      // closed after the loop.
      if (rt.slotTimes) {
        const int64_t now = steadyNanoseconds();
        if (timedSlot >= 0) addSlotTime(rt, timedSlot, now - timedAt);
        timedSlot = s;
        timedAt = now;
      }
      runSlot(s, slot);
    }
    if (timedSlot >= 0) {
      addSlotTime(rt, timedSlot, steadyNanoseconds() - timedAt);
    }
    settle();
    return c;
  }

 private:
  static int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The lag counts only during playback: position 1000 with a lag of 64 reads as 936 while playing
  // and as 1000 when stopped.
  int64_t pos(int64_t lag) const { return position - (playing ? lag : 0); }

  // The signal between slots. Until a slot has run it is the strip's own
  // channels; after, the last slot's output pair (scratch 14/15 or 16/17,
  // in turn), already at the mix precision, so that a slot reads its
  // predecessor's output where it lies and the strip's channels are written
  // once, when the chunk's slots are done.
  const double* curL = nullptr;
  const double* curR = nullptr;  // c == 2
  bool moved = false;      // curL/curR hold the signal, not L and R
  bool rightZero = false;  // the last slot folded to mono: R reads as zeros
  // The pair the next slot writes: 0 for scratch 14/15, 1 for 16/17. It starts at 1 because the
  // 32-bit mix widens the first input into 14/15, and it flips after each slot so that output does
  // not land on input.
  int32_t nextPair = 1;

  // The slot's input pair: where the signal lies (a mono signal on both
  // sides). The strip's channels are read in place in the 64-bit mix and
  // widened into scratch 14/15 in the 32-bit one.
  void slotInput(const double*& inL, const double*& inR) {
    if (!moved) {
      if constexpr (std::is_same_v<T, double>) {
        inL = L;
        inR = c == 2 ? R : L;
      } else {
        double* wl = scratch.d(14);
        double* wr = scratch.d(15);
        widen(L, wl, n);
        widen(c == 2 ? R : L, wr, n);
        inL = wl;
        inR = wr;
        nextPair = 1;
      }
      return;
    }
    inL = curL;
    inR = c == 2 ? curR : curL;
  }

  // Writes the signal into the strip's channels when a slot moved it.
  void settle() {
    // The strip is rewritten only if a slot ran. After a fold R is zeroed, so that samples from
    // before the fold do not linger there.
    if (!moved) return;
    for (int32_t i = 0; i < n; ++i) L[i] = static_cast<T>(curL[i]);
    if (c == 2) {
      for (int32_t i = 0; i < n; ++i) R[i] = static_cast<T>(curR[i]);
    } else if (rightZero) {
      std::fill(R, R + n, T(0));
    }
    moved = false;
  }

  // The order fixes what is picked up where: headTap takes the signal before the desk,
  // preInsertTap after the desk and the alignment delay, and the followers measure that same
  // point, ahead of the first slot.
  void runHead() {
    if (rt.headTap >= 0) copyToTap(rt.taps[static_cast<size_t>(rt.headTap)], L, R, c, offset, n);
    if (rt.desk) runDesk();
    DelayLine<T>& line = rt.keyAlignLine;
    if (line.length > 0) {
      // The line always delays two channels, so a mono signal is copied to R first; otherwise the
      // right line would fill with whatever R held.
      if (c == 1) std::memcpy(R, L, sizeof(T) * static_cast<size_t>(n));
      swapDelay(L, R, line.left.data(), line.right.data(), line.length, line.position, n);
    }
    if (rt.preInsertTap >= 0) copyToTap(rt.taps[static_cast<size_t>(rt.preInsertTap)], L, R, c, offset, n);
    if (!rt.followers.empty()) trackFollowers();
  }

  // Adds the leak feeds to both channels at the mix precision, then runs the desk from scratch
  // 14/15 into 16/17. With deskRole the output has two channels even on a mono strip, so c may
  // grow from 1 to 2 for the slots that follow.
  void runDesk() {
    double* inL = scratch.d(14);
    double* inR = scratch.d(15);
    const size_t leaks = rt.leakSources.size();
    const T* right = c == 2 ? R : L;
    for (int32_t i = 0; i < n; ++i) {
      T sum = T(0);
      for (size_t k = 0; k < leaks; ++k) sum += io.leakFeeds[k][ioFrame + i];
      inL[i] = static_cast<double>(leaks > 0 ? L[i] + sum : L[i]);
      inR[i] = static_cast<double>(leaks > 0 ? right[i] + sum : right[i]);
    }
    const int32_t oc = rt.deskRole ? 2 : c;
    const double* in[2] = {inL, inR};
    double* out[2] = {scratch.d(16), scratch.d(17)};
    const dsp::InputBus bus{in, oc};
    processTimed(*rt.desk, rt.deskTimed, &bus, 1, out, oc, n, pos(rt.deskOffset), playing, 1);
    quantise<T>(out[0], oc == 2 ? out[1] : nullptr, n);
    for (int32_t i = 0; i < n; ++i) L[i] = static_cast<T>(out[0][i]);
    if (oc == 2) {
      for (int32_t i = 0; i < n; ++i) R[i] = static_cast<T>(out[1][i]);
    }
    c = oc;
  }

  // A peak follower on the louder channel: with a coefficient of 0.9 and a steady input of 1 the
  // envelope goes 0, 0.1, 0.19.
  void trackFollowers() {
    for (int32_t i = 0; i < n; ++i) {
      const T a = std::abs(L[i]);
      const double x = static_cast<double>(c == 2 ? std::max(a, T(std::abs(R[i]))) : a);
      for (FollowerState& f : rt.followers) {
        const double k = x > f.envelope ? f.attackCoef : f.releaseCoef;
        f.envelope = x + k * (f.envelope - x);
        // Ends a dying envelope at a true zero instead of letting it shrink towards denormal
        // numbers, which are slow on many processors.
        if (f.envelope < 1e-30) f.envelope = 0.0;
      }
    }
  }

  // Fills scratch 22 and 23 with the slot's key; false when it has none.
  bool gatherKey(InsertSlot& slot, int32_t s) {
    if (slot.key < 0 || io.insertKeyLeft == nullptr || io.insertKeyLeft[s] == nullptr) return false;
    double* kl = scratch.d(22);
    double* kr = scratch.d(23);
    const T* sl = io.insertKeyLeft[s] + ioFrame;
    const T* sr = io.insertKeyRight != nullptr && io.insertKeyRight[s] != nullptr ? io.insertKeyRight[s] + ioFrame : sl;
    widen(sl, kl, n);
    widen(sr, kr, n);
    if (slot.keyDelay > 0) {
      swapDelay(kl, kr, slot.keyDelayLeft.data(), slot.keyDelayRight.data(), slot.keyDelay, slot.keyDelayPos, n);
    }
    // Applied before the extra feeds are added, so keyGain scales the main key alone; a feed
    // brings its own gain.
    if (slot.keyGain != 1.0) {
      for (int32_t i = 0; i < n; ++i) kl[i] *= slot.keyGain;
      for (int32_t i = 0; i < n; ++i) kr[i] *= slot.keyGain;
    }
    for (KeyMixFeed& feed : slot.keyMix) {
      double* fl = scratch.d(25);
      double* fr = scratch.d(26);
      const T* ml = io.keyMixLeft != nullptr ? io.keyMixLeft[feed.feed] : nullptr;
      const T* mr = io.keyMixRight != nullptr ? io.keyMixRight[feed.feed] : nullptr;
      // A missing feed reads as zeros and still runs through its delay line, so what the line
      // holds drains in time.
      for (int32_t i = 0; i < n; ++i) fl[i] = ml != nullptr ? static_cast<double>(ml[ioFrame + i]) : 0.0;
      for (int32_t i = 0; i < n; ++i) fr[i] = mr != nullptr ? static_cast<double>(mr[ioFrame + i]) : 0.0;
      if (feed.delay > 0) swapDelay(fl, fr, feed.left.data(), feed.right.data(), feed.delay, feed.pos, n);
      for (int32_t i = 0; i < n; ++i) kl[i] += feed.gain * fl[i];
      for (int32_t i = 0; i < n; ++i) kr[i] += feed.gain * fr[i];
    }
    return true;
  }

  float* capture(int32_t s) const {
    return io.insertCapture != nullptr ? reinterpret_cast<float*>(io.insertCapture[s]) : nullptr;
  }

  void capturePair(float* planes, int32_t first, const double* left, const double* right) const {
    // The buffer holds planes of stride floats: 0 and 1 the slot's input, 2 and 3 its output. With
    // a stride of 512, ioFrame 128 and first 2, the left samples start at 1152 and the right ones
    // at 1664.
    const size_t stride = static_cast<size_t>(io.insertCaptureStride);
    float* a = planes + stride * static_cast<size_t>(first) + ioFrame;
    float* b = a + stride;
    for (int32_t i = 0; i < n; ++i) a[i] = static_cast<float>(left[i]);
    for (int32_t i = 0; i < n; ++i) b[i] = static_cast<float>(right[i]);
  }

  // The output capture is taken before fold and rounding, the tap after them, so a tap carries
  // what the next slot reads. Scratch 22/23 holds the key until the slot is done, and the steps in
  // between must leave it alone.
  void runSlot(int32_t s, InsertSlot& slot) {
    const int64_t sp = pos(slot.timelineOffset);
    const bool keyed = gatherKey(slot, s);
    const double* in[2];
    slotInput(in[0], in[1]);
    float* planes = capture(s);
    if (planes != nullptr) capturePair(planes, 0, in[0], in[1]);
    double* outL = scratch.d(nextPair == 0 ? 14 : 16);
    double* outR = scratch.d(nextPair == 0 ? 15 : 17);
    double* out[2] = {outL, outR};
    if (slot.external != nullptr) {
      runExternal(s, slot, sp, keyed, in, out);
    } else {
      runBuiltIn(s, slot, sp, keyed, in, out);
    }
    if (planes != nullptr) capturePair(planes, 2, outL, outR);
    if (slot.fold) {
      for (int32_t i = 0; i < n; ++i) {
        // Averages at the mix precision: 1.0 and 0.5 fold to 0.75. outR keeps its samples, which
        // later readers skip because c is 1.
        outL[i] = static_cast<double>((static_cast<T>(outL[i]) + static_cast<T>(outR[i])) * T(0.5));
      }
      c = 1;
      rightZero = true;
    } else {
      quantise<T>(outL, outR, n);
      c = 2;
      rightZero = false;
    }
    curL = outL;
    curR = outR;
    moved = true;
    nextPair ^= 1;
    if (slot.tap >= 0) copyToTap(rt.taps[static_cast<size_t>(slot.tap)], curL, curR, c, offset, n);
  }

  // Position and side chain are set before process so that they describe the chunk about to be
  // played. The input trim goes into scratch 18/19 and leaves slotIn untouched, because the shell
  // needs it as the dry signal; the output gain comes after the shell.
  void runExternal(int32_t s, InsertSlot& slot, int64_t sp, bool keyed, const double* const* slotIn,
                   double* const* out) {
    live::Processor& p = *slot.external;
    const double* in[2] = {slotIn[0], slotIn[1]};
    if (slot.inGain != 1.0) {
      double* gl = scratch.d(18);
      double* gr = scratch.d(19);
      for (int32_t i = 0; i < n; ++i) gl[i] = in[0][i] * slot.inGain;
      for (int32_t i = 0; i < n; ++i) gr[i] = in[1][i] * slot.inGain;
      in[0] = gl;
      in[1] = gr;
    }
    const double* keyL = keyed ? scratch.d(22) : nullptr;
    const double* keyR = keyed ? scratch.d(23) : nullptr;
    int32_t factor = 1;
    if (slot.oversampler) {
      dsp::Oversampler& os = *slot.oversampler;
      factor = os.factor();
      os.upsampleStereo(in[0], in[1], keyL, keyR, n);
      // Positions and frame counts grow by the factor: at 4x, frame 1000 becomes 4000 and 128
      // frames become 512.
      p.setPosition(factor * sp, playing);
      p.setSideChain(keyed ? os.upKeyLeft() : nullptr, keyed ? os.upKeyRight() : nullptr);
      const double* up[2] = {os.upLeft(), os.upRight()};
      double* down[2] = {os.downLeft(), os.downRight()};
      p.process(up, down, factor * n);
      os.downsampleStereo(slot.latency, p.latency(), n, out[0], out[1]);
    } else {
      p.setPosition(sp, playing);
      p.setSideChain(keyL, keyR);
      p.process(in, out, n);
    }
    if (slot.midiTo >= 0) passMidi(slot, factor);
    if (slot.shell) runShell(s, slot, sp, slotIn, out);
    if (slot.outGain != 1.0) {
      for (int32_t i = 0; i < n; ++i) out[0][i] *= slot.outGain;
      for (int32_t i = 0; i < n; ++i) out[1][i] *= slot.outGain;
    }
  }

  // Hands the plug-in's MIDI output to the slot in midiTo, which routeMidi picks further down the
  // chain. acceptMidiOut checks an event against the chunk's length at the sender's rate.
  void passMidi(InsertSlot& slot, int32_t factor) {
    const live::MidiOutEvent* events = nullptr;
    const int32_t count = slot.external->takeMidiOut(&events);
    if (count <= 0 || events == nullptr) return;
    InsertSlot& to = rt.slots[static_cast<size_t>(slot.midiTo)];
    const int32_t g = to.oversampler ? to.oversampler->factor() : 1;
    const bool print = rt.printMidiRing && io.timelineAt >= 0 && slot.midiTo == rt.pluginInstrumentSlot;
    for (int32_t e = 0; e < count; ++e) {
      if (!acceptMidiOut(events[e], factor * n)) continue;
      // Converts from the sender's rate to the base rate, then to the receiver's: frame 203 from a
      // 4x plug-in is base frame 50, and a 2x receiver gets it at 100.
      const int32_t at = events[e].frame / factor;
      if (to.external != nullptr) to.external->addMidi(events[e].message, at * g);
      if (print) {
        rt.printMidiRing->push({static_cast<int32_t>(events[e].message), io.timelineAt + ioFrame + at - rt.printMidiOffset});
      }
    }
  }

  // The second input bus for key use `use` (0 none, 1 the key, 2 silence).
  static dsp::InputBus keyBus(uint8_t use, bool keyed, const double* const* key, const double* const* silent) {
    // A processor that wants a key but has none gets two silent channels rather than a missing
    // bus, so its bus layout does not change when a key comes or goes.
    if (use == 1) return {keyed ? key : silent, 2};
    if (use == 2) return {silent, 2};
    return {nullptr, 0};
  }

  // Stage -1 is the shell, 0 the slot's processor and k + 1 chain stage k. Values are taken up to
  // 32 at a time until a read returns none.
  void readMeters(dsp::Processor& p, int32_t s, int32_t stage) {
    EventRing<MeterRecord>* ring = rt.sides[side].meterRing.get();
    if (ring == nullptr || !p.hasMeters()) return;
    MeterRecord record;
    record.slot = s;
    record.stage = stage;
    record.frame = rt.sides[side].meterFrame;
    for (record.count = p.readMeters(record.values, 32); record.count >= 1;
         record.count = p.readMeters(record.values, 32)) {
      ring->push(record);
    }
  }

  // The order is shell gain and matrix, processor, chain stages, shell. With an oversampler the
  // processor and the stages all run at the high rate, and a single downsampling follows the last
  // stage.
  void runBuiltIn(int32_t s, InsertSlot& slot, int64_t sp, bool keyed, const double* const* slotIn,
                  double* const* out) {
    const double* inL = slotIn[0];
    const double* inR = slotIn[1];
    if (tunerFeed != nullptr && s == rt.tunerSlot) {
      for (int32_t i = 0; i < n; ++i) {
        // The tuner hears the slot's input before the shell's gain and matrix.
        tunerFeed[i] = static_cast<T>(0.5f * static_cast<float>(inL[i]) + 0.5f * static_cast<float>(inR[i]));
      }
    }
    const double* in[2] = {inL, inR};
    if (slot.shell) {
      const double* m = kShellModes[std::clamp(slot.shellMode, 0, 3)];
      const T g = static_cast<T>(slot.inGain);
      // In mode 3 with a gain of 1, L = 1 and R = 0.5 give 0.75 on the left and 0.25 on the right.
      const T a = T(m[0]), b = T(m[1]), cc = T(m[2]), d = T(m[3]);
      double* ml = scratch.d(18);
      double* mr = scratch.d(19);
      for (int32_t i = 0; i < n; ++i) {
        const T l = g * static_cast<T>(inL[i]);
        const T r = g * static_cast<T>(inR[i]);
        ml[i] = static_cast<double>(l * a + r * b);
        mr[i] = static_cast<double>(l * cc + r * d);
      }
      in[0] = ml;
      in[1] = mr;
    }
    const double* key[2] = {scratch.d(22), scratch.d(23)};
    const size_t stages = slot.stages.size();
    auto stageUse = [&](size_t k) { return k < slot.stageKeyUse.size() ? slot.stageKeyUse[k] : uint8_t(0); };
    if (!slot.oversampler) {
      // Scratch 24 serves as silence and must hold zeros; no step of the chunk writes to it.
      const double* silent[2] = {scratch.d(24), scratch.d(24)};
      dsp::InputBus buses[2] = {{in, 2}, keyBus(slot.keyUse, keyed, key, silent)};
      processTimed(*slot.processor, slot.timed, buses, 2, out, 2, n, sp, playing, 1);
      quantise<T>(out[0], out[1], n);
      readMeters(*slot.processor, s, 0);
      const double* staged[2] = {scratch.d(18), scratch.d(19)};
      for (size_t k = 0; k < stages; ++k) {
        // A stage writes to the pair that holds its input, so the input is copied away first. This
        // overwrites the shell's matrix output, which the processor has already consumed.
        std::memcpy(scratch.d(18), out[0], sizeof(double) * static_cast<size_t>(n));
        std::memcpy(scratch.d(19), out[1], sizeof(double) * static_cast<size_t>(n));
        dsp::InputBus stageBuses[2] = {{staged, 2}, keyBus(stageUse(k), keyed, key, silent)};
        processTimed(*slot.stages[k], slot.stageTimed[k], stageBuses, 2, out, 2, n, sp, playing, 1);
        quantise<T>(out[0], out[1], n);
        readMeters(*slot.stages[k], s, static_cast<int32_t>(k) + 1);
      }
    } else {
      dsp::Oversampler& os = *slot.oversampler;
      const int32_t factor = os.factor();
      const int32_t m = factor * n;
      os.upsampleStereo(in[0], in[1], keyed ? key[0] : nullptr, keyed ? key[1] : nullptr, n);
      const double* up[2] = {os.upLeft(), os.upRight()};
      const double* upKey[2] = {os.upKeyLeft(), os.upKeyRight()};
      const double* silent[2] = {kSilence, kSilence};
      double* processed[2] = {os.downLeft(), os.downRight()};
      dsp::InputBus buses[2] = {{up, 2}, keyBus(slot.keyUse, keyed, upKey, silent)};
      // Unlike setPosition for live processors, the position passed here is at the base rate, with
      // the factor alongside it.
      processTimed(*slot.processor, slot.timed, buses, 2, processed, 2, m, sp, playing, factor);
      quantise<T>(processed[0], processed[1], m);
      readMeters(*slot.processor, s, 0);
      // Latencies inside the oversampler add up in high-rate samples: 64 for the processor and 32
      // for one stage make 96.
      int32_t lat = slot.processor->latency();
      for (size_t k = 0; k < stages; ++k) {
        std::memcpy(os.upLeft(), processed[0], sizeof(double) * static_cast<size_t>(m));
        std::memcpy(os.upRight(), processed[1], sizeof(double) * static_cast<size_t>(m));
        dsp::InputBus stageBuses[2] = {{up, 2}, keyBus(stageUse(k), keyed, upKey, silent)};
        processTimed(*slot.stages[k], slot.stageTimed[k], stageBuses, 2, processed, 2, m, sp, playing, factor);
        quantise<T>(processed[0], processed[1], m);
        readMeters(*slot.stages[k], s, static_cast<int32_t>(k) + 1);
        lat += slot.stages[k]->latency();
      }
      os.downsampleStereo(slot.latency, lat, n, out[0], out[1]);
    }
    if (slot.shell) runShell(s, slot, sp, slotIn, out);
  }

  // The shell gets the slot's untouched input and the processed signal as two buses and writes its
  // result over the latter. The wet pair is therefore copied to 18/19 first, and dry must not lie
  // there.
  void runShell(int32_t s, InsertSlot& slot, int64_t sp, const double* const* dry, double* const* out) {
    std::memcpy(scratch.d(18), out[0], sizeof(double) * static_cast<size_t>(n));
    std::memcpy(scratch.d(19), out[1], sizeof(double) * static_cast<size_t>(n));
    const double* wet[2] = {scratch.d(18), scratch.d(19)};
    const dsp::InputBus buses[2] = {{dry, 2}, {wet, 2}};
    processTimed(*slot.shell, slot.shellTimed, buses, 2, out, 2, n, sp, playing, 1);
    quantise<T>(out[0], out[1], n);
    readMeters(*slot.shell, s, -1);
  }

  TrackRuntime<T>& rt;
  const int32_t side;
  TrackIo<T>& io;
  const int32_t ioFrame;
  const int32_t n;
  MixScratch<T>& scratch;
  const int64_t position;
  const bool playing;
  T* const tunerFeed;
  T* const L;
  T* const R;
  const int32_t offset;
  int32_t c = 2;
};

}  // namespace

// gridPhase survives between calls, so the grid holds for every block size: phase 100 and 200
// frames give chunks of 28, 128 and 44 and leave the phase at 44. Each chunk starts from width
// again, and the last one's channel count is returned; with no frames that is width itself.
template <typename T>
int32_t runInsertPass(TrackRuntime<T>& runtime, int32_t side, TrackIo<T>& io, int32_t offset, int32_t width,
                      int32_t frames, MixScratch<T>& scratch, int64_t frame, bool rolling, T* tunerFeed) {
  InsertPassSide& state = runtime.sides[side];
  int32_t result = width;
  for (int32_t done = 0; done < frames;) {
    // Queued changes land only at a grid start, wherever the block begins; a ramp in progress
    // needs a visit there too.
    if (state.gridPhase == 0 && (state.queue.pendingCount > 0 || state.queue.rampCount > 0)) {
      applyPendingChanges(runtime, side);
    }
    // Time stands still when not rolling, so the chunks of a stopped block share one position.
    const int64_t at = rolling ? frame + done : frame;
    // Only side 0 updates the followers, since its head is where their envelopes are measured.
    if (side == 0 && state.gridPhase == 0 && !runtime.followers.empty()) updateFollowers(runtime, at, rolling);
    const int32_t n = std::min(kControlPeriod - state.gridPhase, frames - done);
    Chunk<T> chunk(runtime, side, io, offset + done, done, n, scratch, at, rolling,
                   tunerFeed != nullptr ? tunerFeed + done : nullptr);
    result = chunk.run(width);
    state.gridPhase = (state.gridPhase + n) % kControlPeriod;
    done += n;
  }
  return result;
}

template int32_t runInsertPass<float>(TrackRuntime<float>&, int32_t, TrackIo<float>&, int32_t, int32_t, int32_t,
                                      MixScratch<float>&, int64_t, bool, float*);
template int32_t runInsertPass<double>(TrackRuntime<double>&, int32_t, TrackIo<double>&, int32_t, int32_t, int32_t,
                                       MixScratch<double>&, int64_t, bool, double*);

}  // namespace zent::engine
