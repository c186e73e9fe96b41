/*
 * Fits a built-in table of decibel spectrograms to the bands, hop and rate of the split, then uses
 * the result to guess when each template sounds. prepareKitTemplates has to run first, since
 * initialKitActivations weighs the level rises of each frame with the onset weights it produces.
 * Both write flat arrays with the template as the outermost index.
 */
#include "engine/jobs/kit/kit_templates.h"

#include <algorithm>
#include <cmath>

namespace zent::engine::jobs {

void prepareKitTemplates(const KitGeometry& geometry, std::vector<double>& w0, std::vector<double>& onset) {
  static const std::vector<KitBand> reference = buildKitBands(1025, 21.533203125, 1e300);
  const size_t k = geometry.bands.size();
  const int32_t j = geometry.slots;
  std::vector<double> referenceWidth(reference.size());
  // Widths are in Hz; dividing by them turns a band's amplitude into a density that carries over
  // to bands of another width.
  for (size_t r = 0; r < reference.size(); ++r) referenceWidth[r] = kitBandWeightSum(reference[r]) * 21.533203125;
  const int last = static_cast<int>(reference.size()) - 1;  // 41

  w0.assign(8 * j * k, 0.0);
  onset.assign(8 * k, 0.0);
  for (int t = 0; t < 8; ++t) {
    auto amplitude = [t](int slot, int band) {
      return exp10(-static_cast<double>(kitTemplateTable[t].attenuation[slot][band]) / 20.0);
    };
    double* w = w0.data() + static_cast<size_t>(t) * j * k;
    for (size_t b = 0; b < k; ++b) {
      const double q = geometry.bands[b].centreHz;
      const double beta = kitBandWeightSum(geometry.bands[b]) * geometry.binHz;
      int r = 0;
      while (r < last && reference[r + 1].centreHz <= q) ++r;
      const int r1 = std::min(r + 1, last);
      // phi stays 0 at or below the first centre and in the last band, where r1 equals r and the
      // logarithm below would divide by zero.
      double phi = 0.0;
      if (r != last && q > reference[0].centreHz)
        phi = std::clamp(std::log(q / reference[r].centreHz) / std::log(reference[r1].centreHz / reference[r].centreHz),
                         0.0, 1.0);
      for (int32_t m = 0; m < j; ++m) {
        // tau counts slots of 512 samples at 44100 Hz: with hop 1024 at that rate, m = 3 gives 6.
        // Later times stay on slot 11.
        const double tau =
            std::min(11.0, static_cast<double>(m) * geometry.hop / geometry.rate * 44100.0 * 0.001953125);
        const int s = static_cast<int>(std::floor(tau));
        // At tau = 11 this yields 11 rather than 12, which keeps the lookup inside the table.
        const int s1 = std::min(s, 10) + 1;
        const double theta = tau - s;
        w[m * k + b] = beta * ((1 - theta) * (phi * amplitude(s, r1) / referenceWidth[r1] +
                                              (1 - phi) * amplitude(s, r) / referenceWidth[r]) +
                               theta * (phi * amplitude(s1, r1) / referenceWidth[r1] +
                                        (1 - phi) * amplitude(s1, r) / referenceWidth[r])) +
                       1e-12;
      }
    }
    double sum = 0.0;
    for (size_t i = 0; i < static_cast<size_t>(j) * k; ++i) sum += w[i];
    for (size_t i = 0; i < static_cast<size_t>(j) * k; ++i) w[i] /= sum;
    for (int32_t m = 0; m < std::min(j, 3); ++m)
      for (size_t b = 0; b < k; ++b) onset[t * k + b] += w[m * k + b];
  }
}

void initialKitActivations(const std::vector<float>& v, size_t frames, size_t bands, const std::vector<double>& onset,
                           std::vector<double>& h) {
  h.assign(8 * frames, 0.0);
  for (int t = 0; t < 8; ++t) {
    const double* o = onset.data() + t * bands;
    double total = 0.0;
    for (size_t b = 0; b < bands; ++b) total += o[b];
    for (size_t i = 0; i < frames; ++i) {
      double rise = 0.0;
      for (size_t b = 0; b < bands; ++b) {
        // The frame before the first counts as silence, so material that starts at full level
        // registers as a rise.
        const double before = i == 0 ? 0.0 : static_cast<double>(v[(i - 1) * bands + b]);
        rise += std::max(0.0, static_cast<double>(v[i * bands + b]) - before) * o[b];
      }
      // Dividing by total gives a weighted mean of the rises.
      h[t * frames + i] = rise / total + 1e-9;
    }
  }
}

}  // namespace zent::engine::jobs
