// The drum kit split's templates: the built-in table (8 templates x 12 slots
// x 42 reference bands, in dB), laid onto the split's bands and timing (W0,
// each template summing to 1), the onset weights O of their first three
// slots, and the first activations H from the rises of V.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/jobs/kit/kit_geometry.h"

namespace zent::engine::jobs {

struct KitTemplate {
  int32_t group;  // 0 kick, 1 snare, 2 hats, 3 toms and cymbals
  const char* name;
  uint8_t attenuation[12][42];
};

extern const KitTemplate kitTemplateTable[8];

// W0 [t][m][b] (8 x J x K) and O [t][b] (8 x K).
void prepareKitTemplates(const KitGeometry& geometry, std::vector<double>& w0, std::vector<double>& onset);

// H [t][i] (8 x F) from V (F x K floats) and O.
void initialKitActivations(const std::vector<float>& v, size_t frames, size_t bands, const std::vector<double>& onset,
                           std::vector<double>& h);

}  // namespace zent::engine::jobs
