// The codec preview and the pre-print as multiples of real time: Opus and
// AAC round trips of 60 s of 48 kHz stereo, and the print of a 10-minute
// stereo take through the input stage (defaults: single rate).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>

#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

constexpr int32_t kRate = 48000;

Audio programme(size_t seconds) {
  return test::makeAudio(kRate, 2, seconds * kRate, [](int c, size_t i) {
    const double t = static_cast<double>(i) / kRate;
    return (0.3 + 0.2 * std::sin(0.1 * t + c)) *
           (std::sin(2 * std::numbers::pi * (220 + 30 * c) * t) + 0.3 * std::sin(2 * std::numbers::pi * 3100 * t));
  });
}

// Reports the audio's seconds per second of run time.
void runJob(benchmark::State& state, const std::string& kind, const std::string& params, size_t seconds) {
  const Job job = test::makeJob(kind, kRate, params, {}, {{programme(seconds), ""}});
  for (auto _ : state) {
    JobOutput out;
    std::string error;
    if (!test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.audio.channels.data());
  }
  state.counters["xRealTime"] =
      benchmark::Counter(static_cast<double>(seconds) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_TranscodeOpus128(benchmark::State& state) { runJob(state, "transcode", R"({"codec":"opus","kbps":128})", 60); }
void BM_TranscodeAac256(benchmark::State& state) { runJob(state, "transcode", R"({"codec":"aac","kbps":256})", 60); }
void BM_PrePrintTenMinutes(benchmark::State& state) { runJob(state, "pre-print", "", 600); }
void BM_PrePrintTenMinutesEngine3(benchmark::State& state) { runJob(state, "pre-print", R"({"engine":3})", 600); }

BENCHMARK(BM_TranscodeOpus128)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TranscodeAac256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PrePrintTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PrePrintTenMinutesEngine3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
