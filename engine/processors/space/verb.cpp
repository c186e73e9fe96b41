// "zent-verb": a feedback-delay-network reverb with three network classes,
// seven room models, an optional band-limited and quantised front end, a
// pre-delay, four allpass diffusers per channel, eight early-reflection
// taps, optional pitch-shifted feedback voices, ducking, a gate, a freeze,
// low-cut and high-cut filters on the wet signal and a dry/wet mix.
//
// The block runs in sub-blocks on a fixed 128-sample grid kept across
// calls, so parameter changes reach the network at the same samples
// whatever the block size. Scalar settings glide over 128 samples, loop
// coefficients over 128 samples from a sub-block start, and changes of
// line lengths, pre-delay or taps crossfade over P samples (about 20 ms).
// After the input has been silent for the longest buffer and the loop has
// settled, blocks cost almost nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/factories.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/space/block_loop.h"
#include "engine/processors/space/cut_filters.h"
#include "engine/processors/space/late_ramp.h"
#include "engine/processors/space/shimmer_voice.h"
#include "engine/processors/space/space_block.h"
#include "engine/processors/space/verb_network.h"
#include "engine/processors/space/verb_tables.h"

namespace zent::dsp {
namespace {

using verb::roundHalfUp;

// Bounds for rows whose values readParameters limits or sorts itself.
constexpr double kOpen = std::numeric_limits<double>::max();
constexpr int kBlock = VerbNetwork::kBlock;
constexpr int kTaps = verb::kLines;

// Indexes into kVerbParameters; a new parameter needs its entry at the same place in both.
enum : int {
  kMode, kEra, kSize, kDecay, kPredelay, kDamp, kBass, kMidDecay, kDiffusion, kMod, kEr, kLowcut,
  kHighcut, kWidth, kMix, kDuck, kFreeze, kEngine, kShimmer, kShift, kGate, kGateThr, kGateHold,
  kGateRel, kXlow, kXhigh
};

constexpr ParameterSpec kVerbParameters[] = {
    {"mode", 1, 1, ParameterKind::Mode, 0, 6},
    {"era", 0, 0, ParameterKind::Mode, 0, 2},
    {"size", 1, 1, ParameterKind::Continuous, 0.4, 2.5},
    {"decay", 2.2, 2.2, ParameterKind::Continuous, 0.1, 30},
    {"predelay", 20, 20, ParameterKind::Continuous, 0, 250},
    {"damp", 0.5, 0.5, ParameterKind::Continuous, -kOpen, kOpen},
    {"bass", 1, 1, ParameterKind::Continuous, 0.3, 3},
    {"midDecay", 1, 1, ParameterKind::Continuous, 0.3, 3},
    {"diffusion", 0.7, 0.7, ParameterKind::Continuous, 0, 1},
    {"mod", 0.3, 0.3, ParameterKind::Continuous, 0, 1},
    {"er", 0.4, 0.4, ParameterKind::Continuous, 0, 1},
    {"lowcut", 80, 80, ParameterKind::Continuous, 20, 1500},
    {"highcut", 12000, 12000, ParameterKind::Continuous, 1000, 20000},
    {"width", 1, 1, ParameterKind::Continuous, 0, 2},
    {"mix", 0.3, 0.3, ParameterKind::Continuous, 0, 1},
    {"duck", 0, 0, ParameterKind::Continuous, 0, 1},
    {"freeze", 0, 0, ParameterKind::Switch, 0, 1},
    {"engine", 1, 1, ParameterKind::Mode, -kOpen, kOpen},
    {"shimmer", 0, 0, ParameterKind::Continuous, 0, 1},
    {"shift", 12, 12, ParameterKind::Mode, -kOpen, kOpen},
    {"gate", 0, 0, ParameterKind::Switch, 0, 1},
    {"gateThr", -30, -30, ParameterKind::Continuous, -kOpen, kOpen},
    {"gateHold", 250, 250, ParameterKind::Continuous, 10, 2000},
    {"gateRel", 40, 40, ParameterKind::Continuous, 5, 500},
    {"xlow", 250, 250, ParameterKind::Continuous, 50, 1000},
    {"xhigh", 8000, 8000, ParameterKind::Continuous, -kOpen, kOpen},
};

// Era front ends: band limit (Hz) and quantisation steps.
constexpr double kEraLimit[3] = {0, 10000, 16000};
// Steps per unit of amplitude; entry 0 is not used, as era 0 bypasses the quantiser.
constexpr double kEraSteps[3] = {0, 2048, 32768};

// SpaceBlockLoop drives this class through the private steps below. readParameters writes mostly
// targets and wanted lengths; startSubBlock takes them over on the 128-sample grid, which keeps
// the result independent of the block size. Audio then runs in runSubBlock through the front end,
// pre-delay and diffusers, optional shimmer and the network, while the early reflections branch
// off straight after the front end. output joins the two and applies width, cuts, ducking, gate
// and mix.
class Verb final : public SpaceBlockLoop<Verb> {
 public:
  Verb() : SpaceBlockLoop(kVerbParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    const verb::Sizes sizes = verb::sizesAt(sampleRate);
    if (sampleRate != rate) {
      // Filters designed for another rate would sit at the wrong frequency.
      cuts.forget();
      // Matches no era, so the next readParameters sets the sections up again.
      eraInForce = -1;
    }
    rate = sampleRate;
    network.prepare(rate, sizes.network);
    for (int c = 0; c < 2; ++c) {
      preDelay[c].resize(sizes.preDelay);
      early[c].resize(sizes.early);
      for (DelayLine& d : diffusers[c]) d.resize(sizes.diffuser);
      voices[c].prepare(rate);
    }
    // Must follow the voices' prepare, which creates the ring whose size limits the splice search.
    shimmer.prepare(rate, voices[0].lineSize());
    duckAttack = std::exp(-1 / (0.004 * rate));
    duckRelease = std::exp(-1 / (0.25 * rate));
    fadeLength = sizes.crossfade;
    // One entry more than the fade has samples: runSubBlock starts at entry 1, so the last sample
    // of a fade uses entry fadeLength.
    window.assign(static_cast<size_t>(fadeLength) + 1, 0.0);
    verb::crossfadeWindow(fadeLength, window.data());
    // Line lengths depend on the rate, so results kept from an earlier setup must not be reused.
    class2Cache.invalidate();
    class3Cache.invalidate();
    longest = sizes.longest;
    gatePeakDecay = std::exp(-1 / (0.01 * rate));
    gateAttack = std::exp(-1 / (0.001 * rate));
    prepared(maxFrames);
  }

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    // Mirrors the allocations in prepare; a buffer added or resized there has to be counted here
    // too.
    const verb::Sizes sizes = verb::sizesAt(sampleRate);
    size_t lines = 0;
    for (int c = 0; c < 2; ++c) {
      lines += DelayLine::bytesFor(sizes.preDelay) + DelayLine::bytesFor(sizes.early) +
               std::size(diffusers[c]) * DelayLine::bytesFor(sizes.diffuser) +
               DelayLine::bytesFor(ShimmerSettings::lineLength(sampleRate));
    }
    return VerbNetwork::bytesFor(sizes.network) + lines + bytesOf<double>(static_cast<size_t>(sizes.crossfade) + 1) +
           std::size(copies) * bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 1))) + kSmallPrepareBytes;
  }

  int latency() const override { return 0; }

 private:
  friend SpaceBlockLoop;

  // The decay settings the loop coefficients are computed from.
  VerbLoop loop() const {
    // Takes the values in use, not the targets, so takeOver has to run before this when new
    // settings are to count.
    VerbLoop l;
    l.decay = verb::Decay{lowDecay, highDecay, midFactor, midOn, frozen};
    l.threeBand = threeBand;
    l.midTime = midTime;
    l.lowCross = lowCross;
    l.highCross = highCross;
    return l;
  }

  void readParameters() override {
    const double engine = table.read(kEngine);
    // Engines 3, 4 and 5 share the wide network: 4 adds the splice search, 5 adds both the search
    // and the three-band decay. Engine 2 has a class of its own, and other values fall back to
    // class 1.
    networkClass = engine == 2 ? 2 : (engine >= 3 && engine <= 5) ? 3 : 1;
    splice = engine == 4 || engine == 5;
    threeBand = engine == 5;
    lines = networkClass == 3 ? verb::kWideLines : verb::kLines;

    const int r = table.mode(kMode);
    const verb::ModeRow& row = verb::kModeTable[static_cast<size_t>(r)];
    const double size = table.read(kSize);
    const double decay = table.read(kDecay);
    const double damp = table.read(kDamp);
    // A damp of 0.5 gives 1 - 0.465 = 0.535, so a decay of 2.2 s becomes 1.177 s before the room's
    // own factor. Negative damp counts as 0.
    const double damping = damp < 0 ? 1.0 : 1 - 0.93 * std::min(damp, 1.0);
    lowDecayTarget = decay * table.read(kBass);
    highDecayTarget = row.highDecay * std::max(0.04, decay * damping);
    midFactorTarget = table.read(kMidDecay);
    frozenTarget = table.on(kFreeze);
    if (threeBand) {
      midTimeTarget = midFactorTarget * decay;
      lowCrossTarget = table.read(kXlow);
      highCrossTarget = std::min(std::max(table.read(kXhigh), 1500.0), 0.45 * rate);
    }
    // The decay targets wait here until the next sub-block start, where takeOver moves them into
    // use.
    pendingApply = true;

    double* wanted = network.wanted.data();
    if (networkClass == 1) {
      verb::class1Lengths(r, rate, size, wanted);
    } else if (networkClass == 2) {
      verb::class2Lengths(r, rate, size, decay, class2Cache, wanted);
    } else {
      // Only the wide network uses an input gain, so the other classes leave its target alone.
      inputGainTarget = verb::class3Lengths(r, rate, size, decay, class3Cache, wanted);
    }

    const int era = table.mode(kEra);
    // Setting up the sections also clears their state, which would be heard, so it is done only
    // when the era changes and not at each parameter read.
    if (era != eraInForce) {
      eraInForce = era;
      if (era == 0) {
        for (Section& s : eraSections) s = Section{};
      } else {
        double first[5];
        double second[5];
        designLowPass(first, rate, kEraLimit[era], 0.5411961);
        designLowPass(second, rate, kEraLimit[era], 1.306563);
        for (int c = 0; c < 2; ++c) {
          // The two low-passes run in series; a channel's pair sits at 2c and 2c + 1.
          std::copy(first, first + 5, eraSections[2 * c].c.begin());
          std::copy(second, second + 5, eraSections[2 * c + 1].c.begin());
        }
        for (Section& s : eraSections) s.clear();
      }
    }
    eraSteps = kEraSteps[era];

    // 20 ms at 48 kHz is 960 samples.
    preDelayWanted = static_cast<int>(roundHalfUp(table.read(kPredelay) * rate / 1000));
    // The diffuser coefficient thus stays at or below 0.75; an allpass needs it below 1 to be
    // stable.
    diffusion.target = table.read(kDiffusion) * 0.75;
    // Peak modulation depth in samples: 0.3 at 48 kHz gives 25.92.
    depthTarget = table.read(kMod) * 0.0018 * rate;
    erLevel.target = table.read(kEr);
    for (int i = 0; i < 4; ++i) {
      diffuserLength[i] = std::max(8, static_cast<int>(roundHalfUp(row.diffusers[static_cast<size_t>(i)] * rate / 1000)));
    }
    for (int j = 0; j < kTaps; ++j) {
      tapWanted[j] = static_cast<int>(roundHalfUp(row.tapTimes[static_cast<size_t>(j)] * rate * size / 1000));
      tapGain[j] = row.tapGains[static_cast<size_t>(j)];
    }
    duck.target = table.read(kDuck);
    mix.target = table.read(kMix);
    width.target = table.read(kWidth);
    shimmerAmount.target = table.read(kShimmer);
    const double shift = table.read(kShift);
    // Semitones to ratio: 12 gives 2 and 7 gives about 1.498. The range ends at 0.5 below and 4
    // above.
    shimmer.ratio = shift < -12 ? 0.5 : std::exp2(std::min(shift, 24.0) / 12);
    // Loses 60 dB per decay time if one trip through the voice takes 100 ms, its mean delay: a
    // decay of 2.2 s gives about 0.73. The cap at 0.85, reached near 4.25 s, keeps the feedback
    // well below 1.
    shimmer.feedback = std::min(std::pow(10.0, -0.3 / decay), 0.85);

    gateAmount.target = table.on(kGate) ? 1.0 : 0.0;
    const double thr = table.read(kGateThr);
    // -30 dB gives 0.0316; the result lies between 0.001 and 1.
    gateThreshold = thr < -60 ? 0.001 : std::pow(10.0, std::min(thr, 0.0) / 20);
    gateHold = static_cast<int>(roundHalfUp(table.read(kGateHold) * rate / 1000));
    gateRelease = std::exp(-1 / (rate * table.read(kGateRel) / 1000));

    cuts.read(table.read(kLowcut), table.read(kHighcut), networkClass, firstRead, rate);

    // On the first read there is nothing to glide from, so everything jumps. The order counts:
    // takeOver fills the values that loop() reads, and the coefficients can be snapped only once
    // their targets are computed.
    if (firstRead) {
      takeOver();
      network.length = network.wanted;
      network.fadeTo = network.wanted;
      preDelayInUse = preDelayFade = preDelayWanted;
      tapInUse = tapFade = tapWanted;
      network.computeTargets(network.length.data(), lines, loop());
      network.snapCoefficients();
      endGlides();
      firstRead = false;
    } else {
      for (Smoothed* s : amounts()) s->glide(s->target, kBlock, true);
      mix.glide(mix.target, kBlock);
      width.glide(width.target, kBlock);
    }
    // Any read of the parameters restarts the silence count, so quiet() is false until the longest
    // buffer has run through once more.
    silentCount = 0;
  }

  // Every scalar and filter glide lands on its target at once.
  void endGlides() {
    for (Smoothed* s : amounts()) s->settle();
    mix.jump(mix.target);
    width.jump(width.target);
    // The taken copies move along with the targets; otherwise the next sub-block would start a
    // glide to where the value already is.
    depthTaken = depthTarget;
    depth.jump(depthTarget);
    inputGainTaken = inputGainTarget;
    inputGain.jump(inputGainTarget);
    cuts.snap();
  }

  std::array<Smoothed*, 5> amounts() { return {&diffusion, &erLevel, &duck, &shimmerAmount, &gateAmount}; }

  // Decay, freeze and crossover targets become the values in use.
  void takeOver() {
    // Switching the mid-band filter off, by a factor of 1 or by freeze, sets midTail. The filter
    // then keeps running until the coefficient ramp is over and does not drop out in the middle of
    // it.
    const bool wasOn = midOn;
    midOn = midFactorTarget != 1 && !frozenTarget;
    if (wasOn && !midOn) midTail = true;
    midFactor = midFactorTarget;
    frozen = frozenTarget;
    lowDecay = lowDecayTarget;
    highDecay = highDecayTarget;
    if (threeBand) {
      midTime = midTimeTarget;
      lowCross = lowCrossTarget;
      highCross = highCrossTarget;
    }
    pendingApply = false;
  }

  bool lengthsChanged() const {
    // Only the lines of the current class count; entries beyond them may hold values of another
    // class.
    for (int i = 0; i < lines; ++i) {
      if (network.wanted[i] != network.length[i]) return true;
    }
    return tapWanted != tapInUse || preDelayWanted != preDelayInUse;
  }

  // The block loop's steps (see SpaceBlockLoop), with quiet, idle, reset
  // and endBlock below. A call without frames ends a block as a silent one.
  void emptyBlock() {
    blockPeak = 0;
    endBlock(true, 0);
  }

  void startBlock() {
    if (networkClass != 1) cuts.redesign(rate);
  }

  // Sub-blocks lie on the 128-sample grid: one starts where the last ended.
  int nextSubBlock(int remaining) {
    // With blocks of 100, the first call takes 100 of the 128 samples and leaves 28; the second
    // block then runs as 28 and 72. A parameter change therefore waits for the next grid point.
    if (countdown == 0) startSubBlock();
    const int n = std::min(countdown, remaining);
    countdown -= n;
    return n;
  }

  void startSubBlock() {
    // takeOver comes first because the coefficients below are computed from the values it sets.
    const bool taken = pendingApply;
    if (taken) takeOver();
    if (depthTarget != depthTaken) {
      depthTaken = depthTarget;
      depth.glide(depthTarget, kBlock, true);
    }
    if (inputGainTarget != inputGainTaken) {
      inputGainTaken = inputGainTarget;
      inputGain.glide(inputGainTarget, kBlock, true);
    }
    if (networkClass == 3) network.renormalise();
    network.reseed();
    // A fade is not interrupted: lengths changed while it runs stay in the wanted fields and start
    // a new fade after it. The coefficients are computed for the lengths being faded to and ramp
    // over the whole fade.
    if (!fading && lengthsChanged()) {
      network.fadeTo = network.wanted;
      tapFade = tapWanted;
      preDelayFade = preDelayWanted;
      fading = true;
      fadePosition = 0;
      network.computeTargets(network.fadeTo.data(), lines, loop());
      network.startRamp(fadeLength, lines, threeBand);
    } else if (taken) {
      // New decay settings without a new fade. While one is running, the targets belong to its
      // destination lengths, and the ramp must not outlast it.
      network.computeTargets(fading ? network.fadeTo.data() : network.length.data(), lines, loop());
      network.startRamp(fading ? std::min(fadeLength - fadePosition, kBlock) : kBlock, lines, threeBand);
    }
    countdown = kBlock;
  }

  void runSubBlock(const double* dryL, const double* dryR, double* outL, double* outR, int n) {
    for (int k = 0; k < n; ++k) depthAt[k] = depth.advance();
    // Tested before the glides advance, so a glide down to 0 is still processed to its last
    // sample.
    const bool voiced = shimmerAmount.current > 0 || shimmerAmount.target > 0;
    const bool gated = gateAmount.current > 0 || gateAmount.target > 0;
    for (int k = 0; k < n; ++k) {
      shimmerAt[k] = shimmerAmount.advance();
      gateAt[k] = gateAmount.advance();
      diffusionAt[k] = diffusion.advance();
      erAt[k] = erLevel.advance();
      duckAt[k] = duck.advance();
    }
    // A fade starts on the grid and moves on by sub-blocks, so fadeLength has to be a multiple of
    // 128 or this pointer would run past the window.
    const double* fade = fading ? window.data() + fadePosition + 1 : nullptr;

    frontEnd(dryL, dryR, n);
    for (int c = 0; c < 2; ++c) inputStage(c, fade, n);
    earlyReflections(fade, n);
    // The voices add to the diffused signal in place, ahead of the network, so the shimmer is
    // reverberated too. The early reflections read the front end and stay free of it.
    if (voiced) {
      voices[0].run(shimmer, splice, diffused[0].data(), shimmerAt.data(), n, blockPeak);
      voices[1].run(shimmer, splice, diffused[1].data(), shimmerAt.data(), n, blockPeak);
    }

    VerbPass pass;
    pass.lines = lines;
    pass.threeBand = threeBand;
    pass.peaking = midOn || midTail;
    pass.frozen = frozen;
    pass.fade = fade;
    if (networkClass == 3) {
      for (int k = 0; k < n; ++k) {
        const double g = inputGain.advance();
        // Freeze closes the input of the wide network at once, while the glide underneath keeps
        // advancing and is up to date when freeze ends.
        inputGainAt[k] = frozen ? 0.0 : g;
      }
      network.runWide(pass, diffused[0].data(), diffused[1].data(), depthAt.data(), inputGainAt.data(),
                      late[0].data(), late[1].data(), n, blockPeak);
    } else {
      network.runEight(pass, diffused[0].data(), diffused[1].data(), depthAt.data(), late[0].data(),
                       late[1].data(), n, blockPeak);
    }
    if (!network.ramping()) midTail = false;
    if (fading) {
      fadePosition += n;
      // The end of the fade makes its destination the state in use. Until then both sets of
      // lengths, taps and pre-delays are read.
      if (fadePosition >= fadeLength) {
        network.length = network.fadeTo;
        preDelayInUse = preDelayFade;
        tapInUse = tapFade;
        fading = false;
      }
    }
    output(dryL, dryR, outL, outR, gated, n);
  }

  void frontEnd(const double* dryL, const double* dryR, int n) {
    const double* dry[2] = {dryL, dryR};
    for (int c = 0; c < 2; ++c) {
      double* out = front[c].data();
      if (eraInForce == 0) {
        std::copy(dry[c], dry[c] + n, out);
        continue;
      }
      for (int k = 0; k < n; ++k) {
        const double x = eraSections[2 * c + 1].run(eraSections[2 * c].run(dry[c][k]));
        // Rounds to the nearest step: 0.3 at 2048 steps is 614.4, so it becomes 614 / 2048 =
        // 0.2998.
        out[k] = roundHalfUp(x * eraSteps) / eraSteps;
      }
    }
  }

  // Pre-delay and the four diffusers of one channel.
  void inputStage(int c, const double* fade, int n) {
    DelayLine& pre = preDelay[c];
    const double* x = front[c].data();
    double* y = diffused[c].data();
    // A pre-delay of 0 or 1 passes the input straight through. The line is written in that case as
    // well, so a later fade to a longer delay finds the past signal there.
    const auto read = [&pre](int d, double input) { return d <= 1 ? input : pre.tap(d); };
    for (int k = 0; k < n; ++k) {
      pre.write(x[k]);
      double v = read(preDelayInUse, x[k]);
      if (fade != nullptr) v += (read(preDelayFade, x[k]) - v) * fade[k];
      y[k] = v;
    }
    for (int s = 0; s < 4; ++s) runAllpass(diffusers[c][s], diffuserLength[s], diffusionAt.data(), y, n, blockPeak);
  }

  void earlyReflections(const double* fade, int n) {
    // Even taps make up the left side and odd taps the right, each reading 75 % from its own
    // channel and 25 % from the other, so that a sound on one side is reflected on both. A tap is
    // at least one sample long.
    const auto sums = [this](const std::array<int, kTaps>& taps, double& left, double& right) {
      left = right = 0;
      for (int j = 0; j < kTaps; j += 2) {
        const int t = std::max(1, taps[j]);
        left += tapGain[j] * (0.75 * early[0].tap(t) + 0.25 * early[1].tap(t));
      }
      for (int j = 1; j < kTaps; j += 2) {
        const int t = std::max(1, taps[j]);
        right += tapGain[j] * (0.75 * early[1].tap(t) + 0.25 * early[0].tap(t));
      }
    };
    for (int k = 0; k < n; ++k) {
      early[0].write(front[0][k]);
      early[1].write(front[1][k]);
      double left = 0;
      double right = 0;
      sums(tapInUse, left, right);
      if (fade != nullptr) {
        double left2 = 0;
        double right2 = 0;
        sums(tapFade, left2, right2);
        left += (left2 - left) * fade[k];
        right += (right2 - right) * fade[k];
      }
      earlySound[0][k] = left;
      earlySound[1][k] = right;
    }
  }

  // Wet mix, cut filters, ducking, gate and the dry/wet balance.
  void output(const double* dryL, const double* dryR, double* outL, double* outR, bool gated, int n) {
    for (int k = 0; k < n; ++k) {
      const double w = width.next();
      const double l = earlySound[0][k] * erAt[k] * 0.35 + late[0][k] * 0.5;
      const double r = earlySound[1][k] * erAt[k] * 0.35 + late[1][k] * 0.5;
      const double mid = (l + r) * 0.5;
      const double side = (l - r) * 0.5 * w;
      const double wetL = cuts.run(0, mid + side);
      const double wetR = cuts.run(1, mid - side);

      const double v = mix.next();
      const double x = std::fabs((dryL[k] + dryR[k]) * 0.5);
      // One-pole follower that rises in 4 ms and falls in 250 ms. It is updated even with duck at
      // 0, so the envelope is right when ducking is turned up.
      duckEnvelope = (duckEnvelope - x) * (x <= duckEnvelope ? duckRelease : duckAttack) + x;
      // Ducking is complete from an envelope of 0.25 up. At 0.1 and a duck of 0.5 the wet gain is
      // 1 - 0.4 * 0.5 = 0.8.
      double g = 1 - std::min(4 * duckEnvelope, 1.0) * duckAt[k];
      // The amount blends between no gating and the gate's own gain, so switching the gate on or
      // off does not click.
      if (gated) g *= 1 - (1 - gateStep(dryL[k], dryR[k])) * gateAt[k];

      double dry = 1 - v;
      double wet = v;
      if (networkClass != 1) {
        // Classes 2 and 3 keep the louder part at full level: a mix of 0.3 gives dry 1 and wet 0.3
        // / 0.7 = 0.43, where class 1 gives 0.7 and 0.3. The divisor is never below 0.5 for a mix
        // between 0 and 1.
        const double z = v > 0.5 ? v : 1 - v;
        dry = (1 - v) / z;
        wet = v / z;
      }
      outL[k] = dryL[k] * dry + wetL * wet * g * 1.6;
      outR[k] = dryR[k] * dry + wetR * wet * g * 1.6;
    }
  }

  // One sample of the gate: its gain after the peak envelope and the hold.
  double gateStep(double dryL, double dryR) {
    double p = std::max(std::fabs(dryL), std::fabs(dryR));
    // The envelope jumps up at once and decays over 10 ms. The negated test sends a NaN down the
    // decay path, so it does not enter the envelope.
    if (!(p > gateEnvelope)) p = gateEnvelope * gatePeakDecay;
    gateEnvelope = p;
    double aim = 0;
    if (p > gateThreshold) {
      // The hold restarts with each sample above the threshold and counts down only below it. 250
      // ms at 48 kHz keeps the gate open for 12000 more samples.
      holdCount = gateHold;
      aim = 1;
    } else if (holdCount > 0) {
      --holdCount;
      aim = 1;
    }
    gateGain = (gateGain - aim) * (aim > gateGain ? gateAttack : gateRelease) + aim;
    if (gateEnvelope < 1e-30) gateEnvelope = 0;
    if (gateGain < 1e-30) gateGain = 0;
    return gateGain;
  }

  bool quiet() const {
    // idle skips the whole signal path, so everything with memory must have come to rest first:
    // silence has passed through the longest buffer, and no fade, glide, ramp or filter is still
    // moving. A new stateful stage has to be added to these tests.
    if (silentCount < longest || fading || pendingApply || !cuts.settled()) return false;
    if (mix.count != 0 || width.count != 0 || depth.count != 0 || inputGain.count != 0 || network.ramping()) {
      return false;
    }
    for (const Smoothed* s : {&diffusion, &erLevel, &duck, &shimmerAmount, &gateAmount}) {
      if (s->count != 0) return false;
    }
    for (const Section& s : eraSections) {
      if (!s.quiet()) return false;
    }
    return depthTarget == depthTaken && inputGainTarget == inputGainTaken &&
           network.statesQuiet(lines, threeBand);
  }

  void idle(double* const* outputs, int outputChannels, int frames) {
    clearOutputs(outputs, std::min(outputChannels, 2), frames);
    network.advanceIdle(frames, networkClass == 3, countdown);
    // The same release as in output with silent input, so ducking resumes from the right level
    // when sound returns. The loop ends as soon as the envelope is 0.
    for (int k = 0; k < frames && duckEnvelope != 0; ++k) {
      duckEnvelope *= duckRelease;
      if (duckEnvelope < 1e-20) duckEnvelope = 0;
    }
  }

  // Filter states, the shimmer filters and the gate back to rest.
  void settleStates() {
    // Leaves the delay lines and the duck envelope alone: this runs at the end of a quiet block,
    // and idle goes on decaying the envelope.
    network.settleStates();
    cuts.clear();
    for (Section& s : eraSections) s.clear();
    for (ShimmerVoice& v : voices) v.settle();
    gateEnvelope = gateGain = 0;
    holdCount = 0;
  }

  // After non-finite output: silence everywhere, every glide at its end.
  void reset() {
    network.clearSignal();
    for (int c = 0; c < 2; ++c) {
      preDelay[c].clear();
      early[c].clear();
      for (DelayLine& d : diffusers[c]) d.clear();
      voices[c].reset();
    }
    settleStates();
    duckEnvelope = 0;
    const bool taken = pendingApply;
    if (taken) takeOver();
    // A running fade is completed on the spot. Only then can coefficients be computed for
    // network.length, and they have to be computed before they are snapped.
    if (fading) {
      network.length = network.fadeTo;
      preDelayInUse = preDelayFade;
      tapInUse = tapFade;
      fading = false;
    }
    if (taken) network.computeTargets(network.length.data(), lines, loop());
    network.snapCoefficients();
    midTail = false;
    endGlides();
    silentCount = 0;
    blockPeak = 0;
  }

  void endBlock(bool silent, int frames) {
    if (duckEnvelope < 1e-20) duckEnvelope = 0;
    // A silent input is not enough: the peak written into the buffers must be silent too, so a
    // ringing tail or a NaN peak sets the count back to 0.
    silentCount = silent && blockPeak <= 1e-20 ? silentCount + frames : 0;
    if (quiet()) settleStates();
  }

  double rate = 48000;

  // Settings read from the parameters.
  int networkClass = 1;
  int lines = verb::kLines;
  bool splice = false;
  bool threeBand = false;
  bool firstRead = true;
  bool pendingApply = false;

  // Decay in use and its targets, taken at a sub-block start.
  double lowDecay = 2.2, highDecay = 1.2, midFactor = 1, midTime = 2.2;
  double lowCross = 250, highCross = 8000;
  double lowDecayTarget = 2.2, highDecayTarget = 1.2, midFactorTarget = 1, midTimeTarget = 2.2;
  double lowCrossTarget = 250, highCrossTarget = 8000;
  bool frozen = false, frozenTarget = false;
  // midTail: the mid-band filter is off but still needed until the coefficient ramp ends.
  bool midOn = false, midTail = false;

  VerbNetwork network;
  verb::PrimeCache class2Cache{}, class3Cache{};
  DelayLine preDelay[2], early[2];
  DelayLine diffusers[2][4];
  int diffuserLength[4] = {1, 1, 1, 1};
  // Wanted is what the parameters ask for, Fade the destination of the running crossfade, and
  // InUse what is heard outside one. The taps below follow the same scheme.
  int preDelayInUse = 0, preDelayFade = 0, preDelayWanted = 0;
  std::array<int, kTaps> tapInUse{}, tapFade{}, tapWanted{};
  std::array<double, kTaps> tapGain{};

  // Crossfade of lengths, taps and pre-delay, and the sub-block grid.
  int fadeLength = kBlock;
  std::vector<double> window;
  bool fading = false;
  int fadePosition = 0;
  // Samples left until the next grid point, kept across calls; 0 makes nextSubBlock start a new
  // sub-block.
  int countdown = 0;

  // Glides.
  Smoothed depth, inputGain;
  // Target is the latest setting, Taken the one the glide was last started for; a difference
  // starts a new glide at the next sub-block.
  double depthTarget = 0, depthTaken = 0;
  double inputGainTarget = 0.21, inputGainTaken = 0.21;
  Smoothed diffusion, erLevel, duck, shimmerAmount, gateAmount;
  LateRamp mix, width;

  // Front end and cut filters.
  Section eraSections[4];  // left 1, left 2, right 1, right 2
  int eraInForce = 0;
  double eraSteps = 0;
  CutFilters cuts;

  // Shimmer voices.
  ShimmerSettings shimmer;
  ShimmerVoice voices[2];

  // Ducking and gate.
  double duckEnvelope = 0, duckAttack = 0, duckRelease = 0;
  double gateThreshold = 0.001, gateRelease = 0, gatePeakDecay = 0, gateAttack = 0;
  double gateEnvelope = 0, gateGain = 0;
  int gateHold = 0, holdCount = 0;

  // Silence.
  int64_t silentCount = 0;
  int64_t longest = 0;

  // One sub-block's work.
  std::array<double, kBlock> depthAt{}, shimmerAt{}, gateAt{}, diffusionAt{}, erAt{}, duckAt{}, inputGainAt{};
  std::array<double, kBlock> front[2]{}, diffused[2]{}, earlySound[2]{}, late[2]{};
};

}  // namespace

void makeVerb(std::unique_ptr<Processor>& made) { made = std::make_unique<Verb>(); }

}  // namespace zent::dsp
