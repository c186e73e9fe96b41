#include "engine/voice/voxolve_kernels.h"

#include <immintrin.h>

#include <cstring>

#include "engine/foundations/maths/kernels.h"

namespace zent::engine::jobs::voxolve {

namespace {

void addScaledGeneric(float* acc, const float* weights, float value, int count) {
  const __m128 v = _mm_set1_ps(value);
  int i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), _mm_mul_ps(v, _mm_loadu_ps(weights + i))));
  for (; i < count; ++i) acc[i] += value * weights[i];
}

__attribute__((target("avx2"))) void addScaledAvx2(float* acc, const float* weights, float value, int count) {
  const __m256 v = _mm256_set1_ps(value);
  int i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(acc + i,
                     _mm256_add_ps(_mm256_loadu_ps(acc + i), _mm256_mul_ps(v, _mm256_loadu_ps(weights + i))));
  for (; i < count; ++i) acc[i] += value * weights[i];
}

using Kernel = void (*)(float*, const float*, float, int);

Kernel chosen() {
  static const Kernel kernel =
      std::strcmp(zent::dsp::kernelsName(), "avx2") == 0 ? addScaledAvx2 : addScaledGeneric;
  return kernel;
}

}  // namespace

void addScaled(float* acc, const float* weights, float value, int count) { chosen()(acc, weights, value, count); }

}  // namespace zent::engine::jobs::voxolve
