// Runs a tune processor over whole test signals in blocks, in process:
// every process, readMeters (drained after each block) and latency call is
// counted for allocations and must make none.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "engine/processors/processor.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune::test {

// The input channels (one or two) through p in blocks of `block` frames (the
// last may be shorter) into `outputs` channels; `after` looks at the
// processor after each block, given the block's end frame.
inline std::vector<std::vector<double>> runTune(dsp::Processor& p, const std::vector<std::vector<double>>& in,
                                                int block, int outputs = 2,
                                                const std::function<void(dsp::Processor&, int)>& after = {}) {
  const int frames = static_cast<int>(in[0].size());
  std::vector<std::vector<double>> out(static_cast<size_t>(outputs), std::vector<double>(in[0].size()));
  double meters[32];
  for (int start = 0; start < frames; start += block) {
    const int n = std::min(block, frames - start);
    const double* channels[2] = {in[0].data() + start, in[in.size() - 1].data() + start};
    double* outs[4];
    for (int c = 0; c < outputs; ++c) outs[c] = out[static_cast<size_t>(c)].data() + start;
    const dsp::InputBus bus{channels, static_cast<int32_t>(in.size())};
    {
      zent::test::CountAllocations count;
      p.process(&bus, 1, outs, outputs, n);
      while (p.readMeters(meters, 32) > 0) {
      }
      (void)p.latency();
      EXPECT_EQ(count.count(), 0) << "block at " << start;
    }
    if (after) after(p, start + n);
  }
  return out;
}

}  // namespace zent::tune::test
