/*
 * Applies static colour curves to high-rate samples, either point by point or through kernels that
 * average the curve between neighbouring inputs. Outside mode 0, shape writes raw results into
 * shaped_ behind the last two of the previous call, evens out the treble that averaging took away,
 * and passes them through a short ring so that the routes share one lag. Each channel's Memory
 * carries its last inputs, last raw results and ring from call to call. So prepare must run first,
 * and a channel's blocks must come in order.
 */
#include "engine/processors/colour/color_shaping.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kPiSquaredOver24 = 0.4112335167120566;
constexpr double kNegRate = 0.9099999999999999;        // 0.7 x 1.3 as stored
constexpr double kNegRateSquared = 0.8280999999999998;
constexpr double kPosRateSquared = 1.6900000000000002;
// Spacing at or below which a difference quotient would lose its digits to cancellation; the code
// then switches to a form built on the midpoint.
constexpr double kClose = 0.0001;

template <typename Curve>
void applyEach(const double* in, double* out, int count, Curve f) {
  for (int i = 0; i < count; ++i) out[i] = f(in[i]);
}

// The antiderivative scheme's curve in its own variable x (x = 3u + b for
// model 5, x = u for model 3), its first antiderivative, and its fallback.
struct AdaaCurve {
  bool tanhCurve;

  double f(double g) const {
    if (tanhCurve) return std::tanh(g);
    return g >= 0 ? -std::expm1(-1.3 * g) : std::expm1(kNegRate * g);
  }
  double f1(double m) const {
    // This is ln(cosh(m)) in a form that can't overflow: for large |m| the log1p part fades and
    // |m| - ln 2 remains.
    if (tanhCurve) return std::fabs(m) - kLn2 + std::log1p(std::exp(-2 * std::fabs(m)));
    // The constants 1/1.3 and 1/0.91 make both branches 0 at m = 0, so there is no jump where the
    // curve changes its rate.
    return m >= 0 ? std::exp(-1.3 * m) / 1.3 + (m - 0.7692307692307692)
                  : std::exp(kNegRate * m) / kNegRate + (-1.098901098901099 - m);
  }
  double tail(double x) const { return tanhCurve ? tanhTail(x) : 0.0; }
};

double expF2(double p) {
  return p >= 0 ? 0.5 * p * p - p / 1.3 - std::expm1(-1.3 * p) / kPosRateSquared
                : -0.5 * p * p - p / kNegRate + std::expm1(kNegRate * p) / kNegRateSquared;
}

double tanhF2(double p, double tail) {
  const double a = std::fabs(p);
  // At p = 0 the tail is -pi^2/24 and cancels the constant, so the odd function crosses zero
  // without a step.
  const double g = tail + ((0.5 * a * a + -kLn2 * a) + kPiSquaredOver24);
  return p < 0 ? -g : g;
}

}  // namespace

void applyColorCurve(int model, const double* in, double* out, int count, double bias) {
  switch (model) {
    case 0: {
      // Taking off tanh(shift) maps an input of 0 to 0 whatever the bias.
      const double shift = 0.6 * bias, offset = std::tanh(shift);
      applyEach(in, out, count, [=](double u) { return std::tanh(u + shift) - offset; });
      return;
    }
    case 1:
      applyEach(in, out, count,
                [](double u) { return u / std::pow(std::pow(std::fabs(u), 2.2) + 1, 0.45454545454545453) * 1.06; });
      return;
    case 2: {
      const double k = 0.15 * bias;
      applyEach(in, out, count,
                [=](double u) { return std::atan((k * u * u + u) * 1.6) * 0.6366197723675814 * 1.25; });
      return;
    }
    case 3:
      applyEach(in, out, count, [](double u) { return u >= 0 ? 1 - std::exp(u * -1.3) : -(1 - std::exp(u * 0.7 * 1.3)); });
      return;
    case 4:
      applyEach(in, out, count, [](double u) { return std::sin(u * 1.2); });
      return;
    default:
      applyEach(in, out, count, [=](double u) { return std::tanh(u * 3 + bias); });
      return;
  }
}

double tanhTail(double x) {
  // l is at most ln 2, reached at x = 0, so w stays below 0.49 and the series needs few terms; far
  // from zero l and the tail both vanish.
  const double l = std::log1p(std::exp(-2 * std::fabs(x)));
  const double w = l * l;
  const double s =
      1 + w * (0.027777777777777776 +
               w * (-0.0002777777777777778 +
                    w * (4.72411186696901e-06 +
                         w * (-9.185773074661964e-08 +
                              w * (1.8978869988971e-09 +
                                   w * (-4.0647616451442256e-11 +
                                        w * (8.921691020456452e-13 + w * (-1.9939295860721074e-14))))))));
  return -0.5 * (0.25 * w + l * s);
}

double adaaDifference(bool tanhCurve, double a, double b, double tailA, double tailB) {
  if (tanhCurve) {
    if (a * b >= 0) {
      const double e = std::fabs(a) - std::fabs(b);
      const double m = (std::fabs(a) + std::fabs(b)) * 0.5;
      // With equal signs the quadratic part divides out exactly to m - ln 2, so only the small
      // tails are subtracted.
      if (std::fabs(e) > kClose) return (tailA - tailB) / e + (m - kLn2);
      const double t = std::tanh(m);
      // Midpoint expansion: the first antiderivative at m plus the curve's slope times e^2 / 24.
      return std::log1p(std::exp(-2 * m)) + (m - kLn2) + (1 - t * t) * e * e / 24;
    }
    return (tanhF2(a, tailA) - tanhF2(b, tailB)) / (a - b);
  }
  const double e = a - b;
  const double m = (a + b) * 0.5;
  if (a >= 0 && b >= 0) {
    if (std::fabs(e) > kClose) {
      // The smaller exponential is factored out so that expm1 keeps the digits. For a = 2 and b =
      // 1 this is 0.7308 + 0.1173 = 0.848, the same as F2(2) - F2(1).
      return (m - 0.7692307692307692) +
             std::expm1(-1.3 * std::fabs(e)) * std::exp(std::min(a, b) * -1.3) / (std::fabs(e) * -kPosRateSquared);
    }
    const double ex = std::exp(-1.3 * m);
    return (m - 0.7692307692307692) + ex / 1.3 + 1.3 * ex * e * e / 24;
  }
  if (a <= 0 && b <= 0) {
    if (std::fabs(e) > kClose) {
      return (-1.098901098901099 - m) + std::expm1(-kNegRate * std::fabs(e)) * std::exp(std::max(a, b) * kNegRate) /
                                            (std::fabs(e) * -kNegRateSquared);
    }
    const double ex = std::exp(kNegRate * m);
    return (-1.098901098901099 - m) + ex / kNegRate + kNegRate * ex * e * e / 24;
  }
  // The points lie on both sides of zero, where the branches differ, so the full F2 values are
  // needed.
  return (expF2(a) - expF2(b)) / (a - b);
}

void ColorShaper::prepare(int alignLength) {
  // Memory::align has eight entries, and a length below 1 would never wrap the ring position.
  alignLength_ = std::clamp(alignLength, 1, 8);
  shaped_.assign(kMaxSamples + 2, 0.0);
  quadPoints_.assign(3 * kMaxSamples + 3, 0.0);
  quadValues_.assign(3 * kMaxSamples + 3, 0.0);
  reset();
}

void ColorShaper::reset() {
  memory_[0] = Memory{};
  memory_[1] = Memory{};
}

// Needs n from 2 to kMaxSamples, since the last two inputs are kept and the work buffers have that
// size. Mode 0 returns before it touches the memory.
void ColorShaper::shape(int channel, int aaMode, int model, double bias, double* z, int n) {
  if (aaMode == 0) {
    applyColorCurve(model, z, z, n, bias);
    return;
  }
  Memory& m = memory_[channel];
  // r(j) goes to shaped_[j + 2]; r(-2) and r(-1) come first.
  double* r = shaped_.data();
  r[0] = m.lastOut2;
  r[1] = m.lastOut;
  double a = 0, b = 0;
  if (model == 3 || model == 5) {
    shapeAntiderivative(m, model, bias, z, n);
    a = 1.6666666666666665;
    b = 0.3333333333333333;
  } else if (aaMode == 2 && (model == 1 || model == 2)) {
    shapeQuadrature(m, model, bias, z, n);
    a = 1.3333333333333333;
    b = 0.16666666666666666;
  } else {
    applyColorCurve(model, z, r + 2, n, bias);
  }
  // Saved before the loop below overwrites z with output.
  m.lastIn2 = z[n - 2];
  m.lastIn = z[n - 1];
  const bool plain = a == 0;
  int pos = m.alignPos;
  for (int j = 0; j < n; ++j) {
    // The plain route takes r(j - 2). The others centre three taps on r(j - 1), one sample after a
    // kernel that itself lags by one, so all lag by two. The taps sum to 1 (5/3 - 2/3, 4/3 - 1/3),
    // which leaves the level of steady signals alone.
    const double w = plain ? r[j] : a * r[j + 1] - (r[j] + r[j + 2]) * b;
    // Reading before writing makes the ring delay by exactly alignLength_ samples; with 6 the
    // total is 8, one base-rate frame at 8x.
    z[j] = m.align[pos];
    m.align[pos] = w;
    if (++pos == alignLength_) pos = 0;
  }
  m.alignPos = pos;
  m.lastOut2 = r[n];
  m.lastOut = r[n + 1];
}

void ColorShaper::shapeQuadrature(Memory& m, int model, double bias, const double* z, int n) {
  constexpr double t0 = 0.1127016653792583, t1 = 0.5, t2 = 0.8872983346207417;
  // The weights already include the kernel's slope: they sum to 0.5, half of the triangle.
  constexpr double wa = 0.031306018160905086, wb = 0.2222222222222222, wc = 0.2464717596168727;
  double* points = quadPoints_.data();
  double s = m.lastIn2, e = m.lastIn;
  // Joins neighbouring inputs with straight segments. Segment 0 runs from lastIn2 to lastIn and
  // segment 1 from lastIn to z[0], hence n + 1 segments of three points.
  for (int seg = 0; seg <= n; ++seg) {
    if (seg > 0) {
      s = seg >= 2 ? z[seg - 2] : m.lastIn;
      e = z[seg - 1];
    }
    points[3 * seg] = s + (e - s) * t0;
    points[3 * seg + 1] = s + (e - s) * t1;
    points[3 * seg + 2] = s + (e - s) * t2;
  }
  double* g = quadValues_.data();
  applyColorCurve(model, points, g, 3 * n + 3, bias);
  double* r = shaped_.data() + 2;
  double rise = g[2] * wc + (g[1] * wb + g[0] * wa);
  for (int j = 0; j < n; ++j) {
    const double* h = g + 3 * (j + 1);
    const double fall = (h[0] * wc + h[1] * wb) + h[2] * wa;
    r[j] = fall + rise;
    // A segment is the falling half for one output and the rising half for the next, so its curve
    // values are computed once and used twice.
    rise = h[2] * wc + (h[1] * wb + h[0] * wa);
  }
}

void ColorShaper::shapeAntiderivative(Memory& m, int model, double bias, const double* z, int n) {
  const AdaaCurve c{model == 5};
  const double k = model == 5 ? 3.0 : 1.0, d = model == 5 ? bias : 0.0;
  // The memory holds unscaled inputs, so a new bias applies to the two old points as well as the
  // new ones.
  double x2 = m.lastIn2 * k + d, x1 = m.lastIn * k + d;
  double t2 = c.tail(x2), t1 = c.tail(x1);
  double dPrev = adaaDifference(c.tanhCurve, x1, x2, t1, t2);
  double* r = shaped_.data() + 2;
  for (int j = 0; j < n; ++j) {
    const double x = z[j] * k + d;
    const double t = c.tail(x);
    const double dj = adaaDifference(c.tanhCurve, x, x1, t, t1);
    if (std::fabs(x - x2) > kClose) {
      // Twice the second divided difference of F2 over x2, x1 and x, which averages the curve
      // across the three points.
      r[j] = (dj - dPrev) * 2 / (x - x2);
    } else {
      // x has come back to x2, so the quotient is replaced by its limit at mid. For model 3 with
      // inputs 1, 2, 1 this gives 0.815, between f(1) = 0.727 and f(2) = 0.926.
      const double mid = (x2 + x) * 0.5;
      if (std::fabs(mid - x1) > kClose) {
        r[j] = (c.f1(mid) - adaaDifference(c.tanhCurve, mid, x1, c.tail(mid), t1)) * 2 / (mid - x1);
      } else {
        // All three points nearly coincide, so the curve itself is the answer.
        r[j] = c.f((mid + x1) * 0.5);
      }
    }
    dPrev = dj;
    x2 = x1;
    x1 = x;
    t1 = t;
  }
}

}  // namespace zent::dsp
