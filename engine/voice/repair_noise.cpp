// Spectral noise reduction: a decision-directed Wiener gate against a noise
// profile, with a gain floor and deeper floors on the profile's tonal lines.
#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/voice/repair.h"
#include "engine/voice/repair_frames.h"

namespace zent::engine::jobs {

namespace {

constexpr double kPriorWeight = 0.98;
constexpr double kNewWeight = 0.020000000000000018;  // 1 - 0.98
// Both sides of the ratio are powers, so 9 dB means a peak about 7.9 times the larger side median.
constexpr double kTonalRise = 9;   // dB above the side medians
constexpr double kDeepest = 60;    // dB
constexpr int32_t kProgressFrames = 256;

}  // namespace

// Both ends of the range are inclusive. The values are copied before sorting, so the profile keeps
// its order; an empty range gives 0.
double medianOf(const double* values, int32_t first, int32_t last) {
  if (last < first) return 0;
  std::vector<double> sorted(values + first, values + last + 1);
  std::sort(sorted.begin(), sorted.end(), nanLastLess);
  const size_t count = sorted.size();
  return count % 2 ? sorted[count / 2] : 0.5 * (sorted[count / 2 - 1] + sorted[count / 2]);
}

// Gives each bin its depth in dB: the plain reduction, or more around a tonal peak. With a
// reduction of 12, a peak 100 times its surroundings rises 20 dB, so bins c-2 to c+2 get 32.
std::vector<double> binReductions(const std::vector<double>& profile, double reduction) {
  const int32_t half = static_cast<int32_t>(profile.size()) - 1;
  std::vector<double> r(profile.size(), reduction);
  if (!(reduction > 0)) return r;
  const double* p = profile.data();
  for (int32_t c = 2; c <= half - 2; ++c) {
    // Strict on the left and loose on the right, so two equal neighbouring bins count as one peak,
    // at the left one.
    if (!(p[c] > p[c - 1] && p[c] >= p[c + 1])) continue;
    // The side ranges leave out three bins on either side of the peak, which keeps its skirts out
    // of the medians, and also bins 0 and half. Near the edges they shrink: c = 7 leaves bins 1 to
    // 3, too few, while c = 8 leaves 1 to 4.
    const int32_t leftFrom = std::max(1, c - 16), leftTo = c - 4;
    const int32_t rightFrom = c + 4, rightTo = std::min(c + 16, half - 1);
    if (leftTo - leftFrom + 1 < 4 || rightTo - rightFrom + 1 < 4) continue;
    const double x = std::max(medianOf(p, leftFrom, leftTo), medianOf(p, rightFrom, rightTo));
    if (!(x > 0)) continue;
    const double rise = 10.0 * maths::log10(p[c] / x);
    if (!(rise >= kTonalRise)) continue;
    const double deep = std::min(kDeepest, rise + reduction);
    // Where two lines overlap, the deeper value wins, and a reduction already above 60 is not
    // lowered.
    for (int32_t b = c - 2; b <= c + 2; ++b) r[b] = std::max(r[b], deep);
  }
  return r;
}

void reduceNoise(std::vector<std::vector<double>>& channels, const std::vector<double>& profile,
                 const std::function<void(double)>& progress, double rate, double reduction, double sensitivity) {
  const int32_t n = repairFrameSize(rate);
  const int32_t half = n / 2;
  const int32_t hop = n / 4;
  const size_t bins = static_cast<size_t>(half) + 1;
  const int64_t length = channels.empty() ? 0 : static_cast<int64_t>(channels[0].size());
  if (channels.empty() || length == 0) return;

  // Smoothed profile, floors and thresholds.
  std::vector<double> smooth(bins), floorGain(bins), threshold(bins);
  for (int32_t m = 0; m <= half; ++m) {
    const int32_t from = std::max(0, m - 2), to = std::min(half, m + 2);
    double sum = 0;
    for (int32_t j = from; j <= to; ++j) sum += profile[j];
    smooth[m] = sum / (to - from + 1);
  }
  const std::vector<double> depth = binReductions(profile, reduction);
  const double plainFloor = maths::powEs(10, -reduction / 20);
  const double raise = maths::powEs(10, sensitivity / 10);
  for (size_t b = 0; b < bins; ++b) {
    floorGain[b] = plainFloor;
    // The exact comparison works because binReductions leaves untouched bins at the very value
    // passed in. On a line the raw profile may win, since the five-bin mean spreads a narrow peak
    // thin.
    if (depth[b] != reduction) {
      floorGain[b] = maths::powEs(10, -depth[b] / 20);
      smooth[b] = std::max(smooth[b], profile[b]);
    }
    threshold[b] = smooth[b] * raise;
  }

  const size_t count = channels.size();
  const double divisor = static_cast<double>(count);
  FrameSpectrum frame(n);
  const std::vector<double>& w = frame.window();
  // Four Hann windows squared overlap to a sum that repeats every hop.
  std::vector<double> norm(static_cast<size_t>(hop));
  for (int32_t j = 0; j < hop; ++j)
    norm[j] = w[j] * w[j] + w[j + hop] * w[j + hop] + w[j + 2 * hop] * w[j + 2 * hop] + w[j + 3 * hop] * w[j + 3 * hop];
  std::vector<dsp::AlignedDoubles> re(count, dsp::AlignedDoubles(static_cast<size_t>(n)));
  std::vector<dsp::AlignedDoubles> im(count, dsp::AlignedDoubles(static_cast<size_t>(n)));
  // The overlap-add of the last four frames, at sample positions modulo N:
  // a sample is written back over the input once its fourth frame is added,
  // and no later frame reads it.
  std::vector<std::vector<double>> sums(count, std::vector<double>(static_cast<size_t>(n), 0.0));
  // Masking in place of a modulo needs n and hop to be powers of two, which repairFrameSize
  // provides.
  const int64_t wrap = n - 1;
  std::vector<double> prior(bins, 0.0), gain(bins), smoothGain(bins);
  // Frames start three hops early so that the first samples also get four frames. With a hop of
  // 512 and 1000 samples there are 999 / 512 + 4 = 5 frames, starting at -1536 to 512.
  const int64_t frames = (length - 1) / hop + 4;
  for (int64_t o = 0; o < frames; ++o) {
    const int64_t start = (o - 3) * hop;
    for (size_t c = 0; c < count; ++c) {
      frame.load(channels[c].data(), length, start, re[c].data(), im[c].data());
      frame.fft().forward(re[c].data(), im[c].data());
    }
    for (size_t b = 0; b < bins; ++b) {
      double p = 0;
      // One gain is derived from the mean power of all channels and applied to each, so the
      // balance between them is kept.
      for (size_t c = 0; c < count; ++c) p += re[c][b] * re[c][b] + im[c][b] * im[c][b];
      p /= divisor;
      if (threshold[b] > 0) {
        const double gamma = p / threshold[b];
        double xi = gamma > 1 ? gamma - 1 : 0;
        // The previous frame's estimate dominates, so gains move slowly. A first frame with gamma
        // 5 gives xi 4, g 0.8 and prior 3.2; if gamma then drops to 1, xi is still 3.136 and g
        // about 0.76.
        if (o > 0) xi = kNewWeight * xi + kPriorWeight * prior[b];
        double g = xi / (xi + 1);
        // The prior takes g before the floor is applied, so the floor does not feed back into
        // later frames.
        prior[b] = gamma * g * g;
        gain[b] = std::max(g, floorGain[b]);
      } else {
        // A bin with no profile power passes unchanged, which also avoids dividing by zero.
        gain[b] = 1;
        prior[b] = 0;
      }
    }
    for (int32_t b = 0; b <= half; ++b)
      smoothGain[b] = 0.25 * gain[std::max(b - 1, 0)] + 0.5 * gain[b] + 0.25 * gain[std::min(b + 1, half)];
    // Positions outside the recording must be skipped, because the mask would fold them onto ring
    // slots of real samples.
    const int64_t from = std::max<int64_t>(0, -start), to = std::min<int64_t>(n, length - start);
    for (size_t c = 0; c < count; ++c) {
      double* r = re[c].data();
      double* i = im[c].data();
      for (int32_t b = 0; b <= half; ++b) {
        r[b] *= smoothGain[b];
        i[b] *= smoothGain[b];
      }
      // The mirrored upper bins need the same gain, or the inverse would no longer be real.
      for (int32_t b = 1; b < half; ++b) {
        r[n - b] *= smoothGain[b];
        i[n - b] *= smoothGain[b];
      }
      frame.fft().inverse(r, i);
      double* sum = sums[c].data();
      for (int64_t j = from; j < to; ++j) sum[(start + j) & wrap] += r[j] * w[static_cast<size_t>(j)];
      double* y = channels[c].data();
      for (int64_t k = std::max<int64_t>(start, 0); k < std::min<int64_t>(start + hop, length); ++k) {
        y[k] = sum[k & wrap] / norm[static_cast<size_t>(k & (hop - 1))];
        // The slot is reused by the sample n positions later and must start from zero.
        sum[k & wrap] = 0.0;
      }
    }
    if (o % kProgressFrames == kProgressFrames - 1)
      progress(0.1 + 0.85 * static_cast<double>(o + 1) / static_cast<double>(frames));
  }
}

}  // namespace zent::engine::jobs
