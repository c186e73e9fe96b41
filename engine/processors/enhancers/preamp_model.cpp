/*
 * Holds the model table and turns seeds and target magnitudes into repeatable component spreads
 * and first-order filters. A spread hashes the seed with a constant that stands for one component,
 * so the same pair gives the same draw whatever the order of calls. The filter helpers work on
 * magnitudes alone: one fits a section to two of them, the other measures a finished section so
 * that its gain can be divided out.
 */
#include "engine/processors/enhancers/preamp_model.h"

#include <cmath>

#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {
constexpr TransformerFields kOff{false, 0, 0, 0, 0, 0};
}  // namespace

// clang-format off
const std::array<PreampModel, kPreampModelCount> preampModels = {{
    {1.0, {true, 3.5, 33, 20, 0, 0.6}, -65, -80, 20, 26.5, 3.5, -0.05, {true, 5.5, 34, 30, 0.02, 1},
     40000, 0.7, 3, 3, true, 300, 1200, false, 0, 0, 0, false, -125, 0, true, 0.12, 0.03, 0.3},
    {0.8, {true, 2.6, 32, 20, 0, 0.5}, -90, -77, 20, 30, 1.5, 0, {true, 5, 34, 30, 0, 1.6},
     60000, 0.85, 3, 2, false, 0, 0, false, 0, 0, 0, false, -129, 0, false, 0, 0, 0},
    {0.5, kOff, -100, -94, 20, 27.4, 0.6, 0, kOff,
     110000, 0.7, 3, 3, false, 0, 0, false, 0, 0, 0, false, -128, 0, false, 0, 0, 0},
    {1.6, {true, 6, 28, 30, 0, 1.2}, -42, -58, 18, 22, 8, -0.12, {true, 8, 29, 30, 0.04, 2},
     40000, 0.62, 3, 1, true, 500, 2000, true, 0.25, 0.01, 0.15, false, -122, 0, true, 0.16, 0.008, 0.25},
    {0.2, kOff, -112, -108, 20, 27, 0.5, 0, kOff,
     400000, 0.7, 1.6, 2, false, 0, 0, false, 0, 0, 0, false, -128, 0, false, 0, 0, 0},
    {0.4, {true, 2, 30, 20, 0, 0.3}, -100, -96, 20, 28, 2, 0, {true, 4, 33, 30, 0, 1.2},
     52000, 0.6, 3, 2, false, 0, 0, false, 0, 0, 0, true, 0, -95, false, 0, 0, 0},
}};
// clang-format on

double roundHalfUp(double x) {
  // Halves go towards plus infinity: 2.5 gives 3 and -2.5 gives -2, where std::round would give
  // -3. Testing the fraction also avoids the rounding error of floor(x + 0.5) just below one half.
  const double down = std::floor(x);
  return x - down >= 0.5 ? down + 1.0 : down;
}

namespace {

uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

}  // namespace

ComponentSpread::ComponentSpread(uint32_t seed, uint32_t salt) : key_(seed * 0x9E3779B1u + salt * 0x85EBCA6Bu) {}

double ComponentSpread::draw(int64_t constant) const {
  // The cast wraps modulo 2^32, so negative constants are valid and distinct. A hash of 0 maps to
  // -1, 2^31 to 0 and the largest to just under 1.
  const uint32_t h = hash(key_ + static_cast<uint32_t>(constant));
  return 2.0 * static_cast<double>(h) / 4294967296.0 - 1.0;
}

FirstOrder matchedFirstOrder(double magnitudeHalf, double magnitudeQuarter) {
  const double mn = magnitudeHalf;
  // Unity at DC and the half-rate magnitude fix both taps in terms of p, and the quarter-rate
  // magnitude then leaves b p^2 + 2 e p + b = 0. For magnitudes 0 and sqrt(0.9), b = -0.8, e = 1
  // and q = 0.6, so p = 0.5 and both taps are 0.75.
  const double b = 1.0 + mn * mn - 2.0 * magnitudeQuarter * magnitudeQuarter;
  double p = 0.0;
  if (std::fabs(b) > 1e-12) {
    const double e = 1.0 - mn * mn;
    const double q = std::sqrt(std::fmax(e * e - b * b, 0.0));
    p = (q - e) / b;
    // The roots multiply to 1, so when one lies outside the unit circle the other is the stable
    // one. The negated tests also catch NaN; p = 0 then still meets the DC and half-rate targets
    // and gives up the quarter-rate one.
    if (!(std::fabs(p) < 1.0)) p = (-e - q) / b;
    if (!(std::fabs(p) < 0.999)) p = 0.0;
  }
  return FirstOrder{(1.0 + p + mn * (1.0 - p)) / 2.0, (1.0 + p - mn * (1.0 - p)) / 2.0, p};
}

double biquadMagnitude(double b0, double b1, double b2, double a1, double a2, double w) {
  const double c1 = maths::cos(w), s1 = maths::sin(w);
  const double c2 = maths::cos(2.0 * w), s2 = maths::sin(2.0 * w);
  const double nr = b0 + b1 * c1 + b2 * c2, ni = -(b1 * s1 + b2 * s2);
  const double dr = 1.0 + a1 * c1 + a2 * c2, di = -(a1 * s1 + a2 * s2);
  return std::sqrt((nr * nr + ni * ni) / (dr * dr + di * di));
}

}  // namespace zent::dsp
