#include "engine/tune/first/geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/latency.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune::first {

namespace {

// The longest period a mark can carry: the longest lag of the slowest voice
// type (plus the refinement's fraction), widened by the period tracker's
// search (a twenty-fourth) after the 3 % tolerance toward the last spacing.
double longestMarkPeriod(double analysisRate, double decimation) {
  double longestLag = 0;
  for (const VoiceType& voice : voiceTypes) longestLag = std::max(longestLag, std::ceil(analysisRate / voice.low) + 3);
  return std::ceil(longestLag * decimation / 0.97 * 25 / 24) + 2;
}

}  // namespace

Geometry firstGeometry(double rate) {
  Geometry g;
  g.decimation = std::max(1.0, maths::powEs(2, roundHalfUp(maths::log2(rate / 12000))));
  g.analysisRate = rate / g.decimation;
  g.maxLatency = 0;
  for (int t = 0; t <= 5; ++t) g.maxLatency = std::max(g.maxLatency, tuneLatency(1, t, rate, 1, 0, 0, 0.09));
  const double v = std::ceil(rate / 32);
  g.delayRingSize = powerOfTwoAtLeast(4 * v + g.maxLatency + 1024);
  const double a = std::ceil(5 * v);
  g.wetRingSize = powerOfTwoAtLeast(2 * v + a + 1024);
  // A grain spans its left and right reach (each up to 2.5 periods) and the
  // centre sample.
  const double longestGrain = 2 * std::ceil(2.5 * longestMarkPeriod(g.analysisRate, g.decimation)) + 1;
  g.grainScratch = std::max(a, longestGrain) + 8;
  g.filterDelay =
      g.decimation > 1 ? roundHalfUp(2.6130909208567474 / (std::numbers::pi / 2 * g.analysisRate / rate)) : 0;
  const double s = std::ceil(g.analysisRate / 32) + 2;
  g.fftSizeMax = powerOfTwoAtLeast(4 * s);
  g.decimatedRingSize = powerOfTwoAtLeast(3 * s + 48);
  g.lagCount = s + 12;
  g.hopSize = std::max(16.0, 64 * maths::powEs(2, roundHalfUp(maths::log2(rate / 48000))));
  g.tailSamples = std::max(g.delayRingSize, g.decimation * g.decimatedRingSize);
  g.consonantGrain = roundHalfUp(0.0025 * rate);
  return g;
}

}  // namespace zent::tune::first
