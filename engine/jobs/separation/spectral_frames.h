// The separation engine's frame grid at 44100 Hz: 4096-sample frames with a
// hop of 1024 and the periodic Hann window on both sides, over the signal
// padded with 4096 zeros at each end; a least-squares overlap-add divides each
// output sample by the summed squared window of the frames that cover it.
// One object per call, on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::engine::jobs {

inline constexpr int kFrameSize = 4096;
inline constexpr int kFrameHop = 1024;
inline constexpr int kFrameBins = 2049;
inline constexpr int kNetworkBins = 1024;

struct SpectralFrames {
  uint64_t length = 0;                    // N, samples of the signal
  uint64_t last = 0;                      // L: frames 0..L
  std::array<std::vector<float>, 2> padded;  // N + 8192 each; released before the stems are laid out
  std::vector<double> window;             // 4096
  zent::dsp::RealFft fft{kFrameSize};
  zent::dsp::AlignedDoubles buffer = zent::dsp::AlignedDoubles(kFrameSize);
  zent::dsp::AlignedDoubles re = zent::dsp::AlignedDoubles(kFrameBins);
  zent::dsp::AlignedDoubles im = zent::dsp::AlignedDoubles(kFrameBins);
};

// Copies both working channels into the padded signal, releasing each right
// after it is copied, and sets N and L.
void prepareFrames(SpectralFrames& frames, std::vector<std::vector<float>>& working);

// Frame g of channel c into frames.re / frames.im (bins 0..2048).
void forwardFrame(SpectralFrames& frames, uint64_t g, int c);

// Inverse-transforms bins re/im of frame g and adds the windowed samples
// into acc (N + 8192 floats), each sum made in double and rounded once.
void synthesiseFrame(SpectralFrames& frames, const double* re, const double* im, uint64_t g, std::vector<float>& acc);

// Divides each signal sample of acc by the summed squared window of its
// frames (0 where that sum is at most 1e-9); the audio is then
// acc[4096 .. 4095 + N].
void normaliseFrames(const SpectralFrames& frames, std::vector<float>& acc);

}  // namespace zent::engine::jobs
