/*
 * Applies the preamp curve in place, either as a polynomial with a separately computed knee at the
 * input rate or as the whole curve at 16 times the rate. The single-rate path skips the knee while
 * the signal stays low; the oversampled path computes the centre region for all samples and then
 * corrects the others. The paths keep separate histories, which reset clears. The curve must be
 * set before either path runs, and before reset, which looks up the region of zero in it.
 */
#include "engine/processors/enhancers/preamp_shaper.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {
namespace {

const HalfbandDesign& interpolatorDesign() {
  // Built once, on the first construction, and kept until the program ends, so the tap pointer
  // each shaper stores stays valid.
  static const HalfbandDesign design = designHalfband(6, 8.0);
  return design;
}

constexpr int kHold = 64;

}  // namespace

size_t PreampShaper::bytesFor() {
  const size_t first = 5 * static_cast<size_t>(halfbandDesign40().n) - 2;
  // Mirrors the constructor's buffer sizes, 6482 doubles in all; a buffer changed there must be
  // changed here too.
  const size_t buffers = (2 + 4 + 8 + 16) * kBlock + 2 * kBlock + (kBlock + 80) + kBlock + (16 * kBlock + 2);
  size_t bytes = (first + buffers) * sizeof(double) + 3 * sizeof(HalfbandPolyStage);
  for (int i = 0; i < 3; ++i) bytes += HalfbandPolyStage::bytesFor(preampHalfbandDesign(i), kBlock << (i + 1));
  return bytes;
}

PreampShaper::PreampShaper()
    : interpolator_(interpolatorDesign().taps.data()),
      first_(halfbandDesign40()),
      rate2_(2 * kBlock),
      rate4_(4 * kBlock),
      rate8_(8 * kBlock),
      rate16_(16 * kBlock),
      even_(kBlock),
      odd_(kBlock),
      scratchIn_(kBlock + 80),
      scratchOut_(kBlock),
      ahead_(16 * kBlock + 2) {
  steps_.reserve(3);
  // Stage i takes up to 256, 512 or 1024 samples, a full block at 2, 4 or 8 times the rate.
  for (int i = 0; i < 3; ++i) steps_.emplace_back(preampHalfbandDesign(i), kBlock << (i + 1));
}

void PreampShaper::reset() {
  input_.fill(0.0);
  inputPos_ = hold_ = fullPos_ = halfPos_ = 0;
  kneeX1_ = kneeX2_ = lastFull_ = 0.0;
  fullKnee_.fill(0.0);
  halfKnee_.fill(0.0);
  first_.clear();
  for (HalfbandPolyStage& s : steps_) s.clear();
  x1_ = x2_ = 0.0;
  region1_ = region2_ = curve.regionOf(0.0);
}

double PreampShaper::kneeStep(double v) {
  const double u = curve.u;
  // The knee's antiderivatives are zero up to u, so three such inputs give exactly 0. The history
  // still has to move on for the next step.
  if (std::fabs(v) <= u && std::fabs(kneeX1_) <= u && std::fabs(kneeX2_) <= u) {
    kneeX2_ = kneeX1_;
    kneeX1_ = v;
    return 0.0;
  }
  return curve.adaa<true>(v, kneeX1_, kneeX2_);
}

void PreampShaper::processSingleRate(double* x, int n) {
  const double a2 = curve.region[2][2], a3 = curve.region[2][3];  // a2 / 6, a3 / 10
  const double threshold = curve.u / 2.0, limit = 4.0 * curve.r;
  const double* h = interpolator_;
  for (int i = 0; i < n; ++i) {
    inputPos_ = (inputPos_ + 1) & 15;
    input_[inputPos_] = x[i];
    auto past = [this](int k) { return input_[(inputPos_ - k) & 15]; };
    const double b = past(11), c = past(12), d = past(13);
    const double o = b + c + d, t = b * c + b * d + c * d, m = b * c * d;
    // The quadratic and cubic terms are averaged over three inputs, but the linear one is the
    // middle sample alone, so small signals keep their treble. That middle sample is 12 old, which
    // sets the latency.
    const double poly = c + a2 * (o * o - t) + a3 * (m + (o * o - 2.0 * t) * o);
    // Interpolated samples can exceed their neighbours, so the knee starts at half of u. Holding
    // for 64 samples outlasts the 12-tap filters and the rings, so they have drained before the
    // knee is skipped again.
    if (std::fabs(x[i]) > threshold) hold_ = kHold;
    if (hold_ == 0) {
      x[i] = poly;
      continue;
    }
    --hold_;
    double zh = 0.0;
    for (int k = 0; k < 12; ++k) zh += h[k] * past(k);
    // kneeStep needs its inputs in time order, and this half sample at n-5.5 comes before the full
    // one at n-5. The result centres on the middle of its three inputs, here n-6.
    const double halfNow = kneeStep(2.0 * zh);
    // The full sample that follows the half sample between n-6 and n-5.
    const double fullNow = kneeStep(past(5));
    // Read before it is overwritten, this entry is 6 samples old. Centred on n-12, it lines up
    // with poly and takes the half-band filter's centre tap of 0.5.
    const double halfOld = halfKnee_[halfPos_];
    halfKnee_[halfPos_] = halfNow;
    halfPos_ = halfPos_ == 5 ? 0 : halfPos_ + 1;
    fullPos_ = fullPos_ == 11 ? 0 : fullPos_ + 1;
    // The newest full result, centred on n-5.5, waits one sample. The 12 taps then span n-6.5 to
    // n-17.5, evenly about n-12.
    fullKnee_[fullPos_] = lastFull_;
    lastFull_ = fullNow;
    double full = 0.0;
    for (int k = 0; k < 12; ++k) full += h[k] * fullKnee_[(fullPos_ - k + 12) % 12];
    // Beyond the clip point poly and the knee both grow large and nearly cancel, so the clamp
    // bounds what a mismatch between them can leave.
    x[i] = std::clamp(poly - (0.5 * halfOld + full), -limit, limit);
  }
}

void PreampShaper::processOversampled(double* x, int n) {
  // Dc is below 2 r for positive u, so inputs this large are deep in the flat part. The limit
  // keeps the fifth powers in F2 within bounds.
  const double limit = 128.0 * curve.r;
  for (int i = 0; i < n; ++i) x[i] = std::clamp(x[i], -limit, limit);
  first_.upsample(x, n, rate2_.data(), scratchIn_.data(), scratchOut_.data());
  steps_[0].upsample(rate2_.data(), 2 * n, rate4_.data());
  steps_[1].upsample(rate4_.data(), 4 * n, rate8_.data());
  steps_[2].upsample(rate8_.data(), 8 * n, rate16_.data());
  // The centre region's closed form for every sample (a loop the compiler
  // vectorises), then the samples whose three inputs do not all lie there.
  const double* in = ahead_.data();
  double* z = rate16_.data();
  const int count = 16 * n;
  // The inputs are copied out because z is overwritten below, while the second pass still needs
  // the original values.
  ahead_[0] = x2_;
  ahead_[1] = x1_;
  std::copy_n(z, count, ahead_.begin() + 2);
  const auto& centre = curve.region[2];
  for (int i = 0; i < count; ++i) {
    const double x0 = in[i + 2], a = in[i + 1], b = in[i];
    const double o = x0 + a + b, t = x0 * a + a * b + x0 * b, m = x0 * a * b;
    z[i] = centre[0] + centre[1] * o + centre[2] * (o * o - t) + centre[3] * (m + (o * o - 2.0 * t) * o);
  }
  const double u = curve.u;
  for (int i = 0; i < count; ++i) {
    const double x0 = in[i + 2];
    if (std::fabs(x0) <= u && region1_ == 2 && region2_ == 2) {
      region2_ = region1_;
      region1_ = 2;
      continue;
    }
    const int r0 = curve.regionOf(x0);
    double a = in[i + 1], b = in[i];
    if (r0 == region1_ && r0 == region2_) {
      const auto& k = curve.region[r0];
      const double o = x0 + a + b, t = x0 * a + a * b + x0 * b, m = x0 * a * b;
      // Three inputs in one region need no division, which avoids the cancellation of adaa's
      // differences.
      z[i] = k[0] + k[1] * o + k[2] * (o * o - t) + k[3] * (m + (o * o - 2.0 * t) * o);
    } else {
      // adaa shifts the local copies a and b, and that shift is dropped; the real history stays in
      // ahead_.
      z[i] = curve.adaa<false>(x0, a, b);
    }
    region2_ = region1_;
    region1_ = r0;
  }
  // With two leading entries, the last two inputs sit at count and count + 1.
  x2_ = in[count];
  x1_ = in[count + 1];
  steps_[2].downsample(rate16_.data(), 8 * n, rate8_.data(), true);
  steps_[1].downsample(rate8_.data(), 4 * n, rate4_.data(), false);
  steps_[0].downsample(rate4_.data(), 2 * n, rate2_.data(), false);
  for (int k = 0; k < n; ++k) {
    even_[k] = rate2_[2 * k];
    odd_[k] = rate2_[2 * k + 1];
  }
  first_.downsample(even_.data(), odd_.data(), n, x, scratchIn_.data(), scratchOut_.data());
}

}  // namespace zent::dsp
