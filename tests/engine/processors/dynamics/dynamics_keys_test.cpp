// What every dynamics key of the second set promises alike: non-finite
// parameters read as defaults, output independent of the block size, finite
// output from hostile or oddly shaped buses, exact silence once settled, and
// memory exhaustion in prepare reaching the caller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each key with settings that make it work on the test signal, which
// channel's result a single output channel holds, and how far outputs for
// other block sizes may differ (0: not at all; the FET cell splits each call
// into 64-sample chunks from its start, so its half-band sums round
// differently).
struct Key {
  const char* key;
  std::initializer_list<Param> busy;
  size_t oneOutputHolds = 1;
  double blockTolerance = 0.0;
  // Parameters whose non-finite values read as something other than the
  // default.
  std::initializer_list<Param> replacements = {};
};
// The multiband's band attack and release times default per band but read
// non-finite values as 10 and 100 ms.
const std::initializer_list<Param> kMultibandReplacements = {
    {"attack1", 10}, {"attack2", 10}, {"attack3", 10}, {"attack4", 10},
    {"release1", 100}, {"release2", 100}, {"release3", 100}, {"release4", 100}};
const Key kKeys[] = {
    {"zent-gate", {{"thresh", -20}, {"look", 2}, {"key", 1}, {"hpf", 200}}},
    {"zent-rider", {{"key", 1}, {"music", 0.5}, {"speed", 20}, {"out", -3}}},
    {"zent-trans", {{"attack", 80}, {"sustain", -50}, {"band", 1}, {"lo", 300}, {"hi", 3000}, {"guard", 1}}},
    {"zent-trans", {{"attack", 80}, {"key", 1}, {"mix", 0.7}, {"out", 3}}},
    {"zent-fet-cell", {{"pre", 12}, {"all", 1}, {"hpf", 100}, {"mix", 0.8}}, 0, 1e-12},
    {"zent-fet-cell", {{"pre", 6}, {"engine", 2}, {"key", 1}, {"link", 0.5}}, 0, 1e-12},
    {"zent-mb",
     {{"thresh2", -30}, {"ratio2", 4}, {"range3", -6}, {"thresh3", -30}, {"rms", 0.5}, {"key", 1}, {"sc4", 1}, {"f2", 700}, {"release1", 80}},
     1, 0.0, kMultibandReplacements},
    {"zent-mb",
     {{"engine", 2}, {"link", 0.3}, {"thresh1", -40}, {"knee1", 0}, {"solo1", 1}, {"solo2", 1}, {"mix", 0.8}, {"bypass3", 1}, {"release1", 80}},
     1, 0.0, kMultibandReplacements},
};

bool allFinite(const Blocks& run) {
  for (const auto& channel : run.out) {
    for (double v : channel) {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}

// A burst of noise with pauses, so gains move both ways.
std::vector<double> bursts(unsigned seed, int frames) {
  std::vector<double> x = noise(seed, 0.8, frames);
  for (int i = 0; i < frames; ++i) {
    if ((i / 3000) % 2 == 1) x[static_cast<size_t>(i)] *= 0.01;
  }
  return x;
}

TEST(DynamicsKeys, NonFiniteParametersReadAsTheirDefaults) {
  const std::vector<double> x = bursts(1, 12000);
  for (const Key& k : kKeys) {
    SCOPED_TRACE(k.key);
    auto defaults = makePrepared(k.key, k.replacements);
    auto nans = makePrepared(k.key, {});
    auto infs = makePrepared(k.key, {});
    for (int i = 0; i < nans->parameters().size(); ++i) {
      nans->setParameter(i, kNaN);
      infs->setParameter(i, i % 2 == 0 ? kInf : -kInf);
    }
    const Channels expected = runBlocks(*defaults, {{x, x}}, 12000, 128).out;
    EXPECT_EQ(runBlocks(*nans, {{x, x}}, 12000, 128).out, expected);
    EXPECT_EQ(runBlocks(*infs, {{x, x}}, 12000, 128).out, expected);
  }
}

TEST(DynamicsKeys, OutputDoesNotDependOnTheBlockSize) {
  const std::vector<double> x = bursts(2, 20000), y = bursts(3, 20000), key = bursts(4, 20000);
  for (const Key& k : kKeys) {
    SCOPED_TRACE(k.key);
    Channels reference;
    for (int block : {512, 1, 37, 128}) {
      SCOPED_TRACE(block);
      auto p = makePrepared(k.key, k.busy, 512);
      const Channels out = runBlocks(*p, {{x, y}, {key, key}}, 20000, block).out;
      if (reference.empty()) {
        reference = out;
      } else if (k.blockTolerance == 0.0) {
        EXPECT_EQ(out, reference);
      } else {
        for (size_t c = 0; c < out.size(); ++c) {
          for (size_t i = 0; i < out[c].size(); ++i) ASSERT_NEAR(out[c][i], reference[c][i], k.blockTolerance) << i;
        }
      }
    }
  }
}

TEST(DynamicsKeys, OddBusesGiveFiniteOutput) {
  std::vector<double> hostile = bursts(5, 4096);
  hostile[100] = kNaN;
  hostile[200] = kInf;
  hostile[300] = -kInf;
  const std::vector<double> calm = bursts(6, 4096);
  struct Shape {
    const char* label;
    std::vector<Channels> buses;
    int outputs;
  };
  const std::vector<Shape> shapes = {
      {"hostile samples", {{hostile, hostile}, {hostile}}, 2},
      {"mono input", {{calm}}, 2},
      {"one output", {{calm, hostile}}, 1},
      {"key bus without channels", {{calm, calm}, {}}, 2},
      {"no input", {}, 2},
      {"four outputs", {{calm, calm}}, 4},
  };
  for (const Key& k : kKeys) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(std::string(k.key) + ": " + s.label);
      auto p = makePrepared(k.key, k.busy, 1);
      const Blocks run = runBlocks(*p, s.buses, 4096, 1, s.outputs);
      EXPECT_TRUE(allFinite(run));
      for (size_t c = 2; c < run.out.size(); ++c) EXPECT_EQ(run.out[c], std::vector<double>(4096, 0.0));
    }
  }
}

TEST(DynamicsKeys, MonoInputGivesEqualOutputsAndOneOutputHoldsTheRightResult) {
  const std::vector<double> x = bursts(7, 8000), y = bursts(8, 8000);
  for (const Key& k : kKeys) {
    SCOPED_TRACE(k.key);
    auto mono = makePrepared(k.key, k.busy);
    const Blocks m = runBlocks(*mono, {{x}}, 8000, 128);
    EXPECT_EQ(m.out[0], m.out[1]);
    auto stereo = makePrepared(k.key, k.busy);
    const Blocks s = runBlocks(*stereo, {{x, y}}, 8000, 128);
    auto single = makePrepared(k.key, k.busy);
    EXPECT_EQ(runBlocks(*single, {{x, y}}, 8000, 128, 1).out[0], s.out[k.oneOutputHolds]);
  }
}

TEST(DynamicsKeys, SilenceAfterSoundSettlesToExactZeros) {
  std::vector<double> x = bursts(9, 6000);
  x.resize(192000, 0.0);
  for (const Key& k : kKeys) {
    SCOPED_TRACE(k.key);
    auto p = makePrepared(k.key, k.busy);
    const Blocks run = runBlocks(*p, {{x, x}}, 192000, 128);
    for (const auto& channel : run.out) {
      for (size_t i = 144000; i < channel.size(); ++i) ASSERT_EQ(channel[i], 0.0) << i;
    }
  }
}

TEST(DynamicsKeys, MemoryExhaustionInPrepareReachesTheCaller) {
  for (const Key& k : kKeys) {
    SCOPED_TRACE(k.key);
    auto p = dsp::createProcessor(k.key, std::char_traits<char>::length(k.key));
    bool thrown = false;
    {
      FailLargeAllocations fail(1000);
      try {
        p->prepare(4096, 48000);
      } catch (const std::bad_alloc&) {
        thrown = true;
      } catch (const std::length_error&) {
        thrown = true;
      }
    }
    EXPECT_TRUE(thrown);
    const std::vector<double> x = noise(12, 1.0, 256);
    EXPECT_EQ(runBlocks(*p, {{x, x}}, 256, 128).out[0], std::vector<double>(256, 0.0));
  }
}

}  // namespace
}  // namespace zent::test
