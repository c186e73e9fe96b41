/*
 * Repairs the flat tops that clipping leaves at a channel's extremes. Each channel is handled
 * alone and in place: its two extremes are measured, the runs lying on them are collected per
 * polarity and put in time order, and neighbouring runs are joined into groups that are solved
 * together. The marks array carries each run's polarity from the search to the rebuild, where it
 * selects the level that a solved sample may not fall inside.
 */
#include "engine/jobs/vocal_fix/declip.h"

#include <algorithm>
#include <cmath>

#include "engine/jobs/vocal_fix/ar_interpolation.h"

namespace zent::engine::jobs::vocal_fix {

namespace {

// Half-open span: end is one past the last clipped sample, so end - start is the run's length.
struct ClipRun {
  int64_t start = 0;
  int64_t end = 0;
};

// The runs of one polarity, marked with `sign`, when there are 3 or more.
void findRuns(const std::vector<double>& x, double peak, int8_t sign, std::vector<int8_t>& marks,
              std::vector<ClipRun>& runs) {
  // A channel that never goes above zero leaves peakHi at 0, and its silent samples must not count
  // as clipped; the same holds for peakLo.
  if (peak == 0) return;
  const double tolerance = std::fabs(peak) * 1e-5;
  const int64_t length = int64_t(x.size());
  std::vector<ClipRun> found;
  for (int64_t i = 0; i < length;) {
    if (!(std::fabs(x[size_t(i)] - peak) <= tolerance)) {
      ++i;
      continue;
    }
    int64_t end = i + 1;
    while (end < length && std::fabs(x[size_t(end)] - peak) <= tolerance) ++end;
    if (end - i >= 2) found.push_back({i, end});
    i = end;
  }
  // Marks are written only past this test, so one or two chance touches of the peak change
  // nothing.
  if (found.size() < 3) return;
  for (const ClipRun& run : found) {
    std::fill(marks.begin() + run.start, marks.begin() + run.end, sign);
    runs.push_back(run);
  }
}

// Rebuilds one group's samples: three passes of a model of the windowed
// context, each solving the free samples up to 8 times and pinning those that
// fall inside the clip level. Gives up, keeping the samples as they are at
// that moment, when no model can be made.
void rebuildGroup(std::vector<double>& x, const std::vector<int8_t>& marks, const ClipRun* runs, size_t count,
                  int64_t context, double peakHi, double peakLo) {
  const int64_t length = int64_t(x.size());
  const int64_t from = std::max<int64_t>(0, runs[0].start - context);
  const int64_t to = std::min(runs[count - 1].end + context, length);
  const int64_t span = to - from;
  std::vector<int64_t> positions;
  for (size_t r = 0; r < count; ++r) {
    for (int64_t i = runs[r].start; i < runs[r].end; ++i) positions.push_back(i);
  }
  // Samples pinned in one pass stay pinned in the later ones and serve there as known values.
  std::vector<uint8_t> fixed(positions.size(), 0);
  const std::vector<double> window = sineSquaredWindow(span);
  std::vector<double> y(static_cast<size_t>(span));
  std::vector<int64_t> free;
  double model[kArOrder + 1];
  for (int pass = 0; pass < 3; ++pass) {
    // x is read afresh in each pass, so the second and third models are fitted to the samples
    // rebuilt so far.
    for (int64_t i = 0; i < span; ++i) y[size_t(i)] = x[size_t(from + i)] * window[size_t(i)];
    double r[kArOrder + 1];
    autocorrelation(y.data(), span, kArOrder, r);
    // Raising lag 0 slightly acts like a trace of white noise and steadies the recursion on almost
    // perfectly predictable sound.
    r[0] *= 1.000000001;
    if (!(r[0] > 0) || !levinsonDurbin(r, kArOrder, model)) return;
    for (int step = 0; step < 8; ++step) {
      free.clear();
      for (size_t i = 0; i < positions.size(); ++i) {
        if (!fixed[i]) free.push_back(positions[i]);
      }
      if (free.empty()) break;
      solveMissingSamples(x.data(), length, model, free);
      bool pinned = false;
      for (size_t i = 0; i < positions.size(); ++i) {
        if (fixed[i]) continue;
        double& sample = x[size_t(positions[i])];
        const double level = marks[size_t(positions[i])] > 0 ? peakHi : peakLo;
        // With peakHi 0.9, a solved 0.85 is set to 0.9 while 1.1 stays. A pin changes what is
        // known, so the remaining samples need another solve.
        if ((level > 0 && sample < level) || (level < 0 && sample > level)) {
          sample = level;
          fixed[i] = 1;
          pinned = true;
        }
      }
      if (!pinned) break;
    }
  }
}

}  // namespace

int64_t rateFactor(double rate) { return rate > 140000 ? 4 : rate > 70000 ? 2 : 1; }

int64_t repairClipping(std::vector<std::vector<double>>& channels, double rate) {
  const int64_t f = rateFactor(rate);
  // At 96000 Hz f is 2, which gives a gap of 512, 3000 clipped samples and 1024 samples of
  // context.
  const int64_t maxGap = 256 * f, maxClipped = 1500 * f, context = 512 * f;
  int64_t count = 0;
  for (std::vector<double>& x : channels) {
    double peakHi = 0, peakLo = 0;
    for (double v : x) {
      peakHi = std::max(peakHi, v);
      peakLo = std::min(peakLo, v);
    }
    std::vector<int8_t> marks(x.size(), 0);
    std::vector<ClipRun> runs;
    findRuns(x, peakHi, 1, marks, runs);
    findRuns(x, peakLo, -1, marks, runs);
    // The list holds all highs before the lows, but the gaps below are measured between list
    // neighbours, which must therefore be in time order.
    std::stable_sort(runs.begin(), runs.end(), [](const ClipRun& a, const ClipRun& b) { return a.start < b.start; });
    count += int64_t(runs.size());
    for (size_t first = 0; first < runs.size();) {
      size_t last = first + 1;
      int64_t clipped = runs[first].end - runs[first].start;
      // The first run is taken whatever its length. With f = 1, runs of 1000 and 600 samples are
      // split, since 1600 exceeds 1500.
      while (last < runs.size() && runs[last].start - runs[last - 1].end < maxGap &&
             clipped + (runs[last].end - runs[last].start) <= maxClipped) {
        clipped += runs[last].end - runs[last].start;
        ++last;
      }
      rebuildGroup(x, marks, runs.data() + first, last - first, context, peakHi, peakLo);
      first = last;
    }
  }
  return count;
}

}  // namespace zent::engine::jobs::vocal_fix
