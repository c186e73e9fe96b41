// Where the bar starts: quarter-beat ticks over the recording, six kinds of
// evidence per position of a two-bar cycle folded onto the 16 positions of
// one bar, standardised and scored by a fixed linear model; and, later, three
// or four beats per bar from the harmonic change per beat.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/analysis/tempo/bar_features.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

struct BarReading {
  std::vector<double> rise;  // attack rise per frame, dB
  std::array<double, 16> probabilities{};
  std::array<double, 16> scores{};
  int32_t best = 0;
  int32_t best11 = 0;
  int32_t headSlot = -1;
  int32_t offset = 0;  // quarter beats, -2..1
  double shift = 0.0;  // seconds
  double anchor = 0.0;
  std::vector<double> shiftedBeats;
  double beatIndex = 0.0;
  int64_t downbeatIndex = 0;
  std::array<double, 32> harmonicChange32{};
  std::array<double, 32> harmonicDistance32{};
};

struct BarInputs {
  const TempoFrames* frames = nullptr;
  double rate = 0.0;
  double seconds = 0.0;
  const TempoCurves* curves = nullptr;
  const std::vector<double>* beatTimes = nullptr;
  std::function<bool(double)> steady;
  double period = 0.0;  // the global fit's
  double anchor = 0.0;
  bool steadyVerdict = false;
  double firstSound = 0.0;
};

// The attack rise curve of the low band, dB per frame.
std::vector<double> attackRise(const TempoFrames& tf);

// The slot of a quarter-beat tick index in the two-bar cycle (q & 31).
inline int32_t tickSlot(int64_t q) { return static_cast<int32_t>(q & 31); }

// The signed two-bit offset of a bar position: 0, 1, -2, -1.
inline int32_t positionOffset(int32_t best) { return (best & 3) >= 2 ? (best & 3) - 4 : (best & 3); }

// The position of the first sound when it lies within 20 ms of a tick, else
// -1.
int32_t headSlotOf(double firstSound, double anchor, double period);

// The 12 features and the scores of one position given the standardised
// profiles z[0..5] (16 each), whether the attacks are weak and the head slot.
std::array<double, 12> barFeatures(const std::array<std::array<double, 16>, 6>& z, int32_t s, bool weak,
                                   int32_t headSlot);

BarReading readBarPosition(const BarInputs& in);

// 3 when the harmonic change per beat repeats every three beats clearly
// more than every four, else 4.
int32_t readMeter(const std::vector<double>& shiftedBeats, double firstSound, double seconds,
                  const FrameGeometry& geometry, const TempoFrames& tf);

}  // namespace zent::engine::analysis
