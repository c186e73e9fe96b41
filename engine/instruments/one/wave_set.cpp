/*
 * Sums the sawtooth and triangle Fourier series into tables of rising harmonic count, keeps one
 * shared set for the process, and picks the pair of levels to blend for a phase increment.
 */
#include "engine/instruments/one/wave_set.h"

#include <cmath>
#include <numbers>

namespace zent::instruments {

int zentOneHarmonics(int level) {
  // The small addition keeps whole powers from being floored one too low: level 8 must give 4, not
  // 3.
  const int h = static_cast<int>(std::floor(std::exp2(level / 4.0) + 1e-9));
  return h < 1 ? 1 : h;
}

ZentOneWaveSet buildZentOneWaveSet() {
  constexpr int N = ZentOneWaveSet::kTableSize;
  constexpr int stride = ZentOneWaveSet::kStride;
  std::vector<double> sines(N), cosines(N), saw(N, 0.0), triangle(N, 0.0);
  for (int j = 0; j < N; ++j) {
    const double w = 2.0 * std::numbers::pi * j / N;
    sines[j] = std::sin(w);
    cosines[j] = std::cos(w);
  }
  ZentOneWaveSet set;
  set.saw.resize(static_cast<size_t>(ZentOneWaveSet::kLevels) * stride);
  set.triangle.resize(set.saw.size());
  int built = 0;
  for (int level = 0; level < ZentOneWaveSet::kLevels; ++level) {
    const int harmonics = zentOneHarmonics(level);
    // The sums carry over between levels, so each level adds only its new harmonics.
    for (int h = built + 1; h <= harmonics; ++h) {
      const double a = 2.0 / (h * std::numbers::pi);
      // k is j * h modulo N; the mask works only because N is a power of two.
      for (int j = 0, k = 0; j < N; ++j, k = (k + h) & (N - 1)) saw[j] -= sines[k] * a;
      if (h % 2 == 1) {
        const double b = 8.0 / (std::numbers::pi * std::numbers::pi * h * h);
        for (int j = 0, k = 0; j < N; ++j, k = (k + h) & (N - 1)) triangle[j] += cosines[k] * b;
      }
    }
    float* s = set.saw.data() + static_cast<size_t>(level) * stride;
    float* t = set.triangle.data() + static_cast<size_t>(level) * stride;
    for (int j = 0; j < N; ++j) {
      s[j] = static_cast<float>(saw[j]);
      t[j] = static_cast<float>(triangle[j]);
    }
    s[N] = s[0];
    t[N] = t[0];
    built = harmonics;
  }
  return set;
}

const ZentOneWaveSet& zentOneWaveSet() {
  static const ZentOneWaveSet set = buildZentOneWaveSet();
  return set;
}

namespace one {

// An increment of 0.01 gives v = 21.29, so level 21 with 0.29 of level 22. The level stops at 38
// because readLevels also reads the next one. Zero, negative and NaN increments get {38, 1.0},
// which is level 39 alone.
TableLevel tableLevel(double dt) {
  if (!(dt > 0.0)) return {38, 1.0};
  const double v = 4.0 * std::log2(0.4 / dt);
  if (v <= 0.0) return {0, 0.0};
  const double whole = std::floor(v);
  if (whole > 38.0) return {38, 1.0};
  return {static_cast<int32_t>(whole), v - whole};
}

}  // namespace one

}  // namespace zent::instruments
