// The tempo analysis's stages on 10 minutes of a stereo drum loop at
// 44.1 kHz: the frame pass, the transient picking and the quick tempo. The
// "x_real_time" counter is the audio's length over the time taken.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "engine/analysis/onset_frames.h"
#include "engine/analysis/quick_tempo.h"
#include "engine/analysis/tempo/aligned_beats.h"
#include "engine/analysis/tempo/period_candidates.h"
#include "engine/analysis/tempo/steady_grid.h"
#include "engine/analysis/tempo_reading.h"
#include "engine/analysis/transients.h"
#include "shared/audio/audio.h"
#include "tests/engine/analysis/real_time_counter.h"

namespace zent::engine::analysis {
namespace {

constexpr double kRate = 44100;
// Both the length of the audio made here and the length given to countRealTime; a benchmark on
// audio of another length would report a wrong x_real_time if it still passed this.
constexpr double kSeconds = 600;

// Kick, snare and hats at `bpm`, mixed to one as the job does.
std::vector<float> drums(double bpm, double seconds) {
  // The fixed seed gives the same noise on every call, so runs of the benchmarks work on the same
  // signal.
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<std::vector<float>> channels(2, std::vector<float>(n, 0.0f));
  // Samples per eighth note, kept fractional: 10669.35 at 124 bpm. Each onset is rounded from k
  // times this, so rounding errors do not add up over the 10 minutes.
  const double eighth = 60.0 / bpm * kRate / 2;
  for (size_t k = 0; static_cast<double>(k) * eighth < static_cast<double>(n); ++k) {
    const size_t at = static_cast<size_t>(std::lround(static_cast<double>(k) * eighth));
    // Rounding can put the last onset exactly on n; the length is then 0 and nothing is written.
    // At 124 bpm, 8000 samples end before the next eighth, so hits do not overlap.
    const size_t length = std::min<size_t>(8000, n - at);
    for (size_t j = 0; j < length; ++j) {
      const double t = static_cast<double>(j) / kRate;
      double v = 0.0;
      // k counts eighths: the decaying 55 Hz tone falls on every second beat, the louder noise
      // burst on the beats between, and the short quiet one on the off-beat eighths.
      if (k % 4 == 0) v = 0.9 * std::sin(2 * M_PI * 55 * t) * std::exp(-t / 0.09);
      else if (k % 4 == 2) v = 0.5 * noise(rng) * std::exp(-t / 0.04);
      else v = 0.1 * noise(rng) * std::exp(-t / 0.01);
      channels[0][at + j] += static_cast<float>(v);
      channels[1][at + j] += static_cast<float>(0.8 * v);
    }
  }
  return meanOfChannels(channels);
}

// Built on the first call and then shared. Callers fetch it before their timed loop, so making the
// audio is not measured.
const std::vector<float>& drumLoop() {
  static const std::vector<float> mono = drums(124, kSeconds);
  return mono;
}

// No TempoFrames are passed, so only the onset curve comes back; readingInputs runs the pass again
// to fill its frames.
const std::vector<double>& onsetCurve() {
  static const std::vector<double> curve = runFramePass(drumLoop(), kRate, nullptr, {});
  return curve;
}

void BM_TempoFramePass(benchmark::State& state) {
  const std::vector<float>& mono = drumLoop();
  // The returned vector lives for one iteration, so its allocation and release are part of the
  // time. DoNotOptimize keeps the compiler from dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(runFramePass(mono, kRate, nullptr, {}).data());
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TempoFramePass)->Unit(benchmark::kMillisecond);

void BM_TransientPicking(benchmark::State& state) {
  const std::vector<float>& mono = drumLoop();
  const std::vector<double>& curve = onsetCurve();
  // Takes the same 256 and 1024 as readingInputs and readWhole, so the picking timed here is the
  // one that feeds the later stages.
  for (auto _ : state) benchmark::DoNotOptimize(pickTransients(curve, mono, kRate, 256, 1024).data());
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TransientPicking)->Unit(benchmark::kMillisecond);

void BM_QuickTempo(benchmark::State& state) {
  const std::vector<double>& curve = onsetCurve();
  for (auto _ : state) benchmark::DoNotOptimize(autocorrelationTempo(curve, kRate, 256).bpm);
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_QuickTempo)->Unit(benchmark::kMillisecond);

// The reading's inputs for the same loop, made once.
struct ReadingInputs {
  TempoFrames frames;
  std::vector<Transient> transients;
  TempoCurves curves;
  PeriodCandidates candidates;
  AlignedBeats beats;
};

const ReadingInputs& readingInputs() {
  // Each stage needs the ones before it: the frames are sized, then filled by the pass, then
  // turned into curves, and the best lag read from those drives the beat tracking. The static
  // lambda runs this once, however often the benchmark functions are called.
  static const ReadingInputs in = [] {
    ReadingInputs r;
    r.frames = makeTempoFrames(drumLoop().size(), kRate);
    const std::vector<double> curve = runFramePass(drumLoop(), kRate, &r.frames, {});
    r.transients = pickTransients(curve, drumLoop(), kRate, 256, 1024);
    r.curves = makeTempoCurves(r.frames);
    // Dereferenced without a check: the loop has to yield candidates for the benchmarks below to
    // have input.
    r.candidates = *readPeriodCandidates(r.curves, {});
    r.beats = trackAlignedBeats(r.candidates.bestLag, r.curves.framesPerMinute, r.curves.accentPulse,
                                r.frames.frameCount);
    return r;
  }();
  return in;
}

void BM_TempoCurvesAndAutocorrelation(benchmark::State& state) {
  const ReadingInputs& in = readingInputs();
  for (auto _ : state) {
    // The curves are rebuilt in every iteration, so the figure covers making them as well as
    // reading the candidates.
    const TempoCurves curves = makeTempoCurves(in.frames);
    benchmark::DoNotOptimize(readPeriodCandidates(curves, {})->bestLag);
  }
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TempoCurvesAndAutocorrelation)->Unit(benchmark::kMillisecond);

void BM_TempoBeatTracking(benchmark::State& state) {
  const ReadingInputs& in = readingInputs();
  for (auto _ : state)
    benchmark::DoNotOptimize(trackAlignedBeats(in.candidates.bestLag, in.curves.framesPerMinute,
                                               in.curves.accentPulse, in.frames.frameCount)
                                 .beatFrames.size());
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TempoBeatTracking)->Unit(benchmark::kMillisecond);

void BM_TempoSteadinessAndGridFit(benchmark::State& state) {
  const ReadingInputs& in = readingInputs();
  SteadyInputs steady;
  // The inputs are passed by pointer; they point into the static ReadingInputs, which outlives the
  // benchmark.
  steady.beatFrames = &in.beats.beatFrames;
  steady.beatLag = in.beats.beatLag;
  steady.curves = &in.curves;
  steady.clarity = in.candidates.clarity;
  steady.N = in.frames.frameCount;
  steady.hop = in.frames.hop;
  steady.transients = &in.transients;
  steady.rate = kRate;
  steady.seconds = kSeconds;
  SteadyGrid grid;
  for (auto _ : state) {
    // Starts each iteration from an empty grid, so no results carry over from the one before. The
    // grid is declared outside the loop because the last result feeds the separate fit below.
    grid = SteadyGrid();
    benchmark::DoNotOptimize(readSteadyGrid(steady, grid, {}));
  }
  countRealTime(state, kSeconds);
  // The global fit alone, on the steady beats and weighted onsets just made.
  std::optional<GridFit> fit;
  const auto started = std::chrono::steady_clock::now();
  // Runs after the timed loop, so it does not count towards the benchmark's own time. The mean of
  // the ten runs goes into a counter; the divisor below must match this count.
  for (int i = 0; i < 10; ++i) fitBeatGrid(fit, grid.weightedOnsets, grid.steadyBeatTimes, std::nullopt, 32, true);
  state.counters["grid_fit_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count() / 10;
}
BENCHMARK(BM_TempoSteadinessAndGridFit)->Unit(benchmark::kMillisecond);

// The whole reading after the frame pass and the transients.
void readWhole(benchmark::State& state, const std::vector<float>& mono) {
  // Frames, curve and transients are made once, before the loop, so only readTempo is timed. The
  // audio passed in must be kSeconds long for the counter to hold.
  TempoFrames frames = makeTempoFrames(mono.size(), kRate);
  const std::vector<double> curve = runFramePass(mono, kRate, &frames, {});
  const std::vector<Transient> transients = pickTransients(curve, mono, kRate, 256, 1024);
  for (auto _ : state) benchmark::DoNotOptimize(readTempo(frames, transients, kRate, mono, {}).bpm);
  countRealTime(state, kSeconds);
}

void BM_ReadTempoSteady(benchmark::State& state) { readWhole(state, drumLoop()); }
BENCHMARK(BM_ReadTempoSteady)->Unit(benchmark::kMillisecond);

void BM_ReadTempoChange(benchmark::State& state) {
  static const std::vector<float> mono = [] {
    // 200 s at 90 bpm are exactly 300 beats, so the second part's first kick falls where the next
    // one was due and only the tempo changes at the join. The two parts add up to kSeconds.
    std::vector<float> first = drums(90, 200), second = drums(128, kSeconds - 200);
    first.insert(first.end(), second.begin(), second.end());
    return first;
  }();
  readWhole(state, mono);
}
BENCHMARK(BM_ReadTempoChange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::analysis
