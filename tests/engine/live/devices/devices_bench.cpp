// The null device's period jitter (wake-up minus due time over 10 s at
// block 64 and 48 kHz, in SCHED_FIFO and in the normal class) and the
// analysis time of a default 8-burst round trip (about 48.6 M
// multiply-adds).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/live/devices/click_train.h"
#include "engine/live/devices/registry.h"
#include "engine/live/engine/steady_clock.h"

namespace zent::engine::live {
namespace {

constexpr int kBlock = 64;
constexpr int kRate = 48000;
constexpr int64_t kPeriodNs = static_cast<int64_t>(kBlock * 1e9 / kRate);  // as the device computes it

// Keeps the wake-up time of every period (preallocated).
class WakeClient : public DeviceClient {
 public:
  explicit WakeClient(size_t periods) : wakes(periods) {}
  void process(const float* const*, int, float* const* outputs, int outputCount, int frames) override {
    const int64_t now = steadyNowNs();
    const int64_t n = count.load(std::memory_order_relaxed);
    if (n < static_cast<int64_t>(wakes.size())) wakes[n] = now;
    for (int c = 0; c < outputCount; ++c) std::fill(outputs[c], outputs[c] + frames, 0.0f);
    count.store(n + 1, std::memory_order_release);
  }
  void dropout() override { dropouts.fetch_add(1, std::memory_order_relaxed); }
  std::vector<int64_t> wakes;
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> dropouts{0};
};

double percentile(std::vector<int64_t> values, double p) {
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[static_cast<size_t>(p * (values.size() - 1))]);
}

// Due times are the first call's time plus n periods: the first period is
// due at the clock's origin and runs at once.
void NullDeviceJitter(benchmark::State& state) {
  const bool realtime = state.range(0) != 0;
  const size_t periods = static_cast<size_t>(10.0 * kRate / kBlock);
  std::vector<int64_t> lateness;
  double dropouts = 0;
  for (auto _ : state) {
    std::string error;
    std::unique_ptr<Device> device = openDevice("null", error);
    DeviceConfig config;
    config.realtime = realtime;
    WakeClient client(periods);
    if (!device->open(config, &client, error) || !device->start(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    while (client.count.load(std::memory_order_acquire) < static_cast<int64_t>(periods)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    device->stop();
    lateness.clear();
    for (size_t n = 0; n < periods; ++n) {
      lateness.push_back(client.wakes[n] - (client.wakes[0] + static_cast<int64_t>(n) * kPeriodNs));
    }
    dropouts = static_cast<double>(client.dropouts.load());
    state.SetLabel(device->describe().thread);
  }
  state.counters["p50_us"] = percentile(lateness, 0.50) / 1000.0;
  state.counters["p99_us"] = percentile(lateness, 0.99) / 1000.0;
  state.counters["max_us"] = percentile(lateness, 1.0) / 1000.0;
  state.counters["dropouts"] = dropouts;
}
BENCHMARK(NullDeviceJitter)->ArgName("fifo")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void AnalyzeDefaultRoundTrip(benchmark::State& state) {
  ClickTrainSettings settings;
  ClickTrain train;
  train.build(settings, kRate);
  std::vector<float> recording(static_cast<size_t>(train.totalFrames()), 0.0f);
  for (int64_t f = 0; f + 192 < static_cast<int64_t>(recording.size()); ++f) recording[f + 192] = train.sampleAt(f);
  for (auto _ : state) {
    RoundTripResult result = analyzeRoundTrip(train, recording);
    benchmark::DoNotOptimize(result);
  }
  const double multiplyAdds = 8.0 * (24000 - 256) * 256;
  state.counters["MMAC"] = multiplyAdds / 1e6;
  state.counters["MAC/s"] = benchmark::Counter(multiplyAdds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(AnalyzeDefaultRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
