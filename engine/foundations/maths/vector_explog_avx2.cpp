// exp, log and tanh four values at a time with AVX2 and FMA: the
// double-double cores of exp_log_core.h on a register and their rounding
// test lane by lane; the scalar facade takes the lanes the test cannot
// settle and the arguments the cores do not cover. Every result equals the
// facade's for the same argument and MXCSR: where the cores answer, both are
// correctly rounded in the normal range, and every other value is the
// facade's own call. Called only when the processor has AVX2 and FMA.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/exp_table.h"
#include "engine/foundations/maths/log_table.h"
#include "engine/foundations/maths/tanh_table.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"

// Everything below is compiled for AVX2 and FMA, the cores' templates too;
// their instantiations here take this file's own Ops, so none is shared with
// the portable code. The standard headers come first, so that none of their
// inline functions takes the target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "engine/foundations/maths/exp_log_core.h"
#include "engine/foundations/maths/vector_explog_kernels.h"
#include "engine/foundations/maths/vector_ops_avx2.h"

namespace zent::maths {

int expBlockAvx2(const double* x, int n, double* out) {
  return blocks::overBlock<Avx2Ops, blocks::expKernel<Avx2Ops>>(x, n, out, exp);
}
int logBlockAvx2(const double* x, int n, double* out) {
  return blocks::overBlock<Avx2Ops, blocks::logKernel<Avx2Ops>>(x, n, out, log);
}
int tanhBlockAvx2(const double* x, int n, double* out) {
  return blocks::overBlock<Avx2Ops, blocks::tanhKernel<Avx2Ops>>(x, n, out, tanh);
}

}  // namespace zent::maths

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
