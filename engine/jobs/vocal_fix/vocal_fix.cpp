#include "engine/jobs/vocal_fix/vocal_fix.h"

#include "engine/jobs/vocal_fix/breaths.h"
#include "engine/jobs/vocal_fix/click_repair.h"
#include "engine/jobs/vocal_fix/declip.h"
#include "engine/jobs/vocal_fix/plosives.h"

namespace zent::engine::jobs::vocal_fix {

void fixVocal(VocalFixCounts& counts, std::vector<std::vector<double>>& channels, const VocalFixSettings& settings,
              const std::function<void(double)>& progress, double rate) {
  counts = VocalFixCounts{};
  if (channels.empty() || channels[0].empty()) return;
  const int64_t n = int64_t(channels[0].size());
  if (settings.declip) counts.clipped = repairClipping(channels, rate);
  progress(0.15);
  if (settings.clicks) counts.clicks = repairClicks(channels, settings.sensitivity, rate);
  progress(0.35);
  if (settings.mouth) counts.mouth = repairMouthNoise(channels, settings.sensitivity, rate);
  progress(0.6);
  if (settings.plosives) counts.plosives = reducePlosives(channels, rate, n);
  progress(0.7);
  if (settings.breaths) counts.breaths = reduceBreaths(channels, rate, n, settings.breathDb);
}

}  // namespace zent::engine::jobs::vocal_fix
