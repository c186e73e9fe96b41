/*
 * Turns a sample rate and a largest block into one filled set of sizes, durations and smoothing
 * steps. The analysis sizes come from the first corrector's geometry, and the rest is built on
 * them in order: decimation gives the block length, frameHop the frame counts, and the longest
 * mark period the grain and mark buffers. Durations become rounded counts, many with a floor so
 * that low rates don't give 0. Smoothing steps have the form 1 - exp(-step / time constant), with
 * a step of one sample, block or frame.
 */
#include "engine/tune/main/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/first/geometry.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune::main {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The longest period a mark can carry: the longest lag of the slowest voice
// type (plus the refinement's fraction), widened by the 3 % tolerance toward
// the run's period and the tracker's second search (a twelfth), and doubled
// for a mark whose period spans two cycles.
double longestMark(double analysisRate, double decimation) {
  double longestLag = 0;
  for (const VoiceType& voice : voiceTypes) longestLag = std::max(longestLag, std::ceil(analysisRate / voice.low) + 3);
  // With a longest lag of 200 and a decimation of 4: 800 / 0.97 * 26 / 24 is 893.5, rounded up to
  // 894, plus 2, doubled to 1792 samples.
  return 2 * (std::ceil(longestLag * decimation / 0.97 * 26 / 24) + 2);
}

}  // namespace

// The finite test also refuses NaN, and a rate of exactly 960 is refused.
bool usableSetup(int maxFrames, double rate) { return maxFrames >= 1 && std::isfinite(rate) && rate > 960; }

// Expects a setup that usableSetup accepts, because the rate and the sizes derived from it are
// used as divisors.
TuneGeometry mainGeometry(int maxFrames, double rate) {
  TuneGeometry g;
  const double R = rate;
  const auto round = roundHalfUp;
  const auto pow2 = powerOfTwoAtLeast;
  g.rate = R;
  g.maxBlock = std::max(maxFrames, 128);
  // One cycle at 32 Hz, 1500 samples at 48 kHz; several buffers below are multiples of it.
  const double v = std::ceil(R / 32);

  // Shared with the first corrector: the analysis path (decimation, sizes,
  // the decimation filter's delay), the frame hop, the work rings and the
  // primed-ring length.
  const first::Geometry shared = first::firstGeometry(R);
  g.decimation = shared.decimation;
  g.analysisRate = shared.analysisRate;
  g.antiAliasCorner = g.analysisRate / 4;
  g.antiAliasDelay = shared.filterDelay;
  g.fftSizeMax = shared.fftSizeMax;
  g.decimatedRingSize = shared.decimatedRingSize;
  g.lagBufferLength = shared.lagCount;
  g.frameHop = shared.hopSize;
  g.invFrameHop = 1 / g.frameHop;

  const double u = shared.maxLatency;
  g.maxModeOneLatency = u;
  const double w = std::max(u, maxTuneLatency(R));
  g.delayRingSize = pow2(w + 4 * v + 1024);
  // Solves the sizing above for the latency, so the room gained by rounding up to a power of two
  // becomes look-ahead. With v = 1500, u = 3000 and w = 5000, 12024 rounds up to 16384, which
  // leaves 6360 samples or 0.1325 s at 48 kHz. It can't be negative, as w is at least u.
  g.maxStudioLook = (g.delayRingSize - 4 * v - 1024 - u) / R;

  g.spanMin = std::max(round(64 * R / 48000), 16.0);
  g.spanMax = std::max(g.spanMin, round(480 * R / 48000));
  g.spanCap = 2 * v + 8;

  // An analysis block is 32 decimated samples, so 128 input samples at a decimation of 4. At 48
  // kHz, 16 ms is then 6 blocks.
  const double block = 32 * g.decimation;
  g.blockFrames4ms = std::max(round(0.004 * R / block), 1.0);
  g.blockFrames16ms = std::max(g.blockFrames4ms, round(0.016 * R / block));
  g.blockFrames40ms = std::max(round(0.04 * R / block), 1.0);
  g.blockFrames150ms = std::max(round(0.15 * R / block), 1.0);
  g.blockFrames100ms = std::max(round(0.1 * R / block), 1.0);
  g.energyCoef = 1 / (0.002 * R);

  g.workRingSize = shared.wetRingSize;
  // A grain spans its left and right reach (each up to 2.5 periods of the
  // longest mark) and its centre sample.
  g.longestMarkPeriod = longestMark(g.analysisRate, g.decimation);
  g.grainBufferLength = std::max(5 * v, 2 * std::ceil(2.5 * g.longestMarkPeriod) + 1) + 8;

  g.span4ms = std::ceil(0.004 * R);
  g.firHalfA = std::max(round(0.0005 * R), 2.0);
  g.firHalfC = std::max(g.firHalfA, round(0.0015 * R));
  g.firWorkLength = 2 * g.firHalfC + 128;
  g.coef100ms = 1 - maths::exp(-1 / (0.1 * R));
  g.coef80ms = 1 - maths::exp(-1 / (0.08 * R));

  g.span1ms = round(0.001 * R);
  g.edgeMin = std::max(round(0.00025 * R), 4.0);
  // The transient guard's comb delay is a whole number of mark periods
  // reaching past one block (128 samples, or the block itself when the core
  // takes whole blocks) and the repair edge.
  const double longestComb = std::max(g.maxBlock, 128) + g.edgeMin + 2 + g.longestMarkPeriod;
  g.markRingSize = pow2(std::max(2 * v + 8, longestComb));
  // Shortened so that this half-length plus edgeMin fits in 1/1500 s: at 48 kHz, 32 - 12 = 20,
  // below firHalfA's 24. The floor of 2 wins at low rates.
  g.firHalfB = std::max(std::min(g.firHalfA, round(R / 1500) - g.edgeMin), 2.0);

  g.span125us = std::max(round(0.000125 * R), 2.0);
  g.span500us = std::max(round(0.0005 * R), 2.0);
  g.span20ms = round(0.02 * R);
  g.span30ms = round(0.03 * R);
  g.coef250us = 1 - maths::exp(-1 / (0.00025 * R));
  g.coef5ms = 1 - maths::exp(-1 / (0.005 * R));
  g.coef1kHz = 1 - maths::exp(-kTwoPi * 1000 / R);
  // Twelve time constants of the 1 kHz one-pole, 92 samples at 48 kHz. The level guard runs its
  // filters this long before it starts to sum.
  g.span1kHz12 = std::ceil(12 * R / (kTwoPi * 1000));

  const double H = g.frameHop;
  g.frames120ms = round(0.12 * R / H);
  g.frameDecay20ms = maths::exp(-H / (0.02 * R));
  g.frames8ms = std::max(round(0.008 * R / H), 1.0);
  g.frames20msA = g.frames20msB = std::max(round(0.02 * R / H), 1.0);
  g.frames40msA = g.frames40msB = std::max(round(0.04 * R / H), 1.0);
  g.frames35ms = std::max(round(0.035 * R / H), 1.0);
  g.frames50ms = std::max(round(0.05 * R / H), 1.0);
  g.frames150ms = round(0.15 * R / H);
  g.frames15ms = std::max(round(0.015 * R / H), 1.0);
  g.frames40msC = g.frames40msD = round(0.04 * R / H);
  g.frames135ms = round(0.135 * R / H);
  g.frames45ms = std::max(round(0.045 * R / H), 1.0);
  g.frames40msMin6 = std::max(round(0.04 * R / H), 6.0);

  // Frames per second, 750 at 48 kHz with a hop of 64.
  const double F = R / H;
  // The ratio between neighbouring vibrato rates: seven equal steps lead from 4.6 to 7.5 Hz, and
  // five more steps down reach about 3.24 Hz.
  const double q = maths::powEs(1.6304347826086958, 0.14285714285714285);
  const double lowest = 4.6 / maths::powEs(q, 5);
  // Holds a full cycle of the slowest rate with two entries to spare: 750 / 3.244 rounds up to
  // 232, giving 234.
  g.vibratoHistoryLength = std::ceil(F / lowest) + 2;
  constexpr double kSevenths[8] = {0,
                                   0.14285714285714285,
                                   0.2857142857142857,
                                   0.42857142857142855,
                                   0.5714285714285714,
                                   0.7142857142857143,
                                   0.8571428571428571,
                                   1};
  for (size_t k = 0; k < 8; ++k) {
    // At 750 frames per second this runs from 163 frames (4.6 Hz) down to 100 (7.5 Hz).
    g.vibratoPeriods[k] = static_cast<int>(round(F / (4.6 * maths::powEs(1.6304347826086958, kSevenths[k]))));
    g.vibratoPeriods13[k] = g.vibratoPeriods[k];
  }
  for (size_t k = 0; k < 5; ++k) {
    // The exponent runs from 5 to 1, so these rates rise from 3.24 to 4.29 Hz and stop one step
    // short of 4.6 Hz, which is already entry 0.
    g.vibratoPeriods13[8 + k] = static_cast<int>(round(F / (4.6 / maths::powEs(q, static_cast<double>(5 - k)))));
  }
  g.slowHistoryLength = std::ceil(F / 3.7) + 2;
  g.slowPeriod = static_cast<int>(round(F / 3.7));
  g.slowCoef = 1 - maths::exp(-H / (0.25 * R));

  g.warmupSamples = shared.tailSamples;
  g.inv2_5ms = 1 / std::max(round(0.0025 * R), 1.0);

  // Minus the length of a frame in seconds, so exp(a / T) is the decay per frame for a time
  // constant of T seconds, and 2 * pi * f * a is the exponent for a corner of f Hz.
  const double a = -H / R;
  g.frameDecay80ms = maths::exp(a / 0.08);
  g.frameCoef12ms = 1 - maths::exp(a / 0.012);
  g.frameConst83 = 83.33333333333333;
  g.frameCoef8ms = 1 - maths::exp(a / 0.008);
  g.frameCoef40Hz = 1 - maths::exp(kTwoPi * 40 * a);
  g.frameCoef8Hz = 1 - maths::exp(kTwoPi * 8 * a);
  g.frameCoef200msA = 1 - maths::exp(a / 0.2);
  g.frameCoef60ms = 1 - maths::exp(a / 0.06);
  g.frameCoef15ms = 1 - maths::exp(a / 0.015);
  g.frameCoef30msA = 1 - maths::exp(a / 0.03);
  g.frameCoef4ms = 1 - maths::exp(a / 0.004);
  g.frameCoef30msB = 1 - maths::exp(a / 0.03);
  g.frameCoef80ms = 1 - maths::exp(a / 0.08);
  g.frameCoef200msB = 1 - maths::exp(a / 0.2);
  g.pitchSmoothCoef = 1 - maths::exp(a / 0.05);
  g.frameCoefHalfHz = 1 - maths::exp(kTwoPi * 0.5 * a);
  g.frameCoef50msB = 1 - maths::exp(a / 0.05);
  g.frameDecay300ms = maths::exp(a / 0.3);
  g.frameCoef100ms = 1 - maths::exp(a / 0.1);
  // 2 * a is a / 0.5, a time constant of half a second.
  g.frameCoef500ms = 1 - maths::exp(2 * a);
  g.slopeDecay = maths::exp(a / 0.15);

  g.sampleCoef3ms = 1 - maths::exp(-1 / (0.003 * R));
  g.sampleCoef50ms = 1 - maths::exp(-1 / (0.05 * R));
  g.sampleCoef80ms = 1 - maths::exp(-1 / (0.08 * R));
  g.span2_5ms = shared.consonantGrain;
  g.blockDecay1s = maths::exp(-block / R);
  g.analysisDelay = round(0.027 * R);
  g.windowSpan = 0.012 * R;
  g.blockCoef30ms = 1 - maths::exp(-block / (0.03 * R));
  // One eighth of 1.5 s, counted in blocks: 70 at 48 kHz with blocks of 128.
  g.floorWindowBlocks = std::max(round(1.5 * R / (8 * block)), 1.0);
  g.quietBlocksNeeded = std::max(round(0.3 * R / block), 1.0);
  g.alignLimit = R / 48000;
  return g;
}

}  // namespace zent::tune::main
