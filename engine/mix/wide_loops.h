// Helpers of the per-sample loops.
//
// runWide: per-sample loops run four doubles wide where the DSP kernel selection
// (kernels.h, ZENT_ENGINE_KERNELS) is "avx2": the loops are compiled a second
// time for AVX2, wider vectors of the same operations per sample with no
// fused multiply-add, so both forms give the same bits.
//
// The loops are a lambda marked ZENT_WIDE, so that they are compiled into
// each form rather than called from it; a whole stage (the strip, the
// sends) runs this way when its body is always inlined, so that its own
// code and the AVX2 loops it calls are not entered from portable code for
// every track. No allocation, no lock.
#pragma once

#include "engine/foundations/maths/kernels.h"

#define ZENT_WIDE __attribute__((always_inline))

namespace zent::engine {

template <typename Loops>
__attribute__((target("avx2"))) void runLoopsAvx2(const Loops& loops) {
  loops();
}

template <typename Loops>
void runWide(const Loops& loops) {
  if (dsp::kernelsAvx2()) {
    runLoopsAvx2(loops);
  } else {
    loops();
  }
}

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
