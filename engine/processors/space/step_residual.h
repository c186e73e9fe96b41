// The tables of the band-limited square and sawtooth: the residual of a
// windowed-sinc step against the ideal step, and the level that the band
// limiting takes from a waveform whose phase step lies between 0.3 and 0.46.
// Built once per process on first use (thread-safe); read-only afterwards.
#pragma once

#include <array>

namespace zent::dsp {

// Row j, entry k: the band-limited unit step minus the ideal one at
// j - 16 + k / 512 samples after the step.
inline constexpr int kResidualRows = 32;
inline constexpr int kResidualEntries = 513;
// Entry i: the gain that restores the level at a phase step of 0.3 + 0.001 i.
inline constexpr int kCompensationEntries = 161;

struct StepResidualTables {
  std::array<std::array<double, kResidualEntries>, kResidualRows> residual;
  std::array<double, kCompensationEntries> compensation;
};

// May allocate nothing; the tables live in static storage.
const StepResidualTables& stepResidualTables();

}  // namespace zent::dsp
