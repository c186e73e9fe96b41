// The object split (the residual, the costliest) on 10 minutes of stereo at
// 48 kHz, and the drum hit reading with 10,000 onsets on the same audio. The
// "x_real_time" counter is the audio's length over the time taken.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

constexpr int32_t kRate = 48000;
constexpr double kSeconds = 600;

const Audio& programme() {
  static const Audio audio = [] {
    std::mt19937 rng(6);
    std::normal_distribution<double> noise(0.0, 0.05);
    return test::makeAudio(kRate, 2, static_cast<size_t>(kSeconds * kRate), [&](int32_t c, size_t i) {
      const double t = static_cast<double>(i) / kRate;
      const double click = std::fmod(t, 0.5) < 0.002 ? 0.5 : 0.0;
      return 0.3 * std::sin(2 * M_PI * 80 * t) + 0.2 * std::sin(2 * M_PI * (1000 + 500 * c) * t) + click +
             noise(rng);
    });
  }();
  return audio;
}

void run(benchmark::State& state, const Job& job, double seconds) {
  for (auto _ : state) {
    JobOutput out;
    std::string error;
    if (!test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.audio.channels.data());
  }
  state.counters["x_real_time"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StemvaneResidual(benchmark::State& state) {
  run(state, test::makeJob("stemvane", kRate, R"({"object":4})", {}, {{programme(), ""}}), kSeconds);
}
BENCHMARK(BM_StemvaneResidual)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Hits10000(benchmark::State& state) {
  test::TestArray at{"at", "f64", {}};
  for (int j = 0; j < 10000; ++j) at.values.push_back(j * (kSeconds * kRate / 10000) + 0.25);
  run(state, test::makeJob("hits", kRate, "", {at}, {{programme(), ""}}), kSeconds);
}
BENCHMARK(BM_Hits10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
