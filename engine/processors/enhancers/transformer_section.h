// One transformer of the preamp: a saturating core (flux integrated per
// sample through F(phi) = phi / (1 - phi^2), continued linearly beyond
// +-0.985) with three clamped loss states, solved in one implicit step.
// design and process are real-time safe.
#pragma once

#include <cstdint>

#include "engine/processors/enhancers/preamp_model.h"

namespace zent::dsp {

struct TransformerSection {
  bool on = false;
  double omega = 0.0;  // normalised angular corner
  double inputScale = 1.0, outputScale = 1.0;
  double offset = 0.0, offsetTerm = 0.0;
  double w1 = 0.0, w2 = 0.0, w3 = 0.0;
  double slope = 1.0;  // small-signal slope K0
  double flux = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;

  // salt: 0 for the input transformer, 4 for the output one.
  void design(const TransformerFields& fields, uint32_t seed, uint32_t salt, double tolerance, double rate);
  void process(double* x, int n);
  void clear() { flux = s1 = s2 = s3 = 0.0; }
  // Magnitude of the small-signal response at angular frequency w.
  double magnitude(double w) const;
};

}  // namespace zent::dsp
