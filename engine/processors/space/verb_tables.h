// The reverb's constant tables and the arithmetic that turns its room
// settings into delay lengths and loop coefficients. Pure functions on
// plain values; nothing here allocates, so all of it may run on the audio
// thread.
#pragma once

#include <array>
#include <cstdint>

namespace zent::dsp::verb {

constexpr int kModes = 7;
constexpr int kLines = 8;       // lines of the eight-line classes
constexpr int kWideLines = 32;  // lines of the thirty-two-line class

// One room model: network delays (ms), early-reflection taps (ms, gain),
// input diffuser delays (ms) and the factor on the high-band decay time.
struct ModeRow {
  std::array<double, kLines> lines;
  std::array<double, kLines> tapTimes;
  std::array<double, kLines> tapGains;
  std::array<double, 4> diffusers;
  double highDecay;
};

extern const std::array<ModeRow, kModes> kModeTable;

// Sign pattern of the eight-line input and its output weights.
extern const std::array<double, kLines> kPattern8;

// Derived tables, built once per process on first use (thread-safe).
struct Derived {
  std::array<double, kModes> sum8;                              // sum of a row's eight delays, ms
  std::array<double, kModes> max8;                              // largest of them, ms
  std::array<std::array<double, kWideLines>, kModes> interp32;  // ms, increasing
  std::array<int, kWideLines> perm;                             // line that takes the k-th length
  std::array<double, kWideLines> sign32;
  std::array<int, kWideLines> osc32;  // oscillator of pair (i, i+1), -1 on odd i
};
const Derived &derived();

// floor(x) + 1 when the fraction is at least 0.5.
double roundHalfUp(double x);

// The smallest prime at least max(2, n).
int64_t nextPrime(int64_t n);

// Network line lengths in samples of each class for mode row r, rate and
// size factor. Classes 2 and 3 keep a cache of the last wanted values and
// their primes per line, so unchanged lines cost no prime search; a cache
// entry of -1 forces the search.
struct PrimeCache {
  std::array<int64_t, kWideLines> wanted;
  std::array<int64_t, kWideLines> prime;
  void invalidate() { wanted.fill(-1); }
};
void class1Lengths(int r, double rate, double size, double *lengths);
// Stretch of class 2: E = min(330 / max8, size x min(2, max(1, 150 T / sum8))).
double class2Stretch(int r, double size, double decay);
void class2Lengths(int r, double rate, double size, double decay, PrimeCache &cache,
                   double *lengths);
// Fills the 32 lengths and returns the thirty-two-line input gain target.
double class3Lengths(int r, double rate, double size, double decay, PrimeCache &cache,
                     double *lengths);

// Loop coefficients of one eight-line-class line of `length` samples.
struct LineCoefficients {
  double gain;
  double damping;             // one-pole coefficient, -0.95 .. 0.95
  double b0, b1, b2, a1, a2;  // 900 Hz peaking section
};
struct Decay {
  double low;        // seconds at 0 Hz
  double high;       // seconds at Nyquist
  double midFactor;  // factor around 900 Hz
  bool midOn;
  bool frozen;
};
// cosW0 and alpha are the 900 Hz peaking constants (cos w0, sin w0 / 0.9).
LineCoefficients lineCoefficients(double length, double rate, const Decay &decay, double cosW0,
                                  double alpha);

// Shelving sections of the three-band decay for one line: the line gain
// target (mid band) and the low and high shelves that bring the band ends
// to their own decay times.
struct Shelf {
  double b0, b1, b2, a1, a2;
};
struct ThreeBand {
  double gain;
  Shelf low;
  Shelf high;
};
ThreeBand threeBandCoefficients(double length, double rate, double lowDecay, double midDecay,
                                double highDecay, bool frozen, double lowCross, double highCross);

// Ring sizes of the reverb's delay memory at a rate (powers of two), the
// longest of them (the silence a reverb must see before it idles) and the
// crossfade length of its line-length changes.
struct Sizes {
  int32_t network;   // each network line: 340 ms
  int32_t preDelay;  // 300 ms
  int32_t diffuser;  // 30 ms
  int32_t early;     // 300 ms, and at least the longest early tap
  int32_t shimmer;   // each shimmer voice line
  int32_t longest;
  int crossfade;  // P: a multiple of 128 near 20 ms, at least 128
};
// Throws std::length_error when a ring would exceed 2^30 samples.
Sizes sizesAt(double rate);

// The P + 1 values of the raised-cosine crossfade window.
void crossfadeWindow(int length, double *window);

}  // namespace zent::dsp::verb
