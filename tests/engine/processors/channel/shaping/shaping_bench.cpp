// Cost of the saturator and the filter at 48 kHz stereo in 128-frame blocks.
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::Setting;

// The part of the label before the slash doubles as the processor's registry key.
struct Case {
  const char* label;
  std::vector<Setting> settings;
};

void registerAll() {
  // Static because the registered lambdas keep references to these entries and run only after this
  // function has returned.
  static const std::vector<Case> cases = {
      {"zent-sat/os0", {{"os", 0}}},
      {"zent-sat/os1", {}},
      {"zent-sat/os2-focus-tone", {{"os", 2}, {"focus", 200}, {"tone", 0.4}, {"mix", 0.7}}},
      {"zent-sat/os2-model1", {{"os", 2}, {"model", 1}}},
      {"zent-filter/plain", {{"cutoff", 2000}, {"res", 0.4}}},
      {"zent-filter/24dB-lfo-env", {{"cutoff", 2000}, {"slope", 1}, {"lfoDepth", 0.5}, {"env", 0.5}, {"spread", 90}}},
      {"zent-filter/drive-base-rate", {{"cutoff", 2000}, {"drive", 12}, {"hq", 0}}},
      {"zent-filter/drive-hq-16x", {{"cutoff", 2000}, {"drive", 12}}},
  };
  for (const Case& c : cases) {
    const std::string label = c.label;
    // "zent-filter/plain" yields "zent-filter".
    const std::string key = label.substr(0, label.find('/'));
    benchmark::RegisterBenchmark(c.label, [key, &c](benchmark::State& state) {
      auto p = zent::dsp::bench::makePrepared(state, key, c.settings);
      // When no processor could be made, the benchmark body ends without measuring.
      if (p) zent::dsp::bench::runBlocks(state, *p);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration must come before the run, which only sees benchmarks already registered.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
