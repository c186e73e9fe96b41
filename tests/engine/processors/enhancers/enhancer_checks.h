// What the enhancers' tests share: high-passed test signals, the largest
// value a meter showed, and the checks every air enhancer passes (the same
// output at every block size, silence that ends in exact zeros, careless
// callers, a prepare short of memory).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/mix/make_processor.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {

// x through `passes` cookbook high-pass sections at cutoff Hz (Q 1/sqrt 2,
// 48 kHz).
inline std::vector<double> highPassed(std::vector<double> x, double cutoff, int passes) {
  double hp[5];
  dsp::designHighPass(hp, 48000, cutoff, 0.7071067811865476);
  for (int pass = 0; pass < passes; ++pass) {
    double s1 = 0, s2 = 0;
    for (double& v : x) {
      const double y = hp[0] * v + s1;
      s1 = hp[1] * v - hp[3] * y + s2;
      s2 = hp[2] * v - hp[4] * y;
      v = y;
    }
  }
  return x;
}

// The largest value meter `index` showed over a run.
inline double largestMeter(const Blocks& run, size_t index) {
  double m = 0;
  for (const auto& set : run.meters) m = std::max(m, set[index]);
  return m;
}

// Runs of blocks of 512, 1, 37, 64 and 100 frames give the same samples on
// output `channel`: each over a processor from make() and the input's first
// 3001 frames, then change(processor), then over the rest.
template <typename Make, typename Change>
void expectTheSameOutputAtEveryBlockSize(Make make, const Channels& input, Change change, size_t channel) {
  constexpr size_t kSplit = 3001;
  Channels head, tail;
  for (const std::vector<double>& c : input) {
    head.emplace_back(c.begin(), c.begin() + kSplit);
    tail.emplace_back(c.begin() + kSplit, c.end());
  }
  const int rest = static_cast<int>(tail[0].size());
  std::vector<double> reference;
  for (int block : {512, 1, 37, 64, 100}) {
    auto p = make();
    const Blocks first = runBlocks(*p, {head}, static_cast<int>(kSplit), block);
    change(*p);
    const Blocks second = runBlocks(*p, {tail}, rest, block);
    std::vector<double> y = first.out[channel];
    y.insert(y.end(), second.out[channel].begin(), second.out[channel].end());
    if (reference.empty()) {
      reference = y;
      continue;
    }
    const auto differs = std::mismatch(y.begin(), y.end(), reference.begin());
    EXPECT_EQ(static_cast<size_t>(differs.first - y.begin()), y.size()) << "block " << block;
  }
}

// x silenced from frame 4000 to 30000 (of 40000) through p in blocks of 128:
// the output is exact zeros from 20000 to 30000 and sound again after.
inline void expectSilenceEndsInExactZerosAndResumes(dsp::Processor& p, std::vector<double> x) {
  std::fill(x.begin() + 4000, x.begin() + 30000, 0.0);
  const Blocks run = runBlocks(p, {{x, x}}, 40000, 128);
  for (size_t n = 20000; n < 30000; ++n) ASSERT_EQ(run.out[0][n], 0.0) << n;
  EXPECT_GT(rms(run.out[0], 31000, 40000), 0.05);
}

// A careless caller of key: x (2048 frames) with a NaN and an infinity in
// it gives finite output, with zeros on a fourth output channel (under
// `settings`); one output channel gets what the second of two would
// (under `outputSettings`, with `right` on the right); a mono input gives
// the same on both outputs.
inline void expectCarelessCallersServed(const std::string& key, std::vector<double> x, const std::vector<Param>& settings,
                                        const std::vector<Param>& outputSettings, const std::vector<double>& right) {
  x[10] = std::numeric_limits<double>::quiet_NaN();
  x[11] = std::numeric_limits<double>::infinity();
  auto p = makePrepared(key, settings);
  const Blocks run = runBlocks(*p, {{x, x}}, 2048, 512, 4);
  for (double v : run.out[0]) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(run.out[3], std::vector<double>(2048, 0.0));
  auto two = makePrepared(key, outputSettings);
  auto one = makePrepared(key, outputSettings);
  EXPECT_EQ(runBlocks(*one, {{x, right}}, 2048, 512, 1).out[0], runBlocks(*two, {{x, right}}, 2048, 512).out[1]);
  auto mono = makePrepared(key, {});
  const Blocks m = runBlocks(*mono, {{right}}, 2048, 512);
  EXPECT_EQ(m.out[0], m.out[1]);
}

// Memory running out while the stage is prepared (for 4096 frames at
// 48 kHz) reaches the graph builder as its sentence; with memory the same
// stage is made.
inline void expectShortageOfMemoryIsASentence(const engine::Stage& stage) {
  SCOPED_TRACE(stage.processor);
  std::string error;
  {
    FailLargeAllocations limit(16384);
    EXPECT_EQ(engine::makeProcessor(stage, 4096, 48000, error), nullptr);
  }
  EXPECT_EQ(error, stage.processor + ": not enough memory to prepare it");
  error.clear();
  EXPECT_NE(engine::makeProcessor(stage, 4096, 48000, error), nullptr);
}

}  // namespace zent::test
