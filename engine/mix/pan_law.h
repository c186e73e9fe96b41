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
#include "engine/foundations/maths/vector_maths.h"
#include "engine/graph/graph.h"
#include "engine/mix/wide_loops.h"

namespace zent::engine {

namespace panlaw {
constexpr double kHalfPi = 1.5707963267948966;
constexpr int32_t kChunk = 64;  // frames whose gains are made at once
}

// The law's share of a quarter turn at position p: the mono law's (law 1)
// (p + 1) / 2, the balance law's (law 2) p + 1 for p <= 0 and p above. At 1
// the gains are (0, 1); elsewhere (cos, sin) of the share times pi / 2.
inline double lawTurn(float p, int32_t law) {
  const double d = static_cast<double>(p);
  if (law == 1) return (d + 1.0) * 0.5;
  return d <= 0.0 ? d + 1.0 : d;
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
  const double turn = lawTurn(p, law);
  if (turn == 1.0) {
    a = 0.0;
    b = 1.0;
  } else {
    maths::sincos(turn * panlaw::kHalfPi, &b, &a);
  }
  if (law == 1 && exponent != 1.0) {
    a = std::pow(a, exponent);
    b = std::pow(b, exponent);
  }
  if (memo != nullptr) *memo = PanMemo{true, bits, law, exponent, {a, b}};
}

// The share and the angle of each of n <= panlaw::kChunk frames whose
// positions change, as lawGains forms them; for the balance law also the
// position as rounded to float, whose sign picks the law's form.
__attribute__((always_inline)) inline void frameAngles(const double* positions, int32_t n, int32_t law,
                                                       double* turn, double* angle, double* rounded) {
  if (law == 1) {
    for (int32_t j = 0; j < n; ++j) {
      turn[j] = lawTurn(static_cast<float>(positions[j]), 1);
      angle[j] = turn[j] * panlaw::kHalfPi;
    }
  } else {
    for (int32_t j = 0; j < n; ++j) {
      const float p = static_cast<float>(positions[j]);
      rounded[j] = static_cast<double>(p);
      turn[j] = lawTurn(p, 2);
      angle[j] = turn[j] * panlaw::kHalfPi;
    }
  }
}

// The body of panWith, compiled into each variant.
template <bool kStore, typename T, typename LoadLeft, typename LoadRight>
__attribute__((always_inline)) inline void panLoops(const double* positions, bool constant, int32_t channels,
                                                    LoadLeft left, LoadRight right, T* __restrict outLeft,
                                                    T* __restrict outRight, double exponent, int32_t frames,
                                                    PanMemo* memo) {
  // A constant stretch, found without a per-frame branch, has one
  // evaluation and a flat loop.
  if (!constant && frames > 0) {
    uint64_t first, last;
    std::memcpy(&first, positions, sizeof first);
    std::memcpy(&last, positions + frames - 1, sizeof last);
    if (first == last) {
      uint64_t differ = 0;
      for (int32_t i = 1; i < frames; ++i) {
        uint64_t bits;
        std::memcpy(&bits, positions + i, sizeof bits);
        differ |= bits ^ first;
      }
      constant = differ == 0;
    }
  }
  if (!constant) {
    // Gains per frame, a chunk at a time: the sines and cosines of the
    // chunk's angles at once, then at a share of 1 the gains (0, 1).
    const int32_t law = channels == 1 ? 1 : 2;
    const bool powered = law == 1 && exponent != 1.0;
    alignas(64) double turn[panlaw::kChunk], ga[panlaw::kChunk], gb[panlaw::kChunk], rounded[panlaw::kChunk];
    // Frames i .. i + n - 1 with the gains gainA(k) and gainB(k) of frame i + k.
    const auto mixFrames = [&](int32_t i, int32_t n, auto gainA, auto gainB) ZENT_WIDE {
      if (channels == 1) {
        for (int32_t k = 0; k < n; ++k) {
          const double x = static_cast<double>(left(i + k));
          put<kStore>(outLeft[i + k], T(gainA(k) * x));
          put<kStore>(outRight[i + k], T(gainB(k) * x));
        }
        return;
      }
      if constexpr (kStore) {
        // Stored, each form is one sum x + g y, where x is -0 for a form
        // without a sum (-0 + v is v, and the store's 0 + takes the same
        // zeros either way); y is the same term for both channels.
        for (int32_t k = 0; k < n; ++k) {
          const double l = static_cast<double>(left(i + k)), r = static_cast<double>(right(i + k));
          const double a = gainA(k), b = gainB(k);
          const bool low = rounded[k] <= 0.0;
          const double y = low ? r : l;
          const double xLeft = low ? l : -0.0, xRight = low ? -0.0 : r;
          put<true>(outLeft[i + k], T(xLeft + a * y));
          put<true>(outRight[i + k], T(xRight + b * y));
        }
        return;
      }
      // Both of the balance law's forms, the one for the frame's side kept.
      for (int32_t k = 0; k < n; ++k) {
        const double l = static_cast<double>(left(i + k)), r = static_cast<double>(right(i + k));
        const double a = gainA(k), b = gainB(k);
        const bool low = static_cast<float>(positions[i + k]) <= 0.0f;
        const double lowLeft = l + a * r, highLeft = a * l;
        const double lowRight = b * r, highRight = r + b * l;
        put<kStore>(outLeft[i + k], T(low ? lowLeft : highLeft));
        put<kStore>(outRight[i + k], T(low ? lowRight : highRight));
      }
    };
    for (int32_t i = 0; i < frames; i += panlaw::kChunk) {
      const int32_t n = frames - i < panlaw::kChunk ? frames - i : panlaw::kChunk;
      frameAngles(positions + i, n, law, turn, ga, rounded);
      // The cosines replace the angles.
      maths::sinCosBlock(ga, n, gb, ga);
      if (powered) {
        for (int32_t k = 0; k < n; ++k) {
          ga[k] = std::pow(turn[k] == 1.0 ? 0.0 : ga[k], exponent);
          gb[k] = std::pow(turn[k] == 1.0 ? 1.0 : gb[k], exponent);
        }
        mixFrames(i, n, [&](int32_t k) ZENT_WIDE { return ga[k]; }, [&](int32_t k) ZENT_WIDE { return gb[k]; });
      } else {
        // Both gains are read whatever the share, so the choice is a blend.
        mixFrames(
            i, n,
            [&](int32_t k) ZENT_WIDE {
              const double a = ga[k];
              return turn[k] == 1.0 ? 0.0 : a;
            },
            [&](int32_t k) ZENT_WIDE {
              const double b = gb[k];
              return turn[k] == 1.0 ? 1.0 : b;
            });
      }
    }
    if (memo != nullptr && frames > 0) {
      const float p = static_cast<float>(positions[frames - 1]);
      uint32_t bits;
      std::memcpy(&bits, &p, sizeof bits);
      const int32_t last = (frames - 1) % panlaw::kChunk;
      const bool one = !powered && turn[last] == 1.0;
      *memo = PanMemo{true, bits, law, exponent, {one ? 0.0 : ga[last], one ? 1.0 : gb[last]}};
    }
    return;
  }
  if (frames <= 0) return;
  const float p = static_cast<float>(positions[0]);
  double ga, gb;
  lawGains(p, channels, exponent, memo, ga, gb);
  if (channels == 1) {
    for (int32_t j = 0; j < frames; ++j) {
      const double x = static_cast<double>(left(j));
      put<kStore>(outLeft[j], T(ga * x));
      put<kStore>(outRight[j], T(gb * x));
    }
  } else if (p <= 0.0f) {
    for (int32_t j = 0; j < frames; ++j) {
      const double l = static_cast<double>(left(j)), r = static_cast<double>(right(j));
      put<kStore>(outLeft[j], T(l + ga * r));
      put<kStore>(outRight[j], T(gb * r));
    }
  } else {
    for (int32_t j = 0; j < frames; ++j) {
      const double l = static_cast<double>(left(j)), r = static_cast<double>(right(j));
      put<kStore>(outLeft[j], T(ga * l));
      put<kStore>(outRight[j], T(r + gb * l));
    }
  }
}

// The same loops compiled for AVX2: wider vectors of the same operations
// (no fused multiply-add), so the same bits. A function of its own rather
// than a runWide lambda, so that the outputs keep their __restrict: through a
// lambda the loops test the pointers for overlap.
template <bool kStore, typename T, typename LoadLeft, typename LoadRight>
__attribute__((target("avx2"))) void panLoopsAvx2(const double* positions, bool constant, int32_t channels,
                                                  LoadLeft left, LoadRight right, T* outLeft, T* outRight,
                                                  double exponent, int32_t frames, PanMemo* memo) {
  panLoops<kStore>(positions, constant, channels, left, right, outLeft, outRight, exponent, frames, memo);
}

// Adds the samples left(j) and right(j) (right is not called for one
// channel), panned at positions[j], into the output pair; with kStore,
// writes what adding them into zeros gives. constant: positions[0] holds for
// every frame (the rest is not read). memo (may be null) keeps the last
// gains between calls. Runs the AVX2 loops when the process's DSP kernel
// selection is "avx2".
template <bool kStore = false, typename T, typename LoadLeft, typename LoadRight>
void panWith(const double* positions, bool constant, int32_t channels, LoadLeft left, LoadRight right, T* outLeft,
             T* outRight, double exponent, int32_t frames, PanMemo* memo) {
  if (dsp::kernelsAvx2()) {
    panLoopsAvx2<kStore>(positions, constant, channels, left, right, outLeft, outRight, exponent, frames, memo);
  } else {
    panLoops<kStore>(positions, constant, channels, left, right, outLeft, outRight, exponent, frames, memo);
  }
}

}  // namespace zent::engine
