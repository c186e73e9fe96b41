// Cost of the dynamics processors, stereo in 128-frame blocks, at 48 and
// 96 kHz. The figure to read is time_per_sample_ch.
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::Setting;

// One benchmark row: settings are applied on top of the processor's defaults. Since inputBuses
// comes last and has a default, only the rows with a key input spell it out.
struct Case {
  const char* label;
  const char* key;
  std::vector<Setting> settings;
  int inputBuses = 1;  // 2: with a key input
};

void registerAll() {
  // Static, so the table outlives this function: the benchmarks run from main after it has
  // returned.
  static const std::vector<Case> cases = {
      {"limiter/defaults", "zent-limiter", {}},
      {"limiter/quiet", "zent-limiter", {{"gain", -14}}},  // -20 dBFS: nothing to limit
      {"limiter/limiting", "zent-limiter", {{"gain", 6}}},
      {"limiter/sample-peaks", "zent-limiter", {{"isp", 0}}},
      {"limiter/sample-peaks-limiting", "zent-limiter", {{"isp", 0}, {"gain", 12}}},
      {"limiter/limiting-12", "zent-limiter", {{"gain", 12}}},
      {"limiter/render-pass", "zent-limiter",
       {{"gain", 0}, {"release", 60}, {"look", 3}, {"auto", 1}, {"isp", 1}, {"soft", 0}, {"engine", 3}}},
      {"clipper/engine1", "zent-clipper", {{"engine", 1}, {"drive", 6}}},
      {"clipper/engine2", "zent-clipper", {{"engine", 2}, {"drive", 6}}},
      {"clipper/engine3", "zent-clipper", {{"engine", 3}, {"drive", 6}}},
      {"gate/defaults", "zent-gate", {}},
      {"gate/look5", "zent-gate", {{"look", 5}}},
      {"rider/key", "zent-rider", {{"key", 1}, {"music", 0.5}}, 2},
      {"trans/full", "zent-trans", {{"attack", 50}, {"sustain", -30}}},
      {"trans/band", "zent-trans", {{"attack", 50}, {"sustain", -30}, {"band", 1}}},
      {"fet/engine1", "zent-fet-cell", {{"pre", 6}}},
      {"fet/engine2", "zent-fet-cell", {{"pre", 6}, {"engine", 2}}},
      {"mb/engine1", "zent-mb", {}},
      {"mb/engine2", "zent-mb", {{"engine", 2}}},
      {"mb/key", "zent-mb", {{"key", 1}, {"sc2", 1}}, 2},
  };
  // Each row is registered once per rate, so the 20 rows make 40 benchmarks.
  for (double rate : {48000.0, 96000.0}) {
    for (const Case& c : cases) {
      // The rate goes through int to keep decimals out of the name: 48000 gives
      // "limiter/defaults/48k".
      const std::string label = std::string(c.label) + "/" + std::to_string(static_cast<int>(rate / 1000)) + "k";
      zent::dsp::bench::registerCase(label, c.key, c.settings, rate, c.inputBuses);
    }
  }
}

}  // namespace

// A main of its own, because the cases are registered from a table at run time. Registration has
// to come before RunSpecifiedBenchmarks, which runs what is registered by then.
int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
