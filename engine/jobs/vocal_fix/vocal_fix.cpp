/*
 * Runs the enabled repair phases one after another on the same channels, so each works on what the
 * earlier ones left, and estimates the working memory they need.
 */
#include "engine/jobs/vocal_fix/vocal_fix.h"

#include <algorithm>
#include <cmath>

#include "engine/jobs/vocal_fix/breaths.h"
#include "engine/jobs/vocal_fix/click_repair.h"
#include "engine/jobs/vocal_fix/declip.h"
#include "engine/jobs/vocal_fix/plosives.h"

namespace zent::engine::jobs::vocal_fix {

// The phases do not overlap in time, so the estimate is the largest phase's need and not the sum.
double fixVocalBytes(const VocalFixSettings& settings, int64_t n, double rate) {
  const double mono = double(n) * sizeof(double);
  // The detector's look-ahead cache of scores.
  const double cache = 262144.0 * sizeof(double);
  // For 48000 samples at 48000 Hz this is 202 frames of 16 doubles, 25856 bytes. The lower bound
  // of 1 avoids dividing by zero at very low rates.
  const double plosiveFrames = (double(n) / std::max(1.0, std::round(0.005 * rate)) + 2) * 16 * sizeof(double);
  double most = 0;
  if (settings.declip) most = std::max(most, double(n));
  if (settings.clicks) most = std::max(most, 2 * mono + cache);
  if (settings.mouth) most = std::max(most, 3 * mono + cache);
  if (settings.plosives) most = std::max(most, 4 * mono + double(n) + plosiveFrames);
  if (settings.breaths) most = std::max(most, 2 * mono);
  return most;
}

void fixVocal(VocalFixCounts& counts, std::vector<std::vector<double>>& channels, const VocalFixSettings& settings,
              const std::function<void(double)>& progress, double rate) {
  // Cleared first, so a phase that is switched off reports 0.
  counts = VocalFixCounts{};
  if (channels.empty() || channels[0].empty()) return;
  const int64_t n = int64_t(channels[0].size());
  if (settings.declip) counts.clipped = repairClipping(channels, rate);
  // Progress moves on even when a phase is skipped; empty input returns before any report.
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
