// Helpers shared by the saturator and filter tests.
#pragma once

#include <memory>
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

inline double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace zent::test
