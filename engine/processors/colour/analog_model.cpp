/*
 * Applies a waveshaping curve to two channels at 2, 4 or 8 times the base rate and returns just
 * what the curve adds beyond its linear part. process raises a block through half-band stages,
 * shapeChannel shapes, equalises and aligns it, and the stages lower it again. Aliasing is reduced
 * further by working from the curve's antiderivatives, so each row keeps its last two inputs and
 * cached differences, which are valid for one bias and one curve. prepare must come first, then
 * reset to choose the model.
 */
#include "engine/processors/colour/analog_model.h"

#include <cmath>
#include <cstring>

namespace zent::dsp {

namespace {

constexpr double kInf = __builtin_inf();

// Droop coefficient by exponent (0 is never formed).
constexpr double kCompensation[4] = {0.0, 0.377, 0.377, 0.3333333333333333};

// The curve of one row: sin x for the sine row, else the quintic
// p(u) = (15u - 10u^3 + 3u^5) / 8, u = 8x/15 (divided by the negative scale
// below 0), held at +-1 beyond |u| = 1 and scaled by s on the negative side.
struct Curve {
  bool sine;
  double s;

  // The factor 8/15 gives the quintic a slope of 1 at the origin, and dividing by s here while
  // multiplying in sideScale keeps that slope on the negative side, so the two halves join
  // smoothly.
  double u(double x) const { return x >= 0 ? x * (8.0 / 15.0) : x * (8.0 / 15.0) / s; }
  double sideScale(double x) const { return x >= 0 ? 1.0 : s; }

  double f(double x) const {
    if (sine) return std::sin(x);
    const double v = u(x);
    double p;
    if (v >= 1) p = 1;
    else if (v <= -1) p = -1;
    else {
      const double v2 = v * v;
      p = (15 * v - 10 * v * v2 + 3 * v * v2 * v2) / 8;
    }
    return sideScale(x) * p;
  }
  // First antiderivative, zero at x = 0. Integrating over x instead of u brings in 1.875 and the
  // square of the side's scale. Both branches give 0.6875 at u = 1 before scaling, so the curve
  // stays continuous there.
  double f1(double x) const {
    if (sine) return 1 - std::cos(x);
    const double v = u(x);
    double p;
    if (v >= 1) p = 1.875 * (v - 0.3125);
    else if (v <= -1) p = 1.875 * (-0.3125 - v);
    else {
      const double v2 = v * v;
      p = 1.875 * v2 * (7.5 - 2.5 * v2 + 0.5 * v2 * v2) / 8;
    }
    const double k = sideScale(x);
    return k * k * p;
  }
  // Second antiderivative, built likewise with 1.875^2 and the cube of the scale. The constant
  // 0.258928... is the inner polynomial's value at u = 1, which joins the outer branches to it.
  double f2(double x) const {
    if (sine) return x - std::sin(x);
    const double v = u(x);
    double p;
    if (v >= 1) p = 3.515625 * (0.25892857142857145 + (v * v - 1) / 2 - 0.3125 * (v - 1));
    else if (v <= -1) p = -3.515625 * (0.25892857142857145 + (v * v - 1) / 2 + 0.3125 * (v + 1));
    else {
      const double v2 = v * v;
      p = 3.515625 * v * v2 * (2.5 - 0.5 * v2 + v2 * v2 / 14) / 8;
    }
    const double k = sideScale(x);
    return k * k * k * p;
  }
  double slope(double x) const {
    if (sine) return std::cos(x);
    const double v = u(x);
    // The negated test also returns 0 for a NaN.
    if (!(std::fabs(v) < 1)) return 0.0;
    const double w = 1 - v * v;
    return w * w;
  }
};

Curve curveOf(int model) {
  return Curve{model == kSineModel, analogModelTable()[model][kNegativeScale]};
}

// The bias-relative curve g(x) = f(x + b) - f(b) and its antiderivatives.
double g0(const Curve& c, const ShaperRow& r, double x) { return c.f(x + r.bias) - r.fBias; }
// Subtracting the constant and linear terms makes g1 and g2 zero at x = 0 for any finite bias, so
// zeroed history goes with zeroed caches.
double g1(const Curve& c, const ShaperRow& r, double x) { return c.f1(x + r.bias) - r.f1Bias - r.fBias * x; }
double g2(const Curve& c, const ShaperRow& r, double x) {
  return c.f2(x + r.bias) - r.f2Bias - r.f1Bias * x - r.fBias * x * x * 0.5;
}

// Rebuilds the cached values from the stored inputs x1 and x2 under the new bias, so that the next
// difference does not mix two curves. The bias terms must be set first because g1 and g2 read
// them.
void computeRow(const Curve& c, ShaperRow& r) {
  const double b = r.bias;
  r.fBias = c.f(b);
  r.f1Bias = c.f1(b);
  r.f2Bias = c.f2(b);
  r.slopeBias = c.slope(b);
  const double xa = r.x1, xb = r.x2;
  r.g2Prev = g2(c, r, xa);
  const double e = 1e-5 * (1 + std::fabs(xa));
  r.d1Prev = std::fabs(xa - xb) > e ? (r.g2Prev - g2(c, r, xb)) / (xa - xb) : g1(c, r, (xa + xb) * 0.5);
}

// Stricter than ==: NaN matches NaN, but 0 and -0 differ.
bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace

const std::array<AnalogModelRow, kAnalogModelRows>& analogModelTable() {
  static constexpr std::array<AnalogModelRow, kAnalogModelRows> table = {{
      {3.0, 0.05, 0.6, 3.0, 0.15, 16.0, 0, 0, kInf},
      {3.0, 0, 0.3, 1.0, 0, 0, 6.0, 3000.0, kInf},
      {16.0, 0, 0.3, 1.0, 0, 0, 0, 0, kInf},
      {2.0, 0, 0.4, 1.8, 0, 0, 0, 0, kInf},
      {1.2, 0, 0.5, 1.0, 0, 0, 0, 0, 22.3872113856834},
      {0.5, 0.3, 0.6, 1.0, 0.4, 32.0, 0, 0, kInf},
      {1.0, 0.25, 0, 1.0, 0, 0, 0, 0, kInf},
  }};
  return table;
}

CurvePoint analogCurve(int model, double x) {
  const Curve c = curveOf(model);
  return {c.f(x), c.f1(x), c.f2(x), c.slope(x)};
}

int OversampledModel::latencyFor(int exponent) {
  switch (exponent) {
    case 1: return 80;
    case 2: return 89;
    case 3: return 91;
    default: return 0;
  }
}

// Must mirror prepare: three stages for each of two channels, plus the shared buffers.
size_t OversampledModel::bytesFor() {
  return 2 * (3 * sizeof(ModelStage) + ModelStage::bytesFor(halfbandDesign40()) +
              ModelStage::bytesFor(halfbandDesign9()) + ModelStage::bytesFor(halfbandDesign5())) +
         ChainBuffers::bytesFor(kMaxFrames);
}

void OversampledModel::prepare(int base, double rate) {
  // Lower rates get one more doubling: base 0 gives exponent 2, or 4 times, at 48 kHz and exponent
  // 1 at 96 kHz.
  exponent_ = base + 1 + (rate < 60000 ? 1 : 0);
  if (exponent_ < 1) exponent_ = 1;
  if (exponent_ > 3) exponent_ = 3;
  compensation_ = kCompensation[exponent_];
  // Shaping and equalising each delay by one raised sample. Adding 2^exponent - 2 makes the total
  // 2^exponent, which is exactly one base-rate sample.
  alignDelay_ = (1 << exponent_) - 2;
  model_ = 0;
  initialised_ = false;
  stages_.clear();
  stages_.reserve(6);
  for (int channel = 0; channel < 2; ++channel) {
    stages_.emplace_back(halfbandDesign40());
    stages_.emplace_back(halfbandDesign9());
    stages_.emplace_back(halfbandDesign5());
  }
  buffers_.size(kMaxFrames);
  clear();
  for (ShaperRow& r : rows_) r = ShaperRow{};
}

void OversampledModel::clear() {
  for (ModelStage& s : stages_) s.clear();
  for (int row = 0; row < 2; ++row) {
    ShaperRow& r = rows_[row];
    r.x1 = r.x2 = r.g2Prev = r.d1Prev = 0.0;
    alignPos_[row] = 0;
    silentRun_[row] = 0.0;
    compState_[row][0] = compState_[row][1] = 0.0;
    for (double& v : alignLine_[row]) v = 0.0;
  }
}

void OversampledModel::reset(int model) {
  const bool same = initialised_ && model == model_;
  model_ = model;
  for (ModelStage& s : stages_) s.clear();
  const Curve c = curveOf(model_);
  for (int row = 0; row < 2; ++row) {
    ShaperRow& r = rows_[row];
    // With model and bias unchanged the cached bias terms still hold, so zeroing the history is
    // enough.
    if (same && sameValue(r.bias, restBias)) {
      r.x1 = r.x2 = r.g2Prev = r.d1Prev = 0.0;
    } else {
      r.bias = restBias;
      r.x1 = r.x2 = 0.0;
      computeRow(c, r);
    }
    alignPos_[row] = 0;
    silentRun_[row] = 0.0;
    compState_[row][0] = compState_[row][1] = 0.0;
    for (double& v : alignLine_[row]) v = 0.0;
  }
  initialised_ = true;
}

void OversampledModel::shape(int row, const double* bias, double* samples, int n) {
  const Curve c = curveOf(model_);
  ShaperRow& r = rows_[row];
  for (int i = 0; i < n; ++i) {
    // The bias runs at the base rate, so each value serves 2^exponent raised samples.
    const double b = bias[i >> exponent_];
    if (!(b == r.bias)) {
      r.bias = b;
      computeRow(c, r);
    }
    const double xn = samples[i], xa = r.x1, xb = r.x2;
    const double e = 1e-5 * (1 + std::fabs(xn));
    const double g2n = g2(c, r, xn);
    // A divided difference of g2 stands for g1 between the two inputs. When they nearly coincide
    // the quotient would lose its precision, so g1 is taken at their midpoint.
    const double d1 = std::fabs(xn - xa) > e ? (g2n - r.g2Prev) / (xn - xa) : g1(c, r, (xn + xa) * 0.5);
    double y;
    if (std::fabs(xn - xb) > e) {
      y = 2 * (d1 - r.d1Prev) / (xn - xb);
    } else {
      const double m = (xn + xb) * 0.5;
      const double d = m - xa;
      // Handles xn close to xb by expanding about their midpoint m against xa. If all three inputs
      // nearly coincide, the curve itself is evaluated.
      y = std::fabs(d) > e ? (2 / d) * (g1(c, r, m) + (r.g2Prev - g2(c, r, m)) / d) : g0(c, r, (m + xa) * 0.5);
    }
    // Removes the linear part. For a straight line the scheme above yields the mean of the three
    // inputs, so that mean times the slope is what must be subtracted.
    samples[i] = y - r.slopeBias * (xn + xa + xb) / 3;
    r.x2 = xa;
    r.x1 = xn;
    r.g2Prev = g2n;
    r.d1Prev = d1;
  }
}

void OversampledModel::shapeChannel(int row, const double* bias, double* samples, int n) {
  shape(row, bias, samples, n);
  const double d = compensation_;
  double last = compState_[row][0], beforeLast = compState_[row][1];
  for (int i = 0; i < n; ++i) {
    const double v = samples[i];
    // A symmetric three-tap filter that restores the treble lost to the averaging in shape. Its
    // taps sum to 1 + 2d - 2d = 1, so low frequencies keep their level.
    samples[i] = (1 + 2 * d) * last - d * (v + beforeLast);
    beforeLast = last;
    last = v;
  }
  compState_[row][0] = last;
  compState_[row][1] = beforeLast;
  if (alignDelay_ > 0) {
    double* line = alignLine_[row];
    int pos = alignPos_[row];
    for (int i = 0; i < n; ++i) {
      const double v = line[pos];
      line[pos] = samples[i];
      samples[i] = v;
      if (++pos == alignDelay_) pos = 0;
    }
    alignPos_[row] = pos;
  }
}

void OversampledModel::process(int row, const double* in, const double* bias, double* out, int n) {
  bool sound = false;
  for (int k = 0; k < n; ++k) sound |= in[k] != 0.0;
  if (sound) {
    silentRun_[row] = 0.0;
  } else {
    silentRun_[row] += n;
    // After 256 silent base-rate samples, counted across calls and including this block, the
    // output is zeroed and the stages are skipped.
    if (silentRun_[row] >= 256) {
      std::memset(out, 0, static_cast<size_t>(n) * sizeof(double));
      return;
    }
  }
  // Each row owns three consecutive stages, of which the first exponent_ are used.
  ModelStage* st = &stages_[3 * row];
  double* top = raiseThrough(st, exponent_, in, n, buffers_);
  shapeChannel(row, bias, top, n << exponent_);
  st[exponent_ - 1].loadSplit(top, n << (exponent_ - 1), nullptr);
  lowerThrough(st, exponent_, n, buffers_, out);
}

}  // namespace zent::dsp
