/*
 * Turns mean powers into loudness and averages them through two gates. gatePowers first drops what
 * lies at or below the absolute gate, then what lies at or below a gate set relative to the mean
 * of the rest. integratedFromBlocks feeds it overlapping windows and averages the survivors as
 * powers, not as decibels.
 */
#include <cmath>
#include <limits>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/loudness/loudness_core.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine {

namespace {

constexpr double kAbsoluteGate = -70.0;
constexpr double kIntegratedRelativeGate = -10.0;

}  // namespace

double detail::loudnessOf(double power) {
  // Written as a negated test so that NaN also gives minus infinity.
  if (!(power > 0)) return -std::numeric_limits<double>::infinity();
  return 10.0 * zent::maths::log10(power) + -0.691;
}

std::vector<double> gatePowers(const double* first, const double* last, double relativeGate) {
  std::vector<double> kept;
  for (const double* p = first; p != last; ++p) {
    if (*p > 0 && detail::loudnessOf(*p) > kAbsoluteGate) kept.push_back(*p);
  }
  if (kept.empty()) return kept;
  double sum = 0.0;
  for (double p : kept) sum = sum + p;
  const double threshold = detail::loudnessOf(sum / static_cast<double>(kept.size())) + relativeGate;
  std::vector<double> gated;
  for (double p : kept) {
    if (detail::loudnessOf(p) > threshold) gated.push_back(p);
  }
  return gated;
}

double integratedFromBlocks(const std::vector<double>& blockPowers) {
  std::vector<double> windows;
  // Each window spans four blocks and starts one block after the last, so 10 blocks give 7 windows
  // and fewer than 4 give none.
  for (size_t i = 0; i + 4 <= blockPowers.size(); ++i) {
    windows.push_back((blockPowers[i] + blockPowers[i + 1] + blockPowers[i + 2] + blockPowers[i + 3]) * 0.25);
  }
  const std::vector<double> gated =
      gatePowers(windows.data(), windows.data() + windows.size(), kIntegratedRelativeGate);
  if (gated.empty()) return -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  for (double p : gated) sum = sum + p;
  return detail::loudnessOf(sum / static_cast<double>(gated.size()));
}

double integratedAfterGain(const std::vector<double>& blockPowers, double gainDb) {
  // The gain goes in before gating because the absolute gate stays fixed: a window may cross it,
  // so adding gainDb to the result could differ.
  const double factor = zent::maths::powEs(10.0, gainDb / 10.0);
  std::vector<double> scaled(blockPowers);
  for (double& p : scaled) p = p * factor;
  return integratedFromBlocks(scaled);
}

}  // namespace zent::engine
