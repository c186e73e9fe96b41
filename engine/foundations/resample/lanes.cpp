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

LaneVariant* variantTable(int& count) {
  static LaneVariant table[] = {
      {"generic", laneGeneric, true},
      {"avx2", laneAvx2, cpuHas("avx2")},
      {"avx512", laneAvx512, cpuHas("avx512f")},
  };
  count = static_cast<int>(sizeof table / sizeof table[0]);
  return table;
}

LaneKernel chooseKernel() {
  int count = 0;
  const LaneVariant* table = variantTable(count);
  const char* forced = std::getenv("ZENT_ENGINE_KERNELS");
  if (forced && std::strcmp(forced, "generic") == 0) return table[0].kernel;
  LaneKernel best = table[0].kernel;
  for (int i = 0; i < count; ++i)
    if (table[i].usable) best = table[i].kernel;
  return best;
}

}  // namespace

const LaneVariant* laneVariants(int& count) { return variantTable(count); }

LaneKernel laneKernel() {
  static const LaneKernel chosen = chooseKernel();
  return chosen;
}

void laneGeneric(const double* x, const double* const* rows, const int64_t* offsets, int64_t count, int32_t taps,
                 double* result) {
  for (int64_t j = 0; j < count; ++j) {
    double acc[kLanes] = {};
    const double* row = rows[j];
    const double* base = x + offsets[j] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const double c = row[k];
      const double* v = base + static_cast<int64_t>(k) * kLanes;
      for (int l = 0; l < kLanes; ++l) acc[l] = acc[l] + v[l] * c;
    }
    for (int l = 0; l < kLanes; ++l) result[j * kLanes + l] = acc[l];
  }
}

}  // namespace zent::engine::src::lanes
