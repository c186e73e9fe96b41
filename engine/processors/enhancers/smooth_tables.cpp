/*
 * Precomputes, for each bin, where its neighbourhood begins and ends and how its two skirts are
 * scaled, so that a reference level later costs a few prefix-sum lookups. resize must come before
 * build, which takes the bin count from the array sizes. bandWeights fills a separate per-bin mask
 * for the processed range.
 */
#include "engine/processors/enhancers/smooth_tables.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp::smooth {

int roundHalfUp(double x) {
  const double whole = std::floor(x);
  return static_cast<int>(x - whole >= 0.5 ? whole + 1 : whole);
}

void Neighbourhood::resize(int bins) {
  const size_t n = static_cast<size_t>(bins);
  for (std::vector<int>* v : {&outerLow, &innerLow, &innerHigh, &outerHigh}) v->assign(n, 0);
  lowScale.assign(n, 0.0);
  highScale.assign(n, 0.0);
}

void Neighbourhood::build(double octaves, const std::vector<double>& weightSums) {
  const int bins = static_cast<int>(outerLow.size());
  const double r = std::exp2(octaves / 2);
  for (int i = 0; i < bins; ++i) {
    const size_t k = static_cast<size_t>(i);
    // With 1.5 octaves r is 1.68, so bin 100 gets outer bounds 59 and 168 and inner bounds 94 and
    // 110. The skirts are then bins 59 to 93 and 111 to 168.
    const int oU = std::min(bins - 1, std::max(roundHalfUp(r * i), i + 2));
    const int oL = std::max(0, std::min(roundHalfUp(i / r), i - 2));
    const int iU = std::min(oU, i + std::max(1, static_cast<int>(std::floor(0.15 * (oU - i)))));
    const int iL = std::max(oL, i - std::max(1, static_cast<int>(std::floor(0.15 * (i - oL)))));
    outerLow[k] = oL;
    innerLow[k] = iL;
    innerHigh[k] = iU;
    outerHigh[k] = oU;
    const double low = weightSums[static_cast<size_t>(iL)] - weightSums[static_cast<size_t>(oL)];
    const double high = weightSums[static_cast<size_t>(oU + 1)] - weightSums[static_cast<size_t>(iU + 1)];
    // An empty skirt, as below bin 0, hands its half to the other.
    lowScale[k] = low > 0 ? (high > 0 ? 0.5 : 1.0) / low : 0.0;
    highScale[k] = high > 0 ? (low > 0 ? 0.5 : 1.0) / high : 0.0;
  }
}

namespace {

double step(double y) { return y <= 0 ? 0.0 : y >= 1 ? 1.0 : y * y * (3 - 2 * y); }

}  // namespace

void bandWeights(std::vector<double>& weight, double low, double high, double rate, int size) {
  const double lowLog = std::log2(low), highLog = std::log2(high);
  weight[0] = 0;
  for (size_t k = 1; k < weight.size(); ++k) {
    const double x = std::log2(static_cast<double>(k) * rate / size);
    weight[k] = step(2 * (x - lowLog + 0.25)) * step(2 * (highLog + 0.25 - x));
  }
}

}  // namespace zent::dsp::smooth
