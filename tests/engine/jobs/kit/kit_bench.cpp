// The drum kit split of a 3-minute stereo drum loop at 44.1 kHz, whole with
// one and four threads, and its factorisation alone. "x_real_time" is the
// loop's length over the time taken.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/jobs/jobs.h"
#include "engine/jobs/kit/kit_factorise.h"
#include "engine/jobs/kit/kit_geometry.h"
#include "engine/jobs/kit/kit_templates.h"
#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

// Times the whole split through its job handler, and the factorisation alone on arrays prepared
// beforehand, both on the same kind of synthetic loop. The benchmark argument is the thread count:
// the whole split takes it from the process-wide override, the factorisation from the geometry.
constexpr double kSeconds = 180;

Audio drumLoop() {
  // The fixed seed repeats the same noise in each run. Both channels draw from this one generator,
  // so their noise differs while their tones are equal.
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0.0, 1.0);
  const size_t n = static_cast<size_t>(kSeconds * 44100);
  return test::makeAudio(44100, 2, n, [&](int, size_t i) {
    const double t = static_cast<double>(i % 22050) / 44100;  // eighths at 120 bpm
    const size_t step = (i / 22050) % 4;
    double v = 0.3 * noise(random) * std::exp(-t / 0.01);  // hats
    if (step == 0) v += 0.8 * std::sin(2 * M_PI * 55 * t) * std::exp(-t / 0.15);
    if (step == 2) v += 0.5 * (std::sin(2 * M_PI * 190 * t) + noise(random)) * std::exp(-t / 0.06);
    return v;
  });
}

void BM_KitSplit(benchmark::State& state) {
  static const Audio loop = drumLoop();
  const Job job = test::makeJob("stemvane-kit", 44100, "", {}, {{loop, ""}});
  setJobThreadOverride(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    JobOutput out;
    std::string error;
    if (!test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
  }
  // The override outlives the benchmark, so it is set back to 0 before another one runs.
  setJobThreadOverride(0);
  // The rate is the value times the iterations over the total time: 3 iterations taking 6 seconds
  // give 180 * 3 / 6 = 90.
  state.counters["x_real_time"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_KitFactorisation(benchmark::State& state) {
  static const Audio loop = drumLoop();
  // Only the first channel is used, to match the one-channel geometry below.
  std::vector<float> mono(loop.channels[0].begin(), loop.channels[0].end());
  const KitGeometry g = makeKitGeometry(44100, 1, mono.size(), static_cast<unsigned>(state.range(0)));
  const size_t k = g.bands.size();
  std::vector<float> v(g.frames * k);
  analyseKitFrames(g, {mono}, 0, g.frames, v);
  std::vector<double> w0, onset, h0;
  prepareKitTemplates(g, w0, onset);
  initialKitActivations(v, g.frames, k, onset, h0);
  const Job job = test::makeJob("stemvane-kit", 44100);
  for (auto _ : state) {
    // The factorisation overwrites w and h, so each iteration starts from copies; the time to copy
    // them is part of the measurement.
    std::vector<double> w = w0, h = h0;
    factoriseKit(v, g.frames, k, g.slots, w, w0, h, g.threads, job);
    benchmark::DoNotOptimize(h.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// Real time is needed because the work of other threads is not in the main thread's CPU time.
BENCHMARK(BM_KitSplit)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KitFactorisation)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
