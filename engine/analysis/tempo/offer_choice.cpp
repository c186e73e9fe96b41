/*
 * Turns a tempo and a ratio into an offered value that is as round as the fit allows, and names
 * tempo ratios. The steps are tried from coarse to fine and the first one that passes both limits
 * wins.
 */
#include "engine/analysis/tempo/offer_choice.h"

#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

void offerChoice(OfferContext& ctx, const std::string& relation, double factor, double logScore) {
  const double c = ctx.bpm * factor;
  if (!(c >= 40 && c <= 300)) return;
  // At least 2 ms of drift is allowed, however exact the fit.
  const double allowed = esMax(ctx.fit->errorMs, 2);
  const double limit = factor * ctx.tolerance;
  const double beats = ctx.seconds * c / 60;
  const double period = 60 / c;
  const auto hundredths = [](double x) { return esRound(x * 100) / 100; };
  // Milliseconds by which a grid at q has moved at the end of the span: 120 instead of 120.02 bpm
  // over 60 s drifts about 10 ms.
  const auto drift = [&](double q) { return std::fabs(60 / q - period) * beats * 1000; };
  const double tries[5] = {esRound(c), esRound(2 * c) * 0.5, esRound(4 * c) * 0.25, esRound(c / 0.1) * 0.1,
                           esRound(c / 0.01) * 0.01};
  // Stands when no step passes.
  double offered = hundredths(c);
  for (double x : tries) {
    const double q = hundredths(x);
    if (std::fabs(q - c) <= limit && drift(q) <= allowed) {
      offered = q;
      break;
    }
  }
  ctx.choices->push_back({c, offered, drift(offered), relation, logScore});
}

std::string relationName(double ratio) {
  if (std::fabs(ratio - 1) < 1e-6) return "detected";
  if (std::fabs(0.5 * ratio - 1) < 1e-6) return "double";
  if (std::fabs(2 * ratio - 1) < 1e-6) return "half";
  if (std::fabs(ratio / 1.5 - 1) < 1e-6) return "three-halves";
  if (std::fabs(ratio / 0.6666666666666666 - 1) < 1e-6) return "two-thirds";
  return "";
}

std::pair<std::string, double> nearerThirdRelation(double ratio) {
  // Whole octaves are ignored by comparing distances to the nearest integer: ratio 3 is 1.5 an
  // octave up, so its distance is 0. Ties go to three-halves.
  const double la = maths::log2(ratio / 1.5);
  const double lb = maths::log2(ratio / 0.6666666666666666);
  const double a = std::fabs(la - esRound(la));
  const double b = std::fabs(lb - esRound(lb));
  if (b >= a) return {"three-halves", 1.5};
  return {"two-thirds", 0.6666666666666666};
}

}  // namespace zent::engine::analysis
