/*
 * Measures tempo movement by sliding a 16-beat window along the runs of steady beats and refitting
 * the beat grid in it. Windows that keep enough onsets become raw tempi, which are smoothed first
 * and summarised second, so the extremes and the spread describe the smoothed curve. The global
 * fit in grid.fit steers the window fits and supplies the fallback tempo, so it must be set.
 */
#include "engine/analysis/tempo/local_tempo.h"

#include <algorithm>
#include <limits>

#include "engine/analysis/base/es_math.h"

namespace zent::engine::analysis {

void smoothLocalTempi(std::vector<LocalTempo>& locals) {
  const size_t n = locals.size();
  if (n < 3) return;
  std::vector<double> b(n);
  // Works from a copy, so an already smoothed value never feeds the next median.
  for (size_t i = 0; i < n; ++i) b[i] = locals[i].bpm;
  const auto median3 = [&](size_t j) {
    const double v[3] = {b[j - 1], b[j], b[j + 1]};
    return median(v, v + 3);
  };
  locals[0].bpm = median3(1);
  // The ends reuse their neighbour's triple: with n = 5, index 4 takes the median of entries 2, 3
  // and 4.
  for (size_t i = 1; i < n; ++i) locals[i].bpm = median3(std::min(i, n - 2));
}

LocalTempi summariseLocalTempi(std::vector<LocalTempo> locals, double period) {
  LocalTempi out;
  out.locals = std::move(locals);
  const std::vector<LocalTempo>& l = out.locals;
  if (l.empty()) {
    out.localMin = out.localMax = 60 / period;
    return out;
  }
  out.localMin = std::numeric_limits<double>::infinity();
  out.localMax = -std::numeric_limits<double>::infinity();
  std::vector<double> bpm, uncertainty;
  for (const LocalTempo& t : l) {
    out.localMin = esMin(out.localMin, t.bpm);
    out.localMax = esMax(out.localMax, t.bpm);
    bpm.push_back(t.bpm);
    uncertainty.push_back(t.uncertainty);
  }
  const double medianBpm = median(bpm);
  // A single window leaves spread at 0.
  if (l.size() >= 2) out.spread = (out.localMax - out.localMin) / medianBpm;
  out.relativeUncertainty = (median(uncertainty) / medianBpm) * 10;
  return out;
}

LocalTempi readLocalTempo(const SteadyGrid& grid) {
  std::vector<LocalTempo> locals;
  std::vector<WeightedOnset> windowOnsets;
  for (const std::vector<double>& run : grid.runs) {
    if (run.size() < 16) continue;
    // A run of 20 beats gives two windows, starting at beats 0 and 4.
    for (size_t start = 0; start + 16 <= run.size(); start += 4) {
      const std::vector<double> w(run.begin() + static_cast<long>(start), run.begin() + static_cast<long>(start + 16));
      // Half the window's mean beat, so onsets around its outer beats are still included; beats
      // 0.5 s apart give 0.25 s.
      const double half = ((w[15] - w[0]) / 15) * 0.5;
      windowOnsets.clear();
      for (const WeightedOnset& o : grid.weightedOnsets)
        if (w[0] - half <= o.time && o.time < w[15] + half) windowOnsets.push_back(o);
      std::optional<GridFit> lf;
      fitBeatGrid(lf, windowOnsets, w, grid.fit, 4, false);
      // Since bpm = 60 / period, a period error of spread becomes spread * 60 / period² in bpm.
      if (lf && lf->count >= 16)
        locals.push_back({(w[0] + w[15]) * 0.5, 60 / lf->period, (lf->spread * 60) / (lf->period * lf->period),
                          lf->count});
    }
  }
  smoothLocalTempi(locals);
  return summariseLocalTempi(std::move(locals), grid.fit->period);
}

}  // namespace zent::engine::analysis
