// Live engine preparation of the benchmark mix (64 tracks of clips with two
// sends each to 4 bus tracks, optionally an EQ and a compressor everywhere)
// at block 64, 8 threads and 4 blocks ahead, in both precisions, beside the
// offline mix engine's build of the same graph; and one lease and release
// of 7 pool workers. "heldMB" is the heap the prepared engine holds.
//
// playLive plays the same mix block by block on the calling thread with
// threads - 1 pool workers (block 64 or 128, ahead 0 or 4, both precisions):
// wall time per block, "realtime" (seconds of audio per second, as the
// offline mix benchmark reports it) and the workers' wake-up delay
// ("wakeP50us", "wakeP99us": from a wake-up to the sleeper running).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>

#include "engine/live/engine/engine.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/worker_pool.h"
#include "engine/mix/mix_engine.h"
#include "tests/engine/mix/engine/bench_graph.h"

namespace zent::engine::live {
namespace {

double heapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

LiveEngineOptions benchOptions() {
  LiveEngineOptions o;
  o.block = 64;
  o.threads = 8;
  o.ahead = 4;
  return o;
}

template <typename T>
void prepareLive(benchmark::State& state) {
  const int32_t precision = sizeof(T) == 4 ? 32 : 64;
  const Graph graph = bench::syntheticGraph(precision, state.range(0) != 0);
  const std::vector<Source> sources = bench::syntheticSources();
  double held = 0.0;
  for (auto _ : state) {
    const double before = heapBytes();
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, precision);
    std::string error;
    if (!engine->prepare(graph, &sources, {}, benchOptions(), error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    held = heapBytes() - before;
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["heldMB"] = held / 1e6;
}

template <typename T>
void buildOffline(benchmark::State& state) {
  const int32_t precision = sizeof(T) == 4 ? 32 : 64;
  const Graph graph = bench::syntheticGraph(precision, state.range(0) != 0);
  const std::vector<Source> sources = bench::syntheticSources();
  double held = 0.0;
  for (auto _ : state) {
    const double before = heapBytes();
    auto engine = std::make_unique<MixEngine<T>>();
    std::string error;
    if (!engine->build(graph, sources, 64, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    held = heapBytes() - before;
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.counters["heldMB"] = held / 1e6;
}

void leaseSeven(benchmark::State& state) {
  const WorkerJob job = [](int32_t, const RealtimeScope*) {};
  std::string error;
  for (auto _ : state) {
    std::unique_ptr<WorkerLease> lease;
    if (!leaseWorkers(lease, 7, {false, 1'333'333}, job, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    lease->release();
  }
}

template <typename T>
void playLive(benchmark::State& state) {
  const int32_t precision = sizeof(T) == 4 ? 32 : 64;
  const Graph graph = bench::syntheticGraph(precision, state.range(3) != 0);
  const std::vector<Source> sources = bench::syntheticSources();
  LiveEngineOptions o;
  o.block = static_cast<int32_t>(state.range(0));
  o.threads = static_cast<int32_t>(state.range(1));
  o.ahead = static_cast<int32_t>(state.range(2));
  o.initialTransport.playing = 1;
  o.initialTransport.looping = 1;
  o.initialTransport.loopEnd = graph.frames;
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, precision);
  std::string error;
  if (!engine->prepare(graph, &sources, {}, o, error) || !engine->start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> left(static_cast<size_t>(o.block)), right(left.size());
  for (int k = 0; k < 100; ++k) engine->process(nullptr, left.data(), right.data());
  Scheduler& scheduler = static_cast<Engine<T>&>(*engine).scheduling();
  scheduler.clearWakeDelays();
  for (auto _ : state) {
    engine->process(nullptr, left.data(), right.data());
    benchmark::DoNotOptimize(left[0]);
  }
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(o.block) / bench::kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["wakeP50us"] = static_cast<double>(scheduler.wakeDelayPercentile(0.5)) / 1000.0;
  state.counters["wakeP99us"] = static_cast<double>(scheduler.wakeDelayPercentile(0.99)) / 1000.0;
  engine->stop();
}

void playArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"block", "threads", "ahead", "inserts"})
      ->ArgsProduct({{64, 128}, {1, 2, 4, 8}, {0, 4}, {0, 1}})
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->MinTime(0.5);
}

BENCHMARK_TEMPLATE(playLive, float)->Apply(playArgs);
BENCHMARK_TEMPLATE(playLive, double)->Apply(playArgs);
BENCHMARK_TEMPLATE(prepareLive, float)->ArgName("inserts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(prepareLive, double)->ArgName("inserts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(buildOffline, float)->ArgName("inserts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(buildOffline, double)->ArgName("inserts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(leaseSeven)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
