#include "engine/processors/dynamics/peak_core.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/loudness/true_peak_kernels.h"
#include "engine/foundations/maths/bessel.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr double kPi = 3.141592653589793;

}  // namespace

void designTruePeakPhases(int taps, double beta, double* table) {
  const double half = taps / 2;
  const double i0Beta = maths::besselI0(beta);
  for (int p = 0; p < kPeakPhases; ++p) {
    const double d = (p + 1) * 0.125;
    double* row = table + p * taps;
    double sum = 0.0;
    for (int j = 0; j < taps; ++j) {
      const double f = (j - half + 1) - d;
      const double sinc = f == 0.0 ? 1.0 : maths::sin(kPi * f) / (kPi * f);
      const double q = f / half;
      const double w = std::fabs(q) < 1.0 ? maths::besselI0(beta * std::sqrt(1.0 - q * q)) / i0Beta : 0.0;
      row[j] = sinc * w;
      sum += row[j];
    }
    for (int j = 0; j < taps; ++j) row[j] /= sum;
  }
}

const double* peakInterpolationTable() {
  static const std::array<double, kPeakPhases * 48> table = [] {
    std::array<double, kPeakPhases * 48> t{};
    designTruePeakPhases(48, 10.0, t.data());
    return t;
  }();
  return table.data();
}

namespace {

// The plain sums, tap-major and four outputs to a vector; each output still
// sums its taps from 0.0 in order. n is rounded up to a multiple of 4.
typedef double Four __attribute__((vector_size(32), aligned(8), may_alias));

void interpolatePlain(const double* history, const double* table, int taps, int n, double* phases) {
  const int rounded = (n + 3) & ~3;
  for (int p = 0; p < kPeakPhases; ++p) {
    const double* h = table + p * taps;
    double* out = phases + p * kPeakPhaseStride;
    for (int i = 0; i < rounded; ++i) out[i] = 0.0;
    for (int j = 0; j < taps; ++j) {
      const double c = h[j];
      const double* x = history + j;
      for (int i = 0; i < rounded; i += 4) {
        *reinterpret_cast<Four*>(out + i) += *reinterpret_cast<const Four*>(x + i) * c;
      }
    }
  }
}

}  // namespace

void interpolatePeakPhases(const double* history, const double* table, int taps, int n, double* phases) {
  static const bool avx2 = kernelsAvx2();
  if (avx2) {
    interpolatePeakPhasesAvx2(history, table, taps, n, phases);
    return;
  }
  if (taps == 48) {
    // The true-peak meter's dispatched 48-tap kernel, one phase at a time:
    // the same sums in the same order, four outputs per step.
    static const std::array<uint8_t, kPeakPhaseStride / 4> every = [] {
      std::array<uint8_t, kPeakPhaseStride / 4> all{};
      all.fill(1);
      return all;
    }();
    const engine::detail::TruePeakKernels& kernels = engine::detail::truePeakKernels();
    const int groups = (n + 3) / 4;
    for (int p = 0; p < kPeakPhases; ++p) {
      kernels.interpolateGroups(history, table + p * taps, 1, every.data(), groups, phases + p * kPeakPhaseStride,
                                kPeakPhaseStride);
    }
    return;
  }
  interpolatePlain(history, table, taps, n, phases);
}

double largestTapSum(const double* table, int taps) {
  double largest = 0.0;
  for (int p = 0; p < kPeakPhases; ++p) {
    double sum = 0.0;
    for (int h = 0; h < taps; ++h) sum += std::fabs(table[p * taps + h]);
    largest = std::max(largest, sum);
  }
  return largest;
}

void truePeakBlockGeneric(const double* centre, const double* phases, int n, double* points, double* peaks) {
  double y0 = points[0], y1 = points[1];
  for (int i = 0; i < n; ++i) {
    double peak = std::fabs(centre[i]);
    for (int p = 0; p <= kPeakPhases; ++p) {
      const double x = p == 0 ? centre[i] : phases[(p - 1) * kPeakPhaseStride + i];
      peak = std::max({peak, parabolicPeak(y0, y1, x), std::fabs(x)});
      y0 = y1;
      y1 = x;
    }
    peaks[i] = peak;
  }
  points[0] = y0;
  points[1] = y1;
}

void truePeakBlock(const double* centre, const double* phases, int n, double* points, double* peaks) {
  static const bool avx2 = kernelsAvx2();
  if (avx2) {
    truePeakBlockAvx2(centre, phases, n, points, peaks);
  } else {
    truePeakBlockGeneric(centre, phases, n, points, peaks);
  }
}

void clipAntiderivatives(double* mean, double* moment, double a, double b, double T, double K) {
  const double m = (a + b) / 2;
  if (T >= std::fabs(m)) {
    *mean = *moment = 0.0;
    return;
  }
  const double s = m < 0.0 ? -1.0 : 1.0;
  const double p0 = s * a;
  const double p1 = s * b;
  double mu, mo;
  if (K > 0.0 && std::fabs(m) < T + 2 * K) {
    const double A = (p0 - T) / K;
    const double D = (p1 - p0) / K;
    const double A2 = A * A, A3 = A2 * A, A4 = A3 * A;
    const double D2 = D * D, D3 = D2 * D, D4 = D3 * D;
    mu = K * ((A3 + 1.5 * A2 * D + A * D2 + D3 / 4) / 4 - (A4 + 2 * A3 * D + 2 * A2 * D2 + A * D3 + D4 / 5) / 16);
    mo = K * ((A3 / 2 + A2 * D + 0.75 * A * D2 + D3 / 5) / 4 -
              (A4 / 2 + 4.0 / 3.0 * A3 * D + 1.5 * A2 * D2 + 0.8 * A * D3 + D4 / 6) / 16);
  } else {
    mu = (p0 + p1) / 2 - (T + K);
    mo = p0 / 6 + p1 / 3 - (T + K) / 2;
  }
  *mean = s * mu;
  *moment = s * mo;
}

void clipSegmentAdaa(ClipSegment& segment) {
  const double a = segment.previous;
  const double b = segment.current;
  const double T = segment.threshold;
  const double K = segment.knee;
  if (a >= -T && a <= T && b >= -T && b <= T) {
    segment.mean = segment.moment = 0.0;
    return;
  }
  const double g = T + 2 * K;
  double points[4];
  int count = 0;
  auto consider = [&](double x) {
    if ((a < x && x < b) || (b < x && x < a)) points[count++] = x;
  };
  if (b > a) {
    consider(-g);
    if (K > 0.0) {
      consider(-T);
      consider(T);
    }
    consider(g);
  } else if (b < a) {
    consider(g);
    if (K > 0.0) {
      consider(T);
      consider(-T);
    }
    consider(-g);
  }
  if (count == 0) {
    clipAntiderivatives(&segment.mean, &segment.moment, a, b, T, K);
    return;
  }
  double mean = 0.0, moment = 0.0;
  double x0 = a, u0 = 0.0;
  for (int i = 0; i <= count; ++i) {
    const double x1 = i < count ? points[i] : b;
    const double u1 = i < count ? (x1 - a) / (b - a) : 1.0;
    const double r = u1 - u0;
    if (r > 0.0) {
      double m, mu;
      clipAntiderivatives(&m, &mu, x0, x1, T, K);
      mean += r * m;
      moment += r * (r * mu + u0 * m);
    }
    x0 = x1;
    u0 = u1;
  }
  segment.mean = mean;
  segment.moment = moment;
}

void AdaaExcess::run(int channel, double* z, int count, double threshold, double knee, bool active) {
  double partial = partial_[static_cast<size_t>(channel)];
  double last = last_[static_cast<size_t>(channel)];
  double* ring = ring_[static_cast<size_t>(channel)].data();
  const int factor = factor_;
  int index = index_;
  ClipSegment segment;
  segment.threshold = threshold;
  segment.knee = knee;
  for (int k = 0; k < count; ++k) {
    double completed = 0.0;
    if (active) {
      segment.previous = last;
      segment.current = z[k];
      clipSegmentAdaa(segment);
      completed = partial + segment.mean - segment.moment;
      partial = segment.moment;
    }
    last = z[k];
    z[k] = ring[index];
    ring[(index + factor - 1) % factor] = completed;
    index = (index + 1) % factor;
  }
  partial_[static_cast<size_t>(channel)] = active ? partial : 0.0;
  last_[static_cast<size_t>(channel)] = last;
  if (channel == 1) index_ = index;
}

void AdaaExcess::reset() {
  partial_ = {};
  last_ = {};
  for (auto& ring : ring_) ring.fill(0.0);
}

void OversampledClip::prepare(double sampleRate) {
  const bool low = sampleRate < 60000.0;
  stages_ = low ? 3 : 2;
  latency_ = low ? 93 : 89;
  adaa_.setFactor(1 << stages_);
  for (OversamplingChain& chain : chains_) chain.prepare(stages_, kMaxBlock);
}

void OversampledClip::excess(int channel, const double* input, double* output, int n, double ceiling) {
  OversamplingChain& chain = chains_[static_cast<size_t>(channel)];
  double* z = chain.up(input, n, stages_);
  const double T = 0.8 * ceiling;
  adaa_.run(channel, z, n << stages_, T, ceiling - T, active);
  chain.down(n, stages_, output);
}

void OversampledClip::reset() {
  adaa_.reset();
  for (OversamplingChain& chain : chains_) chain.reset();
}

}  // namespace zent::dsp
