// "zent-tape2": a tape machine built from the machine designs of
// tape_machine.h.
//
// Per channel: record emphasis by speed and standard; 2x oversampling (4x
// below 60000 Hz) in which a float ring applies wow, flutter and scrape
// flutter; a further doubling for a hysteretic saturation curve; the way
// back down; the exact de-emphasis; a low-pass that closes as
// high-frequency energy rises; A-weighted hiss shaped like the record curve;
// level compensation; head loss, bias shelf and a three-filter head bump
// (gliding coefficients); a DC blocker; and the dry/wet mix with the dry
// path delayed by exactly the latency, centre delay + 88 (+ 4 below
// 60000 Hz). Modulation and hiss come from seeded generators, so renders
// repeat.
//
// Real time: prepare allocates and lets std::bad_alloc through; everything
// else is real-time safe.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/model_stage.h"
#include "engine/processors/colour/ramped_biquad.h"
#include "engine/processors/colour/tape_block.h"
#include "engine/processors/colour/tape_hysteresis.h"
#include "engine/processors/colour/tape_machine.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// Radians per degree, for the starting angles in prepare.
constexpr double kDegree = 0.017453292519943295;
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kMode = ParameterKind::Mode;
constexpr int kBase = 128;
// Enough for both layouts: sub-blocks of 128 at twice the rate and sub-blocks of 64 at four times
// the rate each fill exactly 256. Raising either sub-block length means raising this too.
constexpr int kHigh = 256;

// Indices into kTape2Parameters, so both lists must keep the same order.
enum : int { kDrive, kSpeed, kEq, kTape, kBias, kBump, kHfLoss, kWow, kFlutter, kScrape, kHiss, kMix, kOut };

constexpr ParameterSpec kTape2Parameters[] = {
    {"drive", 6.0, 6.0, kCont, 0.0, 30.0},    {"speed", 1.0, 1.0, kMode, 0.0, 2.0},
    {"eq", 0.0, 0.0, kMode, 0.0, 1.0},        {"tape", 0.0, 0.0, kMode, 0.0, 1.0},
    {"bias", 0.6, 0.6, kCont, 0.0, 1.0},      {"bump", 0.5, 0.5, kCont, 0.0, 1.0},
    {"hfloss", 0.3, 0.3, kCont, 0.0, 1.0},    {"wow", 0.2, 0.2, kCont, 0.0, 1.0},
    {"flutter", 0.2, 0.2, kCont, 0.0, 1.0},   {"scrape", 0.0, 0.0, kCont, 0.0, 1.0},
    {"hiss", 0.0, 0.0, kCont, 0.0, 1.0},      {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"out", 0.0, 0.0, kCont, -24.0, 24.0},
};

// Decides the oversampling layout: 44100 and 48000 are low, 88200 and 96000 are not. prepare,
// preparedBytes and latencyAt must all use this same test.
bool lowRate(double rate) { return rate < 60000; }
int centreDelay(double rate) { return static_cast<int>(std::floor(0.01 * rate + 0.5)); }
// 480 + 88 + 4 = 572 samples at 48000, and 960 + 88 = 1048 at 96000.
int latencyAt(double rate) { return centreDelay(rate) + 88 + (lowRate(rate) ? 4 : 0); }

bool small(double v) { return std::fabs(v) <= 1e-20; }  // a NaN is not

// A band-pass in transposed direct form II without flushing.
struct NoiseBand {
  // Passes its input through unchanged until readParameters loads a band.
  SectionCoefficients c{1, 0, 0, 0, 0};
  double s1 = 0, s2 = 0;
  double run(double x) {
    const double y = c[0] * x + s1;
    s1 = s2 + c[1] * x - c[3] * y;
    s2 = c[2] * x - c[4] * y;
    return y;
  }
};

// One channel's filters, saturation and rings. The coefficients are the same on both channels;
// only the states differ.
struct Tape2Channel {
  Section emphasis, deEmphasis, hissShape, hfSense;
  RampedBiquad headLoss, biasShelf, bumpPeak, bumpDip, bumpShelf;
  HysteresisState saturation;
  double e1 = 0, e2 = 0, e3 = 0, lowPass = 0;
  double dcIn = 0, dcOut = 0;
  DelayRing wowRing, dryRing;

  // Gives the gliding filters by index, in the order in which they process. k must be 0 to 4. The
  // loops in settled, clearStates and processChannel spell out that 5, so a further filter has to
  // be added in all of them.
  RampedBiquad* gliding(int k) {
    RampedBiquad* all[] = {&headLoss, &biasShelf, &bumpPeak, &bumpDip, &bumpShelf};
    return all[k];
  }
  // True when the listed states have died away and no gliding filter is still moving. The hiss
  // shape is not looked at, since only noise feeds it.
  bool settled() {
    const double states[] = {saturation.state, saturation.last, dcOut, e3, lowPass};
    for (double v : states) {
      if (!small(v)) return false;
    }
    for (Section* s : {&hfSense, &emphasis, &deEmphasis}) {
      if (!small(s->z1) || !small(s->z2)) return false;
    }
    for (int k = 0; k < 5; ++k) {
      const RampedBiquad* f = gliding(k);
      if (!small(f->z1) || !small(f->z2) || f->gliding()) return false;
    }
    return true;
  }
  // Every signal state but the hiss shape's, which only noise drives.
  void clearStates() {
    saturation.clear();
    for (Section* s : {&emphasis, &deEmphasis, &hfSense}) s->clear();
    for (int k = 0; k < 5; ++k) gliding(k)->clear();
    e1 = e2 = e3 = lowPass = 0;
    dcIn = dcOut = 0;
  }
};

// The friend base reaches the private hooks. For each sub-block runSubBlock comes first and once:
// it advances the modulation, ramps and noise into shared arrays. processChannel then runs per
// channel, going through oversampled for the part above the base rate.
class Tape2 final : public TapeBlockLoop<Tape2> {
 public:
  Tape2() : TapeBlockLoop(kTape2Parameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Cleared before anything can fail, so a rejected setup or a throwing allocation leaves the
    // capacity at 0.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    const bool low = lowRate(sampleRate);
    std::vector<ModelStage> fresh;
    fresh.reserve(6);
    // Three stages per channel, found again as 3 * c in oversampled. At high rates the third is
    // not used, but it is still made so that the indexing stays the same.
    for (int c = 0; c < 2; ++c) {
      fresh.emplace_back(halfbandDesign40());
      fresh.emplace_back(halfbandDesign9());
      fresh.emplace_back(halfbandDesign9());
    }
    const int factor = low ? 4 : 2, centreNow = centreDelay(sampleRate), latencyNow = latencyAt(sampleRate);
    for (Tape2Channel& ch : channels) {
      // The ring runs at the oversampled rate. At 48000 it gets 4 * 480 * 2 + 20 = 3860 samples,
      // while the longest delay stays below 4 * (480 + 432) + 1 = 3649.
      ch.wowRing.size(factor * centreNow * 2 + 20);
      ch.dryRing.size(latencyNow + 12);
    }
    dry.left.assign(static_cast<size_t>(maxFrames), 0.0);
    dry.right.assign(static_cast<size_t>(maxFrames), 0.0);
    stages = std::move(fresh);
    rate = sampleRate;
    ringFactor = factor;
    subBlock = low ? 64 : 128;
    centre = centreNow;
    latencyFrames = latencyNow;
    // Silence needed before the states are cleared: 572 + 960 + 64 = 1596 frames at 48000.
    tailLength = latencyNow + 2 * centreNow + 64;
    // One-pole coefficients for corners of 80, 5 and 0.05 Hz, derived from the rate so that the
    // timing is the same at any rate. At 48000 smoother is about 0.0104 and dcPole about 0.99935.
    smoother = 1 - std::exp(-kTwoPi * 80 / rate);
    dcPole = std::exp(-kTwoPi * 5 / rate);
    leak = std::exp(-kTwoPi * 0.05 / rate);
    const double angles[6] = {46.8, -140.4, 104.4, -82.8, 154.8, 18.0};
    // Puts the six phasors back at fixed angles with length 1. advanceModulation only rotates
    // them, and renormalise holds their length.
    for (int k = 0; k < 6; ++k) {
      phasorCos[k] = std::cos(angles[k] * kDegree);
      phasorSin[k] = std::sin(angles[k] * kDegree);
    }
    sinceRenormalised = 0;
    // All six equalisation sets and all three speed sets are designed here, so a change of speed
    // or standard in readParameters only copies numbers.
    for (int s = 0; s < 3; ++s) {
      for (int e = 0; e < 2; ++e) equalisation[s][e] = equalisationSet(s, e, rate);
      speeds[s] = speedSet(s, rate);
    }
    // The curve runs at twice the ring's rate: 48000 * 8 and 96000 * 4 both give 384000. This must
    // follow the layout chosen by ringFactor.
    const double saturationRate = (low ? 8 : 4) * rate;
    for (Tape2Channel& ch : channels) {
      ch.saturation.k[0] = 2 / saturationRate;
      ch.saturation.k[1] = 100 / saturationRate;
    }
    finishPrepare(maxFrames);
  }

  // Mirrors the allocations in prepare: three stages and two rings per channel, plus two dry
  // buffers. A change to any size there must be repeated here.
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    const int factor = lowRate(sampleRate) ? 4 : 2;
    const size_t stageBytes = 2 * (3 * sizeof(ModelStage) + ModelStage::bytesFor(halfbandDesign40()) +
                                   2 * ModelStage::bytesFor(halfbandDesign9()));
    return stageBytes +
           std::size(channels) * (DelayRing::bytesFor(factor * centreDelay(sampleRate) * 2 + 20) +
                                  DelayRing::bytesFor(latencyAt(sampleRate) + 12)) +
           2 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double);
  }

  int latency() const override { return latencyAt(rate); }

 private:
  friend class TapeBlockLoop<Tape2>;
  using Base = std::array<double, kBase>;
  using High = std::array<double, kHigh>;

  int subBlockLength() const { return subBlock; }

  // The modulation keeps running through skipped silence.
  void skipSilence(int frames) {
    // Goes in sub-blocks because modulation has room for 128 values at most: 150 frames at a
    // sub-block of 64 become 64, 64 and 22. Keeping the last value lets the next delay curve start
    // from where the modulation now stands.
    for (int at = 0; at < frames; at += subBlock) {
      const int n = std::min(subBlock, frames - at);
      advanceModulation(n);
      lastModulation = modulation[n - 1];
    }
  }

  // Turns the parameter table into coefficients and ramp targets. Filter designs are redone only
  // when their own settings change, while the level compensation is worked out on every read from
  // the magnitudes the memos keep.
  void readParameters() override {
    const int speed = table.mode(kSpeed), standard = table.mode(kEq), tape = table.mode(kTape);
    const TapeMachineTable& m = tapeMachineTable;
    // Both values in use start at -1, which no mode equals, so the first read loads everything.
    // The phasors keep their angles; a new speed changes only how fast they turn and how much each
    // contributes.
    if (speed != speedInUse || standard != standardInUse) {
      const EqualisationSet& eq = equalisation[speed][standard];
      const SpeedSet& sp = speeds[speed];
      for (Tape2Channel& ch : channels) {
        ch.emphasis.c = eq.emphasis;
        ch.deEmphasis.c = eq.deEmphasis;
        ch.hissShape.c = eq.hissShape;
        ch.hfSense.c = sp.hfSense;
      }
      hissNorm = eq.hissNormaliser;
      k3 = sp.k3;
      for (int k = 0; k < 6; ++k) {
        rotationCos[k] = sp.rotationCos[k];
        rotationSin[k] = sp.rotationSin[k];
        amplitude[k] = sp.amplitude[k];
      }
      for (int k = 0; k < 3; ++k) {
        noiseBands[k].c = sp.noise[k];
        noiseGain[k] = sp.noiseGain[k];
      }
      speedInUse = speed;
      standardInUse = standard;
    }
    k2 = m.hfSenseScale[tape];
    const double drive = table.read(kDrive), bias = table.read(kBias);
    // Less bias means more level into the curve: a bias of 0 adds 1.8 dB, 0.6 adds nothing, and 1
    // takes away 1.2 dB.
    const double gain = std::pow(10.0, (drive + m.driveOffsetDb[tape] + 3 * (0.6 - bias)) / 20);
    // Below a bias of 0.6 the blend falls with the square of the shortfall: 0.3 gives 0.9875 and 0
    // gives 0.95. From 0.6 upwards it stays at 1.
    const double under = (0.6 - bias) / 0.6;
    const double blend = bias < 0.6 ? 1 - 0.05 * under * under : 1.0;
    for (Tape2Channel& ch : channels) {
      // The last argument is 128 base-rate samples counted at the curve's rate: 1024 for a ring
      // factor of 4 and 512 for a factor of 2.
      ch.saturation.retarget(gain, blend, m.curveShape[tape], firstRead, 128 * 2 * ringFactor);
    }
    const double multiplier = m.modulationMultiplier[speed];
    // The power of 2.5 spreads out the low end of the control: 0.5 gives 0.177 of the full depth
    // and the default 0.2 only 0.018 of it.
    const double wow = 0.018 * std::pow(table.read(kWow), 2.5) * multiplier;
    const double flutter = 0.018 * std::pow(table.read(kFlutter), 2.5) * multiplier;
    const double scrape = 0.0008 * std::pow(table.read(kScrape), 2.5);
    const double hfloss = table.read(kHfLoss), bump = table.read(kBump);
    if (speed != lossMemo.speed || hfloss != lossMemo.value) {
      // The magnitude at 1 kHz is kept with the settings it belongs to, because the compensation
      // below needs it even on reads that skip this design.
      lossMemo = {speed, hfloss, 1};
      const SectionCoefficients c = designHeadLoss(speed, hfloss, rate);
      lossMemo.magnitude = sectionMagnitude(c, 1000, rate);
      for (Tape2Channel& ch : channels) ch.headLoss.retarget(c, firstRead);
    }
    if (speed != biasMemo.speed || bias != biasMemo.value) {
      biasMemo = {speed, bias, 1};
      const SectionCoefficients c = designBiasShelf(speed, bias, rate);
      biasMemo.magnitude = sectionMagnitude(c, 1000, rate);
      for (Tape2Channel& ch : channels) ch.biasShelf.retarget(c, firstRead);
    }
    if (speed != bumpMemo.speed || bump != bumpMemo.value) {
      // The magnitude is set back to 1 because the loop below multiplies the three sections into
      // it.
      bumpMemo = {speed, bump, 1};
      const std::array<SectionCoefficients, 3> trio = designBump(speed, bump, rate);
      for (const SectionCoefficients& c : trio) bumpMemo.magnitude *= sectionMagnitude(c, 1000, rate);
      for (Tape2Channel& ch : channels) {
        ch.bumpPeak.retarget(trio[0], firstRead);
        ch.bumpDip.retarget(trio[1], firstRead);
        ch.bumpShelf.retarget(trio[2], firstRead);
      }
    }
    // Divides out the drive gain and what the head loss, bias shelf and bump do at 1 kHz, so those
    // settings change the tone more than the level. The part taken by 1 - blend counts half: a
    // blend of 0.95 gives 0.975.
    const double compensation =
        1 / ((blend + (1 - blend) * 0.5) * gain * lossMemo.magnitude * biasMemo.magnitude * bumpMemo.magnitude);
    const double hiss = table.read(kHiss);
    // Zero is a true off. The formula alone would still give -38 dB plus the speed's offset there;
    // 0.5 gives -18 dB and 1 gives +2 dB before the offsets.
    const double hissNow =
        hiss > 0 ? std::pow(10.0, ((hiss - 0.5) * 40 + m.hissDb[speed] - 18) / 20) * hissNorm * m.hissGain[tape] : 0.0;
    retarget(compensationRamp, compensation);
    retarget(mixRamp, table.read(kMix));
    retarget(outRamp, std::pow(10.0, table.read(kOut) / 20));
    retarget(hissRamp, hissNow);
    retarget(wowRamp, wow);
    retarget(flutterRamp, flutter);
    retarget(scrapeRamp, scrape);
    firstRead = false;
    silentCount = 0;
  }

  // A linear congruential generator that relies on unsigned wrap at 2^32. It updates the caller's
  // state in place, so each stream keeps its own.
  std::uint32_t nextState(std::uint32_t& s) { return s = s * 1664525u + 1013904223u; }
  static double uniform(std::uint32_t s) { return s * 0x1p-32 * 2 - 1; }

  // One modulation value per base-rate sample, in base-rate samples of
  // delay.
  void advanceModulation(int n) {
    // The modulation may use 90 percent of the centre delay: 432 of 480 samples at 48000.
    const double limit = 0.9 * centre;
    for (int i = 0; i < n; ++i) {
      const double wow = wowRamp.advance(), flutter = flutterRamp.advance(), scrape = scrapeRamp.advance();
      // Turns each phasor by its rotation with one complex multiplication, with no sine call per
      // sample. c and s are copied first because the new cosine is stored before the new sine is
      // computed.
      for (int k = 0; k < 6; ++k) {
        const double c = phasorCos[k], s = phasorSin[k];
        phasorCos[k] = c * rotationCos[k] - s * rotationSin[k];
        phasorSin[k] = c * rotationSin[k] + s * rotationCos[k];
      }
      double w[3];
      // Each band draws a number even when its depth is 0, so the random sequence does not depend
      // on the settings.
      for (int k = 0; k < 3; ++k) w[k] = noiseBands[k].run(uniform(nextState(modulationNoise)));
      // A leaky sum of the three noise bands, each scaled by its own depth. The leak pulls it
      // slowly back towards 0, so the delay cannot wander off for good.
      drift = flushTiny(leak * drift + noiseGain[0] * wow * w[0] + noiseGain[1] * flutter * w[1] +
                        noiseGain[2] * scrape * w[2]);
      const double q = wow * (amplitude[0] * phasorSin[0] + amplitude[1] * phasorSin[1]) +
                       flutter * (amplitude[2] * phasorSin[2] + amplitude[3] * phasorSin[3] +
                                  amplitude[4] * phasorSin[4] + amplitude[5] * phasorSin[5]) +
                       drift;
      // A soft limit whose result stays below limit in size. Small values pass almost unchanged;
      // with a limit of 432, a q of 432 becomes about 305. The delays built from it therefore stay
      // above 0 and inside the ring.
      modulation[i] = limit * q / std::sqrt(q * q + limit * limit);
      if (++sinceRenormalised == subBlock) {
        sinceRenormalised = 0;
        renormalise();
      }
    }
  }

  // Every sub-block length of modulation samples, counted across calls so
  // that the result does not depend on the caller's block size.
  void renormalise() {
    for (int k = 0; k < 6; ++k) {
      // One Newton step towards length 1, without a square root. A length of 1.001 gives a scale
      // of 0.9989995 and a new length of 0.9999985. It works only close to 1, which is why it has
      // to run regularly.
      const double c = phasorCos[k], s = phasorSin[k], scale = 1.5 - (c * c + s * s) / 2;
      phasorCos[k] = c * scale;
      phasorSin[k] = s * scale;
    }
  }

  void runSubBlock(int n) {
    advanceModulation(n);
    for (int i = 0; i < n; ++i) {
      compensation[i] = compensationRamp.advance();
      mix[i] = mixRamp.advance();
      outGain[i] = outRamp.advance();
      hissLevel[i] = hissRamp.advance();
    }
    // Only the two ends are checked, which is enough for a ramp that moves in one direction. n
    // must be at least 1.
    hasNoise = hissLevel[0] > 0 || hissLevel[n - 1] > 0;
    if (hasNoise) {
      for (int i = 0; i < n; ++i) {
        // Both channels draw in turn within each frame, so the hiss does not depend on how the
        // frames are split.
        left[i] = uniform(nextState(hissNoise));
        right[i] = uniform(nextState(hissNoise));
      }
    }
    const double f = ringFactor;
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < ringFactor; ++k) {
        // Spreads each base-rate step evenly over the ring's samples and ends on modulation[i].
        // With a factor of 4, a centre of 480 and modulation going from 0 to 4, the delays are
        // 1925, 1929, 1933 and 1937. Holding one value per base-rate sample would make the delay
        // move in steps.
        delays[ringFactor * i + k] = f * (lastModulation + (k + 1) * (modulation[i] - lastModulation) / f) + f * centre + 1;
      }
      lastModulation = modulation[i];
    }
  }

  // The wet path from the emphasised signal to n base-rate samples in wet.
  void oversampled(int c, int n) {
    ModelStage* st = &stages[static_cast<size_t>(3 * c)];
    Tape2Channel& ch = channels[c];
    // Each stage is used for its way up and its way down, so the descent visits them in reverse.
    // With a factor of 4 the signal goes to 4x for the ring and 8x for the curve; with a factor of
    // 2, to 2x and 4x.
    st[0].upsample(emphasised.data(), n, up2.data());
    if (ringFactor == 4) {
      st[1].upsample(up2.data(), 2 * n, up4.data());
      ch.wowRing.processModulated(up4.data(), delays.data(), up4.data(), 4 * n);
      st[2].upsampleSplit(up4.data(), 4 * n, fir.data(), direct.data());
      ch.saturation.process(fir.data(), direct.data(), 4 * n);
      st[2].loadDecimator(fir.data(), direct.data(), 4 * n);
      st[2].downsample(4 * n, down4.data());
      st[1].loadSplit(down4.data(), 2 * n, &st[2].carry);
      st[1].downsample(2 * n, down2.data());
      st[0].loadSplit(down2.data(), n, nullptr);
    } else {
      ch.wowRing.processModulated(up2.data(), delays.data(), up2.data(), 2 * n);
      st[1].upsampleSplit(up2.data(), 2 * n, fir.data(), direct.data());
      ch.saturation.process(fir.data(), direct.data(), 2 * n);
      st[1].loadDecimator(fir.data(), direct.data(), 2 * n);
      st[1].downsample(2 * n, down2.data());
      st[0].loadSplit(down2.data(), n, &st[1].carry);
    }
    st[0].downsample(n, wet.data());
  }

  void processChannel(int c, const double* source, double* output, int offset, int n) {
    Tape2Channel& ch = channels[c];
    const double* noise = c == 0 ? left.data() : right.data();
    // A null source plays as silence. The copy also lets source and output be the same buffer,
    // since the dry path below still needs the input.
    for (int i = 0; i < n; ++i) input[i] = source != nullptr ? source[offset + i] : 0.0;
    for (int i = 0; i < n; ++i) emphasised[i] = ch.emphasis.run(input[i]);
    oversampled(c, n);
    for (int i = 0; i < n; ++i) {
      const double x = ch.deEmphasis.run(wet[i]);
      const double h = ch.hfSense.run(x);
      // The squared high-frequency signal passes through three 80 Hz smoothers in a row, so e3
      // follows its energy without following single cycles.
      ch.e1 = flushTiny(ch.e1 + smoother * (h * h - ch.e1));
      ch.e2 = flushTiny(ch.e2 + smoother * (ch.e1 - ch.e2));
      ch.e3 = flushTiny(ch.e3 + smoother * (ch.e2 - ch.e3));
      // With no energy q is 1, the next line divides by 0, j becomes infinite and g becomes 0, so
      // the low-pass passes x unchanged. This needs a positive k3 and IEEE infinities, so
      // fast-math options would break it. As the energy rises q falls, j shrinks and g moves
      // towards 1, which closes the filter; k2 * e3 = 3 gives q = 0.5 and j = k3.
      const double q = 1 / std::sqrt(1 + k2 * ch.e3);
      const double j = k3 * q / (1 - q);
      const double g = 1 / (1 + j + j * j / 2 + j * j * j / 6);
      ch.lowPass = flushTiny(x + g * (ch.lowPass - x));
      wet[i] = ch.lowPass;
    }
    if (hasNoise) {
      // The hiss joins before the compensation, so more drive, which lowers the compensation, also
      // lowers the hiss against the signal.
      for (int i = 0; i < n; ++i) wet[i] = (wet[i] + hissLevel[i] * ch.hissShape.run(noise[i])) * compensation[i];
    } else {
      for (int i = 0; i < n; ++i) wet[i] *= compensation[i];
    }
    for (int k = 0; k < 5; ++k) ch.gliding(k)->process(wet.data(), wet.data(), n);
    for (int i = 0; i < n; ++i) {
      const double x = wet[i];
      ch.dcOut = flushTiny(x - ch.dcIn + dcPole * ch.dcOut);
      ch.dcIn = x;
      // Runs at every mix setting, so the dry history is ready when mix comes down from 1.
      // latencyFrames has to equal what latency() reports, or the dry and wet signals no longer
      // line up.
      const double delayed = ch.dryRing.delay(input[i], latencyFrames);
      output[offset + i] = (mix[i] * ch.dcOut + (1 - mix[i]) * delayed) * outGain[i];
    }
  }

  // Clears the audio and lands the ramps, but the phasors, the drift and both noise generators run
  // on. The hiss shape is cleared separately because clearStates leaves it out.
  void resetSignal() {
    for (ModelStage& s : stages) s.clear();
    for (Tape2Channel& ch : channels) {
      ch.wowRing.clear();
      ch.dryRing.clear();
      ch.clearStates();
      ch.hissShape.clear();
    }
    for (ParamRamp* r : ramps()) r->settle();
    silentCount = 0;
    quiet = false;
  }

  // The list resetSignal settles. A new ramp has to be added here, or a reset would leave it
  // halfway.
  std::array<ParamRamp*, 7> ramps() {
    return {&compensationRamp, &mixRamp, &outRamp, &hissRamp, &wowRamp, &flutterRamp, &scrapeRamp};
  }

  void bookkeeping(bool silent, int frames) {
    // Uses quiet as the previous call left it, so only silent blocks that began with settled
    // states count.
    silentCount = silent && quiet ? silentCount + frames : 0;
    // The wow, flutter and scrape ramps are not asked about, because skipSilence goes on advancing
    // them through advanceModulation. The ramps listed here would stand still during a skip.
    quiet = !(hissRamp.current > 0) && compensationRamp.count == 0 && mixRamp.count == 0 && outRamp.count == 0 &&
            hissRamp.count == 0 && channels[0].settled() && channels[1].settled();
    if (silentCount >= tailLength) {
      for (Tape2Channel& ch : channels) ch.clearStates();
    }
  }

  // A design's settings and its magnitude at 1 kHz.
  struct Memo {
    // -1 matches no speed and no parameter value, so the first comparison asks for a design.
    int speed = -1;
    double value = -1;
    double magnitude = 1;
  };

  double rate = 48000.0;
  // The values for the default rate of 48000, so they agree with latency() before prepare.
  int ringFactor = 4, subBlock = 64, centre = 480, latencyFrames = 572;
  std::vector<ModelStage> stages;
  Tape2Channel channels[2];
  double smoother = 0, k2 = 0, k3 = 0, dcPole = 0;
  double phasorCos[6] = {}, phasorSin[6] = {}, rotationCos[6] = {}, rotationSin[6] = {}, amplitude[6] = {};
  NoiseBand noiseBands[3];
  double noiseGain[3] = {};
  double leak = 1, drift = 0, lastModulation = 0;
  int sinceRenormalised = 0;
  // Two separate streams, so switching the hiss on or off leaves the wow and flutter as they were.
  std::uint32_t modulationNoise = 1234567u, hissNoise = 987654321u;
  ParamRamp compensationRamp, mixRamp, outRamp, hissRamp, wowRamp, flutterRamp, scrapeRamp;
  int speedInUse = -1, standardInUse = -1;
  Memo lossMemo, biasMemo, bumpMemo;
  double hissNorm = 1;
  EqualisationSet equalisation[3][2];
  SpeedSet speeds[3];
  bool quiet = false, hasNoise = false;
  Base input{}, emphasised{}, wet{}, modulation{}, compensation{}, mix{}, outGain{}, hissLevel{}, left{}, right{};
  // Scratch for the oversampled path, overwritten by each channel in turn. delays is the
  // exception: runSubBlock fills it once for both, so the two channels share the same wow and
  // flutter.
  High up2{}, up4{}, fir{}, direct{}, down4{}, down2{}, delays{};
};

}  // namespace

// Replaces whatever made held. The new processor has no stages or rings until prepare has run.
void makeTape2(std::unique_ptr<Processor>& made) { made = std::make_unique<Tape2>(); }

}  // namespace zent::dsp
