// The monitor output stage's cost per frame, 256-frame periods at 48 kHz:
// the stereo fast path, a stereo programme while dim ramps, a 7.1.4
// programme onto 8 outputs with fold and mono ramping, and the headphones
// (binaural) of a stereo and a 7.1.4 programme.

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/live/session/output_stage.h"
#include "engine/render/binaural_renderer.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kFrames = 256;

void runStage(benchmark::State& state, int32_t channels, int32_t outputs, uint32_t flagsA, uint32_t flagsB) {
  BinauralRenderer binaural;
  binaural.prepare(48000);
  OutputStage stage;
  prepareOutputStage(stage, 48000, &binaural);
  std::vector<std::vector<double>> programme(static_cast<size_t>(channels), std::vector<double>(kFrames));
  for (int32_t c = 0; c < channels; ++c) {
    for (int32_t k = 0; k < kFrames; ++k) programme[static_cast<size_t>(c)][static_cast<size_t>(k)] = 0.001 * (k + c);
  }
  std::vector<const double*> in;
  for (const auto& p : programme) in.push_back(p.data());
  std::vector<std::vector<float>> device(static_cast<size_t>(outputs), std::vector<float>(kFrames));
  std::vector<float*> out;
  for (auto& d : device) out.push_back(d.data());
  int64_t period = 0;
  for (auto _ : state) {
    // Switching every 8 periods keeps the ramps moving (they settle in ~1 s).
    const uint32_t flags = (period++ / 8) % 2 == 0 ? flagsA : flagsB;
    runOutputStage(stage, flags, in.data(), channels, out.data(), outputs, kFrames);
    benchmark::DoNotOptimize(device[0].data());
  }
  state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(kFrames) * 1e-9,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void StereoFastPath(benchmark::State& state) { runStage(state, 2, 2, 0, 0); }
void StereoSmoothing(benchmark::State& state) { runStage(state, 2, 2, kOutputDim, kOutputMute); }
void Surround714OntoEightFoldMono(benchmark::State& state) {
  runStage(state, 12, 8, kOutputFold, kOutputMono | kOutputDim);
}

void StereoBinaural(benchmark::State& state) { runStage(state, 2, 2, kOutputPhones, kOutputPhones); }
void Surround714Binaural(benchmark::State& state) { runStage(state, 12, 8, kOutputPhones, kOutputPhones); }

BENCHMARK(StereoFastPath);
BENCHMARK(StereoBinaural);
BENCHMARK(Surround714Binaural);
BENCHMARK(StereoSmoothing);
BENCHMARK(Surround714OntoEightFoldMono);

}  // namespace
}  // namespace zent::engine::live
