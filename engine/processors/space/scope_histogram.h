// The block histograms of the loudness scope: 1800 bins of 0.05 LU from
// -70 LUFS up, each holding a count and an energy sum, and the gated figures
// read from them. Sized in prepare; everything else is real-time safe.
#pragma once

#include <cstddef>
#include <vector>

namespace zent::dsp {

class LoudnessHistogram {
 public:
  static constexpr int kBins = 1800;

  // Sizes and zeroes the bins (allocates).
  void prepare();
  // The heap bytes prepare holds.
  static constexpr size_t kBytes = 2 * kBins * sizeof(double);
  void clear();
  bool sameSize(const LoudnessHistogram& other) const { return counts_.size() == other.counts_.size(); }
  // Copies the bins of a histogram of the same size.
  void copyFrom(const LoudnessHistogram& other);

  // Enters a block of mean energy `energy` and loudness `loudness` (> -70).
  void enter(double energy, double loudness);

  // Gated integrated loudness: -70 LUFS absolute gate, then a relative gate
  // 10 LU below the mean; -120 when nothing passes.
  double integrated() const;
  // Loudness range: the spread between the 10th and 95th percentile of the
  // bins above a relative gate 20 LU below the mean; 0 when it cannot be
  // computed.
  double range() const;

 private:
  // The first bin of the relative gate `below` LU under the mean loudness,
  // or kBins when it lies past the top bin or nothing was entered.
  int gateBin(double below) const;

  std::vector<double> counts_, energies_;
};

}  // namespace zent::dsp
