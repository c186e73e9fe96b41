/*
 * Times a processor over a signal laid out in memory beforehand, so making the input costs nothing
 * inside the measured loop. registerCase defers to makePrepared, which creates, sets and prepares
 * the processor, and then to runBlocks; both runBlocks forms end in run. The loop walks through
 * the signal one block at a time and wraps round, while the processor keeps its state across
 * blocks.
 */
#include "tests/engine/processors/bench_runner.h"

#include <algorithm>
#include <random>

#include "engine/registry/registry.h"

namespace zent::dsp::bench {

namespace {

constexpr int kBlocks = 64;
constexpr int kMostChannels = 12;

void run(benchmark::State& state, Processor& p, int inputBuses, const Feed& feed,
         const std::function<void(Processor&, long)>& beforeBlock) {
  // The fixed seed gives each run the same noise, so timings compare on equal input.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  const int channels = std::clamp(feed.channels, 1, kMostChannels);
  const std::vector<std::vector<double>>* given = feed.channelSamples;
  // samples wins over channelSamples, and an empty list counts as none, so front() and the modulo
  // below have an element to use.
  if (feed.samples != nullptr || (given != nullptr && given->empty())) given = nullptr;
  size_t shortest = feed.samples != nullptr ? feed.samples->size() : 0;
  if (given != nullptr) {
    shortest = given->front().size();
    for (const auto& c : *given) shortest = std::min(shortest, c.size());
  }
  // Whole blocks only, at least one: 1000 samples give 7 blocks (896 frames) and the rest is not
  // played, while 100 samples give one block with 28 zeros at its end.
  const int blocks = feed.samples != nullptr || given != nullptr ? std::max(1, static_cast<int>(shortest) / kBlock)
                                                                 : kBlocks;
  // The last two channels are kept for the second bus, so it never shares data with the first:
  // stereo uses 0 and 1 with 2 and 3, mono uses 0 with 2 and 3.
  std::vector<std::vector<double>> signal(static_cast<size_t>(std::max(channels, 2) * 2),
                                          std::vector<double>(static_cast<size_t>(kBlock * blocks), 0.0));
  for (size_t c = 0; c < signal.size(); ++c) {
    auto& channel = signal[c];
    const std::vector<double>* from = given != nullptr ? &(*given)[c % given->size()] : feed.samples;
    for (size_t i = 0; i < channel.size(); ++i) {
      if (from != nullptr) {
        if (i < from->size()) channel[i] = (*from)[i];
      } else {
        channel[i] = feed.silent ? 0.0 : dist(gen);
      }
    }
  }
  std::vector<std::vector<double>> out(static_cast<size_t>(std::max(channels, 2)), std::vector<double>(kBlock));
  std::vector<double*> outputs;
  for (auto& channel : out) outputs.push_back(channel.data());
  const double* main[kMostChannels];
  const double* second[2];
  long step = 0;
  for (auto _ : state) {
    // Runs inside the timed loop, so its cost counts towards the result.
    if (beforeBlock) beforeBlock(p, step);
    const size_t at = static_cast<size_t>(step % blocks) * kBlock;
    for (int c = 0; c < channels; ++c) main[c] = signal[static_cast<size_t>(c)].data() + at;
    second[0] = signal[signal.size() - 2].data() + at;
    second[1] = signal[signal.size() - 1].data() + at;
    const InputBus inputs[2] = {{main, channels}, {second, 2}};
    p.process(inputs, inputBuses, outputs.data(), static_cast<int>(outputs.size()), kBlock);
    double meters[32];
    // Reads until nothing is left, so meter values don't pile up from block to block; this is
    // timed too.
    while (p.readMeters(meters, 32) > 0) {
    }
    benchmark::DoNotOptimize(outputs[0]);
    benchmark::ClobberMemory();
    ++step;
  }
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  // A rate is frames per second; inverted, it becomes seconds per frame.
  state.counters["time_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["time_per_sample_ch"] =
      benchmark::Counter(frames * std::max(channels, 2), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

void applySettings(Processor& p, const std::vector<Setting>& settings) {
  for (const Setting& s : settings) p.setParameter(p.parameterIndex(s.name, std::string(s.name).size()), s.value);
}

// Settings go in before prepare because a processor may read some of them only there, as
// zent-align does with its delay. On null the caller must not run the blocks.
std::unique_ptr<Processor> makePrepared(benchmark::State& state, const std::string& key,
                                        const std::vector<Setting>& settings, double rate) {
  auto p = createProcessor(key.data(), key.size());
  if (!p) {
    state.SkipWithError("not in this engine");
    return nullptr;
  }
  applySettings(*p, settings);
  p->prepare(kBlock, rate);
  return p;
}

void registerCase(const std::string& label, const std::string& key, const std::vector<Setting>& settings,
                  double rate, int inputBuses) {
  // Captures copies, since the benchmark runs after registerCase has returned. Each call builds a
  // new processor, so no state carries over between runs.
  benchmark::RegisterBenchmark(label.c_str(), [key, settings, rate, inputBuses](benchmark::State& state) {
    auto p = makePrepared(state, key, settings, rate);
    if (p) runBlocks(state, *p, inputBuses);
  });
}

void runBlocks(benchmark::State& state, Processor& p, int inputBuses,
               const std::function<void(Processor&, long)>& beforeBlock) {
  run(state, p, inputBuses, Feed{}, beforeBlock);
}

void runBlocks(benchmark::State& state, Processor& p, const Feed& feed,
               const std::function<void(Processor&, long)>& beforeBlock) {
  run(state, p, 1, feed, beforeBlock);
}

}  // namespace zent::dsp::bench
