#include "shared/audio/audio.h"

namespace zent::engine {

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
