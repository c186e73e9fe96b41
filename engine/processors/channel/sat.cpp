// "zent-sat": a saturator. The signal above the focus frequency is driven
// into one of six curves (at 1x, 2x or 4x the rate), the band below bypasses
// the curve and is added back, then a DC blocker, a tilt equaliser, the
// dry/wet mix and the output gain follow.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/oversampling_chain.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

// Saturates a stereo signal in chunks of at most 128 frames. For each channel, processChannel
// splits off the band below the focus, shapes the rest at the chosen rate, delays dry signal and
// low band to match, then joins the bands and applies DC blocker, shelves, mix and gain. process
// fills the ramp arrays before both channels run and counts the filter glides down after both,
// because the channels share them. readParameters sets the targets and designs the filters. Once
// 256 silent frames have passed with the state at rest, the work is skipped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These index the table below, so the two must stay in step.
enum : int { kModel, kDrive, kBias, kTone, kFocus, kMix, kOut, kOs };
constexpr ParameterSpec kSatParameters[] = {
    {"model", 0.0, 0.0, ParameterKind::Mode, 0.0, 5.0},
    {"drive", 12.0, 12.0, ParameterKind::Continuous, 0.0, 48.0},  // dB
    {"bias", 0.0, 0.0, ParameterKind::Continuous, -1.0, 1.0},
    {"tone", 0.0, 0.0, ParameterKind::Continuous, -1.0, 1.0},
    {"focus", 20.0, 20.0, ParameterKind::Continuous, -kInf, kInf},  // Hz
    {"mix", 1.0, 1.0, ParameterKind::Continuous, 0.0, 1.0},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -kInf, kInf},  // dB
    {"os", 1.0, 1.0, ParameterKind::Mode, 0.0, 2.0},
};

constexpr int kChunk = 128;
constexpr int kGlide = 128;
// Must exceed the largest delay, 88, and be a power of two for the mask.
constexpr int kRing = 256;
constexpr int kRingMask = kRing - 1;
constexpr int kSilentRun = 256;
constexpr double kFocusQ = 0.7071067811865476;
constexpr double kToneHz = 700.0;
constexpr double kToneQ = 0.5;
// Indexed by the os choice; the first entry is the base rate, where no resampling takes place.
constexpr int kLatencyByChoice[] = {0, 79, 88};

// Transposed direct form II with the tiny-state flush.
struct GlidingSection {
  BiquadCoeffs c;
  double z1 = 0.0;
  double z2 = 0.0;

  double run(double x) {
    const double y = c.b0 * x + z1;
    z1 = flushTiny(c.b1 * x - c.a1 * y + z2);
    z2 = flushTiny(c.b2 * x - c.a2 * y);
    return y;
  }
  // Moves the coefficients by one sample's share of a glide, while z1 and z2 carry on from their
  // present values.
  void addSteps(const BiquadCoeffs& s) {
    c.b0 += s.b0;
    c.b1 += s.b1;
    c.b2 += s.b2;
    c.a1 += s.a1;
    c.a2 += s.a2;
  }
  bool quiet() const { return std::fabs(z1) <= 1e-20 && std::fabs(z2) <= 1e-20; }
};

// Starts from the coefficients in use, so a change during a glide continues from where it stands.
// A b0 going from 1.0 to 1.5 moves by 0.5 / 128 = 0.00390625 per sample.
BiquadCoeffs stepsToward(const BiquadCoeffs& target, const BiquadCoeffs& from) {
  const double k = 1.0 / kGlide;
  return {(target.b0 - from.b0) * k, (target.b1 - from.b1) * k, (target.b2 - from.b2) * k,
          (target.a1 - from.a1) * k, (target.a2 - from.a2) * k};
}

// The curves, by model; c is the driven sample, b the bias, t0 = tanh(0.6 b).
template <int Model>
inline double curve(double c, double b, double t0) {
  if constexpr (Model == 0) {
    // Subtracting t0 makes zero input give zero output at any bias.
    return std::tanh(c + 0.6 * b) - t0;
  } else if constexpr (Model == 1) {
    // Levels off towards 1.06; c = 1 gives 0.774. The bias plays no part.
    return c / std::pow(std::pow(std::fabs(c), 2.2) + 1.0, 0.45454545454545453) * 1.06;
  } else if constexpr (Model == 2) {
    // 0.6366 is 2 / pi, so the output stays within 1.25. With a bias, the squared term makes the
    // two halves of a wave differ.
    return std::atan((b * 0.15 * c * c + c) * 1.6) * 0.6366197723675814 * 1.25;
  } else if constexpr (Model == 3) {
    // The negative side bends more gently: c = 1 gives 0.727, c = -1 gives -0.597.
    return c >= 0.0 ? 1.0 - std::exp(c * -1.3) : -(1.0 - std::exp(c * 0.7 * 1.3));
  } else if constexpr (Model == 4) {
    // Folds back instead of levelling off: the first peak is at c = 1.309, and beyond it the
    // output falls.
    return std::sin(c * 1.2);
  } else {
    // The bias leaves an offset at rest, tanh(0.5) = 0.462 for a bias of 0.5, which the DC blocker
    // takes out later.
    return std::tanh(b + c * 3.0);
  }
}

// Shapes x in place; with ramp arrays, sample j reads entry j >> shift.
template <int Model>
void shapeBuffer(double* x, int count, double gain, double bias, const double* gains, const double* biases,
                 int shift) {
  // Null gains mean that drive and bias stand still, so t0 is worked out once. When gains is
  // given, biases must be filled as well.
  if (gains == nullptr) {
    const double t0 = Model == 0 ? std::tanh(0.6 * bias) : 0.0;
    for (int j = 0; j < count; ++j) x[j] = curve<Model>(gain * x[j], bias, t0);
    return;
  }
  for (int j = 0; j < count; ++j) {
    // With shift 2, samples 4 to 7 read entry 1.
    const double g = gains[j >> shift];
    const double b = biases[j >> shift];
    const double t0 = Model == 0 ? std::tanh(0.6 * b) : 0.0;
    x[j] = curve<Model>(g * x[j], b, t0);
  }
}

using ShapeFn = void (*)(double*, int, double, double, const double*, const double*, int);
// Indexed by the model parameter, so the entries must follow the curve numbers.
constexpr ShapeFn kShapes[] = {shapeBuffer<0>, shapeBuffer<1>, shapeBuffer<2>,
                               shapeBuffer<3>, shapeBuffer<4>, shapeBuffer<5>};

struct Channel {
  GlidingSection focus;
  GlidingSection lowShelf;
  GlidingSection highShelf;
  double dcIn = 0.0;   // last DC-blocker input
  double dcOut = 0.0;  // last DC-blocker output
  OversamplingChain chain;
  // Both rings share ringPos, so they must be written together.
  std::vector<float> dryRing;
  std::vector<float> lowRing;
  int ringPos = 0;

  // Coefficients and ringPos are left alone; resetSignal puts the coefficients on target.
  void clearSignal() {
    focus.z1 = focus.z2 = lowShelf.z1 = lowShelf.z2 = highShelf.z1 = highShelf.z2 = 0.0;
    dcIn = dcOut = 0.0;
    chain.reset();
    std::fill(dryRing.begin(), dryRing.end(), 0.0f);
    std::fill(lowRing.begin(), lowRing.end(), 0.0f);
  }
};

class Sat final : public BlockProcessor {
 public:
  Sat() : BlockProcessor(kSatParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;  // stays silent
    try {
      rate = sampleRate;
      for (Channel& ch : channels) {
        // Two stages cover the 4x choice, and 2x uses one of them.
        ch.chain.prepare(2, kChunk);
        ch.dryRing.assign(kRing, 0.0f);
        ch.lowRing.assign(kRing, 0.0f);
        ch.ringPos = 0;
      }
      for (auto& copy : copies) copy.assign(static_cast<size_t>(maxFrames), 0.0);
    } catch (const std::bad_alloc&) {
      return;
    }
    // Makes the next readParameters set ramps and filters without a glide.
    first = true;
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoInput input = conditionInput(inputs, inputCount, frames, copies);
    const bool silent = input.silent;
    const double* const* sources = input.sources;
    // No separate check of the state is needed, because silentCount grows only while quiet holds.
    if (silent && silentCount >= kSilentRun) {
      clearOutputs(outputs, outputChannels, frames);
      return;
    }

    double* out1 = outputs[std::min(outputChannels, 2) - 1];
    for (int offset = 0; offset < frames; offset += kChunk) {
      const int n = std::min(kChunk, frames - offset);
      for (int i = 0; i < n; ++i) outGains[i] = outGain.advance();
      // Taken before the ramps advance, so a ramp that ends within this chunk still reads its
      // arrays throughout.
      shaperRamp = drive.count > 0 || bias.count > 0;
      anyRamp = shaperRamp || mix.count > 0;
      // All four arrays are filled if one ramp moves. When it is the mix alone, the shaper still
      // works with the constants.
      if (anyRamp) {
        for (int i = 0; i < n; ++i) {
          driveGains[i] = drive.advance();
          biases[i] = bias.advance();
          compensations[i] = std::pow(driveGains[i], -0.55);
          mixes[i] = mix.advance();
        }
      }
      processChannel(0, sources[0], outputs[0] + offset, offset, n);
      processChannel(1, sources[1], out1 + offset, offset, n);
      // Must follow both channels, since each compares its sample index with these counts.
      endSectionGlide(focusCount, n, [&](Channel& ch) { ch.focus.c = focusTarget; });
      endSectionGlide(toneCount, n, [&](Channel& ch) {
        ch.lowShelf.c = lowTarget;
        ch.highShelf.c = highTarget;
      });
    }
    clearBeyondStereo(outputs, outputChannels, frames);

    if (!outputsFinite(outputs, outputChannels, frames)) {
      clearOutputs(outputs, outputChannels, frames);
      resetSignal();
      return;
    }

    // Silence tracking.
    silentCount = silent && quiet ? silentCount + frames : 0;
    // Worked out after the count, so a block counts only if the one before it had ended quiet. The
    // DC blocker is slow to get there: at 0.9993 per sample, falling from 1.0 to 1e-20 takes about
    // 65800 samples.
    quiet = outGain.count == 0 && drive.count == 0 && bias.count == 0 && mix.count == 0 && focusCount == 0 &&
            toneCount == 0;
    for (const Channel& ch : channels) {
      quiet = quiet && std::fabs(ch.dcOut) <= 1e-20 && ch.lowShelf.quiet() && ch.highShelf.quiet() &&
              (!focusActive || ch.focus.quiet());
    }
    // Drops the remains below the threshold, so sound resumes from exact zeros. dcIn is kept: with
    // model 5 and a bias the blocker's input rests at a nonzero constant, and clearing it would
    // cause a step on return.
    if (silentCount >= kSilentRun) {
      for (Channel& ch : channels) {
        ch.lowShelf.z1 = ch.lowShelf.z2 = ch.highShelf.z1 = ch.highShelf.z2 = 0.0;
        if (focusActive) ch.focus.z1 = ch.focus.z2 = 0.0;
        ch.dcOut = 0.0;
      }
    }
  }

  int latency() const override { return kLatencyByChoice[table.mode(kOs)]; }

 private:
  void readParameters() override {
    const double driveGain = std::pow(10.0, table.read(kDrive) / 20.0);
    // Takes back 55 percent of the drive in dB: 12 dB is a gain of 3.98 and gives a compensation
    // of 0.468, or -6.6 dB.
    compensation = std::pow(driveGain, -0.55);
    model = table.mode(kModel);
    choice = table.mode(kOs);
    delay = kLatencyByChoice[choice];
    const double newBias = table.read(kBias);
    const double newMix = table.read(kMix);
    // These hold the targets at once, so they serve only chunks in which no ramp is moving.
    driveConst = driveGain;
    biasConst = newBias;
    mixConst = newMix;
    if (first) {
      drive.jump(driveGain);
      bias.jump(newBias);
      mix.jump(newMix);
    } else {
      drive.glide(driveGain, kGlide);
      bias.glide(newBias, kGlide);
      mix.glide(newMix, kGlide);
    }

    const double focus = table.read(kFocus);
    const bool wasActive = focusActive;
    // At 25 Hz or below, the default of 20 included, the split is off and the whole signal is
    // shaped.
    focusActive = focus > 25.0;
    if (focusActive && focus != designedFocus) {
      // NaN marks a filter not yet designed. It compares unequal to any focus, so the first active
      // value is sure to get here.
      const bool noneBefore = std::isnan(designedFocus);
      designedFocus = focus;
      double section[kBiquadDoubles];
      designHighPass(section, rate, focus, kFocusQ);
      focusTarget = BiquadCoeffs::fromSection(section);
      // A filter that was not in use has no sound to protect, so its coefficients are set without
      // a glide.
      if (first || !wasActive || noneBefore) {
        for (Channel& ch : channels) ch.focus.c = focusTarget;
        focusCount = 0;
      } else {
        // Steps taken from channel 0 serve both, because the two channels hold equal coefficients.
        focusSteps = stepsToward(focusTarget, channels[0].focus.c);
        focusCount = kGlide;
      }
    }

    const double tone = table.read(kTone);
    if (tone != designedTone) {
      const bool noneBefore = std::isnan(designedTone);
      designedTone = tone;
      double section[kBiquadDoubles];
      // The shelves tilt against each other around 700 Hz: a tone of 0.5 gives -3 dB below and +3
      // dB above.
      designLowShelf(section, rate, kToneHz, -6.0 * tone, kToneQ);
      lowTarget = BiquadCoeffs::fromSection(section);
      designHighShelf(section, rate, kToneHz, 6.0 * tone, kToneQ);
      highTarget = BiquadCoeffs::fromSection(section);
      if (first || noneBefore) {
        for (Channel& ch : channels) {
          ch.lowShelf.c = lowTarget;
          ch.highShelf.c = highTarget;
        }
        toneCount = 0;
      } else {
        lowSteps = stepsToward(lowTarget, channels[0].lowShelf.c);
        highSteps = stepsToward(highTarget, channels[0].highShelf.c);
        toneCount = kGlide;
      }
    }

    const double outValue = table.values[kOut];
    // A non-finite setting falls back to 0 dB.
    const double outTarget = std::isfinite(outValue) ? std::pow(10.0, outValue / 20.0) : 1.0;
    if (first) {
      outGain.jump(outTarget);
      // Cleared this late because the ramps and filters above still test it.
      first = false;
    } else {
      outGain.glide(outTarget, kGlide, true);
    }
    silentCount = 0;
  }

  // Takes one chunk off a glide and, at its end, replaces the sum of rounded steps by the exact
  // target.
  template <typename Apply>
  void endSectionGlide(int& count, int n, Apply apply) {
    if (count <= 0) return;
    count = std::max(count - n, 0);
    if (count == 0) {
      for (Channel& ch : channels) apply(ch);
    }
  }

  void processChannel(int index, const double* src, double* out, int offset, int n) {
    Channel& ch = channels[static_cast<size_t>(index)];
    for (int i = 0; i < n; ++i) dry[i] = src != nullptr ? src[offset + i] : 0.0;

    // Split at the focus frequency.
    const double* wetIn = dry;
    if (focusActive) {
      for (int i = 0; i < n; ++i) {
        // A glide may end inside the chunk; the remaining samples then keep the last stepped
        // coefficients.
        if (i < focusCount) ch.focus.addSteps(focusSteps);
        high[i] = ch.focus.run(dry[i]);
        // The low band is the remainder, so the two bands add up to the dry signal before shaping.
        low[i] = dry[i] - high[i];
      }
      wetIn = high;
    } else {
      std::fill(low, low + n, 0.0);
    }

    // Shaping at the chosen rate.
    const double* gains = shaperRamp ? driveGains : nullptr;
    const ShapeFn shapeFn = kShapes[model];
    if (choice == 0) {
      // The curves work in place, and wetIn may be dry itself, which the mix needs unchanged.
      std::copy(wetIn, wetIn + n, shaped);
      shapeFn(shaped, n, driveConst, biasConst, gains, biases, 0);
    } else {
      // The choice doubles as the number of stages: with 2, a chunk of 128 frames becomes 512
      // samples.
      double* top = ch.chain.up(wetIn, n, choice);
      shapeFn(top, n << choice, driveConst, biasConst, gains, biases, choice);
      ch.chain.down(n, choice, shaped);
    }

    // Align the dry signal and the low band with the shaped path.
    const double* dryAligned = dry;
    const double* lowAligned = low;
    for (int i = 0; i < n; ++i) {
      // Written even at zero delay, so the history is there when oversampling is switched on.
      ch.dryRing[static_cast<size_t>(ch.ringPos)] = static_cast<float>(dry[i]);
      ch.lowRing[static_cast<size_t>(ch.ringPos)] = static_cast<float>(low[i]);
      ch.ringPos = (ch.ringPos + 1) & kRingMask;
      // ringPos has already moved on, hence the -1. With ringPos 5 and delay 79, -75 & 255 gives
      // 181.
      const size_t at = static_cast<size_t>((ch.ringPos - 1 - delay) & kRingMask);
      dryDelayed[i] = ch.dryRing[at];
      lowDelayed[i] = ch.lowRing[at];
    }
    // Without delay the double originals are used rather than the float copies from the rings.
    if (delay > 0) {
      dryAligned = dryDelayed;
      lowAligned = lowDelayed;
    }

    for (int i = 0; i < n; ++i) {
      // Only the shaped band is compensated, because the low band was not driven.
      const double sum = shaped[i] * (anyRamp ? compensations[i] : compensation) + lowAligned[i];
      // One-pole DC blocker with a corner near 5 Hz at a rate of 48000; a constant sum dies away.
      const double y = 0.9993 * ch.dcOut + (sum - ch.dcIn);
      ch.dcIn = sum;
      ch.dcOut = y;
      if (i < toneCount) {
        ch.lowShelf.addSteps(lowSteps);
        ch.highShelf.addSteps(highSteps);
      }
      const double toned = ch.highShelf.run(ch.lowShelf.run(y));
      const double m = anyRamp ? mixes[i] : mixConst;
      // The dry part skips blocker and shelves but takes the output gain.
      out[i] = (m * toned + (1.0 - m) * dryAligned[i]) * outGains[i];
    }
    ch.dcOut = flushTiny(ch.dcOut);
  }

  void resetSignal() {
    for (Channel& ch : channels) {
      ch.clearSignal();
      // A glide cut short leaves coefficients halfway, so they are put on target. While the marker
      // is NaN there is no target yet.
      if (!std::isnan(designedFocus)) ch.focus.c = focusTarget;
      if (!std::isnan(designedTone)) {
        ch.lowShelf.c = lowTarget;
        ch.highShelf.c = highTarget;
      }
    }
    drive.settle();
    bias.settle();
    mix.settle();
    outGain.settle();
    focusCount = toneCount = 0;
    silentCount = 0;
    quiet = false;
  }

  double rate = 48000.0;
  bool first = true;
  int model = 0;
  int choice = 1;
  int delay = 0;
  double compensation = 1.0;
  double driveConst = 1.0;
  double biasConst = 0.0;
  double mixConst = 1.0;
  bool focusActive = false;
  double designedFocus = kNaN;
  double designedTone = kNaN;

  Smoothed drive{1.0, 1.0};
  Smoothed bias;
  Smoothed mix{1.0, 1.0};
  Smoothed outGain{1.0, 1.0};
  BiquadCoeffs focusTarget, lowTarget, highTarget;
  BiquadCoeffs focusSteps{0.0, 0.0, 0.0, 0.0, 0.0};
  BiquadCoeffs lowSteps{0.0, 0.0, 0.0, 0.0, 0.0};
  BiquadCoeffs highSteps{0.0, 0.0, 0.0, 0.0, 0.0};
  // Samples left in each filter glide, shared by both channels.
  int focusCount = 0;
  int toneCount = 0;

  Channel channels[2];
  std::vector<double> copies[2];
  int silentCount = 0;
  bool quiet = false;
  bool shaperRamp = false;
  bool anyRamp = false;

  // Per-chunk work space.
  double dry[kChunk], high[kChunk], low[kChunk], shaped[kChunk], dryDelayed[kChunk], lowDelayed[kChunk];
  double outGains[kChunk], driveGains[kChunk], biases[kChunk], compensations[kChunk], mixes[kChunk];
};

}  // namespace

void makeSat(std::unique_ptr<Processor>& made) { made = std::make_unique<Sat>(); }

}  // namespace zent::dsp
