/*
 * Separates the input into three outputs by masking its spectrum with shares taken from the
 * factorisation. buildKitBinMap comes first and turns the band list round, so that each bin knows
 * its bands. resynthesiseKitChunk then handles one quarter of the frames: it models four groups
 * from w and h, makes masks from them, and overlap-adds the masked frames into its own acc. Sample
 * 0 of acc is the start of the chunk's first frame in the padded input, and neighbouring chunks
 * overlap where their frames do.
 */
#include "engine/jobs/kit/kit_resynthesis.h"

#include <algorithm>

#include "engine/foundations/fft/fft.h"
#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

KitBinMap buildKitBinMap(const KitGeometry& geometry) {
  const int32_t bins = geometry.bins;
  KitBinMap map;
  map.pairs.assign(bins, {});
  map.total.assign(bins, 0.0);
  for (size_t b = 0; b < geometry.bands.size(); ++b) {
    const KitBand& band = geometry.bands[b];
    for (int32_t k = band.lo; k <= band.hi; ++k) {
      const double d = kitBandWeight(band, k);
      if (d > 0 && k >= 0 && k < bins) {
        map.pairs[k].emplace_back(static_cast<int32_t>(b), d);
        map.total[k] += d;
      }
    }
  }
  // firstBin and lastBin bound the bins that some band covers. Both searches stop at a valid index
  // even if no bin is covered.
  int32_t first = 0;
  while (first < bins - 1 && map.total[first] <= 0) ++first;
  map.firstBin = first;
  int32_t last = bins - 1;
  if (first == bins - 1) last = first;
  while (last > first && map.total[last] <= 0) --last;
  map.lastBin = last;
  return map;
}

void resynthesiseKitChunk(int a, const KitGeometry& geometry, const std::vector<std::vector<float>>& input,
                          const std::vector<double>& w, const std::vector<double>& h, const KitBinMap& map,
                          std::vector<std::vector<float>>& acc) {
  const size_t frames = geometry.frames;
  // Rounded up: 91 frames give chunks of 23, 23, 23 and 22. With 5 frames the chunks hold 2, 2 and
  // 1, and the fourth returns with acc empty.
  const size_t d = (frames + 3) / 4;
  const size_t first = a * d;
  const size_t end = std::min(first + d, frames);
  acc.clear();
  if (first >= end) return;
  const int32_t n = geometry.frameSize, hop = geometry.hop, bins = geometry.bins;
  const size_t k = geometry.bands.size(), j = geometry.slots;
  const int channels = geometry.channels;
  // Long enough for the last frame to fit whole: 23 frames with hop 512 and size 2048 need 22 *
  // 512 + 2048 = 13312 samples. Channel c of output g is at g * channels + c.
  acc = zeroChannels<float>(3 * channels, (end - first - 1) * hop + n);

  zent::dsp::RealFft fft(n);
  zent::dsp::AlignedDoubles samples(n), re(bins), im(bins), maskedRe(bins), maskedIm(bins), y(n);
  std::vector<double> model(4 * k);
  std::vector<double> masks(3 * static_cast<size_t>(bins));
  for (size_t f = first; f < end; ++f) {
    std::fill(model.begin(), model.end(), 0.0);
    // Slot m uses the activation from m frames earlier, so frame 0 has one slot and f - m cannot
    // go below zero. Those earlier frames may lie before this chunk, so h must be complete.
    const size_t slots = std::min(f, j - 1) + 1;
    // Templates 2g and 2g + 1 are summed into group g.
    for (int g = 0; g < 4; ++g)
      for (int t = 2 * g; t <= 2 * g + 1; ++t)
        for (size_t m = 0; m < slots; ++m) {
          const double act = h[t * frames + f - m];
          const double* row = w.data() + (t * j + m) * k;
          for (size_t b = 0; b < k; ++b) model[g * k + b] += act * row[b];
        }
    for (int32_t bin = 0; bin < bins; ++bin) {
      // Bins outside the bands borrow the masks of the nearest covered end.
      const int32_t at = std::clamp(bin, map.firstBin, map.lastBin);
      if (map.total[at] > 0) {
        double spread[4] = {};
        for (int g = 0; g < 4; ++g) {
          double s = 0.0;
          for (const auto& [band, weight] : map.pairs[at]) s += weight * model[g * k + band];
          spread[g] = s / map.total[at];
        }
        // Spreads of 3, 1, 0 and 0 give masks of 0.9, 0.1 and 0. The fourth group counts here but
        // gets no mask, so its share is left out of the outputs. The small constant avoids 0 / 0
        // in silence.
        const double e = spread[0] * spread[0] + spread[1] * spread[1] + spread[2] * spread[2] +
                         spread[3] * spread[3] + 1e-12;
        for (int g = 0; g < 3; ++g) masks[g * bins + bin] = spread[g] * spread[g] / e;
      } else {
        // The same formula with all four spreads at 0.25, an equal share of almost a quarter each.
        for (int g = 0; g < 3; ++g) masks[g * bins + bin] = 0.0625 / 0.250000000001;
      }
    }
    for (int c = 0; c < channels; ++c) {
      for (int32_t i = 0; i < n; ++i) {
        const size_t p = f * hop + i;
        const double sample = p >= static_cast<size_t>(n) && p < geometry.length + n ? input[c][p - n] : 0.0;
        samples[i] = sample * geometry.window[i];
      }
      fft.forward(samples.data(), re.data(), im.data());
      for (int g = 0; g < 3; ++g) {
        // Both parts are scaled by the same real mask, so the input's phase is kept.
        for (int32_t bin = 0; bin < bins; ++bin) {
          maskedRe[bin] = masks[g * bins + bin] * re[bin];
          maskedIm[bin] = masks[g * bins + bin] * im[bin];
        }
        fft.inverse(maskedRe.data(), maskedIm.data(), y.data());
        float* to = acc[g * channels + c].data() + (f - first) * hop;
        // The window is applied a second time. Where four frames overlap, its squares add up to
        // 1.5, and acc keeps that factor.
        for (int32_t i = 0; i < n; ++i) to[i] = static_cast<float>(static_cast<double>(to[i]) + geometry.window[i] * y[i]);
      }
    }
  }
}

}  // namespace zent::engine::jobs
