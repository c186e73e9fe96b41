/*
 * Row kernels that the convolutions and GRU layers spend their arithmetic in: scaled adds, matrix
 * products built from them, and ReLU steps. The scaled adds and matrix products come in a
 * four-lane and an eight-lane form, chosen at run time by one cached processor check. Lanes are
 * never summed together, so the width does not alter the order in which terms reach an element.
 */
#include "engine/voice/voxolve_kernels.h"

#include <immintrin.h>

#include <cstddef>

#include "engine/foundations/maths/kernels.h"

namespace zent::engine::jobs::voxolve {

namespace {

inline void addScaledFour(float* acc, const float* weights, float value, int count) {
  const __m128 v = _mm_set1_ps(value);
  int i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(acc + i, _mm_add_ps(_mm_loadu_ps(acc + i), _mm_mul_ps(v, _mm_loadu_ps(weights + i))));
  // Finishes the elements left when count is not a multiple of 4.
  for (; i < count; ++i) acc[i] += value * weights[i];
}

// The attribute enables AVX2 for this function alone, so it may run only after the processor check
// has passed.
__attribute__((target("avx2"))) inline void addScaledEight(float* acc, const float* weights, float value, int count) {
  const __m256 v = _mm256_set1_ps(value);
  int i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(acc + i,
                     _mm256_add_ps(_mm256_loadu_ps(acc + i), _mm256_mul_ps(v, _mm256_loadu_ps(weights + i))));
  for (; i < count; ++i) acc[i] += value * weights[i];
}

// max(v, +0) as the processor takes it: the second operand when either is a
// NaN or both are zeros, so exactly "v when above 0, else +0".
inline __m128 reluOf(__m128 v) { return _mm_max_ps(v, _mm_setzero_ps()); }
// A NaN fails the comparison and gives +0, so tail elements match the vector lanes.
inline float reluOf(float v) { return v > 0.0f ? v : 0.0f; }

bool useAvx2() {
  // Initialised once, even when several threads arrive together.
  static const bool avx2 = zent::dsp::kernelsAvx2();
  return avx2;
}

}  // namespace

void addScaledGeneric(float* acc, const float* weights, float value, int count) {
  addScaledFour(acc, weights, value, count);
}

__attribute__((target("avx2"))) void addScaledAvx2(float* acc, const float* weights, float value, int count) {
  addScaledEight(acc, weights, value, count);
}

void matrixRowsGeneric(const float* x, int rows, int inputs, const float* weights, int outputs, float* y) {
  for (int j = 0; j < rows; ++j) {
    float* out = y + static_cast<ptrdiff_t>(j) * outputs;
    for (int o = 0; o < outputs; ++o) out[o] = 0.0f;
    const float* in = x + static_cast<ptrdiff_t>(j) * inputs;
    // Row i of weights holds input i's contribution to every output, so the product builds up as
    // scaled adds in ascending i.
    for (int i = 0; i < inputs; ++i) addScaledFour(out, weights + static_cast<ptrdiff_t>(i) * outputs, in[i], outputs);
  }
}

__attribute__((target("avx2"))) void matrixRowsAvx2(const float* x, int rows, int inputs, const float* weights,
                                                    int outputs, float* y) {
  for (int j = 0; j < rows; ++j) {
    float* out = y + static_cast<ptrdiff_t>(j) * outputs;
    for (int o = 0; o < outputs; ++o) out[o] = 0.0f;
    const float* in = x + static_cast<ptrdiff_t>(j) * inputs;
    for (int i = 0; i < inputs; ++i) addScaledEight(out, weights + static_cast<ptrdiff_t>(i) * outputs, in[i], outputs);
  }
}

void addScaled(float* acc, const float* weights, float value, int count) {
  useAvx2() ? addScaledAvx2(acc, weights, value, count) : addScaledGeneric(acc, weights, value, count);
}

// Works in place; for rows of 64 channels the vector loop covers everything and the tail never
// runs.
void scaleShiftRelu(float* y, const float* scale, const float* shift, int count) {
  int i = 0;
  for (; i + 4 <= count; i += 4)
    _mm_storeu_ps(y + i, reluOf(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(y + i), _mm_loadu_ps(scale + i)),
                                           _mm_loadu_ps(shift + i))));
  for (; i < count; ++i) y[i] = reluOf(y[i] * scale[i] + shift[i]);
}

void reluRow(float* y, int count) {
  int i = 0;
  for (; i + 4 <= count; i += 4) _mm_storeu_ps(y + i, reluOf(_mm_loadu_ps(y + i)));
  for (; i < count; ++i) y[i] = reluOf(y[i]);
}

void matrixRows(const float* x, int rows, int inputs, const float* weights, int outputs, float* y) {
  // Chooses once for the whole matrix, so the inner loops carry no check per row.
  useAvx2() ? matrixRowsAvx2(x, rows, inputs, weights, outputs, y)
            : matrixRowsGeneric(x, rows, inputs, weights, outputs, y);
}

}  // namespace zent::engine::jobs::voxolve
