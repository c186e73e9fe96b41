/*
 * Sorts the measured grid and spread numbers into words, and separately maps clarity and grid
 * error to a confidence between 0 and 1, with no state kept between calls.
 */
#include "engine/analysis/tempo/reading_verdict.h"

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

Verdict classifyReading(const VerdictInputs& in) {
  Verdict v;
  v.onGrid = in.matchedBeats / in.steadyBeats;
  v.kind = in.rmsMs < 2.0 && in.spread < 0.0005 ? "programmed" : "played";
  // This test comes first, so a found change is reported only with at least 30 % of beats matched.
  if (v.onGrid < 0.3) {
    v.verdict = "none";
  } else if (in.changeFound) {
    v.verdict = "changes";
  } else {
    // A NaN on either side also reads as steady.
    const bool tight = !(in.maxGridErrorMs > 10);
    const double bound = esMax(in.relativeUncertainty, 0.008);
    const bool even = !(in.spread >= bound);
    v.verdict = tight || even ? "steady" : "drifts";
  }
  v.style = v.verdict == "steady" ? v.kind : v.verdict == "none" ? "" : "played";
  v.steady = v.verdict == "steady";
  return v;
}

double periodConfidence(double clarity, double familyMargin, double onGrid, double rmsMs) {
  const double a = maths::log(clarity / 0.8);
  const double b = maths::log(esMin(familyMargin, 100) / 1.15);
  // At clarity 0.8, onGrid 1 and rmsMs 10, z is 7.59 + 0.82 - 4.8 = 3.61, giving about 0.97.
  const double z = (((0.51 * a + 7.59) + 0.0 * b) + 0.82 * onGrid) + (-0.48 * rmsMs);
  return 1 / (maths::exp(-z) + 1);
}

}  // namespace zent::engine::analysis
