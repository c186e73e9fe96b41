// The engine's in-memory audio: a whole piece of multichannel sound in double
// precision at one sample rate. Full scale is 1.0: an integer sample of b bits
// is its value divided by 2^(b-1). Values beyond full scale and non-finite
// values may occur; the writers decide what becomes of them.
//
// A record is filled by one thread and handed over afterwards; it is copied,
// moved or passed by reference, never shared while it changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zent::engine {

struct Audio {
  int32_t rate = 0;                          // Hz; 0 marks an empty record
  std::vector<std::vector<double>> channels;  // one vector per channel, equal lengths
  uint32_t channelMask = 0;                  // WAVE speaker mask; 0 when none is declared

  // Frames, taken from the first channel (0 without channels).
  size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

// A 7.1 record (mask 0x63F on 8 channels) or 7.1.4 record (0x2D63F on 12)
// holds its side pair at channels 4-5 and its back pair at 6-7; WAVE order,
// and so the file, has the back pair first. Every other record is in the
// order of its file.
bool swapsSurroundPairs(size_t channels, uint32_t mask);
// The record's channel at file position k (and the file position of record
// channel k: the swap is its own inverse).
size_t recordChannel(size_t k, size_t channels, uint32_t mask);
// Puts channels of a 7.1 or 7.1.4 mask held in file order into the record's
// order, or back; other channels stay as they are.
template <typename Channel>
void swapSurroundPairs(std::vector<Channel>& channels, uint32_t mask) {
  if (!swapsSurroundPairs(channels.size(), mask)) return;
  std::swap(channels[4], channels[6]);
  std::swap(channels[5], channels[7]);
}

// True when every channel has the length of the first. Otherwise false with
// "channels of unequal length" in error. Writers and meters call it before
// they walk a record frame by frame, since frames() trusts the first channel.
bool checkChannelLengths(const Audio& audio, std::string& error);

// The mean of float channels as the analyses take it: as long as the first
// channel, each channel in turn adding float(sample * (1/C) + sum) in double
// (so x and -x give silence). One channel is copied; none give an empty one.
// Doubles that hold float values (an input widened for work) give the same
// floats as the floats they came from.
template <typename T>
std::vector<float> meanOfChannels(const std::vector<std::vector<T>>& channels) {
  if (channels.empty()) return {};
  if (channels.size() == 1) return std::vector<float>(channels[0].begin(), channels[0].end());
  const double share = 1.0 / static_cast<double>(channels.size());
  std::vector<float> mean(channels[0].size(), 0.0f);
  for (const std::vector<T>& channel : channels) {
    const size_t n = std::min(channel.size(), mean.size());
    for (size_t i = 0; i < n; ++i)
      mean[i] = static_cast<float>(static_cast<double>(channel[i]) * share + static_cast<double>(mean[i]));
  }
  return mean;
}

}  // namespace zent::engine
