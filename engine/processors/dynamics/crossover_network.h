// The four-band crossover of the multiband compressor.
//
// Three Linkwitz-Riley crossovers (24 dB per octave: each filter two equal
// Butterworth sections) split a signal into four bands; on the signal path
// the lower bands also pass the all-passes of the crossovers above them, so
// the four bands add up to an all-pass. A second copy without the
// all-passes splits the key signal.
//
// A crossover frequency moves without clicks: its logarithm travels linearly
// to the target over 128 samples, a one-pole smoother (10 ms) follows it,
// and the sections are redesigned every 16 samples with their coefficients
// interpolated linearly in between. A segment runs across calls, so the
// output does not depend on how the signal is cut into calls.
//
// Rows of sections: 0 and 1 the signal path of channels 0 and 1, 2 and 3
// the key path. Section roles in every row: 0-1 low-pass of crossover 1,
// 2-3 its high-pass, 4-5 and 6-7 the same for crossover 2, 8-9 and 10-11 for
// crossover 3, 12 the all-pass of crossover 2, 13-14 that of crossover 3.
//
// Real-time safe throughout: fixed-size members, no allocation.
#pragma once

#include <array>

#include "engine/processors/dynamics_parts.h"

namespace zent::dsp {

// Samples in one chunk of the split.
inline constexpr int kCrossoverChunk = 128;

using CrossoverChunk = std::array<double, kCrossoverChunk>;
// The four bands of one channel.
using CrossoverBands = std::array<CrossoverChunk, 4>;

// The coefficients of one crossover: low-pass, high-pass and all-pass.
struct CrossoverDesign {
  std::array<std::array<double, 5>, 3> kind{};
};

// Designs crossover frequency hz at rate: Butterworth low-pass and high-pass
// sections (Q 1/sqrt 2) and the all-pass with the low-pass's poles.
CrossoverDesign designCrossover(double rate, double hz);

class CrossoverNetwork {
 public:
  static constexpr int kSections = 15;
  static constexpr int kRows = 4;

  // Every section to pass-through with zero state, no glide, nothing
  // designed; the smoother's weight for the rate.
  void reset(double rate);

  // Moves crossover i (0 to 2) to hz: designed at once the first time after
  // reset, otherwise by a glide that starts from where the frequency stands.
  // Nothing happens when hz is the frequency in force.
  void setFrequency(int i, double hz);

  bool gliding() const { return gliding_[0] || gliding_[1] || gliding_[2]; }
  double frequency(int i) const { return frequency_[i]; }

  // Splits n (at most kCrossoverChunk) samples of both signal channels into
  // bands, and of both key channels into keyBands when key is not null.
  void split(const std::array<const double*, 2>& signal, std::array<CrossoverBands, 2>& bands,
             const std::array<const double*, 2>* key, std::array<CrossoverBands, 2>& keyBands, int n);

  // The key rows take the signal path's coefficients and restart from zero.
  void restartKeyRows();
  // Every section state to 0.
  void clearStates();
  // True when every section state is at most 1e-20 in magnitude.
  bool quiet() const;
  // Ends every glide at once on the exact design of its target.
  void finishGlides();

  const Section& section(int row, int index) const { return rows_[row][index]; }

 private:
  void load(int i, const CrossoverDesign& design);
  void beginSegment();
  void endSegment();
  // Runs section `index` of rows row and row + 1 (the two channels of one
  // path) over count samples from in to out (which may be the same),
  // adding its crossover's increments before each sample while that
  // crossover glides.
  void runPair(int row, int index, const std::array<const double*, 2>& in, const std::array<double*, 2>& out,
               int count);
  // Samples first .. first + count - 1 of rows row and row + 1: the signal
  // path with its all-passes, the key path without.
  void splitRows(int row, const std::array<const double*, 2>& x, std::array<CrossoverBands, 2>& bands, int first,
                 int count);
  void splitRange(const std::array<const double*, 2>& signal, std::array<CrossoverBands, 2>& bands,
                  const std::array<const double*, 2>* key, std::array<CrossoverBands, 2>& keyBands, int first,
                  int count);

  std::array<std::array<Section, kSections>, kRows> rows_;
  std::array<CrossoverDesign, 3> designs_{}, targets_{}, increments_{};
  std::array<double, 3> frequency_{};
  std::array<double, 3> logFrequency_{}, logStep_{}, logSmoothed_{}, targetFrequency_{};
  std::array<int, 3> stepsLeft_{};
  std::array<bool, 3> gliding_{}, settled_{};
  int segmentLeft_ = 0;
  double glideCoef_ = 0.0;
  double rate_ = 48000.0;
  std::array<CrossoverChunk, 2> scratch_{};
};

}  // namespace zent::dsp
