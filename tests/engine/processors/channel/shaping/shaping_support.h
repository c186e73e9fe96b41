// Helpers shared by the saturator and filter tests.
#pragma once

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/processors/factories.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {

// A processor from its factory with the parameters set by name, prepared.
inline std::unique_ptr<dsp::Processor> makeWith(dsp::ProcessorFactory factory, std::initializer_list<Param> params,
                                                int maxFrames = 512, double rate = 48000.0) {
  std::unique_ptr<dsp::Processor> p;
  factory(p);
  for (const Param& param : params) setParam(*p, param.name, param.value);
  p->prepare(maxFrames, rate);
  return p;
}

// Channel 0's output for a mono input, in blocks of `block` frames.
inline std::vector<double> runMono(dsp::Processor& p, const std::vector<double>& in, int block = 128) {
  return runBlocks(p, {{in}}, static_cast<int>(in.size()), block).out[0];
}

// One parameter swept at random: a new value in [low, high] every `every` blocks.
struct Sweep {
  const char* name;
  double low;
  double high;
  int every = 1;
};

// Runs `blocks` blocks of 1 to 64 frames of loud stereo noise while the
// parameters jump between blocks; false when any output sample is not finite.
inline bool sweepStaysFinite(dsp::Processor& p, const std::vector<Sweep>& sweeps, int blocks, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::vector<double> in = noise(seed, 1.0, 64);
  std::vector<double> l(64), r(64);
  double* outs[2] = {l.data(), r.data()};
  const double* chans[2] = {in.data(), in.data()};
  const dsp::InputBus bus{chans, 2};
  for (int block = 0; block < blocks; ++block) {
    for (const Sweep& s : sweeps) {
      if (block % s.every == 0) setParam(p, s.name, s.low + (s.high - s.low) * unit(gen));
    }
    const int frames = 1 + static_cast<int>(unit(gen) * 63);
    p.process(&bus, 1, outs, 2, frames);
    for (int i = 0; i < frames; ++i) {
      if (!std::isfinite(l[i]) || !std::isfinite(r[i])) return false;
    }
  }
  return true;
}

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace zent::test
