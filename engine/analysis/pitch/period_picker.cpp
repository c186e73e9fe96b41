/*
 * Finds the periods of a frame by walking along the positive lobes of its NSDF. pick fills the
 * autocorrelation, the energy and the NSDF in member buffers, then records one peak per accepted
 * lobe as a lag and a strength. refine reads the NSDF and the limits that pick left behind, so it
 * has to follow the pick its lag came from, before another pick overwrites them. Entries of the
 * lag and strength buffers beyond the returned count are leftovers.
 */
#include "engine/analysis/pitch/period_picker.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {

constexpr int32_t kShortestFrame = 64;

// The smallest power of two at least n, counted from 2.
int32_t powerOfTwoAtLeast(int64_t n) {
  int32_t p = 2;
  while (p < n) p *= 2;
  return p;
}

// The vertex offset of a parabola through a, b, z at -1, 0, 1 when it opens
// downwards, else 0.
double vertex(double a, double b, double z) {
  // Neighbours of 0.8 and 0.9 around a peak of 1 give den = -0.3 and an offset of about 0.17,
  // towards the higher neighbour.
  const double den = a - 2 * b + z;
  return den < 0 ? (a - z) * 0.5 / den : 0;
}

}  // namespace

PeriodPicker::PeriodPicker(double frameLength) {
  const double floorLength = std::floor(frameLength);
  // The upper bound keeps twice the capacity at 1073741822 or less, so powerOfTwoAtLeast stops at
  // 2^30 and its int32_t cannot overflow.
  capacity_ = floorLength > kShortestFrame ? static_cast<int32_t>(std::min(floorLength, 1073741823.0 / 2))
                                           : kShortestFrame;
  const auto c = static_cast<size_t>(powerOfTwoAtLeast(2 * static_cast<int64_t>(capacity_)));
  const auto capacity = static_cast<size_t>(capacity_);
  lags_.assign(capacity, 0.0);
  strengths_.assign(capacity, 0.0);
  autocorrelation_.assign(c, 0.0);
  energy_.assign(c, 0.0);
  nsdf_.assign(capacity, 0.0);
  maxima_.assign(capacity, 0);
  re_.assign(c, 0.0);
  im_.assign(c, 0.0);
}

void PeriodPicker::autocorrelate(const double* frame, int32_t w) {
  // Zero padding to at least twice the frame keeps the circular correlation from wrapping round
  // into the lags used: 1000 samples take a transform of 2048.
  const int32_t f = powerOfTwoAtLeast(2 * static_cast<int64_t>(w));
  auto& fft = ffts_[f];
  if (!fft) fft = std::make_unique<zent::dsp::Fft>(f);
  const auto n = static_cast<size_t>(f);
  std::copy_n(frame, w, re_.begin());
  std::fill(re_.begin() + w, re_.begin() + static_cast<long>(n), 0.0);
  std::fill_n(im_.begin(), n, 0.0);
  fft->forward(re_.data(), im_.data());
  for (size_t i = 0; i < n; ++i) {
    re_[i] = re_[i] * re_[i] + im_[i] * im_[i];
    im_[i] = 0;
  }
  fft->inverse(re_.data(), im_.data());
  std::copy_n(re_.begin(), n, autocorrelation_.begin());
}

double PeriodPicker::interpolatedStrength(double lag) const {
  const double g = std::floor(lag);
  const double t = lag - g;
  const auto size = static_cast<double>(autocorrelation_.size());
  double sum = 0;
  for (int h = -31; h <= 32; ++h) {
    // Autocorrelation is symmetric about lag 0, so negative indices are mirrored to positive lags.
    const double index = std::fabs(g + h);
    const double r = index < size ? autocorrelation_[static_cast<size_t>(index)] : 0.0;
    const double u = t - h;
    const double window = 0.42 + 0.5 * maths::cos(M_PI * u / 32) + 0.08 * maths::cos(2 * M_PI * u / 32);
    const double sinc = u == 0 ? 1.0 : maths::sin(M_PI * u) / (M_PI * u);
    sum += r * window * sinc;
  }
  const auto at = [&](double i) { return i >= 0 && i < size ? energy_[static_cast<size_t>(i)] : 0.0; };
  const double m = at(g) + t * (at(g + 1) - at(g));
  return m > 0 ? 2 * sum / m : 0;
}

int PeriodPicker::pick(const double* frame, int32_t w, const double* autocorrelation, int64_t autocorrelationLength,
                       double rate, double lowestHz, double interpolationFloor) {
  if (w < kShortestFrame || !(rate > 0) || !(lowestHz > 0) || w > capacity_) return 0;
  double d = 0;
  for (int32_t i = 0; i < w; ++i) d += frame[i] * frame[i];
  if (!(std::isfinite(d) && d > 0)) return 0;

  if (autocorrelation != nullptr) {
    const auto count = static_cast<size_t>(
        std::clamp<int64_t>(autocorrelationLength, 0, static_cast<int64_t>(autocorrelation_.size())));
    std::copy_n(autocorrelation, count, autocorrelation_.begin());
    std::fill(autocorrelation_.begin() + static_cast<long>(count), autocorrelation_.end(), 0.0);
  } else {
    autocorrelate(frame, w);
  }

  const int32_t g = std::min(w / 2 + 8, w - 2);
  nsdf_[0] = 1;
  energy_[0] = 2 * d;
  for (int32_t tau = 1; tau <= g + 1; ++tau) {
    // The overlapping parts at lag tau are [0, w - tau) and [tau, w). Going one lag further, the
    // first loses frame[w - tau] and the second frame[tau - 1], so the sum is updated rather than
    // added up afresh.
    energy_[tau] = energy_[tau - 1] - frame[tau - 1] * frame[tau - 1] - frame[w - tau] * frame[w - tau];
    // Repeated subtraction can leave a rounding residue where the energy should be zero; dividing
    // by it would make a false peak.
    nsdf_[tau] = energy_[tau] > 1e-12 * d ? 2 * autocorrelation_[tau] / energy_[tau] : 0;
  }
  length_ = w;
  maxLag_ = g;

  // At 48000 and 80 Hz the limit is 601, but a frame of 1000 samples cuts it to g = 508.
  const double reach = std::min(std::ceil(rate / lowestHz) + 1, static_cast<double>(g));
  const auto end = static_cast<int32_t>(reach);
  if (end <= 1) return 0;
  // The lobe around lag 0 is the frame matching itself, not a period, so the search starts where
  // it ends.
  int32_t o = 1;
  while (o < end && nsdf_[o] > 0) ++o;
  if (o >= end) return 0;

  int32_t count = 0;
  int32_t best = -1;
  for (int32_t tau = o; tau < end; ++tau) {
    if (nsdf_[tau] > 0) {
      if (best < 0 || nsdf_[tau] > nsdf_[best]) best = tau;
    } else if (best >= 0) {
      maxima_[count++] = best;
      best = -1;
    }
  }
  // A lobe cut off by the search limit counts only if its peak lies before the last lag; on the
  // last lag the curve may still be rising.
  if (best >= 0 && best < end - 1) maxima_[count++] = best;

  const auto n = [&](int32_t i) { return i >= 0 && i < capacity_ ? nsdf_[i] : 0.0; };
  for (int32_t l = 0; l < count; ++l) {
    const int32_t c = maxima_[l];
    const double a = n(c - 1), b = n(c), z = n(c + 1);
    const double lag = c + vertex(a, b, z);
    double strength = b;
    if (b >= interpolationFloor) {
      const double u = interpolatedStrength(lag);
      // Interpolation can raise a strength but not lower it. NaN is handled apart because std::max
      // could drop it.
      strength = std::isnan(b) || std::isnan(u) ? NAN : std::max(b, u);
    }
    lags_[l] = lag;
    strengths_[l] = strength;
  }
  return count;
}

double PeriodPicker::refine(double lag) const {
  if (!(lag > 0) || !std::isfinite(lag) || maxLag_ < 1) return lag;
  const double periods = std::floor(length_ * 0.5 / lag);
  if (periods <= 1) return lag;
  const int32_t g = maxLag_;
  const auto n = [&](int32_t i) { return i >= 0 && i < capacity_ ? nsdf_[i] : 0.0; };
  double f = 1;
  double refined = lag;
  do {
    // An error in the position of the peak shrinks by f. With 10 periods f is 4, then 10, so the
    // lag found over 4 periods aims the search over 10.
    f = std::min(4 * f, periods);
    const double rounded = esRound(refined * f);
    int32_t w = static_cast<int32_t>(std::clamp(std::isnan(rounded) ? 1.0 : rounded, 1.0, static_cast<double>(g)));
    for (int step = 0; step < 3; ++step) {
      if (w < g && n(w + 1) > n(w)) {
        ++w;
      } else if (w >= 2 && n(w - 1) > n(w)) {
        --w;
      } else {
        break;
      }
    }
    refined = (w + vertex(n(w - 1), n(w), n(w + 1))) / f;
  } while (f < periods);
  return std::fabs(refined - lag) < 0.02 * lag ? refined : lag;
}

}  // namespace zent::engine::analysis
