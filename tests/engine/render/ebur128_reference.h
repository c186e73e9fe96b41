// libebur128's integrated loudness and true peak of an Audio: the reference
// for the normalisation tests.
#pragma once

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "shared/audio/audio.h"

namespace zent::engine::test {

struct Reference {
  double integrated = 0.0;
  double truePeak = 0.0;  // dBTP, the largest of the channels
};

// libebur128's integrated loudness and true peak of the audio.
inline Reference ebur128Of(const Audio& a) {
  const size_t channels = a.channels.size();
  ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(a.rate),
                                   EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (channels == 1) ebur128_set_channel(st, 0, EBUR128_LEFT);
  std::vector<double> interleaved(a.frames() * channels);
  for (size_t i = 0; i < a.frames(); ++i)
    for (size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = a.channels[c][i];
  ebur128_add_frames_double(st, interleaved.data(), a.frames());
  Reference r;
  ebur128_loudness_global(st, &r.integrated);
  double peak = 0.0;
  for (unsigned c = 0; c < channels; ++c) {
    double p = 0.0;
    ebur128_true_peak(st, c, &p);
    peak = std::max(peak, p);
  }
  r.truePeak = 20 * std::log10(peak);
  ebur128_destroy(&st);
  return r;
}

}  // namespace zent::engine::test
