// Fuzz target: whole-file reading and WAV views over images in memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/audio/audio_read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zent::engine;
  Audio audio;
  std::string error;
  // Success promises channels of equal length; failure promises no channels, a zero rate and a
  // sentence in `error`.
  if (readAudioMemory(data, size, audio, error)) {
    std::string shape;
    if (!checkChannelLengths(audio, shape)) __builtin_trap();
  } else if (!audio.channels.empty() || audio.rate != 0 || error.empty()) {
    __builtin_trap();
  }

  WavView view;
  if (readWavView(data, size, view, error)) {
    double sum = 0.0;
    for (uint64_t i = 0; i < view.frames; ++i) {
      // Touching every sample lets a sanitizer catch a view that claims more than the image holds.
      for (int c = 0; c < view.channels; ++c) sum += view.sample(i, c);
    }
    // The volatile store keeps the loop from being optimized away.
    volatile double sink = sum;
    (void)sink;
  }
  return 0;
}
