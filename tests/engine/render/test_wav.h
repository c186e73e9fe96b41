// WAV bytes of a few sines for the writer tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/foundations/audio/wav_writer.h"

namespace zent::engine {

// Sample i of channel c is 0.5 * sin(0.01 * i + c): channels start one radian apart, so swapped
// channels show up in a comparison. EXPECT_TRUE only records a failed encode, and the caller still
// gets whatever out holds.
inline std::vector<uint8_t> encoded(int32_t channels, int32_t frames, int32_t format, int32_t rate = 48000,
                                    uint32_t mask = 0) {
  Audio a;
  a.rate = rate;
  a.channelMask = mask;
  for (int32_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (int32_t i = 0; i < frames; ++i) a.channels[c][i] = std::sin(0.01 * i + c) * 0.5;
  }
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(encodeWav(a, format, 0, 1, out, error)) << error;
  return out;
}

}  // namespace zent::engine
