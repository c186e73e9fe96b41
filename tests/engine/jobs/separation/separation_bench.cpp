// The separation engine's work around the networks: one segment's frames,
// masks and resynthesis on the direct path (four stems, network outputs
// given), and the blended path's Wiener stage over 1000 frames of five stems
// (one covariance iteration, and the final estimates with one pass).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/jobs/separation/estimate_store.h"
#include "engine/jobs/separation/network_segments.h"
#include "engine/jobs/separation/spectral_frames.h"
#include "engine/jobs/separation/stem_masks.h"

namespace zent::engine::jobs {
namespace {

// Times the signal processing around the separation networks on random data, without running a
// network. The direct benchmark takes one segment from spectra through ratio masks to
// overlap-added stems, with made-up network outputs. The two Wiener benchmarks share WienerSetup,
// which fills an estimate store with random values in place of blended segments. Generators have
// fixed seeds, so runs work on equal input, and prepareFrames takes over the sample vectors it is
// given.
void prepareSignal(SpectralFrames& frames, uint64_t samples) {
  std::vector<std::vector<float>> working(2, std::vector<float>(samples));
  std::mt19937 random(3);
  std::uniform_real_distribution<float> unit(-0.5f, 0.5f);
  for (auto& channel : working)
    for (float& v : channel) v = unit(random);
  prepareFrames(frames, working);
}

void BM_DirectSegmentAroundTheNetworks(benchmark::State& state) {
  const int stems = 4;
  SpectralFrames frames;
  prepareSignal(frames, 520192 - 4096);  // frames 0..511
  Tensor input{512, 1024, 2, std::vector<float>(512 * 1024 * 2)};
  std::vector<Tensor> outputs(stems, Tensor{512, 1024, 2, std::vector<float>(512 * 1024 * 2)});
  std::mt19937 random(4);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (Tensor& t : outputs)
    for (float& v : t.data) v = unit(random);
  // Spectra of the segment, ordered by frame, then channel, then bin; fillSegment writes them and
  // the mask step below reads them back.
  std::vector<std::complex<double>> kept(512 * 2 * kFrameBins);
  std::vector<double> powers(stems * kNetworkBins), masks(stems * kFrameBins), re(kFrameBins), im(kFrameBins);
  std::vector<std::vector<float>> acc(stems, std::vector<float>(frames.length + 8192));
  for (auto _ : state) {
    fillSegment(frames, 0, input, &kept, nullptr);
    for (int t = 0; t < 512; ++t)
      for (int c = 0; c < 2; ++c) {
        for (int j = 0; j < stems; ++j)
          for (int k = 0; k < kNetworkBins; ++k) {
            // Tensors are ordered by frame, bin and channel, so frame 2, bin 3, channel 1 is at (2
            // * 1024 + 3) * 2 + 1 = 4103. Squaring turns the magnitude into the power that
            // ratioMasks expects.
            const double m = outputs[j].data[(t * 1024 + k) * 2 + c];
            powers[j * kNetworkBins + k] = m * m;
          }
        ratioMasks(stems, powers.data(), masks.data());
        const std::complex<double>* spectrum = kept.data() + (t * 2 + c) * kFrameBins;
        for (int j = 0; j < stems; ++j) {
          for (int k = 0; k < kFrameBins; ++k) {
            // The mask is real and scales both parts alike, so a stem keeps the phase of the
            // mixture.
            re[k] = masks[j * kFrameBins + k] * spectrum[k].real();
            im[k] = masks[j * kFrameBins + k] * spectrum[k].imag();
          }
          synthesiseFrame(frames, re.data(), im.data(), static_cast<uint64_t>(t), acc[j]);
        }
      }
  }
  // The counter is multiplied by the iterations and divided by the time: 10 iterations in 2 s give
  // 512 * 10 / 2 = 2560 frames per second.
  state.counters["frames_per_s"] = benchmark::Counter(512, benchmark::Counter::kIsIterationInvariantRate);
}

struct WienerSetup {
  SpectralFrames frames;
  EstimateStore store;
  FrameContext context;
  // The order matters: the store is sized from frames.last, which prepareSignal sets, and the
  // context is prepared from both. The random values start at 0 because toBfloat16 turns negative
  // input into 0.
  WienerSetup() {
    prepareSignal(frames, 1000 * 1024 - 4096);  // frames 0..999
    prepareStore(store, 5, 128, frames.last);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> unit(0.0f, 2.0f);
    for (uint16_t& v : store.values) v = toBfloat16(unit(random));
    prepareFrameContext(context, frames, store, 5, 1.0);
  }
};

void BM_WienerIteration1000Frames(benchmark::State& state) {
  WienerSetup setup;
  for (auto _ : state) {
    // Cleared inside the loop so that each iteration starts without the covariances of the one
    // before.
    setup.context.covariances.clear();
    wienerIteration(setup.context, 0);
  }
  state.counters["frames_per_s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FinalEstimatesOnePass1000Frames(benchmark::State& state) {
  WienerSetup setup;
  // The covariance iteration runs before the timed loop, so the figure covers the final estimates
  // alone.
  wienerIteration(setup.context, 0);
  for (auto _ : state)
    for (uint64_t g = 0; g <= setup.frames.last; ++g) finalEstimates(setup.context, g, 1);
  state.counters["frames_per_s"] = benchmark::Counter(1000, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DirectSegmentAroundTheNetworks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WienerIteration1000Frames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalEstimatesOnePass1000Frames)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::jobs

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
