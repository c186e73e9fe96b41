/*
 * Sorts blocks into loudness bins that keep a count and the exact energy sum, so the gated mean
 * comes from true energies and not from bin centres. enter fills the bins; integrated and range
 * ask gateBin for the first bin above the gate and then sum from there up. Until prepare has sized
 * the bins, enter drops its input and both figures take their empty values.
 */
#include "engine/processors/space/scope_histogram.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {

namespace {
constexpr double kBinWidth = 0.05;
constexpr double kUnmeasured = -120.0;
}  // namespace

void LoudnessHistogram::prepare() {
  counts_.assign(kBins, 0.0);
  energies_.assign(kBins, 0.0);
}

void LoudnessHistogram::clear() {
  std::fill(counts_.begin(), counts_.end(), 0.0);
  std::fill(energies_.begin(), energies_.end(), 0.0);
}

void LoudnessHistogram::copyFrom(const LoudnessHistogram& other) {
  if (!sameSize(other)) return;
  std::copy(other.counts_.begin(), other.counts_.end(), counts_.begin());
  std::copy(other.energies_.begin(), other.energies_.end(), energies_.begin());
}

void LoudnessHistogram::enter(double energy, double loudness) {
  if (counts_.empty()) return;
  // Loudness past the top goes into the last bin and below -70 into bin 0; -22.98 gives
  // floor(940.4) = 940.
  const double bin = std::floor((loudness + 70.0) / kBinWidth);
  const size_t b = bin > kBins - 1 ? kBins - 1 : static_cast<size_t>(std::max(bin, 0.0));
  counts_[b] += 1.0;
  energies_[b] += energy;
}

int LoudnessHistogram::gateBin(double below) const {
  double n = 0.0, e = 0.0;
  for (size_t b = 0; b < counts_.size(); ++b) {
    n += counts_[b];
    e += energies_[b];
  }
  if (n == 0.0) return kBins;
  // Rounded up so that a bin straddling the gate is left out: a mean of -20.02 with a gate 10
  // lower gives ceil(799.6) = 800, the bin that starts at -30.
  const double gate = std::max(0.0, std::ceil((10.0 * std::log10(e / n + 1e-12) - 0.691 - below + 70.0) / kBinWidth));
  return gate > kBins - 1 ? kBins : static_cast<int>(gate);
}

double LoudnessHistogram::integrated() const {
  const int gate = gateBin(10.0);
  if (gate >= kBins) return kUnmeasured;
  double n = 0.0, e = 0.0;
  for (int b = gate; b < kBins; ++b) {
    n += counts_[static_cast<size_t>(b)];
    e += energies_[static_cast<size_t>(b)];
  }
  if (n == 0.0) return kUnmeasured;
  return 10.0 * std::log10(e / n + 1e-12) - 0.691;
}

double LoudnessHistogram::range() const {
  double total = 0.0;
  for (double c : counts_) total += c;
  if (total < 2.0) return 0.0;
  const int gate = gateBin(20.0);
  if (gate >= kBins) return 0.0;
  double n = 0.0;
  for (int b = gate; b < kBins; ++b) n += counts_[static_cast<size_t>(b)];
  if (n < 2.0) return 0.0;
  // Zero-based ranks: 12 blocks give 1 and 10, the second-lowest and second-highest block.
  const double lo = std::floor(0.1 * (n - 1.0));
  const double hi = std::floor(0.95 * (n - 1.0));
  int low = -1, high = -1;
  double running = 0.0;
  for (int b = gate; b < kBins && high < 0; ++b) {
    running += counts_[static_cast<size_t>(b)];
    if (low < 0 && running > lo) low = b;
    if (running > hi) high = b;
  }
  return (high - low) * kBinWidth;
}

}  // namespace zent::dsp
