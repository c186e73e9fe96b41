// The view's frames, bands and cells.
#include "engine/jobs/spectral/spectral_view.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"
#include "engine/jobs/spectral/stft_frames.h"

namespace zent::engine::jobs::spectral {

namespace {

// A band of the view: its own bins, or none (first -1) and a centre to
// interpolate at.
struct Band {
  int32_t first = -1;
  int32_t last = -1;
  // In bins, with a fraction: 10.5 lies midway between bins 10 and 11.
  double centre = 0;
};

// x bounded to [lo, hi] in double; NaN gives lo.
double bounded(double x, double lo, double hi) { return x >= lo ? std::min(x, hi) : lo; }

// Row edges are equal steps of the ratio q. With low 20, high 20480 and 10 rows, q is 1024 and
// each row spans an octave, row 0 from 10240 to 20480 Hz.
std::vector<Band> viewBands(const ViewRequest& request, int n, double rate) {
  const double b = rate / n, q = request.high / request.low;
  const int rows = request.rows;
  std::vector<Band> bands(static_cast<size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    const double f0 = request.low * maths::powEs(q, double(rows - 1 - i) / rows);
    const double f1 = request.low * maths::powEs(q, double(rows - i) / rows);
    // Rounding inward keeps the bins between both edges, so a bin exactly on an edge counts for
    // both neighbouring rows. At 48000 Hz with n = 4096 a bin is 11.72 Hz wide: a band from 24 to
    // 30 Hz gives first 3 and last 2, holds no bin and stays at -1.
    const double first = bounded(std::ceil(f0 / b), 0, n / 2 + 1);
    const double last = bounded(std::floor(f1 / b), -1, n / 2);
    Band& band = bands[size_t(i)];
    band.centre = std::sqrt(f0 * f1) / b;
    if (first <= last) {
      band.first = int32_t(first);
      band.last = int32_t(last);
    }
  }
  return bands;
}

}  // namespace

std::vector<float> computeSpectralView(const std::vector<std::vector<float>>& channels, const ViewRequest& request,
                                       const std::function<void(double)>& progress, double rate) {
  // The longer frame keeps bins about as wide at high rates: 48000 / 4096 and 96000 / 8192 are
  // both 11.72 Hz.
  const int n = rate > 70000 ? 8192 : 4096;
  const size_t half = size_t(n / 2), columns = size_t(request.columns), rows = size_t(request.rows);
  const int64_t length = channels.empty() ? 0 : int64_t(channels[0].size());
  const double width = (request.to - request.from) / request.columns;
  // One frame for each started quarter frame of column width: 3000 samples at n = 4096 give
  // ceil(2.93) = 3. Beyond 8 the frames only move further apart.
  const int frames = int(bounded(std::ceil(width / (n / 4)), 1, 8));
  const std::vector<Band> bands = viewBands(request, n, rate);

  std::vector<const float*> inputs;
  for (const auto& channel : channels) inputs.push_back(channel.data());
  StftFrames stft(n, channels.size());
  std::vector<HalfSpectrum> spectra(channels.size(), HalfSpectrum{std::vector<double>(half + 1),
                                                                  std::vector<double>(half + 1)});
  std::vector<double> power(half + 1), peak(half + 1);
  std::vector<float> cells(columns * rows);
  // A full-scale sine centred on a bin reaches magnitude n / 4 under the Hann window, so this
  // factor brings its power to 1, which is 0 dB.
  const double scale = 16.0 / (double(n) * n);

  for (size_t c = 0; c < columns; ++c) {
    std::fill(peak.begin(), peak.end(), 0.0);
    for (int s = 0; s < frames; ++s) {
      const double p = ((s + 0.5) / frames + double(c)) * width + request.from;
      // Frames wholly outside the recording read zeros wherever they start.
      const int64_t start = int64_t(bounded(std::floor(p) - n / 2, -n, double(length + n)));
      // Without channels there is no spectrum to read; peak stays 0 and the cells read as silence.
      if (inputs.empty()) break;
      stft.forward(inputs, length, start, spectra);
      // Channel-mean power (the count is 1 or 2, so the scale is exact); the
      // peak keeps its value against a NaN.
      const double* re0 = spectra[0].re.data();
      const double* im0 = spectra[0].im.data();
      if (spectra.size() == 1) {
        for (size_t k = 0; k <= half; ++k) power[k] = re0[k] * re0[k] + im0[k] * im0[k];
      } else {
        const double* re1 = spectra[1].re.data();
        const double* im1 = spectra[1].im.data();
        for (size_t k = 0; k <= half; ++k) {
          power[k] = ((re0[k] * re0[k] + im0[k] * im0[k]) + (re1[k] * re1[k] + im1[k] * im1[k])) * 0.5;
        }
      }
      for (size_t k = 0; k <= half; ++k) peak[k] = peak[k] < power[k] ? power[k] : peak[k];
    }
    for (size_t i = 0; i < rows; ++i) {
      const Band& band = bands[i];
      double level = 0;
      if (band.first < 0) {
        // The bound keeps both indices inside peak. A centre of 2.25 takes 0.75 of bin 2 and 0.25
        // of bin 3, mixed in power before the logarithm.
        const double centre = std::min(band.centre, double(half));
        const size_t k0 = size_t(centre), k1 = std::min(k0 + 1, half);
        const double f = centre - double(k0);
        level = f * peak[k1] + (1 - f) * peak[k0];
      } else {
        for (int32_t k = band.first; k <= band.last; ++k) level = std::max(level, peak[size_t(k)]);
      }
      cells[i * columns + c] = float(10 * maths::log10(level * scale + 1e-30));
    }
    // 200 columns report after 64, 128 and 192; fewer than 64 report nothing.
    if (c % 64 == 63) progress(double(c + 1) / double(columns));
  }
  return cells;
}

}  // namespace zent::engine::jobs::spectral
