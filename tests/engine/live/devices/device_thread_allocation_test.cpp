// The device thread is trapped: a client arms the allocation counter on the
// null device's own period thread and counts every allocation and free the
// thread makes (in the client, in the device's loop, in the clock wait)
// over 10,000 periods of a loopback device. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/live/devices/backend_table.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

constexpr int64_t kPeriods = 10000;

// Copies the inputs to the outputs; arms the counter at its first call and
// disarms it after kPeriods more, all on the device thread.
class TrappingClient : public DeviceClient {
 public:
  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override {
    const int64_t n = periods.load(std::memory_order_relaxed);
    if (n == 0) test::armThread(allocations);
    for (int c = 0; c < outputCount; ++c) {
      for (int j = 0; j < frames; ++j) outputs[c][j] = c < inputCount ? inputs[c][j] * 0.5f + 0.25f : 0.25f;
    }
    if (n == kPeriods) test::disarmThread();
    periods.store(n + 1, std::memory_order_release);
  }
  void dropout() override { dropouts.fetch_add(1, std::memory_order_relaxed); }

  std::atomic<int64_t> periods{0};
  std::atomic<int64_t> dropouts{0};
  std::atomic<long> allocations{0};
};

struct DeviceRun {
  const char* name;
  bool paced;
  bool realtime;
  int32_t block;
  int32_t clockRate;  // a fast clock keeps 10,000 paced periods short
};

TEST(DeviceThread, AllocatesNothingOverTenThousandPeriods) {
  const DeviceRun runs[] = {
      {"paced real-time", true, true, 16, 384000},
      {"free-running", false, false, 64, 0},
  };
  for (const DeviceRun& run : runs) {
    SCOPED_TRACE(run.name);
    std::string error;
    std::unique_ptr<Device> device = openDevice("null", error);
    ASSERT_TRUE(device) << error;
    DeviceConfig config;
    config.paced = run.paced;
    config.realtime = run.realtime;
    config.block = run.block;
    config.clockRate = run.clockRate;
    config.loopback = true;
    config.inputs = 2;
    config.faultLoseMs = 600000;  // the loop also checks its fault deadlines
    TrappingClient client;
    ASSERT_TRUE(device->open(config, &client, error)) << error;
    ASSERT_TRUE(device->start(error));
    for (int i = 0; i < 60000 && client.periods.load(std::memory_order_acquire) <= kPeriods; ++i) {
      device->status();  // a poller reads the status meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device->stop();
    ASSERT_GT(client.periods.load(), kPeriods);
    EXPECT_EQ(client.allocations.load(), 0);
  }
}

}  // namespace
}  // namespace zent::engine::live
