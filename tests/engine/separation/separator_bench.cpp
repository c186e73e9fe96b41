// One separator network on a 512 x 1024 x 2 patch (6.1e9 multiply-adds),
// with each kernel variant on one thread, and four networks on four
// threads as the separation job runs them. "GMACs" is multiply-adds per
// second over 1e9; "x_real_time" is the patch's 11.89 s of 44.1 kHz audio
// over the time the four networks of a patch take.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundations/maths/kernels.h"
#include "engine/separation/network_eval.h"
#include "tests/support/weights_file.h"

namespace zent::engine::jobs {
namespace {

// Times the evaluation of random networks on a random patch. The four networks are built on first
// use, before a timed loop begins, and shared by the benchmarks after that. The single-network
// runs choose a kernel set through the environment and put the default choice back when done; the
// threaded run uses whatever set is then selected.
constexpr double kMultiplyAdds = 6.1e9;
constexpr double kPatchSeconds = 512.0 * 1024.0 / 44100.0;

// Built once and kept until the program ends, so references into the list stay valid. A failure
// aborts, as no timing would mean anything without the networks.
const std::vector<SeparatorNetwork>& networks() {
  static const std::vector<SeparatorNetwork> built = [] {
    const std::string path = std::filesystem::temp_directory_path().string() + "/zent-separator-bench.bin";
    std::vector<test::WeightsTensor> tensors;
    for (int n = 0; n < 4; ++n)
      for (test::WeightsTensor& t : test::separatorTensors(n, 10 + n)) tensors.push_back(std::move(t));
    test::writeWeightsFile(path, "bench", tensors);
    tensors.clear();
    ModelFile file;
    std::string error;
    std::vector<SeparatorNetwork> list(4);
    if (!readModelFile(file, path, "bench", "bench", "cut short", error)) std::abort();
    for (int n = 0; n < 4; ++n)
      if (!buildSeparatorNetwork(file, n, list[n], error)) std::abort();
    std::filesystem::remove(path);
    return list;
  }();
  return built;
}

Tensor patch() {
  Tensor t{512, 1024, 2, std::vector<float>(512 * 1024 * 2)};
  std::mt19937 random(1);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& v : t.data) v = unit(random);
  return t;
}

// The variable must be set before selectKernels() runs. The choice holds for the whole process, so
// it outlasts the caller.
void selectVariant(const char* forced) {
  if (forced) setenv("ZENT_ENGINE_KERNELS", forced, 1);
  else unsetenv("ZENT_ENGINE_KERNELS");
  zent::dsp::selectKernels();
}

void oneNetwork(benchmark::State& state, const char* forced) {
  selectVariant(forced);
  const Tensor input = patch();
  const SeparatorNetwork& network = networks()[0];
  Tensor output;
  for (auto _ : state) {
    runNetwork(network, input, output, 0);
    benchmark::DoNotOptimize(output.data.data());
  }
  // Read before the choice is reset below, or the label would name the default set.
  state.SetLabel(zent::dsp::kernelsName());
  // The counter is multiplied by the iterations and divided by the time: at 0.1 s a run, 6.1 shows
  // as 61.
  state.counters["GMACs"] = benchmark::Counter(kMultiplyAdds / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  // One network is a quarter of a patch's work, so it is credited with a quarter of the audio,
  // about 2.97 s.
  state.counters["x_real_time"] =
      benchmark::Counter(kPatchSeconds / 4, benchmark::Counter::kIsIterationInvariantRate);
  selectVariant(nullptr);
}

void BM_NetworkGeneric(benchmark::State& state) { oneNetwork(state, "generic"); }
void BM_NetworkSelected(benchmark::State& state) { oneNetwork(state, nullptr); }

void BM_FourNetworksFourThreads(benchmark::State& state) {
  const Tensor input = patch();
  const std::vector<SeparatorNetwork>& list = networks();
  std::vector<Tensor> outputs(4);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // n is captured by value because the loop moves on while the threads run. Each thread writes
    // its own output; the input and the networks are only read.
    for (int n = 0; n < 4; ++n) threads.emplace_back([&, n] { runNetwork(list[n], input, outputs[n], 0); });
    for (std::thread& t : threads) t.join();
  }
  state.SetLabel(zent::dsp::kernelsName());
  state.counters["GMACs"] = benchmark::Counter(4 * kMultiplyAdds / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["x_real_time"] = benchmark::Counter(kPatchSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_NetworkGeneric)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetworkSelected)->Unit(benchmark::kMillisecond)->UseRealTime();
// The work happens on other threads, so the main thread's processor time would miss it; real time
// also takes in starting and joining them.
BENCHMARK(BM_FourNetworksFourThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
