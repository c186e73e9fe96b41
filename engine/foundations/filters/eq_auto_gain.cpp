// Automatic gain compensation of a set of bands.
#include <cmath>

#include "engine/foundations/filters/eq_band.h"

namespace zent::dsp {

namespace {

constexpr int kProbeCount = 48;
// Keeps the division and the logarithm finite: a band with zero power counts as -300 dB.
constexpr double kTiny = 1e-30;

// |B|^2 / (|A|^2 + 1e-30) of one section at w.
double sectionPower(const double* s, double w) {
  const double c1 = std::cos(w);
  const double s1 = std::sin(w);
  const double c2 = std::cos(2.0 * w);
  const double s2 = std::sin(2.0 * w);
  const double bRe = s[0] + s[1] * c1 + s[2] * c2;
  // The sign is that of the conjugate response, which the squares below cancel.
  const double bIm = s[1] * s1 + s[2] * s2;
  const double aRe = 1.0 + s[3] * c1 + s[4] * c2;
  const double aIm = s[3] * s1 + s[4] * s2;
  return (bRe * bRe + bIm * bIm) / (aRe * aRe + aIm * aIm + kTiny);
}

}  // namespace

double designEqBands(const EqBandRecord* bands, int count, double* scratch, double rate) {
  if (count <= 0) return 0.0;
  int sectionCounts[kEqMaxDesignedBands];
  int designed = 0;
  for (int i = 0; i < count && designed < kEqMaxDesignedBands; ++i) {
    // Written as a negation so that a NaN switch counts as off.
    if (!(bands[i].fields[kEqBandOn] >= 0.5)) continue;
    // Designed bands are packed: with bands 0 and 2 on, band 2 uses the second block of 45
    // doubles.
    sectionCounts[designed] = designEqBand(bands[i], scratch + designed * kEqBandScratchDoubles, rate);
    ++designed;
  }
  if (designed == 0) return 0.0;

  double sum = 0.0;
  for (int k = 0; k < kProbeCount; ++k) {
    // The ratio is 16000 / 30, so k = 0 gives 30 Hz and k = 47 gives 16 kHz.
    const double frequency = 30.0 * std::pow(533.3333333333334, k / 47.0);
    const double w = 6.283185307179586 * frequency / rate;
    double totalDb = 0.0;
    for (int b = 0; b < designed; ++b) {
      const double* sections = scratch + b * kEqBandScratchDoubles;
      // A band without sections keeps power 1 and adds 0 dB.
      double power = 1.0;
      for (int j = 0; j < sectionCounts[b]; ++j) power *= sectionPower(sections + j * 5, w);
      totalDb += 10.0 * std::log10(power + kTiny);
    }
    sum += std::pow(10.0, totalDb / 10.0);
  }
  // The mean is over power, not dB: a mean of 4 returns about -6.02 dB.
  return -10.0 * std::log10(sum / kProbeCount);
}

}  // namespace zent::dsp
