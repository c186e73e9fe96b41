// Cut cascades of 6 to 96 dB per octave and their Butterworth Q table.
#include <algorithm>
#include <cmath>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/filters_internal.h"
#include "engine/foundations/filters/matched.h"

namespace zent::dsp {

using namespace filters_detail;

double ButterworthQTable[kCutSlopeCount][kCutMaxSections] = {};

void buildButterworthQTable() {
  constexpr double kPi = 3.141592653589793;
  // Row 0 stays zero: designCutCascade returns at slope index 0 before it would read the table.
  for (int row = 1; row < kCutSlopeCount; ++row) {
    const int slope = kCutSlopes[row];
    const int order = slope / 6;
    const int biquads = std::max(slope / 12, 1);
    for (int j = 0; j < biquads; ++j) {
      // Pole pair angles of a Butterworth filter. An odd order also has a real pole, left to
      // firstOrderSection. Order 3 gives pi/3 and Q 1; order 4 gives pi/8 and 3 pi/8, Q about
      // 0.541 and 1.307. Q rises with j, so the last entry is the sharpest.
      const double angle = order % 2 == 1 ? (j + 1) * kPi / order : (2 * j + 1) * kPi / (2.0 * order);
      ButterworthQTable[row][j] = 1.0 / (2.0 * std::cos(angle));
    }
  }
}

namespace {

struct ButterworthQTableBuilder {
  ButterworthQTableBuilder() { buildButterworthQTable(); }
};
// Its constructor fills the table during static initialisation; designs afterwards only read it.
[[maybe_unused]] const ButterworthQTableBuilder kBuildButterworthQTable;

constexpr double kButterworthQ = 0.7071067811865476;

// Matched first-order section: the analogue real pole mapped through e^(sT),
// the numerator's Nyquist term fitted on the grid.
void firstOrderSection(const MatchedDesign& d, bool highPass, double* out) {
  // The pole's place on the real axis: 1000 Hz at rate 48000 gives about 0.877.
  const double g = std::exp(-kTwoPi * d.f0 / d.rate);
  const double top = matchedTopFrequency(d.rate);
  const double start = std::max(10.0, std::min(d.f0 / 4.0, top / 16.0));
  const double dcPole = (1.0 - g) * (1.0 - g);
  const double nyquistPole = (1.0 + g) * (1.0 + g);
  double sumX2 = 0.0;
  double sumXY = 0.0;
  const FrequencyGrid grid = frequencyGrid(start, top);
  for (int k = 0; k < kGridPoints; ++k) {
    const double f = grid.at(k);
    const double s = std::sin(3.141592653589793 * f / d.rate);
    const double phi = s * s;
    const double v = (f / d.f0) * (f / d.f0);
    // The denominator's squared magnitude, blended by phi from its value at 0 Hz to that at half
    // the rate.
    const double D = nyquistPole * phi + dcPole * (1.0 - phi);
    const double T = highPass ? D * v / (1.0 + v) : D / (1.0 + v);
    const double x = phi / T;
    // Dividing by the wanted numerator power T makes the fit weigh relative error, so deep
    // stopband points count too. The unknown is the slope of y over x.
    const double y = highPass ? 1.0 : 1.0 - dcPole * (1.0 - phi) / T;
    sumX2 += x * x;
    sumXY += x * y;
  }
  if (sumX2 > 0.0) {
    const double root = std::sqrt(std::max(0.0, sumXY / sumX2));
    const double P = highPass ? 0.0 : 1.0 - g;
    // P is b0 + b1, the gain sum at 0 Hz, and root is b0 - b1, the one at half the rate. The
    // low-pass P of 1 - g gives unity gain at 0 Hz.
    const double b0 = (P + root) / 2.0;
    if (std::isfinite(b0)) {
      writeSection(out, b0, (P - root) / 2.0, 0.0, -g, 0.0);
      return;
    }
  }
  // Bilinear first-order form, used when the fit has no positive sum or gives a b0 that is not
  // finite.
  const double K = std::tan(3.141592653589793 * d.f0 / d.rate);
  const double G = 1.0 / (1.0 + K);
  if (highPass) {
    writeSection(out, G, -G, 0.0, (K - 1.0) * G, 0.0);
  } else {
    writeSection(out, K * G, K * G, 0.0, (K - 1.0) * G, 0.0);
  }
}

}  // namespace

int designCutCascade(MatchedDesign& d, int slopeIndex, bool highPass, double* out) {
  if (slopeIndex < 0 || slopeIndex >= kCutSlopeCount) return 0;
  d.f0 = clampDesignFrequency(d.frequency, d.rate);
  const int slope = kCutSlopes[slopeIndex];
  int sections = 0;
  // An odd order starts with the first-order section in slot 0, which moves the biquads up by one
  // slot.
  if ((slope / 6) % 2 == 1) {
    firstOrderSection(d, highPass, out);
    sections = 1;
  }
  if (slopeIndex == 0) return sections;
  const double q = d.q;
  const int biquads = slope / 12;
  for (int j = 0; j < biquads; ++j) {
    const double tableQ = ButterworthQTable[slopeIndex][j];
    // Only the last, sharpest biquad follows the band's q, and q = 0.7071 leaves it Butterworth.
    // With q = 1.4142 a 24 dB cut keeps 0.541 and turns 1.307 into about 2.61.
    d.q = j == biquads - 1 ? tableQ * (q / kButterworthQ) : tableQ;
    if (highPass) {
      matchedHighPassSection(d, out, kBiquadDoubles * sections);
    } else {
      matchedLowPassSection(d, out, kBiquadDoubles * sections);
    }
    ++sections;
  }
  // d belongs to the caller, so its q is put back after the loop; f0 keeps the clamped value.
  d.q = q;
  return sections;
}

}  // namespace zent::dsp
