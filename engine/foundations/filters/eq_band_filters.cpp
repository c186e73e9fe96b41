// Listen and detector filters of a band, and the bandwidth correction.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/eq_band.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr double kButterworthQ = 0.7071067811865476;  // alpha = sin w / sqrt 2
constexpr double kDetectorFloorHz = 10.0;

// max(q, 0.7), then min(., 6); a NaN q stays NaN.
double detectorQ(double q) { return std::min(std::max(q, 0.7), 6.0); }

// Low shelves and high-pass corners are heard from below, high shelves and
// low-pass corners from above; 0 for the other shapes.
enum class Side { None, Below, Above };

Side cornerSide(double shapeValue) {
  switch (maths::toUint32(shapeValue)) {
    case kEqShapeLowShelf:
    case kEqShapeHighPass:
      return Side::Below;
    case kEqShapeHighShelf:
    case kEqShapeLowPass:
      return Side::Above;
    default:
      return Side::None;
  }
}

// Low-pass below the corner, high-pass above; false for the other shapes.
bool designCornerFilter(const EqBandRecord& band, double* out, double rate) {
  const double frequency = band.fields[kEqBandFrequency];
  switch (cornerSide(band.fields[kEqBandShape])) {
    case Side::Below:
      designLowPass(out, rate, frequency, kButterworthQ);
      return true;
    case Side::Above:
      designHighPass(out, rate, frequency, kButterworthQ);
      return true;
    case Side::None:
      return false;
  }
  return false;
}

// Hides a value from constant folding: the compiler would otherwise fold the
// clamped ends into its own (differently rounded) constants, and a q below 0.7
// would no longer give exactly the result of 0.7.
double opaque(double x) {
  asm volatile("" : "+m"(x));
  return x;
}

}  // namespace

void designEqListenFilter(const EqBandRecord& band, double* out, double rate) {
  if (designCornerFilter(band, out, rate)) return;
  designBandPass(out, rate, band.fields[kEqBandFrequency], band.fields[kEqBandQ]);
}

void designEqDetectorFilter(const EqBandRecord& band, double* out, double rate) {
  const double detectorFrequency = band.fields[kEqBandDetectorFrequency];
  if (detectorFrequency > kDetectorFloorHz) {
    designBandPass(out, rate, detectorFrequency, detectorQ(band.fields[kEqBandQ]));
    return;
  }
  if (maths::toUint32(band.fields[kEqBandDetectorSource]) == 1) {
    writePassThrough(out);
    return;
  }
  if (designCornerFilter(band, out, rate)) return;
  designBandPass(out, rate, band.fields[kEqBandFrequency], detectorQ(band.fields[kEqBandQ]));
}

void designEqDetectorBandPass(const EqBandRecord& band, double* out, double rate) {
  const double detectorFrequency = band.fields[kEqBandDetectorFrequency];
  const double frequency = detectorFrequency > kDetectorFloorHz ? detectorFrequency : band.fields[kEqBandFrequency];
  designBandPass(out, rate, frequency, 0.5);
}

double eqBandwidthDb(double q) {
  constexpr double kLn2 = 0.6931471805599453;
  const auto octaves = [](double x) { return 2.0 * std::asinh(1.0 / (2.0 * x)) / kLn2; };
  const double clamped = opaque(detectorQ(q));
  const double width = octaves(clamped);
  return 10.0 * std::log10((octaves(0.5) - width) / width);
}

}  // namespace zent::dsp
