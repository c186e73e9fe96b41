#include "engine/render/downmix.h"

#include <cstddef>

namespace zent::engine {
namespace {

constexpr double kHalfPower = 0.7071067811865476;

// One gain of the fold matrix Q from a channels (a = n, or 8 after the
// 7.1.4 pre-fold) to m.
struct Term {
  int32_t from, to;
};

// Q into stereo: L, R, C, the side pair, and the back pair of a 7.1.
const Term kToStereo[] = {{2, 0}, {2, 1}, {4, 0}, {5, 1}};
const Term kBackToStereo[] = {{6, 0}, {7, 1}};
// Q into 5.1: the side and back pairs into the surround pair.
const Term kToFive[] = {{4, 4}, {6, 4}, {5, 5}, {7, 5}};
// The 7.1.4 pre-fold: heights into L, R and the back pair.
const Term kHeights[] = {{8, 0}, {9, 1}, {10, 6}, {11, 7}};

bool foldMatrix(int32_t a, int32_t m, std::vector<double>& q) {
  q.assign(static_cast<std::size_t>(a) * m, 0.0);
  auto set = [&](int32_t c, int32_t o, double g) {
    if (c < a && o < m) q[static_cast<std::size_t>(c) * m + o] = g;
  };
  if (a == m) {
    for (int32_t c = 0; c < a; ++c) set(c, c, 1.0);
  } else if (m == 2) {
    set(0, 0, 1.0);
    set(1, 1, 1.0);
    for (const Term& t : kToStereo) set(t.from, t.to, kHalfPower);
    if (a == 8)
      for (const Term& t : kBackToStereo) set(t.from, t.to, kHalfPower);
  } else if (m == 6) {
    for (int32_t c = 0; c < 4; ++c) set(c, c, 1.0);
    for (const Term& t : kToFive) set(t.from, t.to, kHalfPower);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool downmixMatrix(int32_t n, int32_t m, std::vector<double>& matrix) {
  matrix.assign(static_cast<std::size_t>(n > 0 ? n : 0) * (m > 0 ? m : 0), 0.0);
  if (n < 1 || m < 1 || n < m) return false;
  if (n == m) {
    for (int32_t c = 0; c < n; ++c) matrix[static_cast<std::size_t>(c) * m + c] = 1.0;
    return true;
  }
  if (n != 12) {
    std::vector<double> q;
    if (!foldMatrix(n, m, q)) {
      matrix.assign(matrix.size(), 0.0);
      return false;
    }
    matrix = q;
    return true;
  }
  // 7.1.4: pre-fold to 7.1, then fold that.
  std::vector<double> p(12 * 8, 0.0);
  for (int32_t c = 0; c < 8; ++c) p[c * 8 + c] = 1.0;
  for (const Term& t : kHeights) p[t.from * 8 + t.to] = kHalfPower;
  std::vector<double> q;
  if (!foldMatrix(8, m, q)) return false;
  for (int32_t c = 0; c < 12; ++c)
    for (int32_t o = 0; o < m; ++o) {
      double sum = 0.0;
      for (int32_t k = 0; k < 8; ++k) {
        const double a = p[c * 8 + k], b = q[static_cast<std::size_t>(k) * m + o];
        if (a != 0.0 && b != 0.0) sum += a * b;
      }
      matrix[static_cast<std::size_t>(c) * m + o] = sum;
    }
  return true;
}

}  // namespace zent::engine
