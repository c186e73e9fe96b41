// Test signals of the loudness conformance suites: 1 kHz sine segments at
// given levels, built from one exact period so that long signals stay cheap.
// Also the comparison of two reports, field by field and exactly.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "shared/audio/audio.h"

namespace zent::engine::testing {

struct Segment {
  double levelDbfs;  // peak level of the sine; -inf for silence
  double seconds;
};

// A 1 kHz sine (48 samples a period at 48 kHz) through the segments, phase
// continuous across them.
inline std::vector<double> sineSegments(const std::vector<Segment>& segments, int rate = 48000) {
  std::vector<double> period(static_cast<size_t>(rate / 1000));
  for (size_t n = 0; n < period.size(); ++n) period[n] = std::sin(2.0 * M_PI * n / period.size());
  size_t total = 0;
  for (const Segment& s : segments) total += static_cast<size_t>(std::llround(s.seconds * rate));
  std::vector<double> out;
  out.reserve(total);
  for (const Segment& s : segments) {
    const double gain = std::isinf(s.levelDbfs) ? 0.0 : std::pow(10.0, s.levelDbfs / 20.0);
    const size_t frames = static_cast<size_t>(std::llround(s.seconds * rate));
    for (size_t i = 0; i < frames; ++i) out.push_back(gain * period[out.size() % period.size()]);
  }
  return out;
}

// The same channel on every one of `channels` channels.
inline Audio replicate(const std::vector<double>& channel, int channels, int rate = 48000) {
  Audio audio;
  audio.rate = rate;
  audio.channels.assign(static_cast<size_t>(channels), channel);
  return audio;
}

inline void expectSameReport(const LoudnessReport& a, const LoudnessReport& b) {
  EXPECT_EQ(a.integrated, b.integrated);
  EXPECT_EQ(a.momentaryMax, b.momentaryMax);
  EXPECT_EQ(a.shortTermMax, b.shortTermMax);
  EXPECT_EQ(a.range, b.range);
  EXPECT_EQ(a.samplePeak, b.samplePeak);
  EXPECT_EQ(a.truePeak, b.truePeak);
}

}  // namespace zent::engine::testing
