// Helpers of the reverb and echo tests: runs with parameter changes at set
// samples, and impulses.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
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

// A parameter's range for random settings (beyond its own on purpose).
struct Range {
  const char* name;
  double low;
  double high;
};

// Three random settings every 512 samples, one in 40 NaN and one in 80 an
// infinity of either sign.
inline std::vector<Change> randomChanges(const std::vector<Range>& ranges, int frames, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Change> changes;
  for (int at = 0; at < frames; at += 512) {
    for (int k = 0; k < 3; ++k) {
      const Range& r = ranges[static_cast<size_t>(gen() % ranges.size())];
      double v = r.low + (r.high - r.low) * unit(gen);
      if (gen() % 40 == 0) v = std::numeric_limits<double>::quiet_NaN();
      if (gen() % 80 == 0) v = (gen() % 2 ? 1 : -1) * std::numeric_limits<double>::infinity();
      changes.push_back({at, r.name, v});
    }
  }
  return changes;
}

// The largest magnitude of a run, or infinity when a sample is not finite.
inline double largestMagnitude(const Channels& run) {
  double largest = 0;
  for (const auto& channel : run) {
    for (double v : channel) largest = std::isfinite(v) ? std::max(largest, std::fabs(v)) : HUGE_VAL;
  }
  return largest;
}

inline std::vector<double> impulse(int frames, int at = 0, double value = 1.0) {
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  x[static_cast<size_t>(at)] = value;
  return x;
}

}  // namespace zent::test
