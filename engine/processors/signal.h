// Small signal helpers shared by the processors. All real-time safe.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include <emmintrin.h>

#include "engine/processors/processor.h"

namespace zent::dsp {

// x when finite, else 0 (a NaN or an infinity fails x - x == 0).
inline double finiteOrZero(double x) { return x - x == 0.0 ? x : 0.0; }

// A state value below 1e-30 in magnitude stored as 0.
inline double flushTiny(double x) { return std::fabs(x) < 1e-30 ? 0.0 : x; }

// Whether prepare was given a usable block size and rate; a processor
// prepared with anything else outputs silence.
inline bool validSetup(int maxFrames, double sampleRate) {
  return maxFrames >= 1 && sampleRate > 0.0 && std::isfinite(sampleRate);
}

// The stereo source pair of the first input bus: channel 0 and channel 1, or
// channel 0 twice for a mono bus; both null without a bus or channels.
struct StereoSource {
  const double* left = nullptr;
  const double* right = nullptr;
  bool mono = false;  // the bus had one channel
};

inline StereoSource busSource(const InputBus* inputs, int inputCount, int bus) {
  StereoSource source;
  if (inputs == nullptr || inputCount <= bus) return source;
  const InputBus& b = inputs[bus];
  if (b.channels == nullptr || b.channelCount < 1) return source;
  source.left = b.channels[0];
  source.mono = b.channelCount < 2;
  source.right = source.mono ? b.channels[0] : b.channels[1];
  return source;
}

// Copies frames samples, non-finite ones as 0; a null source gives zeros.
inline void copyFinite(const double* source, double* target, int frames) {
  if (source == nullptr) {
    for (int i = 0; i < frames; ++i) target[i] = 0.0;
    return;
  }
  // Two samples per SSE2 register, each kept where x - x == 0, else +0.
  int i = 0;
  for (; i + 2 <= frames; i += 2) {
    const __m128d x = _mm_loadu_pd(source + i);
    _mm_storeu_pd(target + i, _mm_and_pd(_mm_cmpeq_pd(_mm_sub_pd(x, x), _mm_setzero_pd()), x));
  }
  for (; i < frames; ++i) target[i] = finiteOrZero(source[i]);
}

// Takes a sample's bits (or a vector of them) into carry, whose bit 63 is
// then set once an exponent was all ones (an infinity or a NaN): the block
// is finite while it stays clear. On the bits, so it vectorises; by
// reference, which keeps a 32-byte vector out of the portable form's calling
// convention.
template <typename Bits>
[[gnu::always_inline]] inline void takeNonFinite(Bits& carry, const Bits& bits) {
  carry |= (bits & 0x7ff0000000000000ull) + (1ull << 52);
}

// False when some output channel holds a non-finite sample. Two samples a
// step in SSE2 registers: the compiler keeps the plain loop scalar.
inline bool outputsFinite(double* const* outputs, int channels, int frames) {
  uint64_t carry = 0;
  const __m128i exponent = _mm_set1_epi64x(0x7ff0000000000000ll), low = _mm_set1_epi64x(1ll << 52);
  __m128i carries = _mm_setzero_si128();
  for (int c = 0; c < channels; ++c) {
    const double* out = outputs[c];
    int i = 0;
    for (; i + 2 <= frames; i += 2) {
      const __m128i bits = _mm_castpd_si128(_mm_loadu_pd(out + i));
      carries = _mm_or_si128(carries, _mm_add_epi64(_mm_and_si128(bits, exponent), low));
    }
    for (; i < frames; ++i) takeNonFinite(carry, std::bit_cast<uint64_t>(out[i]));
  }
  carry |= static_cast<uint64_t>(_mm_cvtsi128_si64(carries)) |
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(carries, carries)));
  return (carry >> 63) == 0;
}

inline void clearOutputs(double* const* outputs, int channels, int frames) {
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < frames; ++i) outputs[c][i] = 0.0;
  }
}

// Zeroes the output channels past the second, which the stereo processors
// leave unwritten.
inline void clearBeyondStereo(double* const* outputs, int channels, int frames) {
  if (channels > 2) clearOutputs(outputs + 2, channels - 2, frames);
}

// Whether a block can run on buffers sized for capacity frames. A block with
// no output or no frames does nothing; one beyond the prepared size (or on
// an unprepared processor) is answered with silence.
inline bool blockFits(double* const* outputs, int outputChannels, int frames, int capacity) {
  if (outputChannels < 1 || frames < 1) return false;
  if (frames <= capacity) return true;
  clearOutputs(outputs, outputChannels, frames);
  return false;
}

}  // namespace zent::dsp
