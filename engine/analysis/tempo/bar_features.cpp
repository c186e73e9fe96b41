/*
 * Measures that the bar and metre decisions are built from: chroma over a time span, contrast
 * between positions of a cycle, and level. Chroma spans can be summed frame by frame or read as
 * the difference of two rows of a table prepared once by cumulativeChroma, which suits many
 * overlapping spans. Both ways end in normalise, so a dot product of two results is their cosine
 * similarity.
 */
#include "engine/analysis/tempo/bar_features.h"

#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

void normalise(Chroma& c) {
  double squares = 0.0;
  for (double v : c) squares += v * v;
  double norm = std::sqrt(squares);
  // A silent span keeps its zeros instead of becoming NaN, and its dot product with another chroma
  // is 0.
  if (!(norm > 0)) norm = 1;
  for (double& v : c) v /= norm;
}

// A frame index clamped to 0..N.
int64_t clampFrame(double f, int32_t N) { return static_cast<int64_t>(esMin(esMax(f, 0), N)); }

}  // namespace

void chromaBetween(const FrameGeometry& g, const TempoFrames& tf, Chroma& out, double t0, double t1) {
  out.fill(0.0);
  const int64_t end = clampFrame(esRound(t1 * g.rate / g.hop), g.frames);
  for (int64_t i = clampFrame(esRound(t0 * g.rate / g.hop), g.frames); i < end; ++i)
    for (int b = 0; b < 12; ++b) out[b] += static_cast<double>(tf.chroma[12 * i + b]);
  normalise(out);
}

std::vector<double> cumulativeChroma(const TempoFrames& tf) {
  const size_t N = static_cast<size_t>(tf.frameCount);
  std::vector<double> table(12 * (N + 1), 0.0);
  for (size_t i = 0; i < N; ++i)
    for (size_t b = 0; b < 12; ++b) table[12 * (i + 1) + b] = table[12 * i + b] + tf.chroma[12 * i + b];
  return table;
}

void cumulativeChromaBetween(const FrameGeometry& g, const std::vector<double>& table, Chroma& out, double t0,
                             double t1) {
  const int64_t i0 = clampFrame(esRound(t0 * g.rate / g.hop - 2), g.frames);
  const int64_t i1 = clampFrame(esRound(t1 * g.rate / g.hop - 2), g.frames);
  // Row i of the table sums the frames before i, so this covers i0 up to but not including i1. The
  // table must have been built for g.frames frames, the limit both indexes are clamped to.
  for (int b = 0; b < 12; ++b) out[b] = table[12 * i1 + b] - table[12 * i0 + b];
  normalise(out);
}

double barPositionContrast(const double* v, int32_t phase) {
  double on = 0.0, off = 0.0;
  for (int i = 0; i < 16; ++i) {
    // The second modulo handles i below phase: i = 0 with phase 3 gives -3, then 1, so it counts
    // as off.
    if (((i - phase) % 4 + 4) % 4 == 0) on += v[i] * 0.25;
    else off += v[i] / 12;
  }
  return on - off;
}

double cycleAccent(const std::vector<double>& values, int64_t period) {
  std::vector<double> sums(static_cast<size_t>(period), 0.0), counts(static_cast<size_t>(period), 0.0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    sums[i % period] += values[i];
    counts[i % period] += 1;
  }
  double top = -INFINITY, total = 0.0;
  for (int64_t p = 0; p < period; ++p) {
    // A position without values gets mean 0 and still counts in the average. Values 3, 0, 0, 3, 0,
    // 0 with period 3 give means 3, 0, 0 and a result of 3 - 1 = 2.
    const double mean = sums[p] / esMax(counts[p], 1);
    top = p == 0 ? mean : esMax(top, mean);
    total += mean;
  }
  return top - total / static_cast<double>(period);
}

double levelDb(const float* first, const float* last, double rate, double t0, double t1) {
  const double n = static_cast<double>(last - first);
  const double s = esMax(0, std::floor(t0 * rate));
  // Takes in one sample even if t1 <= t0. When t0 lies past the end nothing is summed and the
  // result is the floor of -300 dB.
  const double e = esMin(n, esMax(s + 1, std::floor(t1 * rate)));
  double sum = 0.0;
  for (double i = s; i < e; i += 1) {
    const double x = first[static_cast<size_t>(i)];
    sum += x * x;
  }
  return 10 * maths::log10(sum / esMax(1, e - s) + 1e-30);
}

}  // namespace zent::engine::analysis
