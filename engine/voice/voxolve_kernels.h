// The Voxolve network's one inner loop: acc[i] += value * weights[i] over a
// contiguous row, each product rounded to float before it is added (no fused
// multiply-add). A 4-float and an 8-float (AVX2) variant give the same bits;
// the AVX2 one runs when the engine's kernels are "avx2" (see
// engine/foundations/maths/kernels.h). acc and weights must not overlap.
#pragma once

namespace zent::engine::jobs::voxolve {

void addScaled(float* acc, const float* weights, float value, int count);

}  // namespace zent::engine::jobs::voxolve
