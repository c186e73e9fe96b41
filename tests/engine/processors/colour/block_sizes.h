// A colour key with fixed settings gives the same output whatever the block
// size: a noise and a tone run in blocks of 512, 1, 37, 64 and 128 frames.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {

inline void expectSameForEveryBlockSize(const std::string& key, const std::vector<Param>& settings) {
  const std::vector<double> l = noise(3, 0.6, 3000), r = sine(440, 0.7, 3000);
  Channels reference;
  for (int block : {512, 1, 37, 64, 128}) {
    auto p = makePrepared(key, {});
    for (const Param& q : settings) setParam(*p, q.name, q.value);
    const Blocks run = runBlocks(*p, {{l, r}}, 3000, block);
    if (reference.empty()) {
      reference = run.out;
      continue;
    }
    std::string label = key;
    for (const Param& q : settings) label += " " + q.name + " " + std::to_string(q.value);
    EXPECT_EQ(run.out, reference) << label << " block " << block;
  }
}

}  // namespace zent::test
