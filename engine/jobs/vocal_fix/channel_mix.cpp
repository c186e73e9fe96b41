/*
 * Averages the channels into one signal; a single channel is returned whole whatever n is,
 * otherwise every channel must hold at least n samples.
 */
#include "engine/jobs/vocal_fix/channel_mix.h"

namespace zent::engine::jobs::vocal_fix {

std::vector<double> meanOfChannels(const std::vector<std::vector<double>>& channels, int64_t n) {
  if (channels.size() == 1) return channels[0];
  std::vector<double> mix(static_cast<size_t>(n), 0.0);
  for (const std::vector<double>& channel : channels) {
    for (int64_t i = 0; i < n; ++i) mix[size_t(i)] += channel[size_t(i)];
  }
  const double scale = 1.0 / double(channels.size());
  for (double& v : mix) v *= scale;
  return mix;
}

}  // namespace zent::engine::jobs::vocal_fix
