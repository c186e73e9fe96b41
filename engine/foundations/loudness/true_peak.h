// True-peak meter: the peak of the continuous signal between samples.
//
// Each channel is oversampled with a bank of Kaiser-windowed sinc
// interpolators (4 times below 60000 Hz, 2 times from 60000 Hz on; 48 taps per
// phase) and every local maximum of the oversampled magnitude is refined with
// the vertex of a parabola through it and its two neighbours. The interpolation
// is skipped while both samples around an interval lie below a quarter of the
// running peak, which keeps the meter cheap once a loud peak has been seen.
//
// One TruePeak serves one thread at a time; measureTruePeak shares nothing.
// prepare() allocates (the coefficient vector); push(), flush() and
// pushSamples() neither allocate nor lock once prepared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shared/audio/audio.h"

namespace zent::engine {

struct TruePeak {
  double previous2 = 0.0;  // the oversampled value before the last one
  double previous1 = 0.0;  // the last oversampled value
  double peak = 0.0;       // running true peak, linear magnitude
  int32_t factor = 0;      // oversampling factor, 4 or 2
  std::vector<double> coefficients;  // (factor - 1) phases of 48 taps, phase after phase
  double history[128] = {};  // last 64 inputs, each stored at i and i + 64
  int32_t writeIndex = 0;    // next history position, 0..63
  double outputs[4] = {};    // values produced by the last push

  static constexpr int kTaps = 48;
  static constexpr int kHistory = 64;

  // Chooses the factor for the rate, builds the phases and restarts from
  // silence (history, previous values and peak zeroed).
  void prepare(double rate);
  // The heap bytes prepare(rate) holds.
  static size_t bytesFor(double rate) { return static_cast<size_t>(factorAt(rate) - 1) * kTaps * sizeof(double); }
  // The oversampling factor at a rate: 4 below 60 kHz, else 2.
  static int factorAt(double rate) { return rate < 60000 ? 4 : 2; }

  // Advances by one input sample and may raise peak. The produced sequence
  // lags the input by 24 samples. Callers replace non-finite samples by 0.
  void push(double x);

  // Pushes 25 zeros so that the last real samples reach the interpolation point.
  void flush();

  // Pushes count samples, each non-finite one as 0, with exactly the result of
  // calling push() for each of them (same peak, history, previous values and
  // outputs). Returns the largest magnitude among the pushed samples (0 when
  // count is 0). Works in blocks of 512 samples with about 40 KB of stack
  // scratch; no allocation.
  double pushSamples(const double* samples, size_t count);
};

// The true peak of a whole record in dBTP: 20*log10 of the larger of the
// detectors' peak (the channels measured in turn, each detector seeded with
// the peak so far) and the sample peak. Minus infinity for a record without
// channels, a rate <= 0, or silence. Channels shorter than the first are read
// as if padded with zeros.
double measureTruePeak(const Audio& audio);

}  // namespace zent::engine
