// The correction core of "zent-tune" with its frame planner, per sample and
// channel at 48 kHz stereo in 128-frame blocks, on the sung-like line of the
// tune benchmarks: engines 3, 6 (mode 2), 20, 27 and 30, engine 20 in the
// studio mode with "pro" 1, and engine 1 (the basic frame rules) beside them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/tune/main/core.h"
#include "tests/engine/tune/main/core_driver.h"
#include "tests/engine/tune/first/sung_tone.h"

namespace {

using namespace zent::tune::main;

// Settings go in once, before the timed loop, so only block processing is measured. State carries
// over from one iteration to the next.
void runCore(benchmark::State& state, const std::vector<std::pair<int, double>>& settings) {
  Core driver(48000, 128);
  for (const auto& [row, value] : settings) driver.set(row, value);
  TuneCore& core = driver.core;
  const std::vector<double>& line = zent::tune::test::benchmarkLine();
  std::vector<double> right(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) right[i] = 0.8 * line[i];
  double out0[128], out1[128];
  std::size_t at = 0;
  for (auto _ : state) {
    // Restarts the line when less than a full block is left, so a tail shorter than 128 samples is
    // never played.
    if (at + 128 > line.size()) at = 0;
    int done = 0;
    while (done < 128) {
      int piece = 128 - done;
      // With hopAligned at 1, no piece crosses a multiple of 128 on inputClock: at 300, 300 mod
      // 128 is 44, so the first piece is at most 84 and 44 samples remain for the next pass.
      if (core.settings.hopAligned == 1) piece = std::min(piece, 128 - static_cast<int>(std::fmod(core.inputClock, 128)));
      core.correctBlock(line.data() + at, right.data() + at, out0, out1, done, piece);
      done += piece;
    }
    core.flushShapeState();
    benchmark::DoNotOptimize(out0[0]);
    benchmark::ClobberMemory();
    at += 128;
  }
  // Two channels per frame: 1000 iterations are 128000 frames or 256000 channel samples, and the
  // inverted rate turns 0.0256 s into 100 ns each.
  const double frames = static_cast<double>(state.iterations()) * 128;
  state.counters["time_per_sample_ch"] =
      benchmark::Counter(frames * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void registerAll() {
  struct Case {
    std::string name;
    std::vector<std::pair<int, double>> settings;
  };
  const std::vector<Case> cases = {
      {"engine1", {{param::kEngine, 1}}},
      {"engine3", {{param::kEngine, 3}}},
      {"engine6/mode2", {{param::kEngine, 6}, {param::kMode, 2}}},
      {"engine20", {{param::kEngine, 20}}},
      {"engine27", {{param::kEngine, 27}}},
      {"engine30", {{param::kEngine, 30}}},
      {"engine20/studio/pro1", {{param::kEngine, 20}, {param::kStudio, 1}, {param::kPro, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, double>> settings = c.settings;
    settings.emplace_back(param::kScale, 1);
    // The lambda copies settings because it runs after this function has returned and its locals
    // are gone.
    benchmark::RegisterBenchmark(("TunePlannerCore/" + c.name).c_str(),
                                 [settings](benchmark::State& state) { runCore(state, settings); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration must come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then.
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
