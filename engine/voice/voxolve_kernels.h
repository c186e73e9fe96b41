// The Voxolve network's one inner loop: acc[i] += value * weights[i] over a
// contiguous row, each product rounded to float before it is added (no fused
// multiply-add). A 4-float and an 8-float (AVX2) variant give the same bits;
// the AVX2 one runs when the engine's kernels are "avx2" (see
// engine/foundations/maths/kernels.h). acc and weights must not overlap.
#pragma once

namespace zent::engine::jobs::voxolve {

void addScaled(float* acc, const float* weights, float value, int count);
// Its two variants, which the choice picks between once (the AVX2 one only
// where the processor has AVX2). So for matrixRows.
void addScaledGeneric(float* acc, const float* weights, float value, int count);
void addScaledAvx2(float* acc, const float* weights, float value, int count);

// For each of `rows` rows: y[j][o] = sum over i of x[j][i] * weights[i][o],
// from +0, in ascending i (the rows of x `inputs` wide, of y `outputs` wide).
void matrixRows(const float* x, int rows, int inputs, const float* weights, int outputs, float* y);
void matrixRowsGeneric(const float* x, int rows, int inputs, const float* weights, int outputs, float* y);
void matrixRowsAvx2(const float* x, int rows, int inputs, const float* weights, int outputs, float* y);

// y[i] = y[i] * scale[i] + shift[i], then +0 unless above 0 (a NaN and -0 give +0).
void scaleShiftRelu(float* y, const float* scale, const float* shift, int count);
// y[i] = +0 unless above 0 (a NaN and -0 give +0).
void reluRow(float* y, int count);

}  // namespace zent::engine::jobs::voxolve
