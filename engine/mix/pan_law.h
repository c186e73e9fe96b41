// The pan laws of the strip and the sends, applied over a stretch: the mono
// law (with an exponent) for one channel and the balance law for two, from
// positions rounded to float. Sums are formed in double and rounded to the
// mix sample type T once per output.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"
#include "engine/graph/graph.h"

namespace zent::engine {

namespace panlaw {
constexpr double kHalfPi = 1.5707963267948966;
}

// The mono-law gains at position p.
inline void monoGains(float p, double exponent, double& left, double& right) {
  const double w = (static_cast<double>(p) + 1.0) * 0.5;
  if (w == 1.0) {
    left = 0.0;
    right = 1.0;
  } else {
    maths::sincos(w * panlaw::kHalfPi, &right, &left);
  }
  if (exponent != 1.0) {
    left = std::pow(left, exponent);
    right = std::pow(right, exponent);
  }
}

// The law's two gains at position p: (left, right) of the mono law for one
// channel; for two, (c, s) of the balance law, which adds c x right into
// left and s x right into right at p <= 0, and c x left into left and
// s x left into right above. Taken from the memo when it holds them.
inline void lawGains(float p, int32_t channels, double exponent, PanMemo* memo, double& a, double& b) {
  const int32_t law = channels == 1 ? 1 : 2;
  uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  if (memo != nullptr && memo->valid && memo->position == bits && memo->channels == law &&
      (law == 2 || memo->exponent == exponent)) {
    a = memo->gains[0];
    b = memo->gains[1];
    return;
  }
  if (law == 1) {
    monoGains(p, exponent, a, b);
  } else {
    // The balance law's angle: (p + 1) pi/2 at p <= 0, p pi/2 above; at the
    // edges the gains are exactly 0 and 1.
    const bool low = p <= 0.0f;
    const bool edge = low ? static_cast<double>(p) + 1.0 == 1.0 : p == 1.0f;
    if (edge) {
      a = 0.0;
      b = 1.0;
    } else {
      maths::sincos((low ? static_cast<double>(p) + 1.0 : static_cast<double>(p)) * panlaw::kHalfPi, &b, &a);
    }
  }
  if (memo != nullptr) *memo = PanMemo{true, bits, law, exponent, {a, b}};
}

// The body of panWith, compiled into each variant.
template <typename T, typename LoadLeft, typename LoadRight>
__attribute__((always_inline)) inline void panLoops(const double* positions, bool constant, int32_t channels, LoadLeft left, LoadRight right,
                    T* __restrict outLeft, T* __restrict outRight, double exponent, int32_t frames, PanMemo* memo) {
  // Runs of equal positions share one evaluation and a flat loop; a
  // constant stretch is found without a per-frame branch.
  if (!constant) {
    uint64_t first = 0, differ = 0;
    if (frames > 0) std::memcpy(&first, positions, sizeof first);
    for (int32_t i = 1; i < frames; ++i) {
      uint64_t bits;
      std::memcpy(&bits, positions + i, sizeof bits);
      differ |= bits ^ first;
    }
    constant = differ == 0;
  }
  for (int32_t i = 0; i < frames;) {
    const float p = static_cast<float>(positions[i]);
    int32_t end = constant ? frames : i + 1;
    while (end < frames && static_cast<float>(positions[end]) == p) ++end;
    double ga, gb;
    lawGains(p, channels, exponent, memo, ga, gb);
    if (channels == 1) {
      for (int32_t j = i; j < end; ++j) {
        const double x = static_cast<double>(left(j));
        outLeft[j] += T(ga * x);
        outRight[j] += T(gb * x);
      }
    } else if (p <= 0.0f) {
      for (int32_t j = i; j < end; ++j) {
        const double l = static_cast<double>(left(j)), r = static_cast<double>(right(j));
        outLeft[j] += T(l + ga * r);
        outRight[j] += T(gb * r);
      }
    } else {
      for (int32_t j = i; j < end; ++j) {
        const double l = static_cast<double>(left(j)), r = static_cast<double>(right(j));
        outLeft[j] += T(ga * l);
        outRight[j] += T(r + gb * l);
      }
    }
    i = end;
  }
}

// The same loops compiled for AVX2: wider vectors of the same operations
// (no fused multiply-add), so the same bits.
template <typename T, typename LoadLeft, typename LoadRight>
__attribute__((target("avx2"))) void panLoopsAvx2(const double* positions, bool constant, int32_t channels,
                                                  LoadLeft left, LoadRight right, T* outLeft, T* outRight,
                                                  double exponent, int32_t frames, PanMemo* memo) {
  panLoops(positions, constant, channels, left, right, outLeft, outRight, exponent, frames, memo);
}

// Adds the samples left(j) and right(j) (right is not called for one
// channel), panned at positions[j], into the output pair. constant:
// positions[0] holds for every frame (the rest is not read). memo (may be
// null) keeps the last gains between calls. Runs the AVX2 loops when the
// process's DSP kernel selection is "avx2".
template <typename T, typename LoadLeft, typename LoadRight>
void panWith(const double* positions, bool constant, int32_t channels, LoadLeft left, LoadRight right, T* outLeft,
             T* outRight, double exponent, int32_t frames, PanMemo* memo) {
  if (dsp::kernelsAvx2()) {
    panLoopsAvx2(positions, constant, channels, left, right, outLeft, outRight, exponent, frames, memo);
  } else {
    panLoops(positions, constant, channels, left, right, outLeft, outRight, exponent, frames, memo);
  }
}

}  // namespace zent::engine
