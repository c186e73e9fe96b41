#include "engine/foundations/loudness/true_peak.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/loudness/interpolate.h"
#include "engine/foundations/loudness/sample_source.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine {

namespace {

constexpr int kTaps = TruePeak::kTaps;
constexpr int kHistory = TruePeak::kHistory;
constexpr int kFlushSamples = 25;
constexpr double kPi = 3.141592653589793;
constexpr double kKaiserBeta = 8.0;
constexpr double kHalfWidth = 24.0;

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 2; k <= 158; k += 2) {
    const double q = x / k;
    term = term * (q * q);
    sum = sum + term;
    if (sum * 1e-18 > term) break;
  }
  return sum;
}

// Offers one produced value to the local-maximum detector.
inline void detect(double value, double& p2, double& p1, double& peak) {
  double g = p2;
  double n = value;
  if (p1 < 0) {
    g = -p2;
    n = -value;
  }
  double mag = std::fabs(p1);
  if (mag >= g && mag >= n) {
    const double curv = g - 2.0 * mag + n;
    if (curv < 0) mag = mag + (n - g) * (n - g) / (-8.0 * curv);
    peak = std::max(peak, mag);
  }
  p2 = p1;
  p1 = value;
}

inline bool skipInterpolation(double d23, double d24, double peak) {
  const double quarter = peak / 4.0;
  return -quarter < d23 && d23 < quarter && -quarter < d24 && d24 < quarter;
}

inline double interpolate(const double* d, const double* taps) {
  double sum = 0.0;
  for (int m = 0; m < kTaps; ++m) sum = sum + d[m] * taps[m];
  return sum;
}

inline double finiteOrZero(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

void TruePeak::prepare(double rate) {
  factor = rate < 60000 ? 4 : 2;
  coefficients.assign(static_cast<size_t>(factor - 1) * kTaps, 0.0);
  const double i0Beta = besselI0(kKaiserBeta);
  for (int i = 0; i + 1 < factor; ++i) {
    const double f = static_cast<double>(i + 1) / factor;
    double* taps = coefficients.data() + i * kTaps;
    for (int j = 0; j < kTaps; ++j) {
      const double a = (j - 23) - f;
      const double r = a / kHalfWidth;
      const double window = besselI0(kKaiserBeta * std::sqrt(1.0 - r * r)) / i0Beta;
      const double sinc = zent::maths::sin(kPi * a) / (kPi * a);
      taps[j] = window * sinc;
    }
    double sum = 0.0;
    for (int j = 0; j < kTaps; ++j) sum = sum + taps[j];
    for (int j = 0; j < kTaps; ++j) taps[j] = taps[j] / sum;
  }
  std::fill(std::begin(history), std::end(history), 0.0);
  previous2 = 0.0;
  previous1 = 0.0;
  peak = 0.0;
}

void TruePeak::push(double x) {
  const int w = writeIndex;
  history[w] = x;
  history[w + kHistory] = x;
  const double* d = history + (w + 17) % kHistory;
  writeIndex = (w + 1) % kHistory;
  outputs[0] = d[23];
  int count = 1;
  if (!skipInterpolation(d[23], d[24], peak)) {
    count = factor;
    for (int i = 0; i + 1 < factor; ++i) outputs[1 + i] = interpolate(d, coefficients.data() + i * kTaps);
  }
  double p2 = previous2;
  double p1 = previous1;
  for (int v = 0; v < count; ++v) detect(outputs[v], p2, p1, peak);
  previous2 = p2;
  previous1 = p1;
}

void TruePeak::flush() {
  for (int i = 0; i < kFlushSamples; ++i) push(0.0);
}

double TruePeak::pushSamples(const double* samples, size_t count) {
  // One block: the 64 samples before it (oldest first) and then its own.
  constexpr int kBlock = 512;
  constexpr int kGroups = kBlock / 4;
  constexpr int kLead = kHistory - (kTaps - 1);  // offset of the first D[0] in buf
  double buf[kHistory + kBlock + 4];
  double interpolated[3 * kBlock];
  uint8_t want[kGroups];
  const int phases = factor - 1;
  const double* taps = coefficients.data();
  double largest = 0.0;

  for (int i = 0; i < kHistory; ++i) buf[i] = history[(writeIndex + i) % kHistory];
  size_t done = 0;
  while (done < count) {
    const int n = static_cast<int>(std::min<size_t>(kBlock, count - done));
    for (int j = 0; j < n; ++j) {
      const double x = finiteOrZero(samples[done + j]);
      largest = std::max(largest, std::fabs(x));
      buf[kHistory + j] = x;
    }
    for (int j = n; j < n + 4; ++j) buf[kHistory + j] = 0.0;

    // Pushes that the peak at the block's start does not skip; the peak only
    // grows, so every push that is not skipped later lies among them.
    const int groups = (n + 3) / 4;
    for (int g = 0; g < groups; ++g) {
      bool any = false;
      for (int j = 4 * g; j < std::min(n, 4 * g + 4); ++j) {
        const double* d = buf + kLead + j;
        any = any || !skipInterpolation(d[23], d[24], peak);
      }
      want[g] = any;
    }
    detail::interpolateGroups(buf + kLead, taps, phases, want, groups, interpolated, kBlock);

    double p2 = previous2;
    double p1 = previous1;
    for (int j = 0; j < n; ++j) {
      const double* d = buf + kLead + j;
      outputs[0] = d[23];
      if (skipInterpolation(d[23], d[24], peak)) {
        detect(outputs[0], p2, p1, peak);
        continue;
      }
      for (int i = 0; i < phases; ++i) {
        // Only a NaN peak can reach a push the block's start skipped.
        outputs[1 + i] = want[j / 4] ? interpolated[i * kBlock + j] : interpolate(d, taps + i * kTaps);
      }
      for (int v = 0; v <= phases; ++v) detect(outputs[v], p2, p1, peak);
    }
    previous2 = p2;
    previous1 = p1;
    done += n;
    // Keep the last 64 samples in front of the next block.
    std::copy(buf + n, buf + n + kHistory, buf);
  }
  writeIndex = static_cast<int32_t>((writeIndex + count) % kHistory);
  for (int i = 0; i < kHistory; ++i) {
    const int at = (writeIndex + i) % kHistory;
    history[at] = buf[i];
    history[at + kHistory] = buf[i];
  }
  return largest;
}

double measureTruePeak(const Audio& audio) {
  const detail::AudioSource source(audio);
  const detail::Peaks peaks = detail::measurePeaks(source, audio.rate);
  return detail::peakDb(peaks.combined());
}

}  // namespace zent::engine
