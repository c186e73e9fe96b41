/*
 * Cuts padded audio into windowed frames, transforms them, and rebuilds audio by overlap-add.
 * prepareFrames comes first; normaliseFrames runs once per accumulator, after all its frames are
 * added. The transforms share the scratch arrays in SpectralFrames, so calls on one object must
 * not run concurrently.
 */
#include "engine/jobs/separation/spectral_frames.h"

#include <algorithm>

namespace zent::engine::jobs {

void prepareFrames(SpectralFrames& frames, std::vector<std::vector<float>>& working) {
  const uint64_t n = working[0].size();
  frames.length = n;
  // Frame last ends at or before n + 2 * kFrameSize, the padded length.
  frames.last = (n + kFrameSize) / kFrameHop;
  frames.window = zent::dsp::periodicHann(kFrameSize);
  for (int c = 0; c < 2; ++c) {
    frames.padded[c].assign(n + 2 * kFrameSize, 0.0f);
    const std::vector<float>& from = working[c];
    std::copy_n(from.begin(), std::min<uint64_t>(n, from.size()), frames.padded[c].begin() + kFrameSize);
    working[c] = std::vector<float>();
  }
}

// The spectrum stays in frames.re and frames.im only until the next call.
void forwardFrame(SpectralFrames& frames, uint64_t g, int c) {
  const float* at = frames.padded[c].data() + g * kFrameHop;
  for (int i = 0; i < kFrameSize; ++i) frames.buffer[i] = static_cast<double>(at[i]) * frames.window[i];
  frames.fft.forward(frames.buffer.data(), frames.re.data(), frames.im.data());
}

void synthesiseFrame(SpectralFrames& frames, const double* re, const double* im, uint64_t g, std::vector<float>& acc) {
  frames.fft.inverse(re, im, frames.buffer.data());
  float* at = acc.data() + g * kFrameHop;
  // The window is applied a second time here, which is why normaliseFrames divides by the sum of
  // its squares.
  for (int i = 0; i < kFrameSize; ++i)
    at[i] = static_cast<float>(static_cast<double>(at[i]) + frames.window[i] * frames.buffer[i]);
}

void normaliseFrames(const SpectralFrames& frames, std::vector<float>& acc) {
  const uint64_t last = frames.last;
  for (uint64_t n = 0; n < frames.length; ++n) {
    // These are the frames covering sample n. If the hop were 1024, n = 0 would lie in frames 1..4
    // at window positions 3072, 2048, 1024 and 0, and the squares would sum to 1.5.
    const uint64_t first = n / kFrameHop + 1;
    const uint64_t end = std::min(last, (n + kFrameSize) / kFrameHop);
    float& sample = acc[n + kFrameSize];
    if (first > end) {
      sample = 0.0f;
      continue;
    }
    double sum = 0.0;
    for (uint64_t k = first; k <= end; ++k) {
      const double w = frames.window[n + kFrameSize - kFrameHop * k];
      sum += w * w;
    }
    sample = sum > 1e-9 ? static_cast<float>(static_cast<double>(sample) / sum) : 0.0f;
  }
}

}  // namespace zent::engine::jobs
