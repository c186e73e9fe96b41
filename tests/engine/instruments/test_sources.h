// Sources for the sample-playing instruments' tests: seeded noise (a
// different sequence on each side) and a steady level.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/instruments/note_engine.h"
#include "engine/stream/source.h"
#include "shared/audio/audio.h"

namespace zent::instruments::test {

// Uniform noise in [-1, 1) from a 64-bit LCG, left and right independent.
inline engine::Source noiseSource(int64_t frames, uint64_t seed = 1) {
  engine::Audio audio;
  audio.rate = 48000;
  audio.channels.assign(2, std::vector<double>(static_cast<size_t>(frames)));
  uint64_t x = seed;
  for (auto& channel : audio.channels) {
    for (double& v : channel) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      v = static_cast<double>(x >> 11) * 0x1.0p-52 - 1.0;
    }
  }
  return engine::Source(std::move(audio));
}

// Every frame `value` on the left and -value on the right.
inline engine::Source steadySource(int64_t frames, double value = 0.5) {
  engine::Audio audio;
  audio.rate = 48000;
  audio.channels = {std::vector<double>(static_cast<size_t>(frames), value),
                    std::vector<double>(static_cast<size_t>(frames), -value)};
  return engine::Source(std::move(audio));
}

// Frame i is i * slope on the left and -i * slope on the right.
inline engine::Source rampSource(int64_t frames, double slope = 1e-5) {
  engine::Audio audio;
  audio.rate = 48000;
  audio.channels.assign(2, std::vector<double>(static_cast<size_t>(frames)));
  for (size_t i = 0; i < audio.channels[0].size(); ++i) {
    audio.channels[0][i] = static_cast<double>(i) * slope;
    audio.channels[1][i] = -static_cast<double>(i) * slope;
  }
  return engine::Source(std::move(audio));
}

// A sample of a whole source of `frames` frames.
inline EngineSample whole(int32_t source, int64_t frames) {
  EngineSample s;
  s.source = source;
  s.end = frames;
  return s;
}

// The source's frame i on one side (0 outside it).
inline double frameOf(const engine::Source& source, int64_t i, int side) {
  double l = 0.0, r = 0.0;
  source.read(i, 1, &l, &r);
  return side == 0 ? l : r;
}

}  // namespace zent::instruments::test
