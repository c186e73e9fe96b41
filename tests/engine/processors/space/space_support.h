// Helpers of the reverb and echo tests: runs with parameter changes at set
// samples, and impulses.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/space/decay_time.h"

namespace zent::test {

struct Change {
  int at;  // sample before which the value is set
  std::string name;
  double value;
};

// Runs `in` through p in blocks of `block` frames, setting each change
// before the sample it names (change points should fall on block
// boundaries for the run to match an unbroken one).
inline Channels runWithChanges(dsp::Processor& p, const Channels& in, int block,
                               std::vector<Change> changes, int outputChannels = 2) {
  const int frames = static_cast<int>(in[0].size());
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  Channels out(static_cast<size_t>(outputChannels));
  size_t next = 0;
  for (int start = 0; start < frames;) {
    while (next < changes.size() && changes[next].at <= start) {
      setParam(p, changes[next].name, changes[next].value);
      ++next;
    }
    const int end = next < changes.size() ? std::min(frames, changes[next].at) : frames;
    Channels slice;
    for (const auto& channel : in) slice.emplace_back(channel.begin() + start, channel.begin() + end);
    const Blocks run = runBlocks(p, {slice}, end - start, block, outputChannels);
    for (size_t c = 0; c < out.size(); ++c) out[c].insert(out[c].end(), run.out[c].begin(), run.out[c].end());
    start = end;
  }
  return out;
}

inline std::vector<double> impulse(int frames, int at = 0, double value = 1.0) {
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  x[static_cast<size_t>(at)] = value;
  return x;
}

}  // namespace zent::test
