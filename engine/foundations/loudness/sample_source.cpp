/*
 * Serves a record's channels as runs of samples and takes two peaks of a source in one pass.
 * measurePeaks feeds chunk after chunk to a TruePeak, whose pushSamples returns the chunk's sample
 * peak while raising its own. combined and peakDb then turn the pair into one decibel figure.
 */
#include "engine/foundations/loudness/sample_source.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/loudness/true_peak.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::detail {

AudioSource::AudioSource(const Audio& audio)
    : SampleSource(static_cast<int>(audio.channels.size()), audio.frames()), audio_(audio) {}

const double* AudioSource::read(int channel, uint64_t first, size_t count, double* scratch) const {
  const std::vector<double>& samples = audio_.channels[channel];
  if (first + count <= samples.size()) return samples.data() + first;
  // Padding happens in scratch: with 100 samples, first = 90 and count = 20, present is 10 and ten
  // zeros follow.
  const size_t present = first < samples.size() ? static_cast<size_t>(samples.size() - first) : 0;
  std::copy_n(samples.data() + (present ? first : 0), present, scratch);
  std::fill(scratch + present, scratch + count, 0.0);
  return scratch;
}

double Peaks::combined() const {
  // std::max would drop a NaN in its second argument, so NaN is tested first.
  if (std::isnan(detector) || std::isnan(sample)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(detector, sample);
}

Peaks measurePeaks(const SampleSource& source, double rate) {
  Peaks peaks;
  if (source.channels() <= 0 || !(rate > 0)) return peaks;
  constexpr size_t kChunk = 8192;
  double scratch[kChunk];
  TruePeak detector;
  for (int ch = 0; ch < source.channels(); ++ch) {
    detector.prepare(rate);
    // prepare zeroes the peak, so the seed has to follow it.
    detector.peak = peaks.detector;
    for (uint64_t first = 0; first < source.frames(); first += kChunk) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, source.frames() - first));
      peaks.sample = std::max(peaks.sample, detector.pushSamples(source.read(ch, first, n, scratch), n));
    }
    // The detector lags its input, so the channel's last samples are judged only here, before the
    // peak is read.
    detector.flush();
    peaks.detector = detector.peak;
  }
  return peaks;
}

double peakDb(double magnitude) {
  if (std::isnan(magnitude)) return magnitude;
  if (!(magnitude > 0)) return -std::numeric_limits<double>::infinity();
  return 20.0 * zent::maths::log10(magnitude);
}

}  // namespace zent::engine::detail
