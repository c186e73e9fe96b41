/*
 * Turns tape speed, equalisation standard and sample rate into filter coefficients and modulation
 * constants. First-order corners go through fitShelfSection, which fixes the pole and the DC gain
 * and fits the one remaining unknown by least squares; product can then join two such sections
 * into one biquad. equalisationSet depends on its order: the de-emphasis inverts the emphasis just
 * designed, and the normaliser measures the hiss shape just designed. The constant table is the
 * only shared data, and it is indexed directly, so speed must be 0 to 2 and standard 0 or 1.
 */
#include "engine/processors/colour/tape_machine.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/filters/biquad.h"

namespace zent::dsp {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr SectionCoefficients kIdentity{1.0, 0.0, 0.0, 0.0, 0.0};

// The fit grid: 40 frequencies from 200 Hz to min(20500, 0.49 rate).
template <typename Visit>
void forFitGrid(double rate, Visit visit) {
  const double top = std::min(20500.0, 0.49 * rate);
  // 39 equal ratios separate 40 points, so the last lands on top.
  const double ratio = std::pow(top / 200, 1.0 / 39);
  for (int k = 0; k < 40; ++k) visit(200 * std::pow(ratio, k));
}

// Two first-order sections multiplied into one second-order section.
SectionCoefficients product(const ShelfSection& a, const ShelfSection& b) {
  return {a.c0 * b.c0, a.c0 * b.c1 + a.c1 * b.c0, a.c1 * b.c1, -(a.p + b.p), a.p * b.p};
}

const ShelfSection kUnitSection{1.0, 0.0, 0.0};

// Standard A-weighting (corners 20.6, 107.7, 737.9 and 12194 Hz), 1 at 1 kHz.
double aWeighting(double f) {
  const double f2 = f * f;
  return 1.2589254117941673 * 148693636 * f2 * f2 /
         ((f2 + 148693636) * std::sqrt((f2 + 544496.4099999999) * (f2 + 11599.29)) * (f2 + 424.36000000000007));
}

double speedFactor(int speed) { return tapeMachineTable.speedFactor[speed]; }

SectionCoefficients designed(void (*designer)(double*, double, double, double, double), double rate, double hz,
                             double db, double q) {
  SectionCoefficients c;
  designer(c.data(), rate, hz, db, q);
  return c;
}

}  // namespace

// Filled by position: the rows must stay in the order of the struct's fields.
const TapeMachineTable tapeMachineTable = {
    {0.5, 1.0, 2.0},
    {{50e-6, 50e-6, 17.5e-6}, {70e-6, 35e-6, 17.5e-6}},
    {{3180e-6, 3180e-6, 0.0}, {0.0, 0.0, 0.0}},
    {-4.0, -0.5},
    {1.5, 1.0, 0.75},
    {0.3, 1.25},
    {-59.0, -62.0, -66.0},
    {7.0, 5.0, 2.5},
    {143.89641503330049, 64.27616756472054},
    {1.2589254117941673, 1.8836490894898006},
};

ShelfSection fitShelfSection(double rate, double zeroOmega, double poleOmega, double dcGain) {
  if (zeroOmega == poleOmega) return {dcGain, 0.0, 0.0};
  const double p = std::exp(-poleOmega / rate);
  // With c0 + c1 = h the DC gain h / (1 - p) is |dcGain|, whatever the fit finds.
  const double h = std::fabs(dcGain * (1 - p));
  const double gain2 = dcGain * dcGain;
  double a = 0, b = 0;
  forFitGrid(rate, [&](double f) {
    const double w = kTwoPi * f;
    const double half = std::sin(w / (2 * rate));
    const double s = half * half;
    const double d = 1 - 2 * p * std::cos(w / rate) + p * p;
    const double zr = w / zeroOmega, pr = w / poleOmega;
    // The numerator's power is (1 - s) h^2 + s (c0 - c1)^2, so multiplying the target by the
    // denominator's power d leaves (c0 - c1)^2 as the only unknown, and linear. Dividing by m^2
    // weighs relative error, so quiet frequencies count as much as loud ones.
    const double m = gain2 * (1 + zr * zr) / (1 + pr * pr) * d;
    const double q = s / (m * m);
    a += (m - (1 - s) * h * h) * q;
    b += s * q;
  });
  // A fit that gives no positive square falls back to a tiny spread, which keeps the root real.
  const double spread = a > 0 && b > 0 ? std::sqrt(a / b) : 1e-15;
  return {(h + spread) / 2, (h - spread) / 2, p};
}

double sectionMagnitude(const SectionCoefficients& c, double hz, double rate) {
  const double x = kTwoPi * hz / rate;
  const double c1 = std::cos(x), c2 = std::cos(2 * x), s1 = std::sin(x), s2 = std::sin(2 * x);
  const double nr = c[0] + c[1] * c1 + c[2] * c2, ni = c[1] * s1 + c[2] * s2;
  const double dr = 1 + c[3] * c1 + c[4] * c2, di = c[3] * s1 + c[4] * s2;
  return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

SectionCoefficients designEmphasis(int speed, int standard, double rate) {
  const double s = speedFactor(speed);
  const double t1 = tapeMachineTable.highTimeConstant[standard][speed];
  const double t2 = tapeMachineTable.lowTimeConstant[standard][speed];
  const ShelfSection high = fitShelfSection(rate, kTwoPi * 2700 * s, 1 / t1, 1);
  // The low shelf's gain runs from 1 / 0.3 at DC to 1 well above 1 / t2. With t2 = 3180e-6 its
  // corners are near 15 and 50 Hz.
  const ShelfSection low = t2 > 0 ? fitShelfSection(rate, 1 / t2, 0.3 / t2, 1 / 0.3) : kUnitSection;
  return product(high, low);
}

SectionCoefficients invertSection(const SectionCoefficients& c) {
  // Swaps numerator and denominator and divides by b0 to keep a0 = 1, so b0 must not be 0. The
  // inverse's poles are the old zeros; in the emphasis these lie inside the unit circle because h
  // and spread are positive.
  return {1 / c[0], c[3] / c[0], c[4] / c[0], c[1] / c[0], c[2] / c[0]};
}

SectionCoefficients designHissShape(int speed, int standard, double rate) {
  const double t1 = tapeMachineTable.highTimeConstant[standard][speed];
  const double t2 = tapeMachineTable.lowTimeConstant[standard][speed];
  const ShelfSection high = fitShelfSection(rate, 1 / t1, 8 / t1, 1);
  const ShelfSection low = t2 > 0 ? fitShelfSection(rate, 0.3 / t2, 1 / t2, 0.3) : kUnitSection;
  return product(high, low);
}

double hissNormaliser(const SectionCoefficients& shape, double rate) {
  const double top = std::min(20000.0, 0.49 * rate);
  const double step = std::pow(top / 20, 1.0 / 63);
  const double h20 = sectionMagnitude(shape, 20, rate);
  // The constant is aWeighting(20) squared, the first end of the trapezoid sum.
  double g = h20 * h20 * 9.131335746046504e-6;
  double sum = 0, f = 20 * step;
  for (int k = 0; k < 63; ++k) {
    const double h = sectionMagnitude(shape, f, rate), weight = aWeighting(f);
    const double next = h * h * weight * weight;
    sum += (f - f / step) * (g + next) / 2;
    g = next;
    f *= step;
  }
  // Uniform noise in [-1, 1) has variance 1/3 spread over rate / 2, a density of 2 / (3 rate) per
  // Hz.
  return 1 / std::sqrt(2 * sum / (3 * rate));
}

SectionCoefficients designHeadLoss(int speed, double hfloss, double rate) {
  const double v = 0.381 * speedFactor(speed);
  const double x = std::clamp(hfloss, 0.0, 1.0);
  const double spacing = 2.9e-6 * x * x + 1e-7, gap = 3e-6;
  auto loss = [&](double f) {
    const double k = kTwoPi * f / v, y = k * gap / 2;
    const double sinc = y < 1e-9 ? 1.0 : std::sin(y) / y;
    return std::exp(-2 * k * spacing) * sinc * sinc;
  };
  // The gap's first null is at v / gap. Staying below it keeps the loss falling steadily, which
  // the bisection needs; loss is a power, so 0.25 is -6 dB.
  double hi = 0.95 * v / gap, lo = 10;
  for (int k = 0; k < 48; ++k) {
    const double m = std::sqrt(hi * lo);
    if (loss(m) > 0.25) {
      lo = m;
    } else {
      hi = m;
    }
  }
  const double corner = std::sqrt(hi * lo);
  const double p = std::exp(-kTwoPi * corner / rate);
  const double a1 = -2 * p, a2 = p * p;
  const double dc = std::fabs(1 + a1 + a2);
  double sW = 0, o0 = 0, o1 = 0, r0 = 0, r1 = 0;
  forFitGrid(rate, [&](double f) {
    const double y = kTwoPi * f / rate;
    const double half = std::sin(y / 2);
    const double s = half * half, c = 4 * s * (1 - s);
    const double re = 1 + a1 * std::cos(y) + a2 * std::cos(2 * y), im = a1 * std::sin(y) + a2 * std::sin(2 * y);
    const double m = loss(f) * (re * re + im * im);
    const double w = 1 / (m * m);
    // Takes off the part fixed by unity DC gain, leaving two unknowns: the squared gain term at
    // Nyquist (u) and the cross term (vPrime).
    const double e = m - (1 - s) * dc * dc;
    sW += s * s * w;
    o0 += s * w * e;
    o1 += s * w * c;
    r0 += w * c * e;
    r1 += w * c * c;
  });
  const double t0 = sW * r0 - o1 * o0, t1 = sW * r1 - o1 * o1;
  const double u = (r1 * o0 - r0 * o1) / t1;
  // A negative u has no real root, so z stays 0 and vPrime is refitted alone.
  double vPrime = r0 / r1, z = 0;
  if (u >= 0) {
    vPrime = t0 / t1;
    z = std::sqrt(u);
  }
  const double a = (dc + z) / 2;
  const double y0 = (std::sqrt(std::max(0.0, vPrime + a * a)) + a) / 2;
  // The three numerator terms add up to dc, matching the denominator at DC.
  return {y0, (dc - z) / 2, a - y0, a1, a2};
}

SectionCoefficients designBiasShelf(int speed, double bias, double rate) {
  const double db = (0.6 - bias) * tapeMachineTable.biasSlopeDb[speed];
  if (std::fabs(db) < 1e-9) return kIdentity;
  // The corners sit a factor e either side of w0, so the high gain is e^2 = 10^(db / 20). At speed
  // 0 and bias 0.2, db = 0.4 x 7 = 2.8.
  const double e = std::pow(10.0, db / 40), w0 = kTwoPi * 10000 * speedFactor(speed);
  const ShelfSection shelf = fitShelfSection(rate, w0 / e, w0 * e, 1);
  return {shelf.c0, shelf.c1, 0.0, -shelf.p, 0.0};
}

std::array<SectionCoefficients, 3> designBump(int speed, double bump, double rate) {
  // At speed 1 and bump 0.5: +2 dB at 35 Hz, -0.9 dB at 70 Hz and a -3 dB shelf at 17.5 Hz.
  const double g = 4 * std::clamp(bump, 0.0, 1.0), fb = 35 * speedFactor(speed);
  return {designed(designPeak, rate, fb, g, 1.4), designed(designPeak, rate, 2 * fb, -0.45 * g, 1.6),
          designed(designLowShelf, rate, fb / 2, -1.5 * g, 0.7)};
}

EqualisationSet equalisationSet(int speed, int standard, double rate) {
  EqualisationSet set;
  set.emphasis = designEmphasis(speed, standard, rate);
  set.deEmphasis = invertSection(set.emphasis);
  set.hissShape = designHissShape(speed, standard, rate);
  set.hissNormaliser = hissNormaliser(set.hissShape, rate);
  return set;
}

SpeedSet speedSet(int speed, double rate) {
  const double s = speedFactor(speed);
  SpeedSet set;
  const double wc = kTwoPi * 16000 * s;
  const double pole = std::exp(-wc / rate), ratio = kPi * rate / wc;
  // Scales 1 - z^-1 so that each high-pass has the analogue filter's gain at Nyquist, where the
  // unscaled section gives 2 / (1 + pole).
  const double g = (pole + 1) * (ratio / std::sqrt(ratio * ratio + 1)) / 2, g2 = g * g;
  set.hfSense = {g2, -2 * g2, g2, -2 * pole, pole * pole};
  set.k3 = kTwoPi * 4000 * s / rate;
  // Frequency (times the speed factor) and depth of each oscillator.
  constexpr double kHz[6] = {0.82, 0.57, 6.4, 4.7, 13.1, 47};
  constexpr double kDepth[6] = {0.38, 0.27, 0.3, 0.15, 0.15, 0.05};
  for (int k = 0; k < 6; ++k) {
    const double f = kHz[k] * s, w = kTwoPi * f / rate;
    set.rotationCos[k] = std::cos(w);
    set.rotationSin[k] = std::sin(w);
    // Amplitude times the angle w is kDepth, so the sine's steepest change per sample is the depth
    // at any rate.
    set.amplitude[k] = kDepth[k] * rate / (kTwoPi * f);
  }
  designBandPass(set.noise[0].data(), rate, 0.45 * s, 0.7);
  designBandPass(set.noise[1].data(), rate, 18 * s, 0.5);
  designBandPass(set.noise[2].data(), rate, 2400, 0.8);
  // The root is the RMS of uniform [-1, 1) noise through a unit-peak band-pass, sqrt(pi f / (3 Q
  // rate)); here 3 x 0.7 = 2.1. A changed centre or Q above must be changed here too.
  set.noiseGain[0] = 0.11666666666666665 / std::sqrt(kPi * 0.45 * s / (2.0999999999999996 * rate));
  set.noiseGain[1] = 0.11666666666666665 / std::sqrt(kPi * 18 * s / (1.5 * rate));
  set.noiseGain[2] = 0.3333333333333333 / std::sqrt(7539.822368615503 / (2.4000000000000004 * rate));
  return set;
}

}  // namespace zent::dsp
