/*
 * Measures a record's integrated loudness, loudest momentary and short-term windows, loudness
 * range, sample peak and true peak. measureLoudness derives the channel weights and calls
 * measureSource, which checks the rate, has weighAndGate fill in the loudness figures and then
 * adds the peaks. The audio is filtered once into two sets of sums: whole-block powers give the
 * integrated loudness and the range, and the finer sub-block sums give the sliding windows. The
 * counts of overs and of non-finite samples stand apart from this path.
 */
#include "engine/foundations/loudness/loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "engine/foundations/loudness/converted_source.h"
#include "engine/foundations/loudness/fine_true_peak.h"
#include "engine/foundations/loudness/loudness_core.h"

namespace zent::engine {

namespace {

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();
constexpr double kRangeRelativeGate = -20.0;
constexpr int kMomentarySubBlocks = 400;   // 400 ms
constexpr int kShortTermSubBlocks = 3000;  // 3 s
constexpr size_t kShortTermBlocks = 30;

// Loudness of the loudest window of `width` consecutive sub-block sums,
// slid one sub-block at a time with a running sum.
double loudestWindow(const std::vector<double>& sums, int width, int64_t blockFrames) {
  // Audio shorter than one full window has no value; a partly filled window is not measured.
  if (sums.size() < static_cast<size_t>(width)) return kMinusInfinity;
  double running = 0.0;
  for (int i = 0; i < width; ++i) running = running + sums[i];
  double largest = running;
  for (size_t i = width; i < sums.size(); ++i) {
    running = running + sums[i] - sums[i - width];
    largest = std::max(largest, running);
  }
  if (!(largest > 0)) return kMinusInfinity;
  // The sums are totals of squares, so they are divided by the frames in the window. Any 100
  // consecutive sub-blocks span exactly blockFrames, even when rounding makes single sub-blocks
  // uneven: at 48 kHz a width of 400 covers 4 * 4800 = 19200 frames.
  const int64_t divisor = static_cast<int64_t>(width / 100) * blockFrames;
  return detail::loudnessOf(largest / static_cast<double>(divisor));
}

// The spread between a high and a low percentile of the gated 3 s levels, with a window starting
// at every block. Fewer than 30 blocks, or fewer than two levels left after gating, give 0.
double loudnessRange(const std::vector<double>& blockPowers) {
  if (blockPowers.size() < kShortTermBlocks) return 0.0;
  std::vector<double> shortTerm;
  shortTerm.reserve(blockPowers.size() - kShortTermBlocks + 1);
  for (size_t k = 0; k + kShortTermBlocks <= blockPowers.size(); ++k) {
    double sum = blockPowers[k];
    for (size_t i = 1; i < kShortTermBlocks; ++i) sum = sum + blockPowers[k + i];
    shortTerm.push_back(sum / static_cast<double>(kShortTermBlocks));
  }
  std::vector<double> levels = gatePowers(shortTerm.data(), shortTerm.data() + shortTerm.size(), kRangeRelativeGate);
  if (levels.size() < 2) return 0.0;
  // Converted to decibels only now, since gatePowers takes its mean over powers.
  for (double& p : levels) p = detail::loudnessOf(p);
  std::sort(levels.begin(), levels.end());
  // The percentiles are picked by rounding the position down, without interpolating. With 40
  // levels m is 39, so hi is floor(37.05) = 37 and lo is floor(3.9) = 3.
  const size_t m = levels.size() - 1;
  const size_t hi = std::min(m, static_cast<size_t>(std::floor(0.95 * static_cast<double>(m))));
  const size_t lo = std::min(m, static_cast<size_t>(std::floor(0.1 * static_cast<double>(m))));
  const double range = levels[hi] - levels[lo];
  return range < 0 ? 0.0 : range;
}

// The K-weighted figures of a source whose rate the weighting takes.
void weighAndGate(const detail::SampleSource& source, double rate, const std::vector<double>& weights,
                  std::vector<double>* blockPowers, LoudnessReport& report) {
  detail::BlockLayout layout;
  // Must come before the block counts are read to size the vectors. The result is not tested here
  // because measureSource has already tested the source's own rate.
  layout.set(rate, source.frames());
  std::vector<double> subBlockSums(layout.subBlockCount(), 0.0);
  std::vector<double> powers(layout.wholeBlocks, 0.0);
  const detail::KWeighting filter(rate);
  // Channels with a weight are filtered two at a time; each keeps its own
  // filter state and adds to the sums in channel order.
  std::vector<int> active;
  std::vector<double> activeWeights;
  for (int ch = 0; ch < source.channels(); ++ch) {
    // A channel of weight 0 would add nothing to the sums, so it is not filtered at all.
    if (weights[ch] != 0) {
      active.push_back(ch);
      activeWeights.push_back(weights[ch]);
    }
  }
  for (size_t i = 0; i < active.size(); i += 2) {
    // An odd channel at the end goes alone: five active channels run as 2, 2 and 1.
    const int count = i + 1 < active.size() ? 2 : 1;
    weighChannels(source, active.data() + i, activeWeights.data() + i, count, layout, filter,
                  subBlockSums.data(), powers.data());
  }

  // These are the ungated powers of the whole blocks, the form integratedAfterGain takes, so a
  // caller can try a gain without filtering again.
  if (blockPowers) *blockPowers = powers;
  report.integrated = integratedFromBlocks(powers);
  report.momentaryMax = loudestWindow(subBlockSums, kMomentarySubBlocks, layout.blockFrames);
  report.shortTermMax = loudestWindow(subBlockSums, kShortTermSubBlocks, layout.blockFrames);
  report.range = loudnessRange(powers);
}

}  // namespace

LoudnessReport absentLoudness() { return LoudnessReport{}; }

LoudnessReport detail::measureSource(const SampleSource& source, double rate, const std::vector<double>& weights,
                                     std::vector<double>* blockPowers, TruePeakMeter meter) {
  BlockLayout layout;
  // This layout only tests the rate; weighAndGate sets up its own. Besides rates that are not
  // positive, it refuses those below 5 Hz, where a 0.1 s block rounds to no frames.
  if (source.channels() <= 0 || !layout.set(rate, source.frames())) return absentLoudness();

  LoudnessReport report;
  // Below this rate the loudness is measured on audio converted to kWeightingRate, so blockPowers
  // then describe the converted audio.
  if (rate < kLowestWeightedRate) {
    const ConvertedSource converted(source, rate);
    weighAndGate(converted, kWeightingRate, weights, blockPowers, report);
  } else {
    weighAndGate(source, rate, weights, blockPowers, report);
  }
  // The peaks are the samples' own, at their own rate.
  if (meter == TruePeakMeter::kFine) {
    // Found first because fineTruePeak starts its search from this sample; its magnitude also
    // serves as the sample peak.
    const LoudestSample loudest = loudestSample(source);
    report.samplePeak = peakDb(loudest.magnitude);
    report.truePeak = peakDb(fineTruePeak(source, loudest));
    return report;
  }
  const Peaks peaks = measurePeaks(source, rate);
  report.samplePeak = peakDb(peaks.sample);
  report.truePeak = peakDb(peaks.combined());
  return report;
}

LoudnessReport measureLoudness(const Audio& audio, std::vector<double>* blockPowers, TruePeakMeter meter) {
  // Cleared at the start so that a record that cannot be measured does not leave the caller with
  // powers from an earlier call.
  if (blockPowers) blockPowers->clear();
  try {
    const detail::AudioSource source(audio);
    const std::vector<double> weights =
        detail::channelWeights(source.channels(), audio.channelMask, detail::ChannelOrder::kRecord);
    return detail::measureSource(source, audio.rate, weights, blockPowers, meter);
  } catch (const std::bad_alloc&) {
    // Only absurdly low rates need more than the record's own size.
    if (blockPowers) blockPowers->clear();
    // The powers may already have been stored when a later step ran out of memory, so they are
    // emptied to match the absent report.
    return absentLoudness();
  }
}

int64_t countOvers(const Audio& audio) {
  int64_t count = 0;
  for (const std::vector<double>& channel : audio.channels) {
    // A sample at exactly 1.0 is not an over. Infinities are left to countNonFinite, so no sample
    // is counted by both.
    for (double x : channel) count += std::isfinite(x) && std::fabs(x) > 1.0;
  }
  return count;
}

int64_t countNonFinite(const Audio& audio) {
  int64_t count = 0;
  for (const std::vector<double>& channel : audio.channels) {
    for (double x : channel) count += !std::isfinite(x);
  }
  return count;
}

}  // namespace zent::engine
