// The waveforms of the zent-one voices: the polynomial sine shared by the
// oscillators, the sub oscillator and the LFO; the directly computed
// waveforms of engine 1 with their two-frame step correction; and the
// band-limited single-cycle tables of engine 2.
//
// The wave set is one object per process, built by waveSet() on first use
// (thread-safe static initialisation, on a loading thread) and read-only
// afterwards, so voices read it without locking. Its tables are indexed by
// the phase increment, so one set serves every sample rate. Everything here
// except the build is real-time safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::instruments {

// 40 levels of 8192 samples plus one guard sample equal to sample 0; level i
// holds harmonics 1 to max(1, floor(2^(i/4))). Level 0 suits the highest
// notes, level 39 the lowest.
struct ZentOneWaveSet {
  static constexpr int kLevels = 40;
  static constexpr int kTableSize = 8192;
  static constexpr int kStride = kTableSize + 1;
  std::vector<float> saw;       // the series of 2p - 1
  std::vector<float> triangle;  // the series of 4|p - 0.5| - 1
};

// Builds the tables. Allocates; throws std::bad_alloc.
ZentOneWaveSet buildZentOneWaveSet();

// The process's wave set, built on the first call. Throws std::bad_alloc when
// the build runs out of memory (a later call builds again).
const ZentOneWaveSet& zentOneWaveSet();

// Harmonic count of a level.
int zentOneHarmonics(int level);

namespace one {

// sin(2 pi p) for p in [0, 1): the odd Taylor series to degree 11 after
// folding the phase into [-1/4, 1/4].
inline double sine(double p) {
  const double x = p < 0.25 ? p : (p < 0.75 ? 0.5 - p : p - 1.0);
  const double theta = 6.283185307179586 * x;
  const double z = theta * theta;
  return theta * (((((z / -39916800.0 + 2.7557319223985893e-6) * z - 0.0001984126984126984) * z +
                    0.008333333333333333) *
                       z -
                   0.16666666666666666) *
                      z +
                  1.0);
}

// The two-frame correction of a unit step at phase 0.
inline double blep(double p, double dt) {
  if (p < dt) {
    const double t = p / dt;
    return 2.0 * t - t * t - 1.0;
  }
  if (p > 1.0 - dt) {
    const double t = (p - 1.0) / dt;
    return t * t + 2.0 * t + 1.0;
  }
  return 0.0;
}

// Engine 1: wave 0 sawtooth, 1 pulse of width w, 2 triangle, 3 sine.
inline double directWave(int wave, double p, double dt, double w) {
  switch (wave) {
    case 0:
      return (2.0 * p - 1.0) - blep(p, dt);
    case 1: {
      double q = p - w;
      if (q < 0.0) q += 1.0;
      return (p < w ? 1.0 : -1.0) + blep(p, dt) - blep(q, dt);
    }
    case 2:
      return 4.0 * (p < 0.5 ? 0.5 - p : p - 0.5) - 1.0;
    default:
      return sine(p);
  }
}

// A table level and the share of the next one, chosen from the increment.
struct TableLevel {
  int32_t level = 0;
  double fraction = 0.0;
};

// v = 4 log2(0.4 / dt): its whole part and fraction, within levels 0..38.
TableLevel tableLevel(double dt);

// One linear read of level `level` at table position x (0 <= x < 8192).
inline double readTable(const float* tables, int level, int index, double e) {
  const float* t = tables + static_cast<size_t>(level) * ZentOneWaveSet::kStride + index;
  return t[0] + (static_cast<double>(t[1]) - t[0]) * e;
}

// A read of one waveform's tables with the crossfade to the next level.
inline double readLevels(const float* tables, int level, double phase, double fraction) {
  const double x = phase * ZentOneWaveSet::kTableSize;
  int index = static_cast<int>(x);
  if (index > ZentOneWaveSet::kTableSize - 1) index = ZentOneWaveSet::kTableSize - 1;
  const double e = x - index;
  const double r = readTable(tables, level, index, e);
  if (!(fraction > 0.0)) return r;
  return r + (readTable(tables, level + 1, index, e) - r) * fraction;
}

// Engine 2: one sample of a wave at a level. The pulse is the difference of
// two sawtooth reads a width apart.
inline double readWave(const float* sawTables, const float* triangleTables, int wave, int level, double phase,
                       double fraction, double width) {
  switch (wave) {
    case 0:
      return readLevels(sawTables, level, phase, fraction);
    case 1: {
      double q = phase - width;
      if (q < 0.0) q += 1.0;
      return readLevels(sawTables, level, q, fraction) - readLevels(sawTables, level, phase, fraction) +
             2.0 * width - 1.0;
    }
    case 2:
      return readLevels(triangleTables, level, phase, fraction);
    default:
      return sine(phase);
  }
}

}  // namespace one

}  // namespace zent::instruments
