// exp, log and tanh eight values at a time with AVX-512F: the kernels of
// vector_explog_kernels.h on eight-lane registers, with the same cores,
// error bounds and rounding tests as the AVX2 form, so every result is again
// the facade's. Called only when the processor has AVX-512F (which brings
// AVX2 and FMA with it).
#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/exp_table.h"
#include "engine/foundations/maths/log_table.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/tanh_table.h"
#include "engine/foundations/maths/vector_maths.h"

// As in vector_explog_avx2.cpp: everything below is compiled for AVX-512F,
// the cores' templates too, with this file's own Ops.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif

#include "engine/foundations/maths/exp_log_core.h"
#include "engine/foundations/maths/vector_explog_kernels.h"
#include "engine/foundations/maths/vector_ops_avx512.h"

namespace zent::maths {

int expBlockAvx512(const double* x, int n, double* out) {
  return blocks::overBlock<Avx512Ops, blocks::expKernel<Avx512Ops>>(x, n, out, exp);
}
int logBlockAvx512(const double* x, int n, double* out) {
  return blocks::overBlock<Avx512Ops, blocks::logKernel<Avx512Ops>>(x, n, out, log);
}
int tanhBlockAvx512(const double* x, int n, double* out) {
  return blocks::overBlock<Avx512Ops, blocks::tanhKernel<Avx512Ops>>(x, n, out, tanh);
}

}  // namespace zent::maths

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
