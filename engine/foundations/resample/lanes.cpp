#include "engine/foundations/resample/lanes.h"

#include <cstdlib>
#include <cstring>

namespace zent::engine::src::lanes {

namespace {

bool cpuHas(const char* feature) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The compiler's checks cover the processor flag and the operating system's
  // saving of the wider register state.
  if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
  if (std::strcmp(feature, "avx512f") == 0) return __builtin_cpu_supports("avx512f");
#endif
  (void)feature;
  return false;
}

// Constant-initialised: until the start-up selection has run, everything uses
// the generic kernel, which gives the same bits.
LaneVariant table[] = {
    {"generic", laneGeneric, true},
    {"avx2", laneAvx2, false},
    {"avx512", laneAvx512, false},
};
LaneKernel selected = laneGeneric;

// Runs before main, before any thread exists; read-only afterwards, so the
// choice needs no lock.
__attribute__((constructor(102))) void selectAtStart() {
  table[1].usable = cpuHas("avx2");
  table[2].usable = cpuHas("avx512f");
  const char* forced = std::getenv("ZENT_ENGINE_KERNELS");
  if (forced && std::strcmp(forced, "generic") == 0) return;
  const bool upToAvx2 = forced && std::strcmp(forced, "avx2") == 0;
  for (const LaneVariant& variant : table)
    if (variant.usable && !(upToAvx2 && variant.kernel == laneAvx512)) selected = variant.kernel;
}

}  // namespace

const LaneVariant* laneVariants(int& count) {
  count = static_cast<int>(sizeof table / sizeof table[0]);
  return table;
}

LaneKernel laneKernel() { return selected; }

void laneGeneric(const float* x, const double* const* rows, const int64_t* offsets, int64_t count, int32_t taps,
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
    const float* base = x + offsets[j] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const Pair c = {row[k], row[k]};
      const float* at = base + static_cast<int64_t>(k) * kLanes;
#pragma GCC unroll 8
      for (int v = 0; v < kPairs; ++v) {
        const Pair in = {at[2 * v], at[2 * v + 1]};
        acc[v] = acc[v] + in * c;
      }
    }
    std::memcpy(result + j * kLanes, acc, sizeof acc);
  }
}

}  // namespace zent::engine::src::lanes
