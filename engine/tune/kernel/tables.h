// Read-only interpolation tables shared by every tune processor and the
// offline tuned render, the Kaiser low-pass design and the rounding rule of
// the whole tune subsystem.
//
// tuneTables() builds the tables on its first call (concurrent first calls
// wait for that one build; a build that runs out of memory throws and the
// next call tries again). After that it only returns a reference, so audio
// threads may call it once their prepare has called it first. Everything
// else here is a pure function.
#pragma once

#include <memory>
#include <vector>

namespace zent::tune {

// Nearest whole number, ties toward plus infinity: 2.5 gives 3, -2.5 gives
// -2. A NaN stays NaN.
double roundHalfUp(double x);

// The smallest power of two, from 1 upward, not below x (1 for x <= 1): the
// length of every ring the tune processors index by a running count.
double powerOfTwoAtLeast(double x);

// The clamp of the tune subsystem: plain comparisons, so a NaN passes
// unchanged.
inline double clampPlain(double x, double low, double high) { return x > high ? high : (x < low ? low : x); }

constexpr int kHannSize = 1026;    // 1024 points of the falling half and two zeros
constexpr int kSincPhases = 129;   // fractional positions p/128, p = 0..128
constexpr int kSincTaps = 16;      // taps of the plain sinc rows
constexpr int kBankCutoffs = 14;   // sub-tables of a sinc bank

struct TuneTables {
  // hann[i] = 0.5 + 0.5 cos(i pi / 1024) for i < 1024, then two zeros.
  double hann[kHannSize];
  // Row p, tap j: Blackman-windowed sinc at p/128 - (j - 7); rows not
  // normalised.
  double sinc[kSincPhases][kSincTaps];
  // Cutoff-graded banks of 16 and 32 taps: entry ((k * 129 + p) * 2h + t).
  std::vector<float> bank8;
  std::vector<float> bank16;
};

// The process-wide tables, built on first use and never freed.
const TuneTables& tuneTables();

// A fresh set of tables (what tuneTables() builds once).
std::unique_ptr<TuneTables> makeTuneTables();

// The 14 x 129 x 2h bank of half-width h: sub-table k has the cutoff
// 2^(-k/6) of the Nyquist frequency for k < 13 and 0.9 for k = 13; tap t
// weighs the sample at offset t - (h - 1); each row sums to 1.
std::vector<float> makeSincBank(int h);

// The modified Bessel function I0 by exactly 32 terms of its power series.
double besselI0(double x);

// Writes 2 * half + 1 taps of a linear-phase 6000 Hz low-pass at `rate`
// (Kaiser window, beta 5, unit sum). A negative half writes nothing; half 0
// writes the single tap 1.
void designLowpass(double* taps, int half, double rate);

}  // namespace zent::tune
