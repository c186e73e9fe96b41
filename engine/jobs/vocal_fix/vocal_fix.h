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

// The most the switched-on phases hold at once besides the channels, for
// channels of n samples at `rate`: each works on the mono mix in double,
// filtered copies of it (plosives: the mix, its low and high bands, then a
// channel's low band, with a byte per sample and a few values per 5 ms
// frame; mouth noise: the mix, its high band and the detector's residual;
// clicks: the mix and the residual; breaths: the mix), or, declipping, a
// byte per sample.
double fixVocalBytes(const VocalFixSettings& settings, int64_t n, double rate);

// Runs the switched-on phases; progress 0.15, 0.35, 0.6 and 0.7 after the
// first four whether they ran or not. No channels or no samples: nothing runs
// and no progress is reported.
void fixVocal(VocalFixCounts& counts, std::vector<std::vector<double>>& channels, const VocalFixSettings& settings,
              const std::function<void(double)>& progress, double rate);

}  // namespace zent::engine::jobs::vocal_fix
