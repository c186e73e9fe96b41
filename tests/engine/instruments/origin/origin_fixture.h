// A prepared zent-origin and helpers that count its voices and grains, for
// the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/origin/zent_origin.h"
#include "tests/engine/instruments/engine_run.h"

namespace zent::instruments::test {

using Params = std::vector<EngineParameter>;

// Builds a prepared engine, renders timed events through it and reads back its voice and grain
// slots, while the free functions below measure the rendered stereo buffers. A test has to call
// make first, because the other methods use the engine it creates; calling make again replaces
// that engine and its state.
class OriginFixture : public ::testing::Test {
 protected:
  ZentOrigin& make(const Params& params, double rate = 48000.0, int maxFrames = 512,
                   ZentOrigin::ProcessorFactory factory = nullptr) {
    origin = std::make_unique<ZentOrigin>();
    // Set before prepare, so the replacement is already in place while the engine prepares.
    if (factory != nullptr) origin->makeProcessor = factory;
    std::string error;
    // A failed prepare is recorded but doesn't stop the test, and the engine is still returned.
    EXPECT_TRUE(origin->prepare(maxFrames, params, error, rate)) << error;
    return *origin;
  }

  int index(const char* name) const { return origin->parameterIndex(name, std::char_traits<char>::length(name)); }

  Stereo run(const std::vector<TimedEvent>& events, int64_t frames, int split = 256) {
    return runEngine(*origin, events, frames, split);
  }

  int activeVoices(int layer = -1) const {
    int n = 0;
    // Each match adds 1; a negative layer counts the voices of all layers.
    for (const OriginVoice& v : origin->voiceSlots()) n += v.active && (layer < 0 || v.layer == layer);
    return n;
  }

  int activeGrains() const {
    int n = 0;
    for (const OriginGrain& g : origin->grainSlots()) n += g.active;
    return n;
  }

  const OriginVoice* firstVoice(int layer) const {
    for (const OriginVoice& v : origin->voiceSlots())
      if (v.active && v.layer == layer) return &v;
    // Callers must check for null before reading the voice.
    return nullptr;
  }

  std::unique_ptr<ZentOrigin> origin;
};

// Index of the first frame whose left or right sample is not 0, -1 when none.
inline int64_t firstSound(const Stereo& s, int64_t from = 0) {
  for (size_t i = static_cast<size_t>(from); i < s.left.size(); ++i)
    if (s.left[i] != 0.0f || s.right[i] != 0.0f) return static_cast<int64_t>(i);
  return -1;
}

inline double peak(const Stereo& s, int64_t from = 0, int64_t to = -1) {
  double p = 0.0;
  // The range excludes to, which must not exceed the buffer length; a negative value means the
  // whole rest.
  const size_t end = to < 0 ? s.left.size() : static_cast<size_t>(to);
  for (size_t i = static_cast<size_t>(from); i < end; ++i)
    p = std::max({p, static_cast<double>(std::fabs(s.left[i])), static_cast<double>(std::fabs(s.right[i]))});
  return p;
}

}  // namespace zent::instruments::test
