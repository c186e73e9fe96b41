/*
 * Finds candidate pitch lags of a signal block. The power spectrum yields the autocorrelation,
 * which is divided by the energy of the overlapping parts; the highest point of each later
 * positive lobe is stored, then its value is refined between lags.
 */
#include "engine/tune/processor/nsdf_peaks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engine/tune/kernel/tables.h"

namespace zent::tune {

int nsdfPeaks(dsp::RealFft& fft, int n, double minLag, double maxLag, const NsdfBuffers& buffers, double* peakLag,
              double* peakValue, int maxPeaks, double& largest) {
  const int size = fft.size();
  double* x = buffers.input;
  // Zeros keep the circular correlation from wrapping at lags up to size - n.
  std::fill(x + n, x + size, 0.0);
  fft.forward(x, buffers.spectrumRe, buffers.spectrumIm);
  for (int k = 0; k <= size / 2; ++k) {
    const double re = buffers.spectrumRe[k], im = buffers.spectrumIm[k];
    buffers.spectrumRe[k] = re * re + im * im;
    buffers.spectrumIm[k] = 0;
  }
  fft.inverse(buffers.spectrumRe, buffers.spectrumIm, buffers.autocorr);
  const double* r = buffers.autocorr;
  double* nsdf = buffers.nsdf;
  double* energy = buffers.energy;

  const int top = static_cast<int>(std::min(maxLag + 2, n - 1.0));
  const int end = std::min(top + 8, n - 1);
  double m = 0;
  for (int j = 0; j < n; ++j) m += x[j] * x[j];
  m *= 2;
  energy[0] = m;
  nsdf[0] = 1;
  for (int k = 1; k <= end; ++k) {
    // Drops the samples that no longer overlap: for n = 4, lag 1 loses x[0] and x[3].
    m = m - x[k - 1] * x[k - 1] - x[n - k] * x[n - k];
    energy[k] = m;
    nsdf[k] = m > 1e-20 ? 2 * r[k] / m : 0;
  }

  // The largest value of each positive lobe after the first.
  int count = 0;
  const auto store = [&](int p) {
    if (count >= maxPeaks || p < minLag || p > maxLag) return;
    const double a = nsdf[p - 1], v = nsdf[p], c = nsdf[p + 1];
    const double curvature = a - 2 * v + c;
    // Vertex of a parabola: neighbours 0.8 and 0.7 around 0.9 shift the lag by -0.17.
    peakLag[count] = curvature < 0 ? p + (a - c) / (2 * curvature) : p;
    peakValue[count] = v;
    ++count;
  };
  int k = 1;
  while (k < top && nsdf[k] > 0) ++k;
  bool open = false;
  double best = 0;
  int bestLag = 0;
  for (; k < top; ++k) {
    const double v = nsdf[k];
    if (v > 0) {
      if (!open || v > best) {
        best = v;
        bestLag = k;
      }
      open = true;
    } else if (open) {
      open = false;
      store(bestLag);
    }
  }
  // A maximum on the last scanned lag may still be rising, so it is dropped.
  if (open && bestLag < top - 1) store(bestLag);

  // Each value refined at its fractional lag.
  const TuneTables& tables = tuneTables();
  for (int c = 0; c < count; ++c) {
    const double t = peakLag[c];
    const double i = std::floor(t);
    const double f = t - i;
    const int ii = static_cast<int>(i);
    const double mt = energy[ii] + f * (energy[ii + 1] - energy[ii]);
    double& value = peakValue[c];
    if (mt > 1e-20) {
      // f of 0.3 gives row 38, blended 0.4 towards row 39.
      const int q = static_cast<int>(std::floor(128 * f));
      const double blend = 128 * f - q;
      double sum = 0;
      for (int j = 0; j < kSincTaps; ++j) {
        const double w0 = tables.sinc[q][j];
        // The autocorrelation is symmetric, so negative lags are mirrored.
        sum += (w0 + (tables.sinc[q + 1][j] - w0) * blend) * r[std::abs(ii + j - 7)];
      }
      value = std::max(value, 2 * sum / mt);
    } else if (value < 0) {
      value = 0;
    }
    // Without peaks, largest keeps the caller's value.
    largest = c == 0 ? value : std::max(largest, value);
  }
  return count;
}

}  // namespace zent::tune
