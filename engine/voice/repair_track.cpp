// Hum frequency tracking: phase steps of the hum's low harmonics between
// one-second frames, combined robustly, then a two-state Kalman filter and
// Rauch-Tung-Striebel smoother with noise levels of maximum likelihood.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "engine/voice/repair.h"
#include "engine/voice/repair_frames.h"

namespace zent::engine::jobs {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr int32_t kTrackedHarmonics = 8;
constexpr double kClamp = 1;        // Hz either side of the plan's frequency
constexpr double kOutlier = 4;      // innovations beyond 4 sigma

// State, covariance and log-likelihood of the filter over the deviations.
struct Gaussian {
  // x0 is the deviation in Hz and x1 its change per step. The covariance is symmetric, so three
  // terms hold it.
  double x0 = 0, x1 = 0;
  double p00 = 0, p01 = 0, p11 = 0;
};

// One filter run. With `predicted` and `filtered` it keeps every step.
double filterRun(const std::vector<double>& d, double q, double rm, std::vector<Gaussian>* predicted,
                 std::vector<Gaussian>* filtered) {
  // Starts at the first measurement with no slope. The wide covariance, in units of rm, lets the
  // next measurements set the state quickly.
  Gaussian s{d[0], 0, 10000 * rm, 0, 100 * rm};
  double logLikelihood = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    // The prediction adds the slope to the level. Process noise q enters only the slope, so the
    // track drifts smoothly and does not jump.
    Gaussian p{s.x0 + s.x1, s.x1, s.p00 + 2 * s.p01 + s.p11, s.p01 + s.p11, s.p11 + q};
    const double y = d[i] - p.x0;
    const double spread = p.p00 + rm;
    if (std::fabs(y) > kOutlier * std::sqrt(spread)) {
      s = p;
      // An outlier leaves the state at its prediction but costs as much as an innovation of
      // exactly 4 sigma. Without that charge, noise levels that reject many points would look more
      // likely.
      logLikelihood -= 0.5 * (maths::log(spread) + kOutlier * kOutlier);
    } else {
      const double k0 = p.p00 / spread, k1 = p.p01 / spread;
      s = {p.x0 + k0 * y, p.x1 + k1 * y, (1 - k0) * p.p00, (1 - k0) * p.p01, p.p11 - k1 * p.p01};
      logLikelihood -= 0.5 * (y * y / spread + maths::log(spread));
    }
    if (predicted) (*predicted)[i] = p;
    if (filtered) (*filtered)[i] = s;
  }
  return logLikelihood;
}

// The value at position floor(c/2) of the ascending absolute differences.
double middleStep(const std::vector<double>& values) {
  // Needs at least two values, or there is no middle to read. The length check in trackHum ensures
  // two steps or more.
  std::vector<double> steps(values.size() - 1);
  for (size_t i = 0; i + 1 < values.size(); ++i) steps[i] = std::fabs(values[i + 1] - values[i]);
  const auto middle = steps.begin() + static_cast<ptrdiff_t>(steps.size() / 2);
  std::nth_element(steps.begin(), middle, steps.end(), nanLastLess);
  return *middle;
}

// v[j] e^(-i j w) for j < size.
void demodulator(const std::vector<double>& window, double omega, std::vector<double>& re, std::vector<double>& im) {
  Rotor phase(omega, 0);
  for (size_t j = 0; j < window.size(); ++j, phase.next()) {
    re[j] = window[j] * phase.cos();
    im[j] = -window[j] * phase.sin();
  }
}

}  // namespace

// Interpolates linearly between points, with t in samples. Before the first point and after the
// last, the nearest segment's line is continued, not held level; a single frequency holds
// everywhere.
double HumTrack::valueAt(double t) const {
  const size_t count = frequencies.size();
  if (count == 1) return frequencies[0];
  const double x = (t - start) / step;
  size_t i = 0;
  if (x >= static_cast<double>(count - 1)) {
    i = count - 2;
  } else if (x > 0) {
    i = static_cast<size_t>(x);
  }
  return frequencies[i] + (frequencies[i + 1] - frequencies[i]) * (x - static_cast<double>(i));
}

// Returns a constant track at the given frequency when that is not positive, when the recording is
// too short for two steps, or when no harmonic can be tracked.
HumTrack trackHum(const std::vector<float>& mono, const std::vector<int32_t>& harmonics, double rate,
                  double frequency) {
  HumTrack track{0, 1, {frequency}};
  const int64_t width = static_cast<int64_t>(std::floor(rate + 0.5));
  const int64_t hop = width / 4;
  const int64_t length = static_cast<int64_t>(mono.size());
  if (!(frequency > 0) || length < width + 2 * hop) return track;
  const double limit = std::min(0.45 * rate, 20000.0);
  std::vector<int32_t> tracked;
  for (int32_t h : harmonics) {
    if (h <= kTrackedHarmonics && h * frequency < limit) tracked.push_back(h);
  }
  if (tracked.empty()) return track;

  // At 48000, ten seconds give (480000 - 48000) / 12000 = 36 steps between 37 frames.
  const int64_t steps = (length - width) / hop;  // Q; frames 0..Q
  const size_t q = static_cast<size_t>(steps);
  const std::vector<double> window = dsp::periodicHann(static_cast<int>(width));
  if (static_cast<int64_t>(window.size()) != width) throw std::bad_alloc();
  std::vector<double> kernelRe(window.size()), kernelIm(window.size());
  // p(h, i): the deviation each harmonic's phase step implies, in Hz.
  std::vector<std::vector<double>> deviation(tracked.size(), std::vector<double>(q));
  std::vector<double> sigma(tracked.size());
  for (size_t t = 0; t < tracked.size(); ++t) {
    const int32_t h = tracked[t];
    const double omega = kTwoPi * h * frequency / rate;
    demodulator(window, omega, kernelRe, kernelIm);
    // A hop is a quarter second, so 1 Hz of error turns the fundamental by a quarter turn. A phase
    // step is known only within half a turn either way, which covers 2 Hz for the fundamental but
    // 0.25 Hz for the eighth harmonic.
    const double radiansPerHertz = h * kTwoPi * static_cast<double>(hop) / rate;
    double lastRe = 0, lastIm = 0;
    for (int64_t m = 0; m <= steps; ++m) {
      const float* x = mono.data() + m * hop;
      double sumRe = 0, sumIm = 0;
      for (int64_t j = 0; j < width; ++j) {
        sumRe += x[j] * kernelRe[static_cast<size_t>(j)];
        sumIm += x[j] * kernelIm[static_cast<size_t>(j)];
      }
      // Remove the nominal phase of the frame's start.
      const double phase = static_cast<double>(m * hop) * omega;
      const double c = maths::cos(phase), s = maths::sin(phase);
      const double zRe = sumRe * c + sumIm * s, zIm = sumIm * c - sumRe * s;
      if (m > 0) {
        // The angle of this frame's value times the conjugate of the last one, which is the phase
        // step wrapped to half a turn either way.
        const double angle = maths::atan2(zIm * lastRe - zRe * lastIm, zRe * lastRe + zIm * lastIm);
        deviation[t][static_cast<size_t>(m - 1)] = angle / radiansPerHertz;
      }
      lastRe = zRe;
      lastIm = zIm;
    }
    // The typical jump between neighbouring steps measures a harmonic's noise, since real hum
    // drifts slowly. The floor keeps its weight finite when the steps are constant.
    sigma[t] = std::max(1e-9, middleStep(deviation[t]));
  }

  // Weighted median and weighted mean of the harmonics near it, per step.
  std::vector<double> weight(tracked.size());
  double half = 0;
  for (size_t t = 0; t < tracked.size(); ++t) {
    weight[t] = 1 / (sigma[t] * sigma[t]);
    half += weight[t];
  }
  half *= 0.5;
  std::vector<double> d(q);
  std::vector<size_t> order(tracked.size());
  for (size_t i = 0; i < q; ++i) {
    for (size_t t = 0; t < order.size(); ++t) order[t] = t;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const double x = deviation[a][i], y = deviation[b][i];
      return nanLastLess(x, y) || (!nanLastLess(y, x) && a < b);  // ties by the earlier harmonic
    });
    double median = 0, running = 0;
    for (size_t t : order) {
      // The median is the first value at which the running weight reaches half the total.
      // Ascending values with weights 1, 1 and 4 have a half of 3, so the third is taken.
      running += weight[t];
      if (running >= half) {
        median = deviation[t][i];
        break;
      }
    }
    double sum = 0, total = 0;
    for (size_t t = 0; t < tracked.size(); ++t) {
      // Each harmonic is held to its own noise level, so one disturbed by speech drops out of this
      // step while the others still count.
      if (std::fabs(deviation[t][i] - median) <= 3 * sigma[t]) {
        sum += weight[t] * deviation[t][i];
        total += weight[t];
      }
    }
    d[i] = total > 0 ? sum / total : median;
  }

  // Noise levels by maximum likelihood over a grid around the measured scale.
  const double scale = middleStep(d) / 0.6745;
  // The added constant keeps the measurement noise above zero when the deviations do not change at
  // all.
  const double r0 = scale * scale / 3 + 1e-12;
  double bestQ = 0, bestR = 0, best = 0;
  bool first = true;
  // The grid tries measurement noise from 0.1 to 100 times r0, and for each a slope noise from
  // 1e-12 to 1 times that.
  for (int32_t k = -4; k <= 8; ++k) {
    const double rm = maths::powEs(10, k / 4.0) * r0;
    for (int32_t m = -20; m <= 4; ++m) {
      const double qm = maths::powEs(10, (m - 4) / 2.0) * rm;
      const double likelihood = filterRun(d, qm, rm, nullptr, nullptr);
      // The log-likelihood can be negative, so the first pair is accepted outright and not
      // compared with the initial 0. On a tie the earlier pair stays.
      if (first || likelihood > best) {
        best = likelihood;
        bestQ = qm;
        bestR = rm;
        first = false;
      }
    }
  }

  std::vector<Gaussian> predicted(q), filtered(q);
  // The search kept no steps, so the winning pair runs once more to store them for the smoother.
  filterRun(d, bestQ, bestR, &predicted, &filtered);
  std::vector<double> smoothed(q);
  double next0 = filtered[q - 1].x0, next1 = filtered[q - 1].x1;
  smoothed[q - 1] = next0;
  // Runs from q - 2 down to 0. On entry next0 and next1 hold the smoothed state of step i + 1, and
  // its gap from the prediction corrects the filtered state of step i.
  for (size_t i = q - 1; i-- > 0;) {
    const Gaussian& f = filtered[i];
    const Gaussian& p = predicted[i + 1];
    // G = Pf F' Pp^-1, F' = [[1, 0], [1, 1]].
    const double a00 = f.p00 + f.p01, a01 = f.p01, a10 = f.p01 + f.p11, a11 = f.p11;
    const double det = p.p00 * p.p11 - p.p01 * p.p01;
    const double i00 = p.p11 / det, i01 = -p.p01 / det, i11 = p.p00 / det;
    const double g00 = a00 * i00 + a01 * i01, g01 = a00 * i01 + a01 * i11;
    const double g10 = a10 * i00 + a11 * i01, g11 = a10 * i01 + a11 * i11;
    const double e0 = next0 - p.x0, e1 = next1 - p.x1;
    next0 = f.x0 + g00 * e0 + g01 * e1;
    next1 = f.x1 + g10 * e0 + g11 * e1;
    smoothed[i] = next0;
  }

  // Each value describes the change between two frames, so it belongs midway between their
  // centres. At 48000 the first lies at sample 30000 and the rest follow every 12000.
  track.start = static_cast<double>(width) / 2 + static_cast<double>(hop) / 2;
  track.step = static_cast<double>(hop);
  track.frequencies.resize(q);
  for (size_t i = 0; i < q; ++i) {
    const double deviationHz = smoothed[i];
    // A track for 50 Hz therefore stays within 49 to 51 Hz at its points, whatever the smoother
    // gives.
    track.frequencies[i] = frequency + (deviationHz < -kClamp ? -kClamp : deviationHz > kClamp ? kClamp : deviationHz);
  }
  return track;
}

}  // namespace zent::engine::jobs
