// Lane kernels of the exact-bank converter (internal).
//
// A block of outputs is laid out as kLanes independent lanes that share one
// phase row per output: x holds the lanes' input samples interleaved, kLanes
// doubles per input position (the float samples widened, exactly, when the
// block is filled, so that the kernels' multiplies read them as they are). For
// each output j of the block and each lane L:
//
//   result[j * kLanes + L] = sum over k < taps of x[(offsets[j] + k) * kLanes + L] * rows[j][k]
//
// summed from 0.0 in increasing k, every product rounded before it is added
// (no fused multiply-add). All variants follow exactly this order per lane, so
// they give identical bits; the wider ones only run more lanes at once.
#pragma once

#include <cstdint>

namespace zent::engine::src::lanes {

constexpr int kLanes = 16;

using LaneKernel = void (*)(const double* x, const double* const* rows, const int64_t* offsets, int64_t count,
                            int32_t taps, double* result);

void laneGeneric(const double* x, const double* const* rows, const int64_t* offsets, int64_t count, int32_t taps,
                 double* result);
// Only call when the processor has AVX2 / AVX-512F (the variant's needs).
void laneAvx2(const double* x, const double* const* rows, const int64_t* offsets, int64_t count, int32_t taps,
              double* result);
void laneAvx512(const double* x, const double* const* rows, const int64_t* offsets, int64_t count, int32_t taps,
                double* result);

struct LaneVariant {
  const char* name;
  LaneKernel kernel;
  unsigned needs;  // the kernel features it runs with (dsp::KernelFeature bits)
};

// Every variant, generic first and the widest last.
const LaneVariant* laneVariants(int& count);

// The widest variant the kernel choice lets run (maths/kernel_choice.h): the
// generic one when ZENT_ENGINE_KERNELS is "generic", at most the AVX2 one
// when it is "avx2". No lock.
LaneKernel laneKernel();

}  // namespace zent::engine::src::lanes
