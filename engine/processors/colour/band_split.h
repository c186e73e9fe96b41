// The three-band split of "zent-color-bands": two fourth-order
// Linkwitz-Riley crossovers (two Butterworth sections per branch), the low
// band passing the upper crossover's all-pass so that low + mid + high is an
// all-pass of the input. A new frequency glides in 64 equal steps of its
// logarithm, one every 32 frames (2048 frames in all).
//
// Real-time safe throughout.
#pragma once

#include <array>

#include "engine/processors/colour/settling_section.h"

namespace zent::dsp {

// The crossover frequencies in use for a low crossover (already within 40 to
// 1000 Hz) and an asked-for upper one: the upper at most min(0.4 rate,
// 16000) and at least min(1.5 low, that).
struct CrossoverPair {
  double low, high;
};
CrossoverPair crossoverLimits(double lowHz, double highHz, double rate);

class BandSplit {
 public:
  static constexpr int kUpdates = 64;
  static constexpr int kUpdateFrames = 32;

  void setRate(double rate) { rate_ = rate; }
  // Takes both frequencies at once and designs them; no glide remains.
  void jump(double lowHz, double highHz);
  // Glides each crossover whose frequency changed from where it stands;
  // 64 fresh updates. The first update comes 32 frames later when nothing
  // was gliding, else when the running countdown ends.
  void glideTo(double lowHz, double highHz);
  // Ends the glides at their targets and zeroes the filter states.
  void reset();
  // Zeroes the filter states.
  void clear();
  bool gliding() const { return low_.steps > 0 || high_.steps > 0; }
  // Natural logarithms of the frequencies in use.
  double lowLog() const { return low_.current; }
  double highLog() const { return high_.current; }

  // Splits `channels` (1 or 2) sources of `frames` samples (a null source is
  // silence) into the three bands, cutting the block at the glide updates.
  void split(const double* const* sources, int channels, int frames, double* const* lowBand, double* const* midBand,
             double* const* highBand);

 private:
  struct Glide {
    double current = 0, target = 0, step = 0;
    int steps = 0;
  };
  void update(Glide& g);
  void design();
  void load();

  double rate_ = 48000.0;
  Glide low_, high_;
  int countdown_ = 0;
  // Low crossover low-pass and high-pass, upper crossover low-pass,
  // high-pass and all-pass.
  std::array<double, 5> designs_[5] = {};
  // Per channel: 0, 1 low crossover low-pass; 2, 3 its high-pass; 4, 5 upper
  // low-pass; 6, 7 upper high-pass; 8 upper all-pass.
  SettlingSection bank_[2][9];
};

}  // namespace zent::dsp
