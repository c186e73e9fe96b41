// The spectral job's costs on 10 minutes of 48 kHz stereo: the 4096 x 512
// view of the whole file, turn-down and replace of a 10 s x 1-4 kHz box, and
// laying a lasso and a brush of 8192 points over 10 s onto the grid.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/jobs/spectral/selection_mask.h"
#include "engine/jobs/spectral/spectral_edit.h"
#include "engine/jobs/spectral/spectral_view.h"

namespace zent::engine::jobs::spectral {
namespace {

// Times the spectral view, two edit operations and the laying of shapes onto the grid, on one long
// stereo signal or a grid of its length. The signal is built once and shared; the view and edit
// benchmarks ask for it before their loops so that its making is not timed. Shapes are generated
// with fixed values and seeds. Each benchmark runs three iterations, since one pass is long.
constexpr double kRate = 48000;
constexpr size_t kFrames = 10 * 60 * 48000;

// A local static, filled on the first call and returned by reference later, so the 28800000 frames
// per channel are computed once.
const std::vector<std::vector<float>>& programme() {
  static const std::vector<std::vector<float>> channels = [] {
    std::vector<std::vector<float>> out(2, std::vector<float>(kFrames));
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0, 0.05f);
    for (size_t c = 0; c < 2; ++c) {
      for (size_t i = 0; i < kFrames; ++i) {
        const double t = double(i) / kRate;
        // The channels differ in pitch, 220 and 250 Hz, and in their noise.
        out[c][i] = float(0.3 * std::sin(2 * M_PI * (220 + 30 * double(c)) * t)) + noise(random);
      }
    }
    return out;
  }();
  return channels;
}

void noProgress(double) {}

void BM_View(benchmark::State& state) {
  ViewRequest request;
  request.from = 0;
  // The range is given in sample frames, so this spans the whole signal.
  request.to = double(kFrames);
  request.columns = 4096;
  request.rows = 512;
  request.low = 20;
  request.high = kRate / 2;
  // Called for its side effect: the signal exists before timing starts.
  programme();
  for (auto _ : state) benchmark::DoNotOptimize(computeSpectralView(programme(), request, noProgress, kRate).data());
}
BENCHMARK(BM_View)->Unit(benchmark::kMillisecond)->Iterations(3);

// Sets times and band alone; kind and harmonics keep the defaults of SpectralShape.
SpectralShape tenSecondBox() {
  SpectralShape shape;
  shape.start = 300;
  shape.end = 310;
  shape.low = 1000;
  shape.high = 4000;
  return shape;
}

void BM_Edit(benchmark::State& state) {
  // The benchmark argument carries the operation as an integer, matching the Arg values at the
  // registration.
  const auto operation = EditOperation(state.range(0));
  programme();
  for (auto _ : state) {
    EditResult result =
        editSpectralSelection({tenSecondBox()}, programme(), operation, noProgress, kRate, 20, 1, {true, false});
    benchmark::DoNotOptimize(result.clean[0].data());
  }
}
BENCHMARK(BM_Edit)->Arg(int(EditOperation::TurnDown))->Arg(int(EditOperation::Replace))
    ->Unit(benchmark::kMillisecond)->Iterations(3);

// 8192 points over 10 s wandering between 200 Hz and 8 kHz.
SpectralShape wanderingShape(ShapeKind kind) {
  SpectralShape shape;
  shape.kind = kind;
  shape.timeRadius = 0.05;
  shape.octaveRadius = 0.25;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> octave(std::log2(200.0), std::log2(8000.0));
  // Points are 10 / 8192 s apart, about 1.2 ms, and pitch is drawn evenly in octaves, so the
  // outline jumps up and down at each step.
  for (int i = 0; i < 8192; ++i) shape.points.emplace_back(300 + 10.0 * i / 8192, std::exp2(octave(random)));
  return shape;
}

void BM_Mask(benchmark::State& state) {
  const SpectralShape shape = wanderingShape(ShapeKind(state.range(0)));
  // Built outside the loop, so the loop times maskSelection on a ready grid.
  const SelectionGrid grid = makeSelectionGrid(kRate, int64_t(kFrames));
  for (auto _ : state) benchmark::DoNotOptimize(maskSelection({shape}, grid).cells.data());
}
BENCHMARK(BM_Mask)->Arg(int(ShapeKind::Lasso))->Arg(int(ShapeKind::Brush))->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zent::engine::jobs::spectral
// Defines main, so it stands outside the namespaces.
BENCHMARK_MAIN();
