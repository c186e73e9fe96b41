/*
 * Cuts one grain from a two-channel source ring, resamples it and adds it, windowed, to a pair of
 * output rings. addGrain first rejects unusable positions, then brings the kernel cache up to date
 * if the type needs it, fills the caller's scratch buffers, removes the weighted mean and
 * accumulates. The window is also summed into a weight ring, so that a caller can normalise the
 * overlap. The kernel buffer keeps its content between calls, while the scratch buffers are
 * overwritten.
 */
#include "engine/tune/kernel/grain.h"

#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/maths.h"
#include "engine/tune/kernel/tables.h"

namespace zent::tune {

namespace {

constexpr double kLargestIndex = 4503599627370496.0;  // 2^52

// Also refuses NaN and infinity. Below this bound whole numbers are exact in a double and the
// casts to int64_t cannot overflow.
bool usable(double x) { return std::isfinite(x) && std::fabs(x) < kLargestIndex; }

// A source ring of doubles or floats read at whole source positions.
template <typename Sample>
struct Source {
  const Sample* data;
  uint64_t mask;
  double base;
  double operator()(int64_t k) const {
    // Indices before base become negative and wrap through the unsigned cast, so the mask, a power
    // of two less one, still finds the right slot: -1 with mask 7 reads slot 7.
    return data[static_cast<uint64_t>(static_cast<int64_t>(static_cast<double>(k) - base)) & mask];
  }
};

// Brings the kernel cache to the bank position of the reading speed.
void updateKernel(double* kernel, const std::vector<float>& bank, int width, double scale) {
  // Row 13 serves speeds below 1 and row 0 speed 1. Faster reading moves up six rows per octave:
  // speed 2 gives row 6, and from speed 4 on it stays at row 12.
  int k = 13;
  double fraction = 0;
  if (scale == 1) {
    k = 0;
  } else if (scale > 1) {
    const double r = 6 * maths::log2(scale);
    const double whole = std::floor(r);
    if (whole < 12) {
      k = static_cast<int>(whole);
      fraction = r - whole;
    } else {
      k = 12;
    }
  }
  const int size = kSincPhases * width;
  // The slot after the weights remembers which position is loaded, so the buffer needs size + 1
  // doubles. It must start with a key outside 0 to 13, or the first load could be skipped.
  double& key = kernel[size];
  if (key == k + fraction) return;
  const float* a = bank.data() + static_cast<size_t>(k) * size;
  // Besides saving work, this keeps row 13 from reading a row beyond it, as its fraction is 0.
  if (fraction == 0) {
    for (int e = 0; e < size; ++e) kernel[e] = a[e];
  } else {
    const float* b = a + size;
    for (int e = 0; e < size; ++e) kernel[e] = a[e] + (static_cast<double>(b[e]) - a[e]) * fraction;
  }
  key = k + fraction;
}

// One row of interpolation weights at the fraction t from a table of rows
// of `width` taps (129 rows).
template <typename Table>
void blendRow(const Table& row, double t, int width, double* weights) {
  // Expects t in 0..1, with 1 excluded, so r + 1 is at most 128, the last of the 129 rows. For t =
  // 0.3 rows 38 and 39 are mixed at 0.4.
  const double phi = 128 * t;
  const double p = std::floor(phi);
  const double s = phi - p;
  const int r = static_cast<int>(p);
  for (int j = 0; j < width; ++j) {
    const double w0 = row(r, j);
    weights[j] = w0 + (row(r + 1, j) - w0) * s;
  }
}

template <typename Sample>
double dot(const Source<Sample>& y, int64_t first, const double* weights, int width) {
  double value = 0;
  for (int j = 0; j < width; ++j) value += weights[j] * y(first + j);
  return value;
}

double catmullRom(const Source<double>& y, int64_t f, double t) {
  const double ym = y(f - 1), y0 = y(f), y1 = y(f + 1), y2 = y(f + 2);
  return y0 + 0.5 * t * ((y1 - ym) + t * ((2 * ym - 5 * y0 + 4 * y1 - y2) + t * (3 * (y0 - y1) + y2 - ym)));
}

// Resamples one channel into `out` at speed `scale`.
template <typename Sample>
void resample(const Source<Sample>& y, int type, const double* kernel, int half, double g0, double at, double scale,
              double source, int64_t n, double* out) {
  const TuneTables& tables = tuneTables();
  const int width = 2 * half;
  double weights[32];
  auto sincRow = [&](int r, int j) { return tables.sinc[r][j]; };
  auto cacheRow = [&](int r, int j) { return kernel[r * width + j]; };
  // At unit speed the fraction is the same for the whole grain, so the weights are worked out
  // once. Types 0 and 1 both use Catmull-Rom here.
  if (scale == 1) {
    const double v0 = (g0 - at) * scale + source;
    const double fl = std::floor(v0);
    const double t = v0 - fl;
    const auto f0 = static_cast<int64_t>(fl);
    if (type <= 1) {
      // The four weights add up to 1: t = 0 gives 0, 1, 0, 0 and t = 0.5 gives -0.0625, 0.5625,
      // 0.5625, -0.0625.
      const double wm = ((1 - 0.5 * t) * t - 0.5) * t;
      const double w0 = (1.5 * t - 2.5) * t * t + 1;
      const double w1 = ((2 - 1.5 * t) * t + 0.5) * t;
      const double w2 = (0.5 * t - 0.5) * t * t;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t f = f0 + i;
        out[i] = wm * y(f - 1) + w0 * y(f) + w1 * y(f + 1) + w2 * y(f + 2);
      }
    } else {
      blendRow(cacheRow, t, width, weights);
      for (int64_t i = 0; i < n; ++i) out[i] = dot(y, f0 + i - (half - 1), weights, width);
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    // Computed afresh from i rather than by adding scale, so rounding errors do not build up along
    // the grain.
    const double v = (g0 + static_cast<double>(i) - at) * scale + source;
    const double fl = std::floor(v);
    const double t = v - fl;
    const auto f = static_cast<int64_t>(fl);
    // addGrain passes float rings for types 4 and 5 alone, so types 0 and 1 need no float version.
    if constexpr (std::is_same_v<Sample, double>) {
      if (type == 0) {
        out[i] = catmullRom(y, f, t);
        continue;
      }
      if (type == 1) {
        blendRow(sincRow, t, kSincTaps, weights);
        out[i] = dot(y, f - 7, weights, kSincTaps);
        continue;
      }
    }
    blendRow(cacheRow, t, width, weights);
    out[i] = dot(y, f - (half - 1), weights, width);
  }
}

// Type 4: the unit-speed float rings added up to the split point.
void addUnitSpeed(const Source<float>& a, double g0, double at, double source, double split, int64_t n,
                  double* out) {
  const TuneTables& tables = tuneTables();
  const double u = g0 - at + source;
  const double fl = std::floor(u);
  double weights[kSincTaps];
  auto bankRow = [&](int r, int j) { return static_cast<double>(tables.bank8[static_cast<size_t>(r * 16 + j)]); };
  blendRow(bankRow, u - fl, kSincTaps, weights);
  // Counts the samples whose offset from the centre is at most split: with split 10, centre 100.5
  // and g0 90 it is 21. The result is then limited to 0..n.
  double m = std::floor(split + at - g0) + 1;
  m = m < 0 ? 0 : (m > static_cast<double>(n) ? static_cast<double>(n) : m);
  const auto kept = static_cast<int64_t>(m);
  const auto first = static_cast<int64_t>(fl) - 7;
  double last = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (i < kept) last = dot(a, first + i, weights, kSincTaps);
    // Past the split the last value is held, so the added part does not break off with a step. If
    // nothing was kept, nothing is added.
    if (kept > 0) out[i] += last;
  }
}

void applyWindow(double g0, double at, double left, double right, int64_t n, double* window) {
  const double* hann = tuneTables().hann;
  for (int64_t i = 0; i < n; ++i) {
    const double x = g0 + static_cast<double>(i) - at;
    // Each side is scaled by its own length to 0..1024, counted from the centre: x = -50 with left
    // = 200 gives 256. A right length of 0 gives 0/0 at the centre, which fails the range test and
    // yields weight 0.
    const double w = x < 0 ? 1024 * -x / left : 1024 * x / right;
    if (w >= 0 && w < 1024) {
      const double fl = std::floor(w);
      const auto k = static_cast<int>(fl);
      window[i] = hann[k] + (hann[k + 1] - hann[k]) * (w - fl);
    } else {
      window[i] = 0;
    }
  }
}

}  // namespace

void addGrain(const double* block, int grainIndex, const double* src0, const double* src1, unsigned srcMask,
              double* grain0, double base, double* grain1, double* grainWindow, long scratchLength, double* sum0,
              double* sum1, double* weight, unsigned outMask, int type, double* kernel, const float* low0,
              const float* low1, const float* add0, const float* add1, int splitIndex, int dcIndex, int gainIndex) {
  const double* g = block + grainIndex;
  const double at = g[kGrainAt], source = g[kGrainSource], scale = g[kGrainScale];
  const double left = g[kGrainLeft], right = g[kGrainRight];
  // Keeps to whole output samples inside the span from at - left to at + right.
  const double g0 = std::ceil(at - left);
  const double g1 = std::floor(at + right);
  if (!usable(g0) || !usable(g1) || !usable(base) || g1 < g0) return;
  // A grain too long for the scratch buffers is dropped whole, not shortened.
  if (g1 - g0 + 1 > static_cast<double>(scratchLength)) return;
  const auto n = static_cast<int64_t>(g1 - g0) + 1;
  // Both ends of the source reading must be whole indices too.
  if (!usable((g0 - at) * scale + source) || !usable((g1 - at) * scale + source)) return;

  type = type < 0 ? 0 : (type > 5 ? 5 : type);
  const int half = type == 3 ? 16 : 8;
  if (type >= 2) {
    const TuneTables& tables = tuneTables();
    updateKernel(kernel, type == 3 ? tables.bank16 : tables.bank8, 2 * half, scale);
  }
  // Type 4 at unit speed reads the double rings; at other speeds it reads the low float rings and
  // adds the second pair at unit speed.
  const bool readsFloat = type == 5 || (type == 4 && scale != 1);
  if (readsFloat) {
    resample(Source<float>{low0, srcMask, base}, type, kernel, half, g0, at, scale, source, n, grain0);
    resample(Source<float>{low1, srcMask, base}, type, kernel, half, g0, at, scale, source, n, grain1);
  } else {
    resample(Source<double>{src0, srcMask, base}, type, kernel, half, g0, at, scale, source, n, grain0);
    resample(Source<double>{src1, srcMask, base}, type, kernel, half, g0, at, scale, source, n, grain1);
  }
  if (type == 4 && scale != 1) {
    const double split = splitIndex >= 0 ? block[splitIndex] : static_cast<double>(n);
    addUnitSpeed(Source<float>{add0, srcMask, base}, g0, at, source, split, n, grain0);
    addUnitSpeed(Source<float>{add1, srcMask, base}, g0, at, source, split, n, grain1);
  }
  applyWindow(g0, at, left, right, n, grainWindow);

  double total = 0, m0 = 0, m1 = 0;
  for (int64_t i = 0; i < n; ++i) {
    total += grainWindow[i];
    m0 += grain0[i] * grainWindow[i];
    m1 += grain1[i] * grainWindow[i];
  }
  // With a factor of 1 the windowed grain sums to zero; 0.5 would remove half of its mean.
  const double factor = dcIndex >= 0 ? block[dcIndex] : 1.0;
  const double dc0 = total > 0 ? factor * m0 / total : 0.0;
  const double dc1 = total > 0 ? factor * m1 / total : 0.0;
  const double gain = gainIndex >= 0 ? block[gainIndex] : 1.0;
  const auto first = static_cast<int64_t>(g0);
  for (int64_t i = 0; i < n; ++i) {
    const double w = grainWindow[i];
    if (w == 0) continue;
    const uint64_t j = static_cast<uint64_t>(first + i) & outMask;
    sum0[j] += (grain0[i] - dc0) * gain * w;
    sum1[j] += (grain1[i] - dc1) * gain * w;
    // The weight takes the bare window without the gain, so normalising by it does not cancel the
    // gain.
    weight[j] += w;
  }
}

}  // namespace zent::tune
