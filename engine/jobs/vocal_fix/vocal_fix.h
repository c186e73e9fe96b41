// The vocal fix: five switchable repairs run in a fixed order on a voice
// recording's channels (widened to double) in place - clipped peaks, clicks,
// mouth noise, plosive pops, breaths - each counting what it treated.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine::jobs::vocal_fix {

struct VocalFixSettings {
  bool declip = false;
  bool clicks = false;
  bool mouth = false;
  double sensitivity = 50;  // 0 to 100, clicks and mouth noise
  bool plosives = false;
  bool breaths = false;
  double breathDb = 10;  // 3 to 30
};

struct VocalFixCounts {
  int64_t clipped = 0;
  int64_t clicks = 0;
  int64_t mouth = 0;
  int64_t plosives = 0;
  int64_t breaths = 0;
};

// Runs the switched-on phases; progress 0.15, 0.35, 0.6 and 0.7 after the
// first four whether they ran or not. No channels or no samples: nothing runs
// and no progress is reported.
void fixVocal(VocalFixCounts& counts, std::vector<std::vector<double>>& channels, const VocalFixSettings& settings,
              const std::function<void(double)>& progress, double rate);

}  // namespace zent::engine::jobs::vocal_fix
