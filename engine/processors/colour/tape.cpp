// "zent-tape": a tape machine.
//
// Per channel: a pre-emphasis shelf, a 2x oversampled tanh stage with drive
// and bias (normalised so that its small-signal gain is
// (g (1 - tanh(b)^2))^0.4), the matching de-emphasis, a head bump and a
// speed-dependent high-frequency loss (both gliding their coefficients), a
// DC blocker, and a wow and flutter delay read by Catmull-Rom and driven by
// three sines (0.62, 9.1 and 0.19 Hz). Optional hiss comes from one seeded
// generator, so renders repeat. The dry path is delayed through a float
// ring by exactly the latency, centre delay + 80.
//
// Real time: prepare allocates and lets std::bad_alloc through; everything
// else is real-time safe.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/model_stage.h"
#include "engine/processors/colour/ramped_biquad.h"
#include "engine/processors/colour/tape_block.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kTwoPi = 6.283185307179586;
// NaN compares unequal to everything, itself included. The design memos bumpHz, bumpGain and
// lossHz start at it, so the equality tests in readParameters fail the first time and the filters
// get designed.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr ParameterKind kCont = ParameterKind::Continuous;
// Longest sub-block, and the length of every Frames scratch array. runSubBlock and processChannel
// index those arrays up to n, so n must not exceed it.
constexpr int kChunk = 128;

// Indices into kTapeParameters, so both lists must keep the same order.
enum : int { kDrive, kSpeed, kBias, kWow, kFlutter, kHiss, kBump, kHfLoss, kMix, kOut };

constexpr ParameterSpec kTapeParameters[] = {
    {"drive", 6.0, 6.0, kCont, 0.0, 30.0},  // below 0 dB the gain is 1
    {"speed", 1.0, 1.0, ParameterKind::Mode, 0.0, 2.0},
    {"bias", 0.6, 0.6, kCont, 0.0, 1.0},
    {"wow", 0.2, 0.2, kCont, 0.0, 1.0},
    {"flutter", 0.2, 0.2, kCont, 0.0, 1.0},
    {"hiss", 0.0, 0.0, kCont, 0.0, 1.0},
    {"bump", 0.5, 0.5, kCont, 0.0, 1.0},
    {"hfloss", 0.3, 0.3, kCont, 0.0, 1.0},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"out", 0.0, 0.0, kCont, -kBig, kBig},
};

// Head-bump centre and HF-loss base cutoff by tape speed.
constexpr double kBumpHz[] = {92.0, 64.0, 44.0};
constexpr double kLossHz[] = {11000.0, 16500.0, 20000.0};

// 6 ms in whole samples, rounded to nearest: 288 at 48000, and 265 at 44100 (264.6 rounds up).
int centreDelay(double rate) { return static_cast<int>(std::floor(0.006 * rate + 0.5)); }

// The tanh stage's normaliser: its small-signal gain becomes
// (g (1 - tanh(b)^2))^0.4.
double normaliser(double gain, double tanhBias) { return std::pow((1 - tanhBias * tanhBias) * gain, -0.6); }

// Turns a designer that writes through a pointer into one that returns its coefficients by value.
SectionCoefficients design(void (*designer)(double*, double, double, double), double rate, double hz, double q) {
  SectionCoefficients c;
  designer(c.data(), rate, hz, q);
  return c;
}

// As design, for designers that also take a gain. Mind the order: frequency, gain in dB, then q.
SectionCoefficients shelfOrPeak(void (*designer)(double*, double, double, double, double), double rate, double hz,
                                double db, double q) {
  SectionCoefficients c;
  designer(c.data(), rate, hz, db, q);
  return c;
}

// The output gain's ramp: the sample uses current after a step, and current
// lands on the target once no steps remain.
struct OutputGain {
  double current = 1, step = 0, target = 1;
  int remaining = 0;
  // Going from 1 to 2 in 128 steps, the first sample gets 1.0078125 and the 128th gets 2. The snap
  // to target afterwards removes the rounding error that 128 additions leave behind.
  double advance() {
    if (remaining > 0) current += step;
    const double value = current;
    if (remaining > 0) --remaining;
    if (remaining == 0) current = target;
    return value;
  }
  // A leftover step does no harm, because advance ignores it while remaining is 0.
  void settle() {
    current = target;
    remaining = 0;
  }
};

struct TapeChannel {
  Section pre, de, hissLow, hissHigh;
  RampedBiquad bump, loss;
  DelayRing wowRing, dryRing;
  double dcIn = 0, dcOut = 0;

  // True when the listed filter states have died away and neither gliding filter is still moving.
  // The hiss filters are left out because only noise drives them.
  bool settled() const {
    const double states[] = {dcOut, pre.z1, pre.z2, de.z1, de.z2, bump.z1, bump.z2, loss.z1, loss.z2};
    for (double v : states) {
      // Written as a negated <= so that a NaN state counts as not settled.
      if (!(std::fabs(v) <= 1e-20)) return false;
    }
    return !bump.gliding() && !loss.gliding();
  }
  void clearStates() {
    // The casts give the braced list a single pointer type, since bump and loss are RampedBiquads.
    for (Section* s : {&pre, &de, &hissLow, &hissHigh, static_cast<Section*>(&bump), static_cast<Section*>(&loss)}) {
      s->clear();
    }
    dcIn = dcOut = 0;
  }
};

// The base class is handed Tape itself and, as a friend, can reach the private hooks below. Within
// a sub-block runSubBlock has to come before processChannel: it advances the ramps, phases and
// noise once and stores them in arrays that both channels then read.
class Tape final : public TapeBlockLoop<Tape> {
 public:
  Tape() : TapeBlockLoop(kTapeParameters) {}

  // Mirrors the allocations in prepare: two stages, two rings per channel and two dry buffers of
  // doubles. A change to any size there must be repeated here. A negative maxFrames counts as 0.
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    const int ringLength = wowRingAt(sampleRate);
    const int latencyNow = centreDelay(sampleRate) + 80;
    return 2 * (sizeof(ModelStage) + ModelStage::bytesFor(halfbandDesign40())) +
           std::size(channels) *
               (DelayRing::bytesFor(ringLength) + DelayRing::bytesFor(std::max(ringLength, latencyNow + 1))) +
           2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
  }

  // The wow ring's length at a rate: 30 ms and a margin.
  static int wowRingAt(double rate) { return static_cast<int>(std::ceil(0.03 * rate)) + 4; }

  void prepare(int maxFrames, double sampleRate) override {
    // Cleared before anything can fail, so a rejected setup or a throwing allocation leaves the
    // capacity at 0.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    // The stages are built aside, one per channel, and moved in only after the allocations have
    // succeeded.
    std::vector<ModelStage> fresh;
    fresh.reserve(2);
    fresh.emplace_back(halfbandDesign40());
    fresh.emplace_back(halfbandDesign40());
    const int ringLength = wowRingAt(sampleRate);
    // At 2000 Hz the wow ring is 64 samples long while the latency is 12 + 80 = 92, so the dry
    // ring needs 93. From about 3200 Hz upwards the wow ring's length is enough for both.
    const int latencyNow = centreDelay(sampleRate) + 80;
    for (TapeChannel& ch : channels) {
      ch.wowRing.size(ringLength);
      // Rates of a few kHz would otherwise wrap the dry read.
      ch.dryRing.size(std::max(ringLength, latencyNow + 1));
    }
    dry.left.assign(static_cast<size_t>(maxFrames), 0.0);
    dry.right.assign(static_cast<size_t>(maxFrames), 0.0);
    stages = std::move(fresh);
    rate = sampleRate;
    finishPrepare(maxFrames);
  }

  // Must agree with latencyFrames in readParameters, which is the delay the dry path really gets.
  int latency() const override { return centreDelay(rate) + 80; }

 private:
  friend class TapeBlockLoop<Tape>;
  using Frames = std::array<double, kChunk>;

  int subBlockLength() const { return kChunk; }

  // Only the phases move, so the wow and flutter resume where they would have been. No noise is
  // drawn, just as runSubBlock draws none with the hiss off.
  void skipSilence(int frames) {
    for (int i = 0; i < frames; ++i) advancePhases();
  }

  // Turns the parameter table into targets. Drive and bias are stored twice: as plain values for
  // the steady path in processChannel and as ramps for the chunks in which they are moving.
  void readParameters() override {
    const int speed = table.mode(kSpeed);
    const double gain = std::pow(10.0, table.read(kDrive) / 20);
    // The parameter runs backwards: 1 gives no offset and a symmetric curve, the default 0.6 gives
    // 0.12, and 0 gives the largest offset, 0.3.
    const double bias = 0.3 * (1 - table.read(kBias));
    driveGain = gain;
    biasOffset = bias;
    biasTanh = std::tanh(bias);
    // With the defaults the gain is 1.995 and tanh(0.12) is 0.1194, so the product is 1.967 and
    // norm about 0.666. Small signals then come out 1.31 times larger instead of 1.97 times.
    norm = normaliser(gain, biasTanh);
    retarget(driveRamp, gain);
    retarget(biasRamp, bias);
    // These four designs depend on the rate alone, so later reads leave them as they are. The two
    // shelves share corner and q with opposite gains, so they cancel around the saturation.
    if (firstRead) {
      const SectionCoefficients pre = shelfOrPeak(designHighShelf, rate, 4500, 6, 0.7);
      const SectionCoefficients de = shelfOrPeak(designHighShelf, rate, 4500, -6, 0.7);
      const SectionCoefficients low = design(designLowPass, rate, 7500, 0.7071067811865476);
      const SectionCoefficients high = design(designHighPass, rate, 60, 0.7071067811865476);
      for (TapeChannel& ch : channels) {
        ch.pre.c = pre;
        ch.de.c = de;
        ch.hissLow.c = low;
        ch.hissHigh.c = high;
      }
    }
    const double bumpDb = table.read(kBump) * 4.5;
    // Redesigns only when the centre or the gain has changed. A negated equality lets the NaN
    // start values through.
    if (!(kBumpHz[speed] == bumpHz && bumpDb == bumpGain)) {
      bumpHz = kBumpHz[speed];
      bumpGain = bumpDb;
      const SectionCoefficients c = shelfOrPeak(designPeak, rate, bumpHz, bumpGain, 1.1);
      for (TapeChannel& ch : channels) ch.bump.retarget(c, firstRead);
    }
    // With the defaults this is (1 - 0.165) * 16500 = 13777.5 Hz. The cap keeps the design below
    // half the rate: at 44100 it is 19845 Hz, which limits the 20000 Hz of the third speed.
    const double cutoff = std::min(0.45 * rate, (1 - 0.55 * table.read(kHfLoss)) * kLossHz[speed]);
    if (!(cutoff == lossHz)) {
      lossHz = cutoff;
      const SectionCoefficients c = design(designLowPass, rate, lossHz, 0.62);
      for (TapeChannel& ch : channels) ch.loss.retarget(c, firstRead);
    }
    // Depths are in samples: at 48000 full wow is 153.6 and full flutter 24. processChannel relies
    // on these bounds to keep its delays inside the ring.
    retarget(wowRamp, table.read(kWow) * 0.0032 * rate);
    retarget(flutterRamp, table.read(kFlutter) * 0.0005 * rate);
    retarget(hissRamp, table.read(kHiss) * 0.0008);
    retarget(mixRamp, table.read(kMix));
    centre = centreDelay(rate);
    latencyFrames = centre + 80;
    gainOut.target = std::pow(10.0, table.read(kOut) / 20);
    if (firstRead) {
      gainOut.settle();
    } else {
      // Starts from the present gain, so a read in the middle of a ramp bends it without a jump.
      gainOut.step = (gainOut.target - gainOut.current) / 128;
      gainOut.remaining = 128;
    }
    // Cleared only here, after every branch above that tests it.
    firstRead = false;
    tailLength = channels[0].wowRing.length();
    // A new read restarts the count of silent frames in bookkeeping.
    silentCount = 0;
  }

  // Phases are in turns and wrap into 0 to 1, which keeps their precision over long runs. Call it
  // once per frame, whether the frame is processed or skipped.
  void advancePhases() {
    wowPhase += 0.62 / rate;
    wowPhase -= std::floor(wowPhase);
    flutterPhase += 9.1 / rate;
    flutterPhase -= std::floor(flutterPhase);
    driftPhase += 0.19 / rate;
    driftPhase -= std::floor(driftPhase);
  }

  // A linear congruential generator that relies on unsigned wrap at 2^32. The result lies in [-1,
  // 1): state 0 gives -1 and state 2^31 gives 0.
  double draw() {
    noiseState = noiseState * 1664525u + 1013904223u;
    return noiseState * 0x1p-32 * 2 - 1;
  }

  // The values of one chunk shared by both channels.
  void runSubBlock(int n) {
    // Looks at current as well as target so that noise is still drawn while the hiss fades out.
    const bool hissRuns = hissRamp.target > 0 || hissRamp.current > 0;
    // Taken before the ramps advance. A ramp that ends inside this chunk still needs the
    // per-sample path; testing afterwards would jump to the final values too early.
    ramping = driveRamp.count > 0 || biasRamp.count > 0;
    for (int i = 0; i < n; ++i) {
      drive[i] = driveRamp.advance();
      bias[i] = biasRamp.advance();
    }
    // The tanh and pow per sample are paid for only while something moves. Otherwise tanhBias and
    // norms keep old values, which processChannel does not read.
    if (ramping) {
      for (int i = 0; i < n; ++i) {
        tanhBias[i] = std::tanh(bias[i]);
        norms[i] = normaliser(drive[i], tanhBias[i]);
      }
    }
    for (int i = 0; i < n; ++i) {
      wowDepth[i] = wowRamp.advance();
      flutterDepth[i] = flutterRamp.advance();
      hissLevel[i] = hissRamp.advance();
      mix[i] = mixRamp.advance();
    }
    for (int i = 0; i < n; ++i) {
      gain[i] = gainOut.advance();
      advancePhases();
      wowPhases[i] = wowPhase;
      flutterPhases[i] = flutterPhase;
      driftPhases[i] = driftPhase;
      if (hissRuns) {
        // Both channels draw in turn within each frame, so the noise sequence does not depend on
        // how the frames are split into chunks.
        left[i] = draw();
        right[i] = draw();
      }
    }
  }

  void processChannel(int c, const double* source, double* output, int offset, int n) {
    TapeChannel& ch = channels[c];
    const double* noise = c == 0 ? left.data() : right.data();
    ModelStage& stage = stages[static_cast<size_t>(c)];
    // A null source plays as silence. Copying the chunk first also lets source and output be the
    // same buffer, since the dry path below reads input.
    for (int i = 0; i < n; ++i) input[i] = source != nullptr ? source[offset + i] : 0.0;
    for (int i = 0; i < n; ++i) work[i] = ch.pre.run(input[i]);
    stage.upsampleSplit(work.data(), n, even.data(), odd.data());
    if (ramping) {
      for (int i = 0; i < n; ++i) {
        // Subtracting the tanh of the bias makes zero input give zero output, so the bias adds no
        // offset in silence. Both halves of a doubled sample share one drive and bias value.
        even[i] = (std::tanh(even[i] * drive[i] + bias[i]) - tanhBias[i]) * norms[i];
        odd[i] = (std::tanh(odd[i] * drive[i] + bias[i]) - tanhBias[i]) * norms[i];
      }
    } else {
      for (int i = 0; i < n; ++i) {
        even[i] = (std::tanh(even[i] * driveGain + biasOffset) - biasTanh) * norm;
        odd[i] = (std::tanh(odd[i] * driveGain + biasOffset) - biasTanh) * norm;
      }
    }
    stage.loadDecimator(even.data(), odd.data(), n);
    stage.downsample(n, work.data());
    for (int i = 0; i < n; ++i) work[i] = ch.de.run(work[i]);
    ch.bump.process(work.data(), work.data(), n);
    ch.loss.process(work.data(), work.data(), n);
    // The right channel runs 0.31 of a turn ahead in wow, 0.155 in drift and 0.17 in flutter, so
    // the two sides wander differently.
    const double h = c == 0 ? 0.0 : 0.31;
    for (int i = 0; i < n; ++i) {
      // Wow plus drift reaches at most 1.45 times the wow depth. At 48000 that is 222.7 samples,
      // plus 24 of flutter, so the delay stays between about 43 and 537: above zero and well
      // inside the ring. Raising a depth or lowering centreDelay eats into that margin.
      delays[i] = flutterDepth[i] * std::sin(kTwoPi * (flutterPhases[i] + 0.17 * c)) +
                  wowDepth[i] * (std::sin(kTwoPi * (wowPhases[i] + h)) +
                                 0.45 * std::sin(kTwoPi * (driftPhases[i] + h / 2))) +
                  centre + 2;
      const double x = work[i];
      // The pole is a fixed number, so the corner scales with the rate; it is about 5.3 Hz at
      // 48000.
      ch.dcOut = flushTiny(0.9993 * ch.dcOut + x - ch.dcIn);
      ch.dcIn = x;
      work[i] = ch.dcOut;
    }
    ch.wowRing.processModulated(work.data(), delays.data(), wet.data(), n);
    const bool hissActive = hissRamp.target > 0 || hissRamp.current > 0;
    if (hissActive) {
      for (int i = 0; i < n; ++i) hiss[i] = ch.hissHigh.run(ch.hissLow.run(noise[i])) * hissLevel[i] * 3;
    }
    for (int i = 0; i < n; ++i) {
      // Runs at every mix setting, so the dry history is already there when mix comes down from 1.
      // It takes the input from before the emphasis.
      const double delayed = ch.dryRing.delay(input[i], latencyFrames);
      const double wetNow = hissActive ? wet[i] + hiss[i] : wet[i];
      output[offset + i] = (wetNow * mix[i] + (1 - mix[i]) * delayed) * gain[i];
    }
  }

  // Clears the audio and lands the ramps on their targets, but leaves the three phases and the
  // noise generator running on from where they are.
  void resetSignal() {
    for (ModelStage& s : stages) s.clear();
    for (TapeChannel& ch : channels) {
      ch.wowRing.clear();
      ch.dryRing.clear();
      ch.clearStates();
    }
    for (ParamRamp* r : {&driveRamp, &biasRamp, &wowRamp, &flutterRamp, &hissRamp, &mixRamp}) r->settle();
    gainOut.settle();
    silentCount = 0;
    quiet = false;
  }

  void bookkeeping(bool silent, int frames) {
    // Uses quiet as the previous call left it: a block counts only if it is silent and the states
    // had settled before it. With a tail of 1444 and blocks of 512, the third such block reaches
    // 1536 and triggers the clearing below.
    silentCount = silent && quiet ? silentCount + frames : 0;
    // Hiss that is switched on keeps this false, since the output is then not silent even without
    // input.
    quiet = !(hissRamp.target > 0) && gainOut.remaining == 0 && channels[0].settled() && channels[1].settled();
    for (const ParamRamp* r : {&driveRamp, &biasRamp, &wowRamp, &flutterRamp, &hissRamp, &mixRamp}) {
      quiet = quiet && r->count == 0;
    }
    if (silentCount >= tailLength) {
      for (TapeChannel& ch : channels) {
        // Replaces the last residues, each at most 1e-20 when settled, once the silence has lasted
        // a whole tail.
        for (Section* s : {&ch.pre, &ch.de, static_cast<Section*>(&ch.bump), static_cast<Section*>(&ch.loss)}) {
          s->clear();
        }
        ch.dcOut = 0;
      }
    }
  }

  double rate = 48000.0;
  std::vector<ModelStage> stages;
  TapeChannel channels[2];
  double wowPhase = 0, flutterPhase = 0, driftPhase = 0;
  std::uint32_t noiseState = 987654321u;
  OutputGain gainOut;
  ParamRamp driveRamp, biasRamp, wowRamp, flutterRamp, hissRamp, mixRamp;
  bool ramping = false;
  double bumpHz = kNaN, bumpGain = kNaN, lossHz = kNaN;
  double driveGain = 1, biasOffset = 0, biasTanh = 0, norm = 1;
  // The values for the default rate of 48000, so they agree with latency() before prepare.
  int centre = 288, latencyFrames = 368;
  bool quiet = false;
  // Scratch for one chunk. even, odd, input, work, delays, wet and hiss are overwritten by each
  // channel in turn; the others are filled by runSubBlock and shared.
  Frames even{}, odd{}, gain{}, wowPhases{}, flutterPhases{}, driftPhases{}, left{}, right{};
  Frames input{}, work{}, delays{}, wet{}, hiss{};
  Frames drive{}, bias{}, tanhBias{}, norms{}, wowDepth{}, flutterDepth{}, hissLevel{}, mix{};
};

}  // namespace

// Replaces whatever made held. The new processor has no stages or rings until prepare has run.
void makeTape(std::unique_ptr<Processor>& made) { made = std::make_unique<Tape>(); }

}  // namespace zent::dsp
