// Internal to the loudness meter: the block layout, the K-weighting filter and
// the measurement over any sample source.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/loudness/sample_source.h"

namespace zent::engine::detail {

// L(p) = 10*log10(p) - 0.691 for p > 0, else minus infinity.
double loudnessOf(double power);

// 100 ms blocks and their 100 sub-blocks for one rate and frame count.
struct BlockLayout {
  int64_t blockFrames = 0;    // c
  uint64_t wholeBlocks = 0;   // d
  int partialSubBlocks = 0;   // e, complete sub-blocks of the partial block
  int64_t bounds[101] = {};   // sub-block k of a block covers [bounds[k], bounds[k + 1])

  // False when no whole frame fits a block (rate below 5 Hz or not positive).
  bool set(double rate, uint64_t frames);
  uint64_t subBlockCount() const { return 100 * wholeBlocks + partialSubBlocks; }
};

// The two K-weighting stages (high shelf, then high pass) for one rate.
struct KWeighting {
  double shelfB0, shelfB1, shelfB2, shelfA1, shelfA2;
  double passA1, passA2;  // numerator 1, -2, 1
  explicit KWeighting(double rate);
};

// Channel weights by speaker (loudness.h), in the record's channel order or
// in the file order of a WAV image (whose 7.1 and 7.1.4 hold the back pair
// first).
enum class ChannelOrder { kRecord, kFile };
std::vector<double> channelWeights(int channels, uint32_t mask, ChannelOrder order);

// Adds the weighted K-weighted sums of the listed channels (one or two) to
// the sub-block sums and block powers.
void weighChannels(const SampleSource& source, const int* channels, const double* weights, int count,
                   const BlockLayout& layout, const KWeighting& filter, double* subBlockSums,
                   double* blockPowers);

// The whole measurement with the given weights.
LoudnessReport measureSource(const SampleSource& source, double rate, const std::vector<double>& weights,
                             std::vector<double>* blockPowers, TruePeakMeter meter);

}  // namespace zent::engine::detail
