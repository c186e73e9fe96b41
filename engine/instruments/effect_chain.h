// The internal effects of a note engine: processors made by key, set by
// parameter name, run in series over the engine's stereo bus, each stage
// from one pair of buffers into the other (a processor's inputs and outputs
// are distinct). All calls but make run on the render thread and neither
// allocate nor lock.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "engine/processors/processor.h"
#include "engine/registry/registry.h"

namespace zent::instruments {

// The bytes internal effects of these keys hold once prepared for blocks of
// `block` frames at `rate`, asked of unprepared instances at their defaults
// (the effects' sizes follow the rate and the block, not their settings).
template <typename Key, size_t N>
size_t effectBytes(const Key (&keys)[N], int block, double rate) {
  size_t bytes = 0;
  for (const Key& key : keys) {
    const std::string_view name(key);
    const std::unique_ptr<dsp::Processor> p = dsp::createProcessor(name.data(), name.size());
    if (p) bytes += p->preparedBytes(block, rate);
  }
  return bytes;
}

struct EffectSlot {
  static constexpr int kMaxValues = 11;
  std::unique_ptr<dsp::Processor> processor;
  bool active = false;
  std::array<int, kMaxValues> index{};      // -1: the processor has no such parameter
  std::array<double, kMaxValues> sent{};    // the value last sent

  // The first `count` named values. With `initial` every name is looked up
  // and every parameter found is set; afterwards only a value that differs
  // from the one last sent (NaN always differs) is sent.
  void send(const std::string_view* names, const double* values, int count, bool initial) {
    if (!processor) return;
    for (int i = 0; i < count; ++i) {
      const size_t u = static_cast<size_t>(i);
      if (initial) {
        index[u] = processor->parameterIndex(names[i].data(), names[i].size());
        if (index[u] < 0) continue;
      } else if (index[u] < 0 || values[i] == sent[u]) {
        continue;
      }
      sent[u] = values[i];
      processor->setParameter(index[u], values[i]);
    }
  }
};

// Runs the slots whose `runs` flag is set over `frames` frames: the first
// from `signal` into `spare`, each later one back the other way. Adds the
// last result (or `signal` when none ran) into left and right as floats.
template <size_t N>
void runEffectChain(std::array<EffectSlot, N>& slots, const bool* runs, double* signal[2], double* spare[2],
                    float* left, float* right, int frames) {
  for (size_t e = 0; e < N; ++e) {
    if (!runs[e] || !slots[e].processor) continue;
    const dsp::InputBus bus{signal, 2};
    slots[e].processor->process(&bus, 1, spare, 2, frames);
    std::swap(signal[0], spare[0]);
    std::swap(signal[1], spare[1]);
  }
  for (int i = 0; i < frames; ++i) {
    left[i] += static_cast<float>(signal[0][i]);
    right[i] += static_cast<float>(signal[1][i]);
  }
}

}  // namespace zent::instruments
