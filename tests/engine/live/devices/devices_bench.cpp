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

#include "engine/live/devices/backend_table.h"
#include "engine/live/devices/click_train.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

constexpr int kBlock = 64;
constexpr int kRate = 48000;
constexpr int64_t kPeriodNs = static_cast<int64_t>(kBlock * 1e9 / kRate);  // as the device computes it
// The device's resync limit at 2 periods: one period late, plus 100 ms.
constexpr int64_t kResyncNs = kPeriodNs + 100000000;

// Keeps when every period began and ended (preallocated); how late each
// woke is worked out after the run.
class WakeClient : public DeviceClient {
 public:
  explicit WakeClient(size_t periods) : wakes(periods), ends(periods) {}
  void process(const float* const*, int, float* const* outputs, int outputCount, int frames) override {
    const int64_t wake = steadyNowNs();
    const int64_t n = count.load(std::memory_order_relaxed);
    for (int c = 0; c < outputCount; ++c) std::fill(outputs[c], outputs[c] + frames, 0.0f);
    if (n < static_cast<int64_t>(wakes.size())) {
      wakes[n] = wake;
      ends[n] = steadyNowNs();
    }
    count.store(n + 1, std::memory_order_release);
  }
  void dropout() override { dropouts.fetch_add(1, std::memory_order_relaxed); }
  std::vector<int64_t> wakes;
  std::vector<int64_t> ends;
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> dropouts{0};
};

// True when the periods after `first` keep a clock that started there: none
// wakes before its due time on it. A device that only catches up runs its
// next periods back to back instead.
bool followsNewClock(const std::vector<int64_t>& wake, size_t first) {
  constexpr int64_t kToleranceNs = 10000;
  for (size_t m = 1; m <= 10 && first + m < wake.size(); ++m) {
    if (wake[first + m] < wake[first] + static_cast<int64_t>(m) * kPeriodNs - kToleranceNs) return false;
  }
  return true;
}

// Wake-up minus due time per period, following the device's clock: the
// first period is due at once, each next one a period later; a period that
// ends more than the resync limit late restarts the clock at once (the next
// period then starts immediately and the ones after keep the new clock).
// Where a clock starts is known only to the device; since no period wakes
// before it is due, the start is taken as late as every period of that
// clock allows, so the figures are lower bounds by the best wake-up delay
// of the run (cyclictest's minimum says how small that is).
std::vector<int64_t> latenessOf(const WakeClient& client) {
  const std::vector<int64_t>& wake = client.wakes;
  const std::vector<int64_t>& end = client.ends;
  const size_t count = wake.size();
  std::vector<int64_t> step(count);  // periods since the clock in force started
  int64_t origin = wake[0];
  int64_t k = 0;
  for (size_t n = 0; n < count; ++n) {
    step[n] = k;
    const int64_t due = origin + k * kPeriodNs;
    if (n + 1 == count) break;
    // The device reads its clock after this period's end and before the
    // next wake-up.
    bool restarted = end[n] - due > kResyncNs;
    if (!restarted && wake[n + 1] - due > kResyncNs) restarted = followsNewClock(wake, n + 1);
    if (restarted) {
      origin = wake[n + 1];
      k = 0;
    } else {
      ++k;
    }
  }
  std::vector<int64_t> lateness(count);
  for (size_t first = 0; first < count;) {
    size_t last = first + 1;
    while (last < count && step[last] != 0) ++last;
    int64_t start = wake[first];
    for (size_t n = first; n < last; ++n) start = std::min(start, wake[n] - step[n] * kPeriodNs);
    for (size_t n = first; n < last; ++n) lateness[n] = wake[n] - (start + step[n] * kPeriodNs);
    first = last;
  }
  return lateness;
}

double percentile(std::vector<int64_t> values, double p) {
  std::sort(values.begin(), values.end());
  return static_cast<double>(values[static_cast<size_t>(p * (values.size() - 1))]);
}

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
    lateness = latenessOf(client);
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
