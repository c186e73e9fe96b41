/*
 * Walks the decoded samples alongside a view of the encoder's WAV bytes and stops at the first
 * difference, so the error names the earliest frame and, within it, the lowest channel.
 */
#include "engine/render/read_back.h"

#include <cmath>
#include <cstdio>

#include "shared/audio/audio_read.h"

namespace zent::engine {

bool compareReadBack(const std::vector<uint8_t>& wav, const Audio& readBack, std::string& error) {
  WavView view;
  if (!readWavView(wav.data(), wav.size(), view, error)) return false;
  const uint64_t readChannels = readBack.channels.size();
  const uint64_t readFrames = readBack.frames();
  // The shapes must agree before the loop, which indexes readBack by the view's counts.
  if (readChannels != view.channels || readFrames != view.frames) {
    error = std::to_string(readChannels) + " channels of " + std::to_string(readFrames) +
            " frames read back, where " + std::to_string(view.channels) + " of " + std::to_string(view.frames) +
            " were written";
    return false;
  }
  for (uint64_t i = 0; i < view.frames; ++i)
    for (int j = 0; j < view.channels; ++j) {
      const double written = view.sample(i, j);
      const double read = readBack.channels[j][i];
      // NaN never equals itself, so a pair of NaNs has to be matched separately.
      if (read == written || (std::isnan(read) && std::isnan(written))) continue;
      char text[160];
      std::snprintf(text, sizeof text, ": %f read back where %f was written", read, written);
      error = "frame " + std::to_string(i) + ", channel " + std::to_string(j) + text;
      return false;
    }
  return true;
}

}  // namespace zent::engine
