// Running a loudness scope in tests: readings of a signal, fed in blocks.
#pragma once

#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

#include "engine/processors/processor.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {

// Positions of the values in a scope reading.
enum Reading : int {
  kPeakL, kPeakR, kTruePeakL, kTruePeakR, kRmsL, kRmsR, kCorrelation,
  kMomentary, kShortTerm, kIntegrated, kRange, kHeldMomentary, kHeldShortTerm
};

// Every reading of the signal through a scope made with the parameters.
inline std::vector<std::vector<double>> scopeReadings(const Channels& signal, std::initializer_list<Param> params,
                                                      int block = 512, double rate = 48000.0) {
  auto scope = makePrepared("zent-scope", params, block, rate);
  const int frames = static_cast<int>(signal.empty() ? 0 : signal[0].size());
  return runBlocks(*scope, {signal}, frames, block, static_cast<int>(std::max<size_t>(signal.size(), 2))).meters;
}

// Equal value for value, a NaN matching a NaN.
inline bool sameValues(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (!(a[i][j] == b[i][j]) && !(std::isnan(a[i][j]) && std::isnan(b[i][j]))) return false;
    }
  }
  return true;
}

}  // namespace zent::test
