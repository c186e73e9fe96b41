/*
 * Derives the frame layout, window and bands from the rate and length, then measures each frame's
 * magnitude in each band. makeKitGeometry comes first, and analyseKitFrames reads its result
 * without changing it. A band is stored only as a range of bins; kitBandWeight computes its
 * triangle on demand.
 */
#include "engine/jobs/kit/kit_geometry.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/fft/fft.h"

namespace zent::engine::jobs {

// Every three consecutive edges make one band, so neighbouring bands overlap. The loop stops at 98
// edges, which gives at most 96 bands.
std::vector<KitBand> buildKitBands(int32_t bins, double binHz, double maxHz) {
  const double top = std::min(maxHz, (bins - 1) * binHz);
  std::vector<double> edges;
  double f = 30.0;
  while (edges.size() <= 97) {
    edges.push_back(f);
    // The wider step wins. At 44100 Hz with 2048-sample frames a bin is about 21.5 Hz, so the edge
    // after 30 is about 73, and the ratio takes over only above roughly 352 Hz.
    const double next = std::max(f + 2.0 * binHz, f * 1.122462048309373);
    if (next > top) break;
    f = next;
  }
  // Too few edges for a triangle: the single default band covers bin 0 alone, with weight 1.
  if (edges.size() < 3) return {KitBand{}};
  std::vector<KitBand> bands;
  for (size_t k = 0; k + 2 < edges.size(); ++k) {
    KitBand b;
    // Starting at bin 1 or above keeps the constant part of the signal out of the band.
    b.lo = std::max<int32_t>(1, static_cast<int32_t>(std::floor(edges[k] / binHz)));
    b.centre = std::max<int32_t>(b.lo, static_cast<int32_t>(std::round(edges[k + 1] / binHz)));
    b.hi = std::min<int32_t>(bins - 1, std::max<int32_t>(b.centre + 1, static_cast<int32_t>(std::ceil(edges[k + 2] / binHz))));
    b.centreHz = edges[k + 1];
    bands.push_back(b);
  }
  return bands;
}

// The added ones keep the outermost bins above zero: lo 4, centre 6, hi 9 gives 1/3, 2/3, 1, 3/4,
// 2/4, 1/4.
double kitBandWeight(const KitBand& band, int32_t k) {
  if (k < band.lo || k > band.hi) return 0.0;
  if (k <= band.centre)
    return band.lo == band.centre ? 1.0 : static_cast<double>(k - band.lo + 1) / (band.centre - band.lo + 1);
  return static_cast<double>(band.hi - k + 1) / (band.hi - band.centre + 1);
}

double kitBandWeightSum(const KitBand& band) {
  double sum = 0.0;
  for (int32_t k = band.lo; k <= band.hi; ++k) sum += kitBandWeight(band, k);
  return sum;
}

std::vector<double> kitWindow(int32_t n) {
  std::vector<double> w(std::max(0, n));
  for (int32_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * i / n);
  return w;
}

KitGeometry makeKitGeometry(int32_t rate, int channels, size_t length, unsigned threads) {
  KitGeometry g;
  g.rate = rate;
  g.frameSize = rate <= 50000 ? 2048 : rate <= 100000 ? 4096 : 8192;
  g.hop = g.frameSize / 4;
  g.bins = g.frameSize / 2 + 1;
  g.binHz = static_cast<double>(rate) / g.frameSize;
  g.channels = channels;
  g.length = length;
  g.padded = length + 2 * static_cast<size_t>(g.frameSize);
  // One second at 44100 Hz gives (44100 + 2048) / 512 + 1 = 91 frames, and an empty input still
  // gives 5. The last frame ends within the padded length.
  g.frames = (length + g.frameSize) / g.hop + 1;
  g.slots = std::max<int32_t>(2, static_cast<int32_t>(std::lround(rate * 0.14 / g.hop)));
  g.threads = threads;
  g.window = kitWindow(g.frameSize);
  g.bands = buildKitBands(g.bins, g.binHz, 22050.0);
  return g;
}

// The transform and buffers belong to the call and only rows from..to are written, so separate
// ranges can run on separate threads. v must already have its full size.
void analyseKitFrames(const KitGeometry& geometry, const std::vector<std::vector<float>>& input, size_t from,
                      size_t to, std::vector<float>& v) {
  const int32_t n = geometry.frameSize;
  const size_t k = geometry.bands.size();
  zent::dsp::RealFft fft(n);
  zent::dsp::AlignedDoubles samples(n), re(geometry.bins), im(geometry.bins);
  std::vector<double> power(geometry.bins);
  for (size_t i = from; i < to; ++i) {
    std::fill(power.begin(), power.end(), 0.0);
    for (const std::vector<float>& x : input) {
      for (int32_t m = 0; m < n; ++m) {
        // p counts from the start of the front padding, so p - n is the place in the input.
        const size_t p = i * geometry.hop + m;
        const double sample = p >= static_cast<size_t>(n) && p < geometry.length + n ? x[p - n] : 0.0;
        samples[m] = sample * geometry.window[m];
      }
      fft.forward(samples.data(), re.data(), im.data());
      // Power is averaged before the root is taken, so channels of opposite phase do not cancel.
      for (int32_t b = 0; b < geometry.bins; ++b) power[b] += (re[b] * re[b] + im[b] * im[b]) / geometry.channels;
    }
    for (size_t b = 0; b < k; ++b) {
      const KitBand& band = geometry.bands[b];
      double sum = 0.0;
      for (int32_t bin = band.lo; bin <= band.hi; ++bin) sum += std::sqrt(power[bin]) * kitBandWeight(band, bin);
      v[i * k + b] = static_cast<float>(sum);
    }
  }
}

}  // namespace zent::engine::jobs
