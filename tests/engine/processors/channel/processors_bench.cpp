// Cost of each channel processor at 48 kHz stereo in 128-frame blocks.
#include <string>
#include <utility>
#include <vector>

#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::Setting;

void registerAll() {
  const std::vector<std::pair<std::string, std::vector<Setting>>> cases = {
      {"zent-align", {{"samples", 100}}},
      {"zent-tuner", {}},
      {"zent-shell", {}},
      {"zent-shell/fractional-match", {{"latency", 10.5}, {"amount", 0.8}, {"match", 1}}},
      {"zent-desk", {}},
      {"zent-desk/model3-drive12-leak", {{"model", 3}, {"drive", 12}, {"leak", 0.01}, {"noise", 1}}},
  };
  for (const auto& [label, settings] : cases) {
    // The part before the slash selects the processor and the rest only names the variant. Without
    // a slash, find returns npos and substr keeps the whole label.
    const std::string key = label.substr(0, label.find('/'));
    // The benchmark runs after this function has returned, so the lambda holds its own copies of
    // the key and the settings.
    benchmark::RegisterBenchmark(label.c_str(), [key, settings = settings](benchmark::State& state) {
      auto p = zent::dsp::bench::makePrepared(state, key, settings);
      if (p) zent::dsp::bench::runBlocks(state, *p, 2);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before the run call, which only sees benchmarks registered by then.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
