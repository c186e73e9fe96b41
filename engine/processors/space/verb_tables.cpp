/*
 * Turns a mode row, a sample rate and the size and decay settings into delay lengths, loop gains,
 * filter coefficients and ring sizes. The room data sits in kModeTable; build() condenses it once
 * into the sums, maxima and thirty-two-line layout that derived() hands out. Class 2 and 3 lengths
 * are rounded up to primes through a caller-owned PrimeCache, which has to be invalidated before
 * its first use. Mode indices go straight into the tables, so r must lie in 0 to 6.
 */
#include "engine/processors/space/verb_tables.h"

#include <algorithm>
#include <cmath>

#include "engine/processors/space/delay_line.h"
#include "engine/processors/space/shimmer_voice.h"

namespace zent::dsp::verb {

// The line delays of a row must stay positive and rising: build() interpolates by the ratio of
// neighbours, and class3Lengths walks the result upwards.
const std::array<ModeRow, kModes> kModeTable{{
    {{11.3, 14.9, 18.1, 21.7, 25.3, 29.9, 33.1, 37.7},
     {3.1, 5.3, 7.9, 10.7, 13.3, 17.9, 21.1, 26.3},
     {0.7, 0.6, 0.5, 0.45, 0.4, 0.32, 0.26, 0.2},
     {2.3, 3.1, 4.7, 6.1},
     1.0},
    {{29.7, 37.1, 41.1, 43.7, 53.3, 59.9, 67.7, 71.9},
     {7.3, 11.9, 17.3, 23.9, 31.1, 39.7, 47.3, 58.1},
     {0.6, 0.55, 0.5, 0.45, 0.4, 0.34, 0.28, 0.22},
     {3.0, 4.1, 7.9, 5.8},
     1.0},
    {{17.9, 23.3, 27.7, 31.9, 39.1, 43.3, 47.9, 53.7},
     {1.9, 3.7, 5.9, 8.3, 11.3, 14.9, 19.1, 23.9},
     {0.5, 0.45, 0.4, 0.35, 0.3, 0.25, 0.2, 0.15},
     {1.9, 2.7, 4.3, 5.9},
     1.0},
    {{23.1, 29.3, 34.7, 38.9, 45.1, 51.7, 57.3, 63.1},
     {5.9, 9.7, 14.3, 19.9, 26.3, 33.7, 41.9, 51.3},
     {0.6, 0.55, 0.5, 0.42, 0.36, 0.3, 0.24, 0.18},
     {2.7, 3.7, 6.1, 5.3},
     1.0},
    {{47.1, 57.7, 67.3, 79.1, 89.9, 101.3, 113.9, 127.7},
     {13.7, 23.3, 34.1, 47.9, 63.7, 83.3, 107.9, 131.3},
     {0.5, 0.5, 0.46, 0.4, 0.34, 0.28, 0.22, 0.16},
     {4.1, 5.9, 9.7, 7.3},
     1.0},
    {{13.1, 17.3, 19.9, 23.3, 29.1, 31.7, 37.3, 41.9},
     {1.3, 2.9, 4.7, 6.7, 9.1, 12.1, 15.7, 19.9},
     {0.5, 0.45, 0.4, 0.35, 0.3, 0.25, 0.2, 0.15},
     {1.3, 2.1, 3.1, 4.3},
     1.6},
    {{21.3, 27.1, 31.9, 36.7, 43.1, 49.3, 55.1, 61.7},
     {2.3, 4.3, 6.7, 9.7, 13.1, 17.3, 22.1, 27.7},
     {0.45, 0.4, 0.36, 0.32, 0.28, 0.24, 0.2, 0.15},
     {2.3, 3.3, 5.1, 6.7},
     0.6},
}};

const std::array<double, kLines> kPattern8{1, -1, 1, -1, -1, 1, -1, 1};

namespace {

Derived build() {
  Derived t{};
  for (int r = 0; r < kModes; ++r) {
    const auto &d = kModeTable[static_cast<size_t>(r)].lines;
    double sum = 0;
    double largest = 0;
    for (double v : d) {
      sum += v;
      largest = std::max(largest, v);
    }
    t.sum8[static_cast<size_t>(r)] = sum;
    t.max8[static_cast<size_t>(r)] = largest;
    for (int k = 0; k < kWideLines; ++k) {
      // Spreads 32 points over the 7 gaps between the eight delays. At k = 31, x is 7; the cap at
      // 6 keeps c + 1 inside the row, and the fraction of 1 then yields the last delay.
      const double x = 7.0 * k / 31.0;
      const int c = std::min(static_cast<int>(std::floor(x)), 6);
      const auto dc = d[static_cast<size_t>(c)];
      t.interp32[static_cast<size_t>(r)][static_cast<size_t>(k)] =
          dc * std::pow(d[static_cast<size_t>(c) + 1] / dc, x - c);
    }
  }
  for (int k = 0; k < kWideLines; ++k) {
    const auto i = static_cast<size_t>(k);
    t.perm[i] = (k % 2 == 0) ? k / 2 : 16 + (k - 1) / 2;
    const double s = kPattern8[i % kLines];
    t.sign32[i] = (k & 8) ? -s : s;
    t.osc32[i] = (k % 2 == 0) ? (k / 2) % 8 : -1;
  }
  return t;
}

bool isPrime(int64_t n) {
  if (n == 2) return true;
  if (n < 2 || n % 2 == 0) return false;
  if (n < 9) return true;
  for (int64_t d = 3; d * d <= n; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

int64_t cachedPrime(PrimeCache &cache, int line, int64_t wanted) {
  const auto i = static_cast<size_t>(line);
  // The wanted length is the whole key, so a new mode, rate or size costs a search only where it
  // moves this number. Callers pass at least 300, so -1 never matches.
  if (cache.wanted[i] != wanted) {
    cache.wanted[i] = wanted;
    cache.prime[i] = nextPrime(wanted);
  }
  return cache.prime[i];
}

}  // namespace

const Derived &derived() {
  static const Derived tables = build();
  return tables;
}

double roundHalfUp(double x) {
  // Testing the fraction avoids adding 0.5 first, which would lift 0.49999999999999994 to 1.
  // Negative halves also go up: -2.5 gives -2.
  const double whole = std::floor(x);
  return (x - whole >= 0.5) ? whole + 1 : whole;
}

int64_t nextPrime(int64_t n) {
  int64_t p = std::max<int64_t>(2, n);
  while (!isPrime(p)) ++p;
  return p;
}

void class1Lengths(int r, double rate, double size, double *lengths) {
  const auto &d = kModeTable[static_cast<size_t>(r)].lines;
  for (int j = 0; j < kLines; ++j) {
    lengths[j] = std::max(300.0, roundHalfUp(d[static_cast<size_t>(j)] * rate * size / 1000));
  }
}

double class2Stretch(int r, double size, double decay) {
  const Derived &t = derived();
  const auto i = static_cast<size_t>(r);
  // Long decays stretch the room up to twofold, while the first term holds the longest line to 330
  // ms. Mode 0 sums to 192 ms, so 2 s at size 1 gives 300 / 192 = 1.5625.
  return std::min(330 / t.max8[i], size * std::min(2.0, std::max(1.0, 150 * decay / t.sum8[i])));
}

void class2Lengths(int r, double rate, double size, double decay, PrimeCache &cache,
                   double *lengths) {
  const double e = class2Stretch(r, size, decay);
  const auto &d = kModeTable[static_cast<size_t>(r)].lines;
  for (int j = 0; j < kLines; ++j) {
    // With a stretch of 1.5625, 11.3 ms at 48 kHz is 847.5 samples, wanted 848, prime 853. Two
    // lines at the floor of 300 would both become 307.
    const auto wanted = static_cast<int64_t>(
        std::max(300.0, std::ceil(d[static_cast<size_t>(j)] * rate * e / 1000)));
    lengths[j] = static_cast<double>(cachedPrime(cache, j, wanted));
  }
}

double class3Lengths(int r, double rate, double size, double decay, PrimeCache &cache,
                     double *lengths) {
  const Derived &t = derived();
  const auto &row = t.interp32[static_cast<size_t>(r)];
  int64_t previous = 0;
  double sum32 = 0;
  for (int k = 0; k < kWideLines; ++k) {
    // Asking for more than the previous prime keeps the lengths distinct even at the floor: 307,
    // 311, 313 and so on. Each value depends on the one before, so k must run upwards.
    const auto wanted = std::max<int64_t>(
        previous + 1, static_cast<int64_t>(std::max(
                          300.0, std::ceil(row[static_cast<size_t>(k)] * rate * size / 1000))));
    const int line = t.perm[static_cast<size_t>(k)];
    previous = cachedPrime(cache, line, wanted);
    lengths[line] = static_cast<double>(previous);
    sum32 += static_cast<double>(previous);
  }
  const double e = class2Stretch(r, size, decay);
  const auto &d = kModeTable[static_cast<size_t>(r)].lines;
  double sum8 = 0;
  for (double v : d) sum8 += std::max(300.0, std::ceil(v * rate * e / 1000));
  const double m32 = sum32 / kWideLines;
  const double m8 = sum8 / kLines;
  // Each power is the energy left after one pass through a line of mean length. Equal means give
  // 0.21; m32 = 1000 and m8 = 2000 at 48 kHz and 2 s give about 0.154.
  return 0.21 * std::sqrt((1 - std::pow(10.0, -6 * m32 / (rate * decay))) /
                          (1 - std::pow(10.0, -6 * m8 / (rate * decay))));
}

LineCoefficients lineCoefficients(double length, double rate, const Decay &decay, double cosW0,
                                  double alpha) {
  // 10^(g / T) is the gain per pass that loses 60 dB in T seconds: 480 samples at 48 kHz give g =
  // -0.03, and T = 3 gives 0.977.
  const double g = -3 * length / rate;
  double e = std::pow(10.0, g / decay.low);
  double f = std::pow(10.0, g / decay.high);
  if (decay.frozen) e = f = 0.99995;
  LineCoefficients c{};
  c.gain = e;
  // A one-pole low-pass with unit gain at 0 Hz has (1 - d) / (1 + d) at Nyquist, which for this d,
  // unless clamped, is f / e.
  c.damping = std::clamp((e - f) / (e + f), -0.95, 0.95);
  // At a = 1 numerator and denominator match, so the section passes its input unchanged.
  double a = 1;
  if (decay.midOn) {
    // Ratio of the mid band's gain per pass to the low one. The peaking form reaches a squared at
    // its centre, hence the root.
    const double q =
        std::clamp(std::pow(10.0, (1 / decay.midFactor - 1) * g / decay.low), 0.25, 4.0);
    a = std::sqrt(q);
  }
  const double a0 = 1 + alpha / a;
  c.b0 = (1 + alpha * a) / a0;
  c.b1 = -2 * cosW0 / a0;
  c.b2 = (1 - alpha * a) / a0;
  c.a1 = -2 * cosW0 / a0;
  c.a2 = (1 - alpha / a) / a0;
  return c;
}

namespace {

// Standard shelving forms with alpha = sin w0 x sqrt(1/2); `high` reverses
// the signs of the (A - 1) cos w0 terms.
Shelf shelf(bool high, double a, double frequency, double rate) {
  const double w0 = 2 * M_PI * frequency / rate;
  double sn = 0;
  double cs = 0;
  sincos(w0, &sn, &cs);
  const double alpha = sn * 0.7071067811865476;
  const double root = 2 * std::sqrt(a) * alpha;
  const double k = high ? -1.0 : 1.0;
  const double a0 = (a + 1) + k * (a - 1) * cs + root;
  Shelf s{};
  s.b0 = a * ((a + 1) - k * (a - 1) * cs + root) / a0;
  s.b1 = k * 2 * a * ((a - 1) - k * (a + 1) * cs) / a0;
  s.b2 = a * ((a + 1) - k * (a - 1) * cs - root) / a0;
  s.a1 = -k * 2 * ((a - 1) + k * (a + 1) * cs) / a0;
  s.a2 = ((a + 1) + k * (a - 1) * cs - root) / a0;
  return s;
}

}  // namespace

ThreeBand threeBandCoefficients(double length, double rate, double lowDecay, double midDecay,
                                double highDecay, bool frozen, double lowCross, double highCross) {
  const double g = -3 * length / rate;
  // Mind the letters: h is the mid gain, l the low and m the high one.
  double h = std::pow(10.0, g / midDecay);
  double l = std::pow(10.0, g / lowDecay);
  double m = std::pow(10.0, g / highDecay);
  if (frozen) h = l = m = 0.99995;
  ThreeBand t{};
  t.gain = h;
  // A shelf reaches a squared at its end of the band, so line gain times shelf comes to l at 0 Hz
  // and m at Nyquist.
  t.low = shelf(false, std::sqrt(l / h), lowCross, rate);
  t.high = shelf(true, std::sqrt(m / h), highCross, rate);
  return t;
}

Sizes sizesAt(double rate) {
  const auto atLeast = [rate](double seconds) {
    return DelayLine::sizeFor(static_cast<int64_t>(std::ceil(seconds * rate)) + 4);
  };
  Sizes s{};
  // Leaves about 10 ms above the 330 ms cap of class2Stretch for the upward prime search.
  s.network = atLeast(0.34);
  s.preDelay = atLeast(0.3);
  s.diffuser = atLeast(0.03);
  // The longest early tap (mode 4 at the largest size) plus the reading's
  // four-sample margin, so no tap wraps round the ring.
  double longestTap = 0;
  for (const ModeRow &row : kModeTable) {
    for (double t : row.tapTimes) longestTap = std::max(longestTap, t);
  }
  // At 48 kHz, 131.3 ms times 2.5 is 15756 samples, beyond the 14400 of 300 ms.
  const auto tap = static_cast<int64_t>(roundHalfUp(longestTap * rate * 2.5 / 1000));
  s.early = std::max(atLeast(0.3), DelayLine::sizeFor(tap + 4));
  s.shimmer = DelayLine::sizeFor(ShimmerSettings::lineLength(rate));
  s.longest = std::max({s.network, s.preDelay, s.early, s.diffuser, s.shimmer});
  s.crossfade = std::max(128, 128 * static_cast<int>(roundHalfUp(0.02 * rate / 128)));
  return s;
}

void crossfadeWindow(int length, double *window) {
  // Values at i and length - i add up to 1. The end is stored as exactly 1, so the buffer needs
  // length + 1 places.
  for (int i = 0; i < length; ++i) window[i] = 0.5 - 0.5 * std::cos(M_PI * i / length);
  window[length] = 1.0;
}

}  // namespace zent::dsp::verb
