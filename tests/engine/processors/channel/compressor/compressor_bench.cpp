// Cost of the compressor's models and of the de-esser at 48 kHz stereo in
// 128-frame blocks.
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/synthetic/synthetic.h"
#include "tests/engine/processors/bench_runner.h"

namespace {

void run(benchmark::State& state, const std::string& key, const std::vector<zent::dsp::bench::Setting>& settings) {
  auto p = zent::dsp::bench::makePrepared(state, key, settings);
  if (p) zent::dsp::bench::runBlocks(state, *p);
}

void CompModel(benchmark::State& state) {
  const double model = static_cast<double>(state.range(0));
  const double engine = static_cast<double>(state.range(1));
  run(state, "zent-comp", {{"model", model}, {"engine", engine}, {"thresh", -20}, {"drive", 0.5}});
}
BENCHMARK(CompModel)->ArgNames({"model", "engine"})->ArgsProduct({{0, 1, 2, 4}, {1, 2, 3, 4, 5}});

// Unlinked channels: each runs its own gain path.
void CompUnlinked(benchmark::State& state) {
  const double model = static_cast<double>(state.range(0));
  const double engine = static_cast<double>(state.range(1));
  run(state, "zent-comp", {{"model", model}, {"engine", engine}, {"thresh", -20}, {"drive", 0.5}, {"link", 0}});
}
BENCHMARK(CompUnlinked)->ArgNames({"model", "engine"})->ArgsProduct({{0, 2}, {3, 5}});

// The settings of scripts/peer-processors.sh: model 0 with threshold -12 dB
// and ratio 4, everything else at its default.
void CompPeerSettings(benchmark::State& state) { run(state, "zent-comp", {{"thresh", -12}, {"ratio", 4}}); }
BENCHMARK(CompPeerSettings);

// bench --dawbench's default trial: its compressor settings and its test
// sources (two seconds).
const std::vector<zent::dsp::bench::Setting> kDawbenchSettings = {
    {"thresh", -24}, {"ratio", 4}, {"attack", 5}, {"release", 80}};
const std::vector<zent::engine::Audio>& dawbenchSources() {
  static const std::vector<zent::engine::Audio> sources = zent::engine::makeTestSources(48000, 96000);
  return sources;
}

// One instance of bench --dawbench's default trial: its parameters, on the
// first of its test sources (stereo), two seconds looped. The engine's cost
// per instance is compared with this one.
void CompDawbench(benchmark::State& state) {
  const std::vector<zent::engine::Audio>& sources = dawbenchSources();
  auto p = zent::dsp::bench::makePrepared(state, "zent-comp",
                                          kDawbenchSettings);
  zent::dsp::bench::Feed feed;
  feed.channelSamples = &sources[0].channels;
  if (p) zent::dsp::bench::runBlocks(state, *p, feed);
}
BENCHMARK(CompDawbench);

// Thread CPU time in seconds.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The trial's instances without the engine: range(0) tracks of eight
// zent-comps in series, each track playing the test source from its own
// offset, 128 frames a block. Against CompDawbench it shows what many
// instances' state and the chained signal cost apart from the engine.
// Paced, each block starts at the next 128-frame period of the clock, the
// thread sleeping in between as the null device's does, and the blocks
// alone are timed: on the wall clock as bench --dawbench times them
// (time_per_frame), and in the thread's CPU time (cpu_per_frame), which
// leaves out what other programs took of the processor.
void runChains(benchmark::State& state, bool paced) {
  const std::vector<zent::engine::Audio>& sources = dawbenchSources();
  const auto& source = sources[0].channels;
  const int tracks = static_cast<int>(state.range(0));
  constexpr int kPerTrack = 8;
  std::vector<std::unique_ptr<zent::dsp::Processor>> chain;
  for (int i = 0; i < tracks * kPerTrack; ++i) {
    chain.push_back(zent::dsp::bench::makePrepared(state, "zent-comp",
                                                   kDawbenchSettings));
    if (!chain.back()) return;
  }
  const long length = static_cast<long>(source[0].size()) / zent::dsp::bench::kBlock * zent::dsp::bench::kBlock;
  std::vector<double> buffers(4 * zent::dsp::bench::kBlock);
  double* pair[2][2] = {{buffers.data(), buffers.data() + zent::dsp::bench::kBlock},
                        {buffers.data() + 2 * zent::dsp::bench::kBlock, buffers.data() + 3 * zent::dsp::bench::kBlock}};
  long step = 0;
  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * zent::dsp::bench::kBlock / 48000.0));
  auto due = std::chrono::steady_clock::now();
  double cpu = 0.0;
  for (auto _ : state) {
    if (paced) {
      due += period;
      std::this_thread::sleep_until(due);
    }
    const auto began = std::chrono::steady_clock::now();
    const double cpuBegan = paced ? threadSeconds() : 0.0;
    for (int t = 0; t < tracks; ++t) {
      const long at = (static_cast<long>(t) * 7919 % 48000 + step * zent::dsp::bench::kBlock) % length;
      const double* in[2] = {source[0].data() + at, source[1 % source.size()].data() + at};
      for (int i = 0; i < kPerTrack; ++i) {
        const zent::dsp::InputBus bus{i == 0 ? in : pair[(i + 1) & 1], 2};
        chain[static_cast<size_t>(t * kPerTrack + i)]->process(&bus, 1, pair[i & 1], 2, zent::dsp::bench::kBlock);
        double meters[32];
        while (chain[static_cast<size_t>(t * kPerTrack + i)]->readMeters(meters, 32) > 0) {
        }
      }
    }
    benchmark::ClobberMemory();
    if (paced) {
      cpu += threadSeconds() - cpuBegan;
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    }
    ++step;
  }
  const double frames = static_cast<double>(state.iterations()) * zent::dsp::bench::kBlock * tracks * kPerTrack;
  state.counters["time_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  if (paced) state.counters["cpu_per_frame"] = benchmark::Counter(frames > 0 ? 1e9 * cpu / frames : 0.0);
}

void CompDawbenchChains(benchmark::State& state) { runChains(state, false); }
BENCHMARK(CompDawbenchChains)->ArgNames({"tracks"})->Arg(1)->Arg(8)->Arg(16);

void CompDawbenchChainsPaced(benchmark::State& state) { runChains(state, true); }
BENCHMARK(CompDawbenchChainsPaced)->ArgNames({"tracks"})->Arg(1)->Arg(8)->Arg(16)->UseManualTime();

void CompCharacter(benchmark::State& state) {
  run(state, "zent-comp", {{"char", static_cast<double>(state.range(0))}, {"drive", 0.5}, {"thresh", -20},
                           {"engine", 3}});
}
BENCHMARK(CompCharacter)->ArgNames({"char"})->DenseRange(0, 2);

void DeEsser(benchmark::State& state) {
  run(state, "zent-deess", {{"on2", static_cast<double>(state.range(0))}, {"thresh", -40}, {"engine", 2}});
}
BENCHMARK(DeEsser)->ArgNames({"on2"})->DenseRange(0, 1);

}  // namespace

BENCHMARK_MAIN();
