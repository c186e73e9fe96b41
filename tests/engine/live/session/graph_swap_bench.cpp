// A graph swap of a 64-track graph on a paced null device: the swap's own
// figures (totalMs, prepareMs, prerollMs, armMs) as counters, median and
// worst over the swaps run; and the hardware insert's cost per frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/live/engine/hardware_insert.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {
namespace {

Graph tracksGraph(int32_t tracks) {
  Graph graph;
  graph.tracks.resize(static_cast<size_t>(tracks));
  for (int32_t t = 0; t < tracks; ++t) graph.tracks[static_cast<size_t>(t)].id = "t" + std::to_string(t);
  return graph;
}

void GraphSwap64Tracks(benchmark::State& state) {
  Session session;
  SessionOptions options;
  options.realtime = false;
  options.midiOut = "none";
  std::string error;
  if (!session.start(tracksGraph(64), options, error, nullptr)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> total, prepare, preroll, arm;
  for (auto _ : state) {
    const GraphSwapResult r = session.swapGraph(tracksGraph(64));
    if (!r.ok) {
      state.SkipWithError(r.error.c_str());
      break;
    }
    total.push_back(r.totalMs);
    prepare.push_back(r.prepareMs);
    preroll.push_back(r.prerollMs);
    arm.push_back(r.armMs);
  }
  session.stop();
  auto report = [&state](const char* name, std::vector<double>& values) {
    if (values.empty()) return;
    std::sort(values.begin(), values.end());
    state.counters[std::string(name) + "Median"] = values[values.size() / 2];
    state.counters[std::string(name) + "Worst"] = values.back();
  };
  report("totalMs", total);
  report("prepareMs", prepare);
  report("prerollMs", preroll);
  report("armMs", arm);
}
BENCHMARK(GraphSwap64Tracks)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stereo insert returning half of its send with the dry signal delayed by
// 100 frames, in 256-frame blocks.
void HardwareInsertProcess(benchmark::State& state) {
  constexpr int32_t kFrames = 256;
  HardwareInsert insert(2, 0, 2, 1.0, 1.0, 100, 0.5);
  insert.prepare(kFrames, 2, 48000.0);
  std::vector<double> device0(kFrames, 0.25), device1(kFrames, -0.25);
  const double* planes[2] = {device0.data(), device1.data()};
  HardwareInputs context;
  context.channels = planes;
  context.count = 2;
  insert.bind(&context);
  std::vector<double> l(kFrames, 0.5), r(kFrames, -0.5);
  const double* in[2] = {l.data(), r.data()};
  double* out[2] = {l.data(), r.data()};
  for (auto _ : state) {
    ++context.block;
    insert.process(in, out, kFrames);
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.counters["nsPerFrame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(HardwareInsertProcess);

}  // namespace
}  // namespace zent::engine::live
