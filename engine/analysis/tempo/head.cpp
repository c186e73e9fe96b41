/*
 * Finds where the signal first reaches -50 dBFS, to a 5 ms block, and -60 dBFS, to the sample, and
 * returns both as seconds; a level never reached gives the full length.
 */
#include "engine/analysis/tempo/head.h"

#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

size_t firstBlockAbove(const std::vector<float>& mono, double threshold, size_t step) {
  // Dividing and multiplying back floors the hit to its block start: i = 500 with step 240 gives
  // 480.
  for (size_t i = 0; i < mono.size(); ++i)
    if (std::fabs(static_cast<double>(mono[i])) >= threshold) return i / step * step;
  return mono.size();
}

Head readHead(const std::vector<float>& mono, double rate) {
  const size_t step5 = static_cast<size_t>(esMax(1, esRound(0.005 * rate)));
  Head h;
  h.firstSound = static_cast<double>(firstBlockAbove(mono, maths::powEs(10, -2.5), step5)) / rate;
  h.silentHead = static_cast<double>(firstBlockAbove(mono, maths::powEs(10, -3), 1)) / rate;
  return h;
}

}  // namespace zent::engine::analysis
