// The tempi offered to the user: each choice rounded to the coarsest step
// (whole, half, quarter, tenth, hundredth) within the tolerance whose grid
// drifts no more than the fit's timing error over the analysed span; the
// names of tempo ratios.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/tempo/grid_fit.h"
#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

struct OfferContext {
  double bpm = 0.0;
  double tolerance = 0.0;  // bpm
  double seconds = 0.0;
  const GridFit* fit = nullptr;
  std::vector<OctaveChoice>* choices = nullptr;
};

// Appends the choice of bpm x factor (nothing outside 40..300 bpm).
void offerChoice(OfferContext& ctx, const std::string& relation, double factor, double logScore);

// "detected", "double", "half", "three-halves", "two-thirds" or "".
std::string relationName(double ratio);

// ("three-halves", 1.5) or ("two-thirds", 2/3): the family nearer in octaves.
std::pair<std::string, double> nearerThirdRelation(double ratio);

}  // namespace zent::engine::analysis
