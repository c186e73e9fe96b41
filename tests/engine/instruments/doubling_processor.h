// An effect for the note engines' tests: doubles its input, and records the
// frames of each process call and every parameter it is sent.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/processors/processor.h"

namespace zent::instruments::test {

class Doubler final : public dsp::Processor {
 public:
  explicit Doubler(std::span<const dsp::ParameterSpec> rows) : Processor(rows) {}
  void prepare(int, double) override {}
  int latency() const override { return 0; }
  void setParameter(int index, double value) override {
    Processor::setParameter(index, value);
    sent.push_back({index, value});
  }
  void process(const dsp::InputBus* inputs, int, double* const* outputs, int, int frames) override {
    pieces.push_back(frames);
    for (int c = 0; c < 2; ++c)
      for (int i = 0; i < frames; ++i) outputs[c][i] = 2.0 * inputs[0].channels[c][i];
  }
  std::vector<int> pieces;
  std::vector<std::pair<int, double>> sent;
};

// The parameters every doubler offers, in index order.
inline constexpr dsp::ParameterSpec kDoublerRows[] = {
    {"mode", 0, 0, dsp::ParameterKind::Continuous, -1e9, 1e9},
    {"mix", 0, 0, dsp::ParameterKind::Continuous, -1e9, 1e9},
    {"timeL", 0, 0, dsp::ParameterKind::Continuous, -1e9, 1e9},
    {"engine", 0, 0, dsp::ParameterKind::Continuous, -1e9, 1e9},
    {"size", 0, 0, dsp::ParameterKind::Continuous, -1e9, 1e9},
};

// The doublers made since the test last cleared it, by processor key.
inline std::map<std::string, Doubler*> made;

// Processor factories for the engines: a doubler for every key, or for
// every key but "zent-echo".
inline std::unique_ptr<dsp::Processor> makeDoubler(const char* name, size_t length) {
  auto p = std::make_unique<Doubler>(kDoublerRows);
  made[std::string(name, length)] = p.get();
  return p;
}
inline std::unique_ptr<dsp::Processor> noEcho(const char* name, size_t length) {
  if (std::string(name, length) == "zent-echo") return nullptr;
  return makeDoubler(name, length);
}

}  // namespace zent::instruments::test
