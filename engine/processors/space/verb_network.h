// The reverb's feedback delay network: eight lines mixed by a Householder
// reflection (classes 1 and 2) or thirty-two lines mixed by butterflies
// (class 3), each line with its loop gain and either a one-pole damping
// filter and an optional 900 Hz peaking section or, for the three-band
// decay, a low and a high shelf. Loop coefficients glide to new targets
// sample by sample; line lengths change through a crossfade between the
// readings at the old and the new lengths, which the caller drives with a
// window slice.
//
// prepare allocates (it may let std::bad_alloc or std::length_error out);
// everything else is real-time safe.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/processors/space/delay_line.h"
#include "engine/processors/space/verb_tables.h"

namespace zent::dsp {

// What the loop coefficients are computed from.
struct VerbLoop {
  verb::Decay decay;   // low and high decay times, mid factor, mid band, freeze
  bool threeBand = false;
  double midTime = 2.2;  // three-band: decay time of the middle band
  double lowCross = 250;
  double highCross = 8000;
};

// How one sub-block runs the network.
struct VerbPass {
  int lines = 8;          // 8 or 32
  bool threeBand = false;
  bool peaking = false;   // run the 900 Hz sections (mid band on, or its tail)
  bool frozen = false;    // no new input enters the loop
  const double* fade = nullptr;  // crossfade window slice, or null
};

class VerbNetwork {
 public:
  static constexpr int kBlock = 128;

  // Sizes the eight and the thirty-two lines and zeroes every signal state;
  // sets the modulation phases and oscillators for the rate.
  void prepare(double rate, int32_t lineSize);
  // The bytes prepare holds for lines of lineSize samples.
  static size_t bytesFor(int32_t lineSize);
  // Zeroes the delay memory, the filter states and the last readings.
  void clearSignal();
  // Zeroes the damping, peaking and shelving states.
  void settleStates();
  // Whether every loop filter state of the active lines is at most 1e-20.
  bool statesQuiet(int lines, bool threeBand) const;

  // Targets of the loop coefficients for the given line lengths.
  void computeTargets(const double* lengths, int lines, const VerbLoop& loop);
  // Starts the glide of every coefficient to its target over `length`
  // samples.
  void startRamp(int length, int lines, bool threeBand);
  void snapCoefficients();
  bool ramping() const { return rampCount > 0; }

  // Runs n (at most kBlock) samples: inputs are the diffused left and right
  // signals, depth the modulation depth per sample in samples; writes the
  // late left and right sound. Raises peak to the largest magnitude written
  // into a line (a NaN wins). inputGain is the thirty-two-line input gain
  // per sample (class 3 only).
  void runEight(const VerbPass& pass, const double* inL, const double* inR, const double* depth,
                double* lateL, double* lateR, int n, double& peak);
  void runWide(const VerbPass& pass, const double* inL, const double* inR, const double* depth,
               const double* inputGain, double* lateL, double* lateR, int n, double& peak);

  // Advances the modulation by n samples without running the loop (idle);
  // with `oscillators` the quadrature oscillators turn too, renormalised
  // at each sub-block start of the grid. countdown holds the samples until
  // the next sub-block start and is advanced.
  void advanceIdle(int n, bool oscillators, int& countdown);
  // Renormalises the quadrature oscillators (each sub-block start).
  void renormalise();
  // Computes the eight-line modulation sines for the next sample exactly
  // (each sub-block start); within a sub-block they turn by rotation.
  void reseed();

  // Line lengths in samples: in use, being faded to, and wanted.
  std::array<double, verb::kWideLines> length{};
  std::array<double, verb::kWideLines> fadeTo{};
  std::array<double, verb::kWideLines> wanted{};

 private:
  struct Coefficient {
    std::array<double, verb::kWideLines> now{}, target{}, step{};
  };
  struct Biquad {
    std::array<Coefficient, 5> c;  // b0, b1, b2, a1, a2
    std::array<double, verb::kWideLines> s1{}, s2{};
    void identity();
  };
  void advanceCoefficients(int lines, bool threeBand);

  double rate = 48000;
  double cosW0 = 0;  // 900 Hz peaking constants
  double alpha = 0;
  std::vector<DelayLine> eight;  // eight lines of the eight-line classes
  std::vector<DelayLine> wide;   // thirty-two lines of class 3, one shared write index
  int32_t wideWrite = 0;

  Coefficient gain, damping;
  Biquad peak;                   // 900 Hz sections
  Biquad lowShelf, highShelf;    // three-band decay
  std::array<double, verb::kWideLines> damped{};  // one-pole states
  int rampCount = 0;

  std::array<double, verb::kLines> phase{}, increment{};
  std::array<double, verb::kLines> oscCos{}, oscSin{}, rotCos{}, rotSin{};
  std::array<double, verb::kLines> modSin{}, modCos{};  // eight-line modulation, next sample
  bool seeded = false;
  // Thirty-two rows of one sub-block, and the oscillators per sample.
  std::array<double, verb::kWideLines * kBlock> rows{};
  std::array<double, verb::kLines * kBlock> cosines{}, sines{};
};

}  // namespace zent::dsp
