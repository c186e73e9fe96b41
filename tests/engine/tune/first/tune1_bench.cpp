// "zent-tune-1" per sample and channel at 48 kHz stereo in 128-frame blocks:
// the three latency modes with voice types 1 and 4, formant correction off
// and an octave down, on a sung-like line (notes between 120 and 300 Hz with
// vibrato, a short breath between notes); the idle path after silence; the
// detector alone on noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"
#include "tests/engine/tune/first/sung_tone.h"

namespace {

using zent::dsp::bench::Feed;
using zent::dsp::bench::Setting;

// Four seconds (a whole number of blocks) of notes, 0.5 s each with a
// 40 ms breath, 5.5 Hz vibrato of 30 cents; both channels play it.
const std::vector<double>& line() {
  static const std::vector<double> voice = [] {
    const double notes[8] = {130.8, 146.8, 164.8, 196.0, 220.0, 261.6, 293.7, 123.5};
    const auto f0 = [&](double t) {
      const int k = static_cast<int>(t / 0.5) % 8;
      if (std::fmod(t, 0.5) > 0.46) return 0.0;
      return notes[k] * std::pow(2.0, 30 * std::sin(2 * M_PI * 5.5 * t) / 1200);
    };
    return zent::tune::test::sungTone(f0, 128 * 1500);
  }();
  return voice;
}

void runCase(benchmark::State& state, const std::vector<Setting>& settings, const Feed& feed) {
  auto p = zent::dsp::bench::makePrepared(state, "zent-tune-1", settings);
  if (p) zent::dsp::bench::runBlocks(state, *p, feed);
}

void registerAll() {
  for (double type : {1.0, 4.0}) {
    for (double mode : {0.0, 1.0, 2.0}) {
      const std::string label = "ZentTune1/voice/mode" + std::to_string(static_cast<int>(mode)) + "/type" +
                                std::to_string(static_cast<int>(type));
      const std::vector<Setting> settings = {{"mode", mode}, {"type", type}, {"fcorr", 0}, {"transpose", -12}};
      benchmark::RegisterBenchmark(label.c_str(), [settings](benchmark::State& state) {
        Feed feed;
        feed.samples = &line();
        runCase(state, settings, feed);
      });
    }
  }
  benchmark::RegisterBenchmark("ZentTune1/idle", [](benchmark::State& state) {
    Feed feed;
    feed.silent = true;
    runCase(state, {}, feed);
  });
  benchmark::RegisterBenchmark("ZentTune1/noise", [](benchmark::State& state) { runCase(state, {}, Feed{}); });
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
