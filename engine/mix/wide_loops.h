// Helpers of the mix's per-sample loops (runWide: engine/foundations/maths/run_wide.h).
#pragma once

#include "engine/foundations/maths/run_wide.h"

namespace zent::engine {

using dsp::runWide;

// Writes or adds v (kStore: the output is what adding v into a zero gives,
// 0 + v, which is v except that -0 becomes +0).
template <bool kStore, typename T>
__attribute__((always_inline)) inline void put(T& out, T v) {
  if constexpr (kStore) {
    out = T(0) + v;
  } else {
    out += v;
  }
}

}  // namespace zent::engine
