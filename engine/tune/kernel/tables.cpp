/*
 * Builds the window and sinc tables that resampling reads, and designs a low-pass on request.
 * makeTuneTables fills the fixed arrays and calls makeSincBank for the two float banks; tuneTables
 * runs it once and hands out the same read-only set afterwards. designLowpass is independent of
 * the tables and writes into the caller's array.
 */
#include "engine/tune/kernel/tables.h"

#include <cmath>
#include <cstddef>

#include "engine/foundations/maths/bessel.h"
#include "engine/foundations/maths/maths.h"

namespace zent::tune {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kI0OfFive = 27.23987182360445;

// Blackman window of half-width `half` at distance d from the centre.
double blackman(double d, double half) {
  return 0.42 + 0.5 * maths::cos(kPi * d / half) + 0.08 * maths::cos(2 * kPi * d / half);
}

}  // namespace

double powerOfTwoAtLeast(double x) {
  double p = 1;
  while (p < x) p *= 2;
  return p;
}

// Comparing with the ceiling avoids adding 0.5, which could itself round: the largest double below
// 0.5 would then give 1 instead of 0.
double roundHalfUp(double x) {
  const double up = std::ceil(x);
  return x < up - 0.5 ? up - 1 : up;
}

double besselI0(double x) { return maths::besselI0(x, 31, 0.0); }

std::vector<float> makeSincBank(int h) {
  const int width = 2 * h;
  std::vector<float> bank(static_cast<size_t>(kBankCutoffs) * kSincPhases * width);
  std::vector<double> raw(static_cast<size_t>(width));
  for (int k = 0; k < kBankCutoffs; ++k) {
    // Two semitones lower per step: k = 6 gives 0.5, k = 12 gives 0.25.
    const double cutoff = k < 13 ? maths::powEs(2, k * (-2) / 12.0) : 0.9;
    for (int p = 0; p < kSincPhases; ++p) {
      float* row = bank.data() + (static_cast<size_t>(k) * kSincPhases + p) * width;
      double sum = 0;
      for (int t = 0; t < width; ++t) {
        // Phase 128 is phase 0 moved by one tap, so blending rows p and p + 1 needs no wrap. The
        // distance never exceeds h, where the window reaches 0.
        const double d = p / 128.0 - (t - h + 1);
        const double s = d == 0 ? cutoff : maths::sin(cutoff * kPi * d) / (kPi * d);
        raw[static_cast<size_t>(t)] = blackman(d, h) * s;
        row[t] = static_cast<float>(raw[static_cast<size_t>(t)]);
        sum += raw[static_cast<size_t>(t)];
      }
      // Dividing by the row's sum gives a constant signal unit gain at each phase and cutoff.
      for (int t = 0; t < width; ++t) row[t] = static_cast<float>(row[t] / sum);
    }
  }
  return bank;
}

std::unique_ptr<TuneTables> makeTuneTables() {
  auto tables = std::make_unique<TuneTables>();
  for (int i = 0; i < kHannSize; ++i) tables->hann[i] = i < 1024 ? 0.5 + 0.5 * maths::cos(i * kPi / 1024) : 0.0;
  for (int p = 0; p < kSincPhases; ++p) {
    for (int j = 0; j < kSincTaps; ++j) {
      const double a = p / 128.0 - (j - 7);
      tables->sinc[p][j] = a == 0 ? 1.0 : blackman(a, 8) * maths::sin(kPi * a) / (kPi * a);
    }
  }
  tables->bank8 = makeSincBank(8);
  tables->bank16 = makeSincBank(16);
  return tables;
}

const TuneTables& tuneTables() {
  // A throwing build leaves the static uninitialised, so the next call
  // builds again; the tables are never freed, so threads still running at
  // exit keep reading valid memory.
  static const TuneTables* const tables = makeTuneTables().release();
  return *tables;
}

void designLowpass(double* taps, int half, double rate) {
  if (half < 0) return;
  if (half == 0) {
    taps[0] = 1.0;
    return;
  }
  const double fc = 6000 / rate;
  const int n = 2 * half;
  double sum = 0;
  for (int i = 0; i <= n; ++i) {
    const double c = i - half;
    // The centre tap is the limit of the sine quotient, which would be 0 / 0 there. At 48000 Hz fc
    // is 0.125 and the tap 0.25 before windowing.
    const double h = i == half ? 2 * fc : maths::sin(2 * kPi * fc * c) / (kPi * c);
    const double q = c / half;
    // q runs from -1 to 1, so the root stays real; the window is 1 at the centre and about 0.037
    // at both ends.
    const double w = besselI0(5 * std::sqrt(1 - q * q)) / kI0OfFive;
    taps[i] = w * h;
    sum += taps[i];
  }
  for (int i = 0; i <= n; ++i) taps[i] /= sum;
}

}  // namespace zent::tune
