/*
 * Holds the portable lane kernel and picks which kernel to run. One table, ordered from generic to
 * widest, backs both the listing and the choice, so a variant's place in it decides its priority.
 */
#include "engine/foundations/resample/lanes.h"

#include <cstring>
#include <iterator>

#include "engine/foundations/maths/kernel_choice.h"

namespace zent::engine::src::lanes {

namespace {

constexpr LaneVariant kVariants[] = {
    {"generic", laneGeneric, 0},
    {"avx2", laneAvx2, dsp::kFeatureAvx2},
    {"avx512", laneAvx512, dsp::kFeatureAvx512f},
};

}  // namespace

const LaneVariant* laneVariants(int& count) {
  count = static_cast<int>(std::size(kVariants));
  return kVariants;
}

LaneKernel laneKernel() {
  // With three rows v takes 2, then 1; row 0 is left to the fallback below, which needs no feature
  // test.
  for (int v = static_cast<int>(std::size(kVariants)) - 1; v > 0; --v)
    if (dsp::kernelsUse(kVariants[v].needs)) return kVariants[v].kernel;
  return laneGeneric;
}

void laneGeneric(const double* x, const double* const* rows, const int64_t* offsets, int64_t count, int32_t taps,
                 double* result) {
  // Two-lane vectors of the portable compiler extension; each lane is still
  // summed on its own in increasing tap order.
  typedef double Pair __attribute__((vector_size(16)));
  constexpr int kPairs = kLanes / 2;
  for (int64_t j = 0; j < count; ++j) {
    Pair acc[kPairs];
#pragma GCC unroll 8
    for (int v = 0; v < kPairs; ++v) acc[v] = Pair{0.0, 0.0};
    const double* row = rows[j];
    // Offsets count input positions, not doubles: offset 3 starts at x[48], and its tap 2 reads
    // x[80] to x[95].
    const double* base = x + offsets[j] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const Pair c = {row[k], row[k]};
      const double* at = base + static_cast<int64_t>(k) * kLanes;
#pragma GCC unroll 8
      for (int v = 0; v < kPairs; ++v) {
        const Pair in = {at[2 * v], at[2 * v + 1]};
        // Fusing this multiply and add would skip a rounding and could break the bit match with
        // the wider kernels.
        acc[v] = acc[v] + in * c;
      }
    }
    // Copying bytes lets result have less than Pair's 16-byte alignment; with taps 0 it writes
    // zeros.
    std::memcpy(result + j * kLanes, acc, sizeof acc);
  }
}

}  // namespace zent::engine::src::lanes
