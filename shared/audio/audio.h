// The engine's in-memory audio: a whole piece of multichannel sound in double
// precision at one sample rate. Full scale is 1.0.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine {

struct Audio {
  int32_t rate = 0;                          // Hz; 0 marks an empty record
  std::vector<std::vector<double>> channels;  // one vector per channel, equal lengths
  uint32_t channelMask = 0;                  // WAVE speaker mask; 0 when none is declared

  // Frames, taken from the first channel (0 without channels).
  size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

}  // namespace zent::engine
