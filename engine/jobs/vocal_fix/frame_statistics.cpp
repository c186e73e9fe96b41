/*
 * Gives the vocal fix's analyses an interpolated quantile and an autocorrelation computed through
 * the power spectrum.
 */
#include "engine/jobs/vocal_fix/frame_statistics.h"

#include <algorithm>
#include <cmath>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs::vocal_fix {

double sortedQuantile(std::vector<double>& values, double p) {
  std::sort(values.begin(), values.end(), nanLastLess);
  // For 4 values and p = 0.75 the position is 2.25: the third value plus a quarter of the step to
  // the fourth.
  const double position = p * double(values.size() - 1);
  const size_t i0 = size_t(std::floor(position)), i1 = std::min(i0 + 1, values.size() - 1);
  return values[i0] + (values[i1] - values[i0]) * (position - double(i0));
}

void autocorrelationByFft(const dsp::Fft& fft, dsp::AlignedDoubles& re, dsp::AlignedDoubles& im) {
  std::fill(im.begin(), im.end(), 0.0);
  fft.forward(re.data(), im.data());
  for (size_t k = 0; k < re.size(); ++k) {
    // The inverse of the power spectrum is a circular autocorrelation; the frame's zero padding
    // keeps wrapped products out of the lags.
    re[k] = re[k] * re[k] + im[k] * im[k];
    im[k] = 0;
  }
  fft.inverse(re.data(), im.data());
}

}  // namespace zent::engine::jobs::vocal_fix
