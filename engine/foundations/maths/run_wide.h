// runWide: a stretch of per-sample loops compiled a second time for AVX2 and
// run in that form where the kernel choice (kernel_choice.h) uses AVX2. The
// wider form does the same operations per value (the build allows no fused
// multiply-add), so both forms give the same bits.
//
// The loops are a lambda marked ZENT_WIDE, and the functions it calls are
// always inlined, so that they are compiled into each form rather than
// called from it: a whole stage then runs in one form, and its AVX2 loops
// are not entered from portable code for every call. No allocation, no lock.
#pragma once

#include "engine/foundations/maths/kernels.h"

#define ZENT_WIDE __attribute__((always_inline))

namespace zent::dsp {

template <typename Loops>
__attribute__((target("avx2"))) void runLoopsAvx2(const Loops& loops) {
  loops();
}

template <typename Loops>
void runWide(const Loops& loops) {
  if (kernelsAvx2()) {
    runLoopsAvx2(loops);
  } else {
    loops();
  }
}

}  // namespace zent::dsp
