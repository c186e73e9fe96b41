/*
 * Splits the vibrato out of a pitch stream by feeding each frame to two band-passes: a fixed one,
 * which also drives the cycle measurement, and one whose centre follows the measured rate. The
 * measurement steers the second filter and the blend between the two once two matching cycles have
 * been accepted. reset has to come before the first step, since it designs the fixed filter.
 */
#include "engine/tune/main/vibrato_analysis.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"

namespace zent::tune::main {

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kDamping = 1.1111111111111112;  // 1 / 0.9
}  // namespace

void VibratoAnalysis::reset(double frameHop, double rate) {
  const double w = 2 * kPi * 5.8 * frameHop / rate;
  const double alpha = maths::sin(w) / 1.8;
  const double a0 = 1 + alpha;
  bandpass = {alpha / a0, 0, -alpha / a0, -2 * maths::cos(w) / a0, (1 - alpha) / a0};
  bandState[0] = bandState[1] = svfState[0] = svfState[1] = 0;
  vibratoBand = vibratoComponent = vibratoLock = 0;
  vibratoRateEstimate = 5.8;
  vibratoRate = vibratoDepth = vibratoCycles = previousVibrato = 0;
  lastCrossing = peakSinceCrossing = lastCycleTime = 0;
}

void VibratoAnalysis::restartFilters(double m) {
  // b0 + b1 + b2 is 0, so this state cancels b0 * m and a steady pitch gives no output.
  bandState[0] = (bandpass.b1 + bandpass.b2) * m;
  bandState[1] = bandpass.b2 * m;
  svfState[0] = 0;
  svfState[1] = m;
}

void VibratoAnalysis::restart(double m, double t) {
  restartFilters(m);
  previousVibrato = 0;
  lastCrossing = t;
  peakSinceCrossing = 0;
}

double VibratoAnalysis::step(double m, double t, double frameSeconds, double rate, double trackCoef, double minRate) {
  const double y = runSection(bandpass, bandState, m);
  vibratoBand = y;
  const double g = maths::tan(kPi * vibratoRateEstimate * frameSeconds);
  const double bp = (svfState[0] + g * (m - svfState[1])) / (1 + g * (g + kDamping));
  const double lp = svfState[1] + g * bp;
  svfState[0] = 2 * bp - svfState[0];
  if (std::fabs(svfState[0]) < 1e-30) svfState[0] = 0;
  svfState[1] = 2 * lp - svfState[1];
  // kDamping * bp has unit gain at its centre, as y has at 5.8 Hz, so the blend keeps the size of
  // the vibrato while vibratoLock moves between 0 and 1.
  vibratoComponent = y + (kDamping * bp - y) * vibratoLock;

  const double prev = previousVibrato;
  previousVibrato = y;
  const double peak = std::max(std::fabs(y), peakSinceCrossing);
  const bool crossing = prev <= 0 && y > 0;
  if (crossing) {
    const double p = (t - lastCrossing) / rate;
    // A cycle shorter than 0.125 s, faster than 8 Hz, is refused, and a single refusal sends the
    // count back to 0.
    const bool accepted = peak >= 0.08 && p >= 0.125 && p <= 1 / minRate;
    if (accepted) {
      const double r = 1 / p;
      const double x = r / 5.8 - 5.8 / r;
      // Undoes the loss of the fixed band-pass away from 5.8 Hz, 0.81 being Q squared: the factor
      // is 1 at 5.8 Hz and about 1.16 at 8 Hz.
      const double depth = peak * std::sqrt(1 + 0.81 * x * x);
      if (vibratoCycles != 0 && r >= 0.8 * vibratoRate && r <= 1.2 * vibratoRate) {
        vibratoRate += 0.35 * (r - vibratoRate);
        vibratoDepth += 0.35 * (depth - vibratoDepth);
        vibratoCycles += 1;
      } else {
        vibratoRate = r;
        vibratoDepth = depth;
        vibratoCycles = 1;
      }
      lastCycleTime = t;
    } else {
      vibratoCycles = 0;
    }
    peakSinceCrossing = 0;
    lastCrossing = t;
  } else {
    peakSinceCrossing = peak;
  }
  if (t - lastCycleTime > 0.4 * rate) {
    vibratoCycles = 0;
    vibratoDepth = 0;
  }
  const bool locked = vibratoCycles >= 2;
  vibratoRateEstimate += ((locked ? vibratoRate : 5.8) - vibratoRateEstimate) * trackCoef;
  vibratoLock += ((locked ? 1 : 0) - vibratoLock) * trackCoef;
  // The negated test also turns a NaN into 0.
  if (!(vibratoLock > 1e-30)) vibratoLock = 0;
  return vibratoComponent;
}

}  // namespace zent::tune::main
