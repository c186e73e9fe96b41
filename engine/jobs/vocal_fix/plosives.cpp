/*
 * Finds low-frequency bursts in the mean of the channels and lowers only the low band where they
 * occur. The mean is split into a low band and the remainder, both are measured in overlapping
 * frames, and each frame is compared with medians of its surroundings. Frames that trigger grow
 * into regions, which are checked for a rise and a fall, trimmed and given a gain per frame.
 * Detection is shared, but each channel is filtered by itself and loses a share of its own low
 * band.
 */
#include "engine/jobs/vocal_fix/plosives.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/jobs/vocal_fix/channel_mix.h"
#include "engine/jobs/vocal_fix/frame_statistics.h"
#include "engine/tune/kernel/tables.h"

namespace zent::engine::jobs::vocal_fix {

namespace {

struct PlosiveRegion {
  int64_t first = 0;
  int64_t end = 0;
};

// Energies up to 1e-20 read as -200 dB, where the logarithm meets the floor; NaN fails the
// comparison and reads the same.
double decibels(double e) { return e > 1e-20 ? 10 * maths::log10(e) : -200; }

// Mean square of x over the window of `width` samples from `start`, indices
// outside the signal adding nothing.
double windowEnergy(const std::vector<double>& x, int64_t start, int64_t width) {
  double sum = 0;
  const int64_t n = int64_t(x.size());
  for (int64_t i = std::max<int64_t>(start, 0); i < std::min(start + width, n); ++i) sum += x[size_t(i)] * x[size_t(i)];
  return sum / double(width);
}

}  // namespace

std::vector<double> zeroPhaseBiquad(const double* first, const double* last, const dsp::BiquadCoeffs& c) {
  std::vector<double> y(first, last);
  // The filter state is local to the lambda, so each direction starts from zero. The second call
  // begins at the last sample with step -1, which cancels the first one's phase shift.
  auto pass = [&c](double* v, int64_t count, int64_t step) {
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (int64_t i = 0; i < count; ++i) {
      double& sample = v[i * step];
      const double x = sample;
      const double out = (((c.b1 * x1 + c.b0 * x) + c.b2 * x2) - c.a1 * y1) - c.a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = out;
      sample = out;
    }
  };
  const int64_t count = int64_t(y.size());
  // Without this the backward pass would form a pointer before an empty buffer.
  if (count == 0) return y;
  pass(y.data(), count, 1);
  pass(y.data() + count - 1, count, -1);
  return y;
}

dsp::BiquadCoeffs plosiveLowPass(double rate) {
  const double omega = 942.4777960769379 / rate;
  const double c = maths::cos(omega), s = maths::sin(omega);
  // Dividing the sine by the square root of 2 is division by 2Q for Q = 1/sqrt 2.
  const double alpha = s / 1.4142135623730951, a0 = 1 + alpha;
  dsp::BiquadCoeffs q;
  q.b1 = (1 - c) / a0;
  q.b0 = q.b2 = 0.5 * q.b1;
  q.a1 = (-2 * c) / a0;
  q.a2 = (1 - alpha) / a0;
  return q;
}

int64_t reducePlosives(std::vector<std::vector<double>>& channels, double rate, int64_t n) {
  using zent::tune::roundHalfUp;
  // At 48000 Hz the hop is 240 samples and the window 960, so each window overlaps its neighbour
  // by three quarters.
  const int64_t hop = int64_t(roundHalfUp(0.005 * rate)), width = int64_t(roundHalfUp(0.02 * rate));
  const int64_t half = width / 2, last = (hop + n - 1) / hop;
  const size_t frames = size_t(last + 1);
  const dsp::BiquadCoeffs filter = plosiveLowPass(rate);
  const std::vector<double> mono = meanOfChannels(channels, n);
  const std::vector<double> low = zeroPhaseBiquad(mono.data(), mono.data() + mono.size(), filter);
  std::vector<double> high(mono.size());
  // Plain subtraction gives the upper band only because the low-pass has no phase shift; a delayed
  // low band would leave a remainder here.
  for (size_t i = 0; i < high.size(); ++i) high[i] = mono[i] - low[i];

  std::vector<double> eLow(frames), eHigh(frames), level(frames), contrast(frames), total(frames);
  for (size_t k = 0; k < frames; ++k) {
    // Frame k is centred on sample k * hop, the same positions between which the gains are
    // interpolated at the end.
    const int64_t start = int64_t(k) * hop - half;
    eLow[k] = windowEnergy(low, start, width);
    eHigh[k] = windowEnergy(high, start, width);
    level[k] = decibels(eLow[k]);
    contrast[k] = decibels(eLow[k]) - decibels(eHigh[k]);
    total[k] = decibels(eLow[k] + eHigh[k]);
  }
  std::vector<double> medianContrast(frames), medianLevel(frames), medianTotal(frames);
  std::vector<double> a, b, c;
  for (int64_t k = 0; k <= last; ++k) {
    a.clear();
    b.clear();
    c.clear();
    // The medians span 100 frames either way, about half a second, and fewer at the ends of the
    // recording.
    for (int64_t j = std::max<int64_t>(0, k - 100); j <= std::min(last, k + 100); ++j) {
      a.push_back(contrast[size_t(j)]);
      b.push_back(level[size_t(j)]);
      c.push_back(total[size_t(j)]);
    }
    medianContrast[size_t(k)] = sortedQuantile(a, 0.5);
    medianLevel[size_t(k)] = sortedQuantile(b, 0.5);
    medianTotal[size_t(k)] = sortedQuantile(c, 0.5);
  }
  auto xD = [&](int64_t k) { return contrast[size_t(k)] - medianContrast[size_t(k)]; };
  auto xL = [&](int64_t k) { return level[size_t(k)] - medianLevel[size_t(k)]; };
  auto L = [&](int64_t k) { return level[size_t(k)]; };

  std::vector<double> gain(frames, 1.0);
  std::vector<PlosiveRegion> regions;
  for (int64_t k = 0, fence = 0; k <= last;) {
    // A frame triggers only when it stands out in contrast and in level, is not faint in itself,
    // and is no more than 15 dB below the usual total level. A NaN fails the test.
    if (!(xD(k) >= 10 && L(k) >= -50 && xL(k) >= 10 && L(k) >= medianTotal[size_t(k)] - 15)) {
      ++k;
      continue;
    }
    // From the trigger the region spreads over neighbours that are still 4 dB above their medians;
    // fence stops it from reaching back into a region already treated.
    int64_t s = k, e = k;
    while (s > fence && k - s < 40 && xD(s - 1) >= 4 && xL(s - 1) >= 4) --s;
    while (e < last && e - s + 1 < 40 && xD(e + 1) >= 4 && xL(e + 1) >= 4) ++e;
    int64_t p = s;
    for (int64_t j = s + 1; j <= e; ++j) {
      if (L(j) > L(p)) p = j;
    }
    // A burst must be 10 dB quieter within 20 frames on both sides of its peak. Sustained low
    // sound fails this, as does a peak at the very first or last frame.
    bool before = false, after = false;
    for (int64_t j = std::max<int64_t>(0, p - 20); j < p && !before; ++j) before = L(j) <= L(p) - 10;
    for (int64_t j = p + 1; j <= std::min(last, p + 20) && !after; ++j) after = L(j) <= L(p) - 10;
    if (!(before && after)) {
      k = e + 1;
      continue;
    }
    // Frames more than 20 dB below the peak are trimmed from both ends.
    const double edge = L(p) - 20;
    int64_t stop = e + 1, startFrame = s;
    while (stop > p + 1 && L(stop - 1) < edge) --stop;
    while (startFrame < p && L(startFrame) < edge) ++startFrame;
    for (int64_t f = startFrame; f < stop; ++f) {
      const double d = xD(f), l = xL(f);
      // NaN is tested first because the result of std::min with a NaN depends on the argument
      // order.
      const double x = std::isnan(d) || std::isnan(l) ? NAN : std::min(d, l);
      // The smaller excess becomes the cut: 12 dB gives a gain of about 0.25, which puts the frame
      // back at its median.
      gain[size_t(f)] = x > 0 ? maths::powEs(10, x / -20) : 1.0;
    }
    regions.push_back({std::max<int64_t>(startFrame * hop - half, 0), std::min((stop - 1) * hop + half, n)});
    k = stop;
    fence = stop;
  }
  if (regions.empty()) return 0;

  // A sample in the spans of two regions is treated once.
  std::vector<uint8_t> treated(static_cast<size_t>(n), 0);
  for (const PlosiveRegion& region : regions) std::fill(treated.begin() + region.first, treated.begin() + region.end, 1);
  for (std::vector<double>& channel : channels) {
    const std::vector<double> lowc = zeroPhaseBiquad(channel.data(), channel.data() + channel.size(), filter);
    for (int64_t i = 0; i < n; ++i) {
      if (!treated[size_t(i)]) continue;
      const double t = double(i) / double(hop);
      const size_t j = size_t(std::floor(t));
      // With hop 240, sample 300 lies at 1.25 and takes three quarters of gain 1 and a quarter of
      // gain 2. Frames outside the regions hold 1, which makes the fade at the edges.
      const double g = gain[j] + (gain[std::min(j + 1, frames - 1)] - gain[j]) * (t - double(j));
      // Removing (1 - g) of the low band scales that band by g and leaves the rest of the channel
      // as it was.
      channel[size_t(i)] -= (1 - g) * lowc[size_t(i)];
    }
  }
  return int64_t(regions.size());
}

}  // namespace zent::engine::jobs::vocal_fix
