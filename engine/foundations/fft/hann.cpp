/*
 * Builds a raised-cosine window with period N, not N - 1: N = 4 gives about 0, 0.5, 1, 0.5. An
 * empty result means N <= 0 or failed allocation.
 */
#include <new>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

std::vector<double> periodicHann(int N) {
  std::vector<double> w;
  if (N <= 0) return w;
  try {
    w.resize(N);
  } catch (const std::bad_alloc&) {
    return {};
  }
  for (int i = 0; i < N; ++i) {
    const double angle = static_cast<double>(i) * 6.283185307179586 / N;
    w[i] = 0.5 - zent::maths::cos(angle) * 0.5;
  }
  return w;
}

}  // namespace zent::dsp
