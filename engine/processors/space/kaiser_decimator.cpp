/*
 * Builds a windowed-sinc low-pass and applies it while halving the sample rate, so that only the
 * outputs that are kept get computed. design chooses the tap count, splits the taps by parity and
 * sizes both histories to match, so it must come before run. Each run appends its input phases to
 * the histories, sums taps against them and keeps the tail for the next call.
 */
#include "engine/processors/space/kaiser_decimator.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "engine/foundations/maths/bessel.h"

namespace zent::dsp {
namespace {

constexpr double kBeta = 11.16326;
constexpr int kChunk = 64;

double passEdge(double rate) { return std::min(0.4535 * rate, 20000.0); }

}  // namespace

int KaiserDecimator::tapCount(double rate) {
  const double width = (0.5 * rate - passEdge(rate)) * 2 * M_PI / (2 * rate);
  const auto estimate = static_cast<int>(std::ceil(102.05 / (2.285 * width)));
  // A remainder of 3 makes (t - 1) / 2 odd, so LoopSaturator::prepare can add 101 to it and halve
  // the sum exactly. At 48000 the estimate is 171, and t climbs from 172 to 175.
  int t = estimate + 1;
  while (t % 4 != 3) ++t;
  return t;
}

void KaiserDecimator::design(double rate) {
  const int t = tapCount(rate);
  const double centre = (t - 1) / 2.0;
  const double fc = (0.5 * rate + passEdge(rate)) * 0.5 / (2 * rate);
  const double i0Beta = maths::besselI0(kBeta);
  std::vector<double> taps(static_cast<size_t>(t));
  double sum = 0;
  for (int j = 0; j < t; ++j) {
    const double h = j - centre;
    // At the centre tap the quotient would be 0 / 0, so its limit 2 * fc is used.
    const double s = h == 0 ? 2 * fc : std::sin(2 * M_PI * fc * h) / (M_PI * h);
    const double r = h / centre;
    taps[static_cast<size_t>(j)] = s * maths::besselI0(kBeta * std::sqrt(1 - r * r)) / i0Beta;
    sum += taps[static_cast<size_t>(j)];
  }
  even.clear();
  odd.clear();
  for (int j = 0; j < t; ++j) {
    (j % 2 == 0 ? even : odd).push_back(taps[static_cast<size_t>(j)] / sum);
  }
  evenHistory.assign(even.size() + kChunk, 0.0);
  oddHistory.assign(odd.size() + 1 + kChunk, 0.0);
}

void KaiserDecimator::clear() {
  std::fill(evenHistory.begin(), evenHistory.end(), 0.0);
  std::fill(oddHistory.begin(), oddHistory.end(), 0.0);
}

void KaiserDecimator::run(const double* e, const double* o, int len, double* y) {
  const size_t ne = even.size();
  const size_t no = odd.size();
  double* he = evenHistory.data();
  double* ho = oddHistory.data();
  std::copy(e, e + len, he + ne);
  std::copy(o, o + len, ho + no + 1);
  // e[k - j] sits at he[ne + k - j]; o[k - 1 - j] at ho[no + k - j]. Four
  // outputs at a time, each summed in the same order as alone, so their
  // sums run side by side.
  int k = 0;
  for (; k + 4 <= len; k += 4) {
    double acc[4] = {0, 0, 0, 0};
    const double* pe = he + ne + k;
    const double* po = ho + no + k;
    for (size_t j = 0; j < ne; ++j) {
      for (int q = 0; q < 4; ++q) acc[q] += even[j] * pe[q - static_cast<std::ptrdiff_t>(j)];
    }
    for (size_t j = 0; j < no; ++j) {
      for (int q = 0; q < 4; ++q) acc[q] += odd[j] * po[q - static_cast<std::ptrdiff_t>(j)];
    }
    for (int q = 0; q < 4; ++q) y[k + q] = acc[q];
  }
  for (; k < len; ++k) {
    double acc = 0;
    for (size_t j = 0; j < ne; ++j) acc += even[j] * he[ne + static_cast<size_t>(k) - j];
    for (size_t j = 0; j < no; ++j) acc += odd[j] * ho[no + static_cast<size_t>(k) - j];
    y[k] = acc;
  }
  // The newest samples become the next call's past. The ranges may overlap, which std::copy
  // permits here because the destination starts before the source.
  std::copy(he + len, he + len + ne, he);
  std::copy(ho + len, ho + len + no + 1, ho);
}

}  // namespace zent::dsp
