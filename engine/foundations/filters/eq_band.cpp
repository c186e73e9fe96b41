// Band records and the band's own cascade.
#include "engine/foundations/filters/eq_band.h"

#include <cmath>
#include <cstdint>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/filters_internal.h"
#include "engine/foundations/filters/matched.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

using namespace filters_detail;

namespace {

struct EqBandFieldInfo {
  const char* suffix;
  double defaultValue;
};

// Indexed by EqBandFieldIndex, so the order of the rows must match that enum.
constexpr EqBandFieldInfo kEqBandFields[kEqBandFieldCount] = {
    {"on", 0.0},       // switched on
    {"f", 1000.0},     // frequency, Hz
    {"g", 0.0},        // gain, dB
    {"q", 1.0},        // Q
    {"s", 0.0},        // shape
    {"sl", 3.0},       // slope index of the cut shapes
    {"p", 0.0},        // placement
    {"d", 0.0},        // dynamic band on
    {"dr", -6.0},      // dynamic range, dB
    {"dt", -30.0},     // dynamic threshold, dB
    {"da", 10.0},      // dynamic attack, ms
    {"dl", 120.0},     // dynamic release, ms
    {"dm", 0.0},       // dynamic mode
    {"dk", 0.0},       // detector source
    {"df", 10.0},      // detector frequency, Hz
    {"dlink", 100.0},  // stereo link, percent
    {"dra", 4.0},      // ratio
    {"dkn", 6.0},      // knee, dB
    {"dau", 0.0},      // automatic threshold on
    {"dnb", 0.0},      // neighbourhood reference on
};

constexpr double kNotchGridStart = 20.0;

// Keeps the requested frequency beside the clamped f0; the notch and band-pass designs below work
// from f0.
MatchedDesign bandDesign(const EqBandRecord& band, double rate) {
  MatchedDesign d;
  d.rate = rate;
  d.frequency = band.fields[kEqBandFrequency];
  d.gain = band.fields[kEqBandGain];
  d.q = band.fields[kEqBandQ];
  d.f0 = clampDesignFrequency(d.frequency, rate);
  return d;
}

// The pole frequency and Q must be set before matchPoles is called. Shape, unit gain factor and
// shape Q describe the analogue target for the fit that follows.
void setBandPoles(MatchedDesign& d, int shape) {
  d.poleFrequency = d.f0;
  d.poleQ = d.q;
  matchPoles(d);
  d.shape = shape;
  d.gainFactor = 1.0;
  d.shapeQ = d.q;
}

// A zero exactly at f0; b0 fitted to the analogue magnitude where the target
// is above -20 dB.
void notchSection(MatchedDesign& d, double* out) {
  setBandPoles(d, kMatchedNotch);
  const double s0 = std::sin(3.141592653589793 * d.f0 / d.rate);
  const double phi0 = s0 * s0;
  const double top = matchedTopFrequency(d.rate);
  double s1 = 0.0;
  double s2 = 0.0;
  const FrequencyGrid grid = frequencyGrid(kNotchGridStart, top);
  for (int k = 0; k < kGridPoints; ++k) {
    d.evalFrequency = grid.at(k);
    matchedResponse(d);
    if (d.target > 0.01) {
      // With b0 = 1 the zero pair's power is (2 cos w - 2 cos w0)^2, which equals 16 (phi -
      // phi0)^2. rho is that power relative to the wanted numerator, so an ideal b0 squared times
      // rho would be 1 at each point.
      const double rho = 16.0 * (d.phi - phi0) * (d.phi - phi0) / d.numerator;
      s1 += rho;
      s2 += rho * rho;
    }
  }
  // Least squares solution for b0 squared is s1 / s2. Without a usable point b0 is 0, which fails
  // the test below and leads to the cookbook notch.
  const double b0 = s2 > 0.0 ? std::sqrt(s1 / s2) : 0.0;
  // Together with b2 = b0 this fixes the zeros on the unit circle at f0, whatever b0 the fit
  // found. At a quarter of the rate the cosine is about 0, and so is b1.
  const double b1 = -2.0 * std::cos(kTwoPi * d.f0 / d.rate) * b0;
  if (b0 > 0.0 && std::isfinite(b0) && std::isfinite(b1) && stablePoles(d.a1, d.a2)) {
    writeSection(out, b0, b1, b0, d.a1, d.a2);
    return;
  }
  designCookbook(Cookbook::Notch, out, d.rate, d.f0, 0.0, d.q, d.fallback);
}

void bandPassSection(MatchedDesign& d, double* out) {
  setBandPoles(d, kMatchedBandPass);
  d.B0 = 0.0;
  // A true result means the section is already in out; otherwise the cookbook form is written
  // there, using d.fallback as its six-double scratch.
  if (fitMatchedNumerator(d, out, 0, 8.0, kNotchGridStart)) return;
  designCookbook(Cookbook::BandPass, out, d.rate, d.f0, 0.0, d.q, d.fallback);
}

}  // namespace

double& eqBandField(EqBandRecord& band, int field) { return band.fields[field]; }

double eqBandField(const EqBandRecord& band, int field) { return band.fields[field]; }

double eqBandFieldDefault(int field) { return kEqBandFields[field].defaultValue; }

const char* eqBandFieldSuffix(int field) { return kEqBandFields[field].suffix; }

EqBandRecord defaultEqBand() {
  // The record starts uninitialised; the loop gives all its fields a value.
  EqBandRecord band;
  for (int i = 0; i < kEqBandFieldCount; ++i) band.fields[i] = kEqBandFields[i].defaultValue;
  return band;
}

// Works on a local design, so the changes that the section designers make to it never reach the
// band. The result tells callers how many slots of out hold a section.
int designEqBand(const EqBandRecord& band, double* out, double rate) {
  MatchedDesign d = bandDesign(band, rate);
  const uint32_t shape = maths::toUint32(band.fields[kEqBandShape]);
  switch (shape) {
    case kEqShapeLowShelf:
    case kEqShapeHighShelf:
      matchedShelfSection(d, shape == kEqShapeHighShelf, out, 0);
      return 1;
    case kEqShapeHighPass:
    case kEqShapeLowPass: {
      const uint32_t slope = maths::toUint32(band.fields[kEqBandSlope]);
      // The unsigned comparison also catches negative slopes: -1 arrives as 4294967295. Nothing is
      // written then, and the band has no sections.
      if (slope >= static_cast<uint32_t>(kCutSlopeCount)) return 0;
      return designCutCascade(d, static_cast<int>(slope), shape == kEqShapeHighPass, out);
    }
    case kEqShapeNotch:
      notchSection(d, out);
      return 1;
    case kEqShapeBandPass:
      bandPassSection(d, out);
      return 1;
    // Two shelves with opposite half gains share one frequency: a gain of 6 dB lowers the lows by
    // 3 and raises the highs by 3. The band's own q is replaced by 0.5, and the gain is saved
    // first because d.gain is overwritten for each shelf.
    case kEqShapeTilt: {
      const double gain = d.gain;
      d.q = 0.5;
      d.gain = -gain / 2.0;
      matchedShelfSection(d, false, out, 0);
      d.gain = gain / 2.0;
      matchedShelfSection(d, true, out, kBiquadDoubles);
      return 2;
    }
    default:
      // Shape 0 and unknown shape numbers both end here, so an out-of-range shape still gives one
      // section.
      matchedPeakSection(d, out);
      return 1;
  }
}

}  // namespace zent::dsp
