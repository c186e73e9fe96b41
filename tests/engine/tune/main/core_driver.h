// Drives a TuneCore the way the processor does, with the test signals and
// the spectral pitch measure its tests share.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/tune/main/core.h"

namespace zent::tune::main {
namespace {

constexpr double kDriverTwoPi = 6.283185307179586;

// A core at 48 kHz driven the way the processor drives it: decoded
// parameters, then pieces of the block.
struct Core {
  TuneCore core;
  std::vector<double> values;
  double rate;

  explicit Core(double rate = 48000, int maxFrames = 512) : rate(rate) {
    for (const dsp::ParameterSpec& row : tuneParameterRows()) values.push_back(row.initial);
    core.prepare(mainGeometry(maxFrames, rate));
    decode(true);
  }
  void set(int row, double value) {
    values[static_cast<std::size_t>(row)] = value;
    decode(false);
  }
  void decode(bool first) {
    const DecodeEvents events = decodeParameters(values.data(), core.geometry, first, core.inputClock, core.settings,
                                                 core.notes, core.filters);
    core.applyDecode(events);
  }
  // Runs a mono or stereo signal through in blocks of `block`.
  void run(const std::vector<double>& in0, const std::vector<double>& in1, std::vector<double>& out0,
           std::vector<double>& out1, int block = 128) {
    out0.assign(in0.size(), 0.0);
    out1.assign(in0.size(), 0.0);
    for (std::size_t at = 0; at < in0.size(); at += static_cast<std::size_t>(block)) {
      const int frames = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), in0.size() - at));
      int done = 0;
      while (done < frames) {
        int piece = frames - done;
        if (core.settings.hopAligned == 1) {
          piece = std::min(piece, 128 - static_cast<int>(std::fmod(core.inputClock, 128)));
        }
        core.correctBlock(in0.data() + at, in1.data() + at, out0.data() + at, out1.data() + at, done, piece);
        done += piece;
      }
    }
  }
};

inline std::vector<double> tone(double frequency, double seconds, double rate, double amplitude = 0.3) {
  std::vector<double> x(static_cast<std::size_t>(seconds * rate));
  double phase = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A sung-like tone: fundamental and two harmonics.
    x[i] = amplitude * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase));
    phase += kDriverTwoPi * frequency / rate;
  }
  return x;
}

// Frequency of the strongest spectral peak of x[from, from + n) by a
// Hann-windowed DFT scanned around `guess` (0.01 Hz steps near the peak).
inline double peakFrequency(const std::vector<double>& x, std::size_t from, std::size_t n, double rate, double guess) {
  const auto power = [&](double f) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(kDriverTwoPi * static_cast<double>(i) / static_cast<double>(n));
      const double a = kDriverTwoPi * f * static_cast<double>(i) / rate;
      re += w * x[from + i] * std::cos(a);
      im -= w * x[from + i] * std::sin(a);
    }
    return re * re + im * im;
  };
  double best = guess, bestPower = -1;
  for (double step : {1.0, 0.1, 0.01}) {
    const double centre = best;
    for (double f = centre - 20 * step; f <= centre + 20 * step; f += step) {
      const double p = power(f);
      if (p > bestPower) {
        bestPower = p;
        best = f;
      }
    }
  }
  return best;
}

inline double cents(double f, double reference) { return 1200 * std::log2(f / reference); }

}  // namespace
}  // namespace zent::tune::main
