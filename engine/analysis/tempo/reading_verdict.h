// The reading's words and its period confidence: "steady", "drifts",
// "changes" or "none"; "programmed" or "played".
#pragma once

#include <string>

namespace zent::engine::analysis {

struct VerdictInputs {
  double rmsMs = 0.0;  // the global fit's errorMs
  double matchedBeats = 0.0;
  double steadyBeats = 0.0;
  double maxGridErrorMs = 0.0;
  double spread = 0.0;
  double relativeUncertainty = 0.0;
  bool changeFound = false;
};

struct Verdict {
  double onGrid = 0.0;
  std::string kind;     // "programmed" or "played"
  std::string verdict;  // "steady", "drifts", "changes" or "none"
  std::string style;    // the kind, "played" or empty
  bool steady = false;
};

Verdict classifyReading(const VerdictInputs& in);

// The logistic of the clarity, the family margin (weight 0, yet evaluated),
// the share of beats on the grid and the grid error.
double periodConfidence(double clarity, double familyMargin, double onGrid, double rmsMs);

}  // namespace zent::engine::analysis
