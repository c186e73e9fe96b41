// Every processor of the registry against careless callers: no preparation,
// unusable preparation, blocks beyond the prepared size, hostile samples.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One NaN or infinity in any channel fails the run; a run with no channels passes.
bool allFinite(const Blocks& run) {
  for (const auto& channel : run.out) {
    for (double v : channel) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// Samples 3 to 5 are not finite, while 1e300 is finite but overflows to infinity when squared, so
// dropping only NaNs and infinities may not be enough to keep the output finite.
TEST(EveryProcessor, SurvivesCarelessCallers) {
  std::vector<double> hostile = noise(11, 0.5, 256);
  hostile[3] = kNaN;
  hostile[4] = kInf;
  hostile[5] = -kInf;
  hostile[6] = 1e300;
  const Channels in = {hostile, hostile};
  for (std::string_view key : dsp::processorNames()) {
    SCOPED_TRACE(std::string(key));
    auto unprepared = dsp::createProcessor(key.data(), key.size());
    EXPECT_TRUE(allFinite(runBlocks(*unprepared, {in, in}, 256, 64)));

    // Each case spoils one argument: a NaN rate, zero frames, a negative rate. A new processor is
    // made each time, so no case inherits state from the one before.
    for (const auto& [frames, rate] : {std::pair{64, kNaN}, std::pair{0, 48000.0}, std::pair{64, -1.0}}) {
      auto p = dsp::createProcessor(key.data(), key.size());
      p->prepare(frames, rate);
      EXPECT_TRUE(allFinite(runBlocks(*p, {in, in}, 256, 64)));
    }

    // This processor is kept for the next three runs, so anything the hostile samples leave in its
    // state must not spoil the later output either.
    auto p = dsp::createProcessor(key.data(), key.size());
    p->prepare(64, 48000);
    EXPECT_TRUE(allFinite(runBlocks(*p, {in, in}, 256, 64)));
    EXPECT_TRUE(allFinite(runBlocks(*p, {in, in}, 256, 256)));  // beyond the prepared size
    // No input at all, and four output channels instead of two.
    EXPECT_TRUE(allFinite(runBlocks(*p, {}, 64, 64, 4)));
  }
}

TEST(EveryProcessor, BlocksBeyondThePreparedSizeAreSilentWhereBuffersAreSized) {
  const Channels in = {noise(12, 0.5, 256), noise(13, 0.5, 256)};
  // The keys are a subset of the registry, kept by hand.
  for (const char* key : {"zent-shell", "zent-desk", "zent-limiter", "zent-clipper", "zent-pre", "zent-pre-prime", "zent-gate", "zent-rider", "zent-trans", "zent-sat2", "zent-color", "zent-color-bands", "zent-crush", "zent-tape", "zent-tape2", "zent-console", "zent-console-2", "zent-fet-cell", "zent-mb", "zent-air", "zent-vocal-air", "zent-air-prime",
                          "zent-sample-delay", "zent-util", "zent-width", "zent-generator", "zent-imager", "zent-verb", "zent-echo", "zent-multitap", "zent-motion", "zent-smooth", "zent-tune-1", "zent-tune"}) {
    auto p = makePrepared(key, {}, 64);
    // One block of 256 frames goes to a processor prepared for 64. The input is noise, so silence
    // cannot simply come from a silent input. The comparison is exact and covers the first
    // channel.
    const Blocks run = runBlocks(*p, {in, in}, 256, 256);
    EXPECT_EQ(run.out[0], std::vector<double>(256, 0.0)) << key;
  }
}

}  // namespace
}  // namespace zent::test
