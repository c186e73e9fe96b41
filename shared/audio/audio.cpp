#include "shared/audio/audio.h"

#include <algorithm>

namespace zent::engine {

bool swapsSurroundPairs(size_t channels, uint32_t mask) {
  return (channels == 8 && mask == 0x63F) || (channels == 12 && mask == 0x2D63F);
}

size_t recordChannel(size_t k, size_t channels, uint32_t mask) {
  if (k < 4 || k > 7 || !swapsSurroundPairs(channels, mask)) return k;
  return k < 6 ? k + 2 : k - 2;
}

bool checkChannelLengths(const Audio& audio, std::string& error) {
  const size_t frames = audio.frames();
  for (const auto& channel : audio.channels) {
    if (channel.size() != frames) {
      error = "channels of unequal length";
      return false;
    }
  }
  return true;
}

std::vector<float> meanOfChannels(const std::vector<std::vector<float>>& channels) {
  if (channels.empty()) return {};
  if (channels.size() == 1) return channels[0];
  const double share = 1.0 / static_cast<double>(channels.size());
  std::vector<float> mean(channels[0].size(), 0.0f);
  for (const std::vector<float>& channel : channels) {
    const size_t n = std::min(channel.size(), mean.size());
    for (size_t i = 0; i < n; ++i)
      mean[i] = static_cast<float>(static_cast<double>(channel[i]) * share + static_cast<double>(mean[i]));
  }
  return mean;
}

}  // namespace zent::engine
