/*
 * Converts between file and record channel order for the two surround layouts that differ, and
 * checks that a record's channels match in length.
 */
#include "shared/audio/audio.h"

namespace zent::engine {

bool swapsSurroundPairs(size_t channels, uint32_t mask) {
  return (channels == 8 && mask == 0x63F) || (channels == 12 && mask == 0x2D63F);
}

size_t recordChannel(size_t k, size_t channels, uint32_t mask) {
  if (k < 4 || k > 7 || !swapsSurroundPairs(channels, mask)) return k;
  // 4 and 6 trade places, as do 5 and 7.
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

}  // namespace zent::engine
