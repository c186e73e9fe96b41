// Throughput of the jobs on 10 minutes of 48 kHz audio, in input samples per
// second: measure, levels (signal summary, 2000-bucket overview, 1000 range
// peaks), the 5.1-to-stereo fold and inputChannels with its 16-bit probe.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

// Times the job handlers on synthetic audio held in memory. Each benchmark builds its Job before
// the timed loop; runKind then runs the handler and counts samples, while BM_InputChannels calls
// inputChannels directly on a job whose input also has a WAV file on disk. The stereo material is
// built once and shared by the benchmarks that need it.
constexpr int32_t kRate = 48000;
constexpr size_t kFrames = 10 * 60 * kRate;

// Programme-like material: two tones and a slow level swell per channel.
Audio programme(int32_t channels) {
  return test::makeAudio(kRate, channels, kFrames, [](int c, size_t i) {
    const double t = static_cast<double>(i) / kRate;
    return (0.3 + 0.2 * std::sin(0.1 * t + c)) * (std::sin(2 * M_PI * (220 + 30 * c) * t) + 0.3 * std::sin(2 * M_PI * 3100 * t));
  });
}

const Audio& stereo() {
  // Built on the first call, which comes while a job is being set up and so stays out of the timed
  // loop.
  static const Audio audio = programme(2);
  return audio;
}

void runKind(benchmark::State& state, const Job& job) {
  // Counts every channel, so the six-channel fold reports six samples per frame.
  const size_t samples = job.inputs[0].channels.size() * job.inputs[0].frames();
  for (auto _ : state) {
    JobOutput out;
    std::string error;
    if (!test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.result.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * samples));
}

void BM_Measure(benchmark::State& state) {
  runKind(state, test::makeJob("measure", kRate, "", {}, {{stereo(), ""}}));
}

void BM_Levels(benchmark::State& state) {
  std::vector<double> from, to, fold;
  for (int i = 0; i < 1000; ++i) {
    // The largest start is 999 * 7919 = 7911081, below the 28800000 frames, so the starts rise
    // evenly and don't wrap. Lengths cycle through 1 to 5 seconds, and the last range ends at
    // 8151081, still inside the audio.
    from.push_back(static_cast<double>((i * 7919u) % kFrames));
    to.push_back(from.back() + 48000.0 * (1 + i % 5));
    fold.push_back(i % 4);
  }
  const Job job = test::makeJob("levels", kRate, R"({"signal":true,"silent":0.05,"overview":2000})",
                                {{"peakFrom", "f64", from}, {"peakTo", "f64", to}, {"peakFold", "u8", fold}},
                                {{stereo(), ""}});
  runKind(state, job);
}

void BM_FoldSurroundToStereo(benchmark::State& state) {
  runKind(state, test::makeJob("fold", kRate, R"({"fold":"stereo"})", {}, {{programme(6), ""}}));
}

void BM_InputChannels(benchmark::State& state) {
  const std::string path = "/tmp/zent-jobs-bench-" + std::to_string(getpid()) + ".wav";
  std::string error;
  // The file must exist before inputChannels is timed; the process id in its name keeps parallel
  // runs apart.
  if (!writeWav(path, stereo(), kWavInt16, kNoDither, 1, error)) state.SkipWithError(error.c_str());
  const Job job = test::makeJob("levels", kRate, "", {}, {{stereo(), path}});
  for (auto _ : state) {
    const auto channels = inputChannels(job, 0);
    benchmark::DoNotOptimize(channels.data());
  }
  std::remove(path.c_str());
  // Two channels of 28800000 frames make 57600000 samples per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 2 * kFrames));
}

BENCHMARK(BM_Measure)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Levels)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FoldSurroundToStereo)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InputChannels)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
