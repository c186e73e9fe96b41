// "zent-tune" per sample and channel at 48 kHz stereo in 128-frame blocks:
// engines 1 and 2 in the three latency modes with voice types 1 and 4,
// formant correction off and an octave down, on the sung-like line of the
// first corrector's benchmark (notes between 120 and 300 Hz with vibrato, a
// short breath between notes); the idle path after silence.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "tests/engine/processors/bench_runner.h"
#include "tests/engine/tune/first/sung_tone.h"

namespace {

using zent::dsp::bench::Feed;
using zent::dsp::bench::Setting;

void runCase(benchmark::State& state, const std::vector<Setting>& settings, const Feed& feed) {
  auto p = zent::dsp::bench::makePrepared(state, "zent-tune", settings);
  if (p) zent::dsp::bench::runBlocks(state, *p, feed);
}

// The pitch analysis alone: one FFT pair (forward, power spectrum, inverse)
// of n points, run once per 32 decimated samples (128 input samples at
// 48 kHz); per_sample_ch is its cost spread over those samples of one channel.
void analysisFft(benchmark::State& state, int n) {
  zent::dsp::RealFft fft(n);
  std::vector<double> input(static_cast<size_t>(n)), re(static_cast<size_t>(n / 2 + 1)),
      im(static_cast<size_t>(n / 2 + 1)), output(static_cast<size_t>(n));
  const std::vector<double>& line = zent::tune::test::benchmarkLine();
  for (size_t i = 0; i < input.size() / 2; ++i) input[i] = line[i * 4];  // the window, zero-padded
  for (auto _ : state) {
    fft.forward(input.data(), re.data(), im.data());
    for (size_t k = 0; k < re.size(); ++k) {
      re[k] = re[k] * re[k] + im[k] * im[k];
      im[k] = 0;
    }
    fft.inverse(re.data(), im.data(), output.data());
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["per_sample_ch"] =
      benchmark::Counter(128, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void registerAll() {
  for (int n : {512, 1024, 2048}) {
    benchmark::RegisterBenchmark(("ZentTune/analysisFft/" + std::to_string(n)).c_str(),
                                 [n](benchmark::State& state) { analysisFft(state, n); });
  }
  // The frame planner's engines on the sung line, scale C major.
  const std::vector<std::pair<std::string, std::vector<Setting>>> planned = {
      {"engine3", {{"engine", 3}}},
      {"engine6/mode2", {{"engine", 6}, {"mode", 2}}},
      {"engine20", {{"engine", 20}}},
      {"engine27", {{"engine", 27}}},
      {"engine30", {{"engine", 30}}},
      {"engine20/studio/pro1", {{"engine", 20}, {"studio", 1}, {"pro", 1}}},
  };
  for (const auto& [name, base] : planned) {
    std::vector<Setting> settings = base;
    settings.push_back({"scale", 1});
    benchmark::RegisterBenchmark(("ZentTune/planner/" + name).c_str(), [settings](benchmark::State& state) {
      Feed feed;
      feed.samples = &zent::tune::test::benchmarkLine();
      runCase(state, settings, feed);
    });
  }
  for (double engine : {1.0, 2.0}) {
    const std::string prefix = "ZentTune/engine" + std::to_string(static_cast<int>(engine));
    for (double type : {1.0, 4.0}) {
      for (double mode : {0.0, 1.0, 2.0}) {
        const std::string label = prefix + "/voice/mode" + std::to_string(static_cast<int>(mode)) + "/type" +
                                  std::to_string(static_cast<int>(type));
        const std::vector<Setting> settings = {
            {"engine", engine}, {"mode", mode}, {"type", type}, {"fcorr", 0}, {"transpose", -12}};
        benchmark::RegisterBenchmark(label.c_str(), [settings](benchmark::State& state) {
          Feed feed;
          feed.samples = &zent::tune::test::benchmarkLine();
          runCase(state, settings, feed);
        });
      }
    }
    benchmark::RegisterBenchmark((prefix + "/idle").c_str(), [engine](benchmark::State& state) {
      Feed feed;
      feed.silent = true;
      runCase(state, {{"engine", engine}}, feed);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
