/*
 * Turns the store's per-stem estimates into masks over the two-channel mixture spectrum and
 * refines the masked stems with Wiener passes. A FrameContext carries everything between the
 * calls: it is prepared first, then wienerIteration runs over the whole signal with i = 0, 1, 2
 * and so on, each run filtering with the covariance sets before it and appending one more.
 * finalEstimates then works frame by frame. Every frame overwrites x, the masks and y, so a
 * frame's results must be used before the next is computed.
 */
#include "engine/jobs/separation/stem_masks.h"

#include <cmath>

namespace zent::engine::jobs {

namespace {

// re^2 + im^2, infinite when either part is.
double power(std::complex<double> z) {
  // An infinite part beside a NaN one would otherwise sum to NaN.
  if (std::isinf(z.real()) || std::isinf(z.imag())) return HUGE_VAL;
  return z.real() * z.real() + z.imag() * z.imag();
}

std::complex<double> times(std::complex<double> a, std::complex<double> b) {
  return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

std::complex<double> scaled(double s, std::complex<double> z) { return {s * z.real(), s * z.imag()}; }

// Added to the diagonal of the mixture's covariance, so a silent bin still has a determinant of
// 2^-23 to divide by.
constexpr double kRegularisation = 0.00034526698300124393;  // 2^-11.5
constexpr double kStartWeight = 1.1920928955078125e-07;     // 2^-23

}  // namespace

void ratioMasks(int stems, const double* powers, double* masks) {
  // The floors add up to the 1e-10 in the total, so the masks of a bin sum to 1. With four silent
  // stems each gets 2.5e-11 / 1e-10 = 0.25.
  const double floor = 1e-10 / stems;
  for (int k = 0; k < kNetworkBins; ++k) {
    double total = 1e-10;
    for (int j = 0; j < stems; ++j) total += powers[j * kNetworkBins + k];
    for (int j = 0; j < stems; ++j) masks[j * kFrameBins + k] = (powers[j * kNetworkBins + k] + floor) / total;
  }
  for (int j = 0; j < stems; ++j) {
    double* m = masks + j * kFrameBins;
    double sum = m[512];
    for (int k = 513; k < 1024; ++k) sum += m[k];
    // 0.001953125 is 1/512, for the 512 bins summed. A mean of masks that sum to 1 also sums to 1
    // over the stems.
    const double mean = sum * 0.001953125;
    for (int k = kNetworkBins; k < kFrameBins; ++k) m[k] = mean;
  }
}

// Keeps pointers, so frames and store must outlive the context. Leaves scale and covariances as
// they are.
void prepareFrameContext(FrameContext& context, SpectralFrames& frames, const EstimateStore& store, int stems,
                         double maskExponent) {
  context.frames = &frames;
  context.store = &store;
  context.stems = stems;
  context.maskExponent = maskExponent;
  context.x.assign(kFrameBins * 2, {});
  context.powers.assign(static_cast<size_t>(stems) * kNetworkBins, 0.0);
  context.masks.assign(2 * static_cast<size_t>(stems) * kFrameBins, 0.0);
  context.y.assign(static_cast<size_t>(stems) * kFrameBins * 2, {});
  context.v.assign(static_cast<size_t>(stems) * kFrameBins, 0.0);
}

void maskStep(FrameContext& context, uint64_t g, int passes) {
  SpectralFrames& frames = *context.frames;
  const int stems = context.stems;
  for (int c = 0; c < 2; ++c) {
    // Both channels share frames.re and frames.im, so each is copied out before the next
    // transform. x and y stay in the divided scale.
    forwardFrame(frames, g, c);
    for (int k = 0; k < kFrameBins; ++k) context.x[k * 2 + c] = {frames.re[k] / context.scale, frames.im[k] / context.scale};
  }
  for (int c = 0; c < 2; ++c) {
    // pow(m, 1) is m itself: the separators' exponents 1 and 2 take no pow.
    const double exponent = context.maskExponent;
    for (int j = 0; j < stems; ++j)
      for (int k = 0; k < kNetworkBins; ++k) {
        const double m = context.store->value(g, j, k, c);
        context.powers[j * kNetworkBins + k] = exponent == 2.0 ? m * m : exponent == 1.0 ? m : std::pow(m, exponent);
      }
    ratioMasks(stems, context.powers.data(), context.masks.data() + static_cast<size_t>(c) * stems * kFrameBins);
  }
  for (int j = 0; j < stems; ++j)
    for (int k = 0; k < kFrameBins; ++k)
      for (int c = 0; c < 2; ++c)
        context.y[(j * kFrameBins + k) * 2 + c] =
            scaled(context.masks[(static_cast<size_t>(c) * stems + j) * kFrameBins + k], context.x[k * 2 + c]);

  // Each pass takes the stem powers from the previous y but filters the unchanged mixture x again.
  // At least `passes` covariance sets must exist.
  for (int n = 0; n < passes; ++n) {
    const Covariance& r = context.covariances[n];
    for (int k = 0; k < kFrameBins; ++k) {
      double c00 = kRegularisation, c11 = kRegularisation;
      std::complex<double> c01 = 0.0;
      for (int j = 0; j < stems; ++j) {
        const size_t at = static_cast<size_t>(j) * kFrameBins + k;
        const double v = (power(context.y[at * 2]) + power(context.y[at * 2 + 1])) * 0.5;
        context.v[at] = v;
        c00 += v * r.r00[at];
        c11 += v * r.r11[at];
        c01 += scaled(v, r.r01[at]);
      }
      // The covariance is Hermitian, its lower corner being conj(c01), so the determinant is c00
      // c11 - |c01|^2.
      const double inverse = 1.0 / (c00 * c11 - power(c01));
      const std::complex<double> x0 = context.x[k * 2], x1 = context.x[k * 2 + 1];
      // G x, with G the inverse of the mixture's covariance.
      const std::complex<double> g0 = scaled(inverse, scaled(c11, x0) - times(c01, x1));
      const std::complex<double> g1 = scaled(inverse, scaled(c00, x1) - times(std::conj(c01), x0));
      for (int j = 0; j < stems; ++j) {
        const size_t at = static_cast<size_t>(j) * kFrameBins + k;
        const double v = context.v[at];
        const std::complex<double> r01 = r.r01[at];
        // Stem power times its covariance times G x. With identity covariances and powers 3 and 1,
        // c00 is about 4 and the first stem gets about 3/4 of x.
        context.y[at * 2] = scaled(v, scaled(r.r00[at], g0) + times(r01, g1));
        context.y[at * 2 + 1] = scaled(v, times(std::conj(r01), g0) + scaled(r.r11[at], g1));
      }
    }
  }
}

// Pass i reads sets 0 to i - 1 and its own result lands at the end, so i must equal the number of
// sets already present.
void wienerIteration(FrameContext& context, int i) {
  const size_t count = static_cast<size_t>(context.stems) * kFrameBins;
  Covariance set{std::vector<double>(count, 0.0), std::vector<double>(count, 0.0),
                 std::vector<std::complex<double>>(count, 0.0)};
  std::vector<double> weight(count, kStartWeight);
  for (uint64_t g = 0; g <= context.frames->last; ++g) {
    maskStep(context, g, i);
    for (size_t at = 0; at < count; ++at) {
      const std::complex<double> y0 = context.y[at * 2], y1 = context.y[at * 2 + 1];
      const double p0 = power(y0), p1 = power(y1);
      set.r00[at] += p0;
      set.r11[at] += p1;
      set.r01[at] += times(y0, std::conj(y1));
      weight[at] += (p0 + p1) * 0.5;
    }
  }
  // Dividing by the summed mean power leaves only the spatial shape: channel powers 3 and 1 give
  // R00 = 1.5 and R11 = 0.5. The start weight keeps a silent stem at 0 rather than 0 / 0.
  for (size_t at = 0; at < count; ++at) {
    set.r00[at] /= weight[at];
    set.r11[at] /= weight[at];
    set.r01[at] = {set.r01[at].real() / weight[at], set.r01[at].imag() / weight[at]};
  }
  context.covariances.push_back(std::move(set));
}

void finalEstimates(FrameContext& context, uint64_t g, int iterations) {
  maskStep(context, g, iterations);
  // Without a pass y is mask times x, and the masks sum to 1, so nothing is left to share out.
  if (iterations <= 0) return;
  const int stems = context.stems;
  for (int k = 0; k < kFrameBins; ++k)
    for (int c = 0; c < 2; ++c) {
      // The remainder is taken over all stems before any of them changes. Shared by masks that sum
      // to 1, it makes the stems add up to x again, within rounding.
      std::complex<double> r = context.x[k * 2 + c];
      for (int j = 0; j < stems; ++j) r -= context.y[(static_cast<size_t>(j) * kFrameBins + k) * 2 + c];
      for (int j = 0; j < stems; ++j)
        context.y[(static_cast<size_t>(j) * kFrameBins + k) * 2 + c] +=
            scaled(context.masks[(static_cast<size_t>(c) * stems + j) * kFrameBins + k], r);
    }
}

}  // namespace zent::engine::jobs
