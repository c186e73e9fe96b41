// The pitch analysis of 3 minutes of a synthetic vocal line at 48 kHz (a
// pulse train following a sung f0 curve): the tracker alone and the whole
// "pitch" handler. "x_real_time" is the audio's length over the time taken.
#include <benchmark/benchmark.h>

#include "engine/analysis/pitch/pitch_track.h"
#include "engine/jobs/jobs.h"
#include "tests/engine/jobs/job_builder.h"
#include "tests/engine/analysis/real_time_counter.h"
#include "tests/engine/tune/offline/voice_signal.h"

namespace zent::engine::analysis {
namespace {

constexpr double kRate = 48000;
constexpr double kSeconds = 180;

const std::vector<float>& vocalLine() {
  static const std::vector<float> x = [] {
    const zent::test::VoiceSignal v = zent::test::makeVoice(kRate, kSeconds, 240, zent::test::sungF0);
    return std::vector<float>(v.samples.begin(), v.samples.end());
  }();
  return x;
}

void BM_TrackPitch(benchmark::State& state) {
  const std::vector<float>& x = vocalLine();
  for (auto _ : state) {
    PitchTrack track;
    trackPitch(x, track, {}, kRate, 60, 1600);
    benchmark::DoNotOptimize(track.rawPitch.data());
  }
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TrackPitch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PitchJob(benchmark::State& state) {
  Audio audio;
  audio.rate = static_cast<int32_t>(kRate);
  audio.channels = {std::vector<double>(vocalLine().begin(), vocalLine().end())};
  const jobs::Job job = jobs::test::makeJob("pitch", audio.rate, "", {}, {{audio, ""}});
  for (auto _ : state) {
    jobs::JobOutput out;
    std::string error;
    if (!jobs::test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.result.data());
  }
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_PitchJob)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::analysis
