// The drum kit split's resynthesis: per frame, the four group models (kick,
// snare, hats, toms and cymbals) spread from the bands onto the bins, soft
// masks (a group's squared model over the sum of all four), and the masked
// kick, snare and hats of every channel overlap-added into the chunk's own
// accumulators.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/jobs/kit/kit_geometry.h"

namespace zent::engine::jobs {

struct KitBinMap {
  std::vector<std::vector<std::pair<int32_t, double>>> pairs;  // per bin: (band, weight)
  std::vector<double> total;
  int32_t firstBin = 0;
  int32_t lastBin = 0;
};

KitBinMap buildKitBinMap(const KitGeometry& geometry);

// Frames a D .. min(a D + D, F) - 1 with D = (F + 3) / 4 (none: nothing);
// acc receives 3 x C vectors of (frames - 1) x hop + N floats.
void resynthesiseKitChunk(int a, const KitGeometry& geometry, const std::vector<std::vector<float>>& input,
                          const std::vector<double>& w, const std::vector<double>& h, const KitBinMap& map,
                          std::vector<std::vector<float>>& acc);

}  // namespace zent::engine::jobs
