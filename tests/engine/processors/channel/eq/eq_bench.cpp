// Cost of the equaliser with 8 active bands at 48 kHz stereo, in 128-frame
// blocks.
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::Setting;

// dynamicBands of the 8 are dynamic; automate moves band 2's frequency
// every block; bells makes every band a bell (shape 0).
void runEq(benchmark::State& state, bool linear, int dynamicBands, bool automate, bool bells = false) {
  const double mixed[8] = {3, 1, 0, 0, 5, 0, 2, 4};
  const double bell[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const double* shapes = bells ? bell : mixed;
  std::vector<std::string> names;
  std::vector<Setting> settings;
  // The names are complete before a pointer into them is taken in the next loop. Growing the
  // vector moves the strings, and short ones hold their characters inside the object, so pointers
  // taken earlier would dangle.
  for (int b = 0; b < 8; ++b) {
    const std::string n = "b" + std::to_string(b);
    for (const char* field : {"on", "s", "f", "g", "q", "d"}) names.push_back(n + field);
  }
  for (int b = 0; b < 8; ++b) {
    // The order must match the field list above. Frequencies run as 60 (b + 1)^2 from 60 to 3840
    // Hz, with gains of -5 and 4 dB in turn.
    const double values[6] = {1, shapes[b], 60.0 * (b + 1) * (b + 1), b % 2 ? 4.0 : -5.0, 1.2,
                              b < dynamicBands ? 1.0 : 0.0};
    for (int f = 0; f < 6; ++f) settings.push_back({names[static_cast<size_t>(b * 6 + f)].c_str(), values[f]});
  }
  auto p = zent::dsp::bench::makePrepared(state, linear ? "zent-eq-lin" : "zent-eq", settings);
  if (!p) return;
  if (!automate) {
    zent::dsp::bench::runBlocks(state, *p);
    return;
  }
  // Looked up once, so the name search stays out of the callback that runs per block.
  const int frequency = p->parameterIndex("b2f", 3);
  zent::dsp::bench::runBlocks(state, *p, 1, [frequency](zent::dsp::Processor& eq, long step) {
    // Moves from 500 to 893.75 Hz in steps of 6.25 Hz and wraps after 64 blocks, so consecutive
    // blocks differ in frequency.
    eq.setParameter(frequency, 500.0 + 400.0 * ((step % 64) / 64.0));
  });
}

void BM_EqMinimumPhase8(benchmark::State& s) { runEq(s, false, 0, false); }
void BM_EqMinimumPhase8Automated(benchmark::State& s) { runEq(s, false, 0, true); }
void BM_EqMinimumPhase8Dynamic(benchmark::State& s) { runEq(s, false, 8, false); }
void BM_EqMinimumPhase8Bells(benchmark::State& s) { runEq(s, false, 0, false, true); }
void BM_EqMinimumPhase8BellsAutomated(benchmark::State& s) { runEq(s, false, 0, true, true); }
void BM_EqLinearPhase8(benchmark::State& s) { runEq(s, true, 0, false); }
void BM_EqLinearPhase8Automated(benchmark::State& s) { runEq(s, true, 0, true); }

}  // namespace

BENCHMARK(BM_EqMinimumPhase8);
BENCHMARK(BM_EqMinimumPhase8Automated);
BENCHMARK(BM_EqMinimumPhase8Dynamic);
BENCHMARK(BM_EqMinimumPhase8Bells);
BENCHMARK(BM_EqMinimumPhase8BellsAutomated);
BENCHMARK(BM_EqLinearPhase8);
BENCHMARK(BM_EqLinearPhase8Automated);
BENCHMARK_MAIN();
