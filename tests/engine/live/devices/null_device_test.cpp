// The null device: open refusals, loopback arithmetic, pacing, injected
// faults and its named thread. Runs under ThreadSanitizer too: status is polled
// from this thread while the period and fault threads report.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine/live/devices/backend_table.h"
#include "shared/realtime/steady_clock.h"
#include "tests/support/waits.h"

namespace zent::engine::live {
namespace {

using std::chrono::milliseconds;

// Counts periods, keeps what the device asked of it and, on request, plays
// a ramp and remembers what came back on the inputs.
class ProbeClient : public DeviceClient {
 public:
  explicit ProbeClient(int64_t keepFrames = 0) : played(2), heard(3) {
    for (auto& v : played) v.resize(keepFrames);
    for (auto& v : heard) v.resize(keepFrames);
  }

  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override {
    const int64_t at = frame;
    for (int c = 0; c < outputCount; ++c) {
      for (int j = 0; j < frames; ++j) {
        // Distinct per channel and frame, never 0.
        outputs[c][j] = static_cast<float>((c + 1) * 100000 + at + j + 1);
        if (c < 2 && at + j < static_cast<int64_t>(played[c].size())) played[c][at + j] = outputs[c][j];
      }
    }
    for (int c = 0; c < inputCount && c < 3; ++c) {
      for (int j = 0; j < frames && at + j < static_cast<int64_t>(heard[c].size()); ++j) heard[c][at + j] = inputs[c][j];
    }
    frame = at + frames;
    const int64_t period = periods.load(std::memory_order_relaxed);
    if (period < static_cast<int64_t>(times.size())) times[period] = steadyNowNs();
    if (stallMsAt >= 0 && period == stallMsAt) {
      std::this_thread::sleep_for(milliseconds(stallMs));
    }
    thread.store(std::hash<std::thread::id>()(std::this_thread::get_id()));
    if (thread.load() != firstThread.load() && firstThread.load() != 0) ++threadChanges;
    if (firstThread.load() == 0) {
      firstThread.store(thread.load());
      pthread_getname_np(pthread_self(), threadName, sizeof threadName);
    }
    periods.fetch_add(1, std::memory_order_release);
  }
  void dropout() override { dropouts.fetch_add(1); }

  int64_t frame = 0;  // device thread only
  char threadName[16] = {};  // the device thread's, set before the first period counts
  std::vector<std::vector<float>> played;
  std::vector<std::vector<float>> heard;
  std::atomic<int64_t> periods{0};
  std::atomic<int64_t> dropouts{0};
  std::vector<int64_t> times;  // when each period ran; sized before start, read after stop
  std::atomic<size_t> thread{0};
  std::atomic<size_t> firstThread{0};
  std::atomic<int> threadChanges{0};
  int64_t stallMsAt = -1;  // set before start
  int stallMs = 0;
};

std::unique_ptr<Device> nullDevice() {
  std::string error;
  std::unique_ptr<Device> device = openDevice("null", error);
  EXPECT_TRUE(device) << error;
  return device;
}

// A configuration that runs periods back to back on a normal thread.
DeviceConfig freeRunning() {
  DeviceConfig config;
  config.paced = false;
  config.realtime = false;
  return config;
}

using zent::test::waitUntil;

TEST(NullDevice, OpenRefusalsInTheirOrder) {
  struct Case {
    const char* name;
    void (*set)(DeviceConfig&);
    const char* message;
    int kind;
  };
  const char* kNeeds = "the null device needs a block and a rate";
  const Case cases[] = {
      {"block 0 beats every fault", [](DeviceConfig& c) { c.block = 0; c.faultRefuse = c.faultMissing = true; }, kNeeds, 10},
      {"rate 0", [](DeviceConfig& c) { c.rate = 0; }, kNeeds, 10},
      {"negative outputs", [](DeviceConfig& c) { c.outputs = -1; }, kNeeds, 10},
      {"negative inputs", [](DeviceConfig& c) { c.inputs = -1; }, kNeeds, 10},
      {"refuse beats missing", [](DeviceConfig& c) { c.faultRefuse = c.faultMissing = c.faultBusy = true; },
       "the null device refused to open (a fault injected for tests)", 10},
      {"missing beats busy", [](DeviceConfig& c) { c.faultMissing = c.faultBusy = true; },
       "the null device is not connected (a fault injected for tests)", 1},
      {"busy beats a small block", [](DeviceConfig& c) { c.faultBusy = true; c.faultMinBlock = 128; },
       "the null device is in use by another program (a fault injected for tests)", 2},
      {"small block", [](DeviceConfig& c) { c.faultMinBlock = 128; },
       "the null device refused a block of 64 frames, it takes 128 or more (a fault injected for tests)", 6},
      {"input denied", [](DeviceConfig& c) { c.inputs = 2; c.faultInputDenied = true; },
       "the null device's input was refused for access (a fault injected for tests)", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Device> device = nullDevice();
    DeviceConfig config;
    c.set(config);
    ProbeClient client;
    std::string error;
    EXPECT_FALSE(device->open(config, &client, error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(device->errorKind(), c.kind);
    const DeviceStatus status = device->status();
    EXPECT_EQ(status.reports, 0u);
    EXPECT_EQ(status.eventKind, 5);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(device->inputDenied(), c.kind == 8);
  }
}

TEST(NullDevice, OpensWhatTheFaultsAllow) {
  std::unique_ptr<Device> device = nullDevice();
  ProbeClient client;
  std::string error;
  DeviceConfig config;
  config.faultMinBlock = 128;
  config.block = 128;
  EXPECT_TRUE(device->open(config, &client, error)) << error;
  config = DeviceConfig();
  config.faultInputDenied = true;  // no inputs asked for
  EXPECT_TRUE(device->open(config, &client, error)) << error;

  config.inputs = 2;
  EXPECT_FALSE(device->open(config, &client, error));
  EXPECT_TRUE(device->inputDenied());
  EXPECT_EQ(device->errorKind(), 8);
  config.faultInputDenied = false;
  EXPECT_TRUE(device->open(config, &client, error)) << error;
  EXPECT_FALSE(device->inputDenied());
  EXPECT_EQ(device->errorKind(), 0);
}

TEST(NullDevice, DescribesItsConfiguration) {
  std::unique_ptr<Device> device = nullDevice();
  DeviceDescription d = device->describe();  // the construction defaults
  EXPECT_EQ(d.name, "null (paced)");
  EXPECT_EQ(d.rate, 48000);
  EXPECT_EQ(d.outputLatency, 128);
  EXPECT_EQ(d.thread, "not started");

  ProbeClient client;
  std::string error;
  DeviceConfig config = freeRunning();
  config.periods = 0;  // taken as 2
  config.block = 32;
  config.inputs = 3;
  ASSERT_TRUE(device->open(config, &client, error));
  d = device->describe();
  EXPECT_EQ(d.backend, "null");
  EXPECT_EQ(d.id, "null");
  EXPECT_EQ(d.name, "null (free-running)");
  EXPECT_EQ(d.mode, "free-running");
  EXPECT_EQ(d.format, "float32");
  EXPECT_EQ(d.clock, "one clock");
  EXPECT_EQ(d.block, 32);
  EXPECT_EQ(d.period, 32);
  EXPECT_EQ(d.deviceInputs, 3);
  EXPECT_EQ(d.inputLatency, 32);
  EXPECT_EQ(d.outputParts.buffer, 64);
  EXPECT_EQ(d.outputLatency, 64);

  config.loopback = true;
  config.inputs = 0;
  ASSERT_TRUE(device->open(config, &client, error));
  d = device->describe();
  EXPECT_EQ(d.name, "null (loopback)");
  EXPECT_EQ(d.inputLatency, 0);
  ASSERT_TRUE(device->start(error));
  EXPECT_TRUE(waitUntil([&] { return client.periods.load() > 0; }));
  EXPECT_EQ(device->describe().thread, "normal");
  device->stop();
}

// Input channel c at frame k is output channel c at frame k - delay.
TEST(NullDevice, LoopbackReturnsTheOutputsAfterTheDelay) {
  for (const int undeclared : {0, 100}) {
    SCOPED_TRACE(undeclared);
    std::unique_ptr<Device> device = nullDevice();
    ProbeClient client(4096);
    DeviceConfig config = freeRunning();
    config.loopback = true;
    config.inputs = 3;
    config.undeclaredDelay = undeclared;
    std::string error;
    ASSERT_TRUE(device->open(config, &client, error));
    const DeviceDescription d = device->describe();
    EXPECT_EQ(d.inputLatency, 64);
    EXPECT_EQ(d.outputLatency, 128);
    ASSERT_TRUE(device->start(error));
    ASSERT_TRUE(waitUntil([&] { return client.periods.load() >= 4096 / 64; }));
    device->stop();
    const int delay = 192 + undeclared;
    for (int c = 0; c < 2; ++c) {
      for (int k = 0; k < 4096; ++k) {
        const float want = k < delay ? 0.0f : client.played[c][k - delay];
        ASSERT_EQ(client.heard[c][k], want) << "channel " << c << " frame " << k;
      }
    }
    for (int k = 0; k < 4096; ++k) ASSERT_EQ(client.heard[2][k], 0.0f) << "the third input stays silent";
  }
}

TEST(NullDevice, ClockRatePacesTheDeclaredRate) {
  std::unique_ptr<Device> device = nullDevice();
  ProbeClient client;
  const int64_t periods = 700;  // about a second
  client.times.resize(periods);
  DeviceConfig config;
  config.realtime = false;
  config.clockRate = 44100;
  std::string error;
  ASSERT_TRUE(device->open(config, &client, error));
  EXPECT_EQ(device->describe().rate, 48000);
  ASSERT_TRUE(device->start(error));
  ASSERT_TRUE(waitUntil([&] { return client.periods.load() >= periods; }));
  device->stop();
  // Due times are absolute, so a late wake-up is caught up at once and the
  // spacing over 200 periods is the period give or take two wake-ups' delay.
  // The median of those spacings leaves out the few windows a loaded
  // machine's long stall falls in. 64 frames at 44100 Hz is 1,451,247 ns
  // (48000 Hz would be 1,333,333 ns).
  constexpr int64_t kWindow = 200;
  std::vector<double> spacings;
  for (int64_t k = 0; k + kWindow < periods; ++k) {
    spacings.push_back(static_cast<double>(client.times[k + kWindow] - client.times[k]) / kWindow);
  }
  std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
  EXPECT_NEAR(spacings[spacings.size() / 2], 1451247.0, 1451247.0 * 0.04);
}

TEST(NullDevice, FaultsReportTheirEvents) {
  struct Case {
    const char* name;
    void (*set)(DeviceConfig&);
    int kind;
    bool lost;
    int rate;
    const char* message;
    bool playsOn;
  };
  const Case cases[] = {
      {"lose", [](DeviceConfig& c) { c.faultLoseMs = 100; }, 0, true, 0,
       "the null device was lost (a fault injected for tests)", false},
      {"rate", [](DeviceConfig& c) { c.faultRateMs = 100; c.faultRateTo = 44100; }, 1, true, 44100,
       "the null device now runs at 44100 Hz (the session is at 48000 Hz; a fault injected for tests)", false},
      {"default", [](DeviceConfig& c) { c.faultDefaultMs = 100; }, 2, false, 0,
       "the default output device changed (a fault injected for tests; this one plays on)", true},
      {"stall before loss", [](DeviceConfig& c) { c.faultStallMs = 100; c.faultLoseMs = 300; }, 5, false, 0, "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Device> device = nullDevice();
    ProbeClient client;
    DeviceConfig config;
    config.realtime = false;
    c.set(config);
    std::string error;
    ASSERT_TRUE(device->open(config, &client, error));
    ASSERT_TRUE(device->start(error));
    // Poll as the live session does while the device's threads report.
    DeviceStatus status;
    for (int i = 0; i < 40; ++i) {
      status = device->status();
      std::this_thread::sleep_for(milliseconds(10));
    }
    status = device->status();
    const int64_t periodsThen = client.periods.load();
    if (c.playsOn) {
      EXPECT_TRUE(waitUntil([&] { return client.periods.load() > periodsThen; }));
    } else {
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(client.periods.load(), periodsThen);
    }
    EXPECT_EQ(status.reports, c.kind == 5 ? 0u : 1u);
    EXPECT_EQ(status.eventKind, c.kind);
    EXPECT_EQ(status.lost, c.lost);
    EXPECT_EQ(status.eventRate, c.rate);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(status.running);
    const int64_t before = steadyNowNs();
    device->stop();
    EXPECT_LT(steadyNowNs() - before, 500 * 1000000) << "stop ends the fault wait";
    EXPECT_FALSE(device->status().running);
    EXPECT_EQ(device->status().lost, c.lost) << "lost stays until the next open";
    ASSERT_TRUE(device->open(config, &client, error));
    EXPECT_FALSE(device->status().lost);
  }
}

TEST(NullDevice, FreeRunningNeverCountsADropout) {
  std::unique_ptr<Device> device = nullDevice();
  ProbeClient client;
  client.stallMsAt = 10;
  client.stallMs = 50;
  std::string error;
  ASSERT_TRUE(device->open(freeRunning(), &client, error));
  ASSERT_TRUE(device->start(error));
  ASSERT_TRUE(waitUntil([&] { return client.periods.load() >= 2000; }));
  device->stop();
  EXPECT_EQ(device->status().dropouts, 0u);
  EXPECT_EQ(client.dropouts.load(), 0);
}

// One client call that overruns the late limit counts once, however many
// periods the lateness takes to recover: counting every late period would
// give about 8 here (120 ms late, 80 ms allowed, 5.3 ms periods). Up to two
// more are a loaded machine's own late wake-ups.
TEST(NullDevice, APacedOverrunCountsOnce) {
  std::unique_ptr<Device> device = nullDevice();
  ProbeClient client;
  client.stallMsAt = 20;
  client.stallMs = 120;
  DeviceConfig config;
  config.realtime = false;
  config.block = 256;   // 5.3 ms periods
  config.periods = 16;  // a late limit of 15 periods (80 ms) rides over ordinary wake-up delays
  std::string error;
  ASSERT_TRUE(device->open(config, &client, error));
  ASSERT_TRUE(device->start(error));
  ASSERT_TRUE(waitUntil([&] { return client.periods.load() >= 100; }));
  device->stop();
  const uint64_t dropouts = device->status().dropouts;
  EXPECT_GE(dropouts, 1u);
  EXPECT_LE(dropouts, 3u);
  EXPECT_EQ(client.dropouts.load(), static_cast<int64_t>(dropouts));
}

TEST(NullDevice, StartTwiceMakesOneThread) {
  std::unique_ptr<Device> device = nullDevice();
  device->stop();  // without start: returns at once
  std::string error;
  EXPECT_FALSE(device->start(error)) << "never opened: no client to call";
  EXPECT_EQ(error, "the null device is not open");
  EXPECT_FALSE(device->status().running);
  ProbeClient client;
  DeviceConfig config = freeRunning();
  ASSERT_TRUE(device->open(config, &client, error));
  ASSERT_TRUE(device->start(error));
  ASSERT_TRUE(device->start(error));
  ASSERT_TRUE(waitUntil([&] { return client.periods.load() >= 1000; }));
  device->stop();
  EXPECT_EQ(client.threadChanges.load(), 0);
  EXPECT_STREQ(client.threadName, "zent-device");
  EXPECT_FALSE(device->status().running);
  // Started again after a stop, the device runs on.
  const int64_t periods = client.periods.load();
  ASSERT_TRUE(device->start(error));
  ASSERT_TRUE(waitUntil([&] { return client.periods.load() > periods; }));
  device->close();
}

}  // namespace
}  // namespace zent::engine::live
