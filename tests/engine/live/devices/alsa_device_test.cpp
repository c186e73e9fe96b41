// The ALSA device on ALSA's null PCM (no sound card needed; not paced, so
// periods run back to back): the IO thread allocates nothing over 10,000
// periods, an xrun under the thread is counted once and the client plays
// on, an unplug is reported lost once and the client is not called after
// it, and a PCM that does not exist is "missing". Xruns and unplugs come
// from substituted PCM calls. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/live/devices/alsa_device.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

constexpr int64_t kPeriods = 10000;

class CountingClient : public DeviceClient {
 public:
  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override {
    const int64_t n = periods.load(std::memory_order_relaxed);
    if (trap && n == 0) test::armThread(allocations);
    for (int c = 0; c < outputCount; ++c) {
      for (int j = 0; j < frames; ++j) outputs[c][j] = c < inputCount ? inputs[c][j] * 0.5f + 0.25f : 0.25f;
    }
    if (trap && n == kPeriods) test::disarmThread();
    periods.store(n + 1, std::memory_order_release);
  }
  void dropout() override { dropouts.fetch_add(1, std::memory_order_relaxed); }
  void deviceEvent(bool lost, const std::string&) override {
    if (lost) lostEvents.fetch_add(1, std::memory_order_relaxed);
  }

  bool trap = false;
  std::atomic<int64_t> periods{0};
  std::atomic<int64_t> dropouts{0};
  std::atomic<int64_t> lostEvents{0};
  std::atomic<long> allocations{0};
};

DeviceConfig nullPcm(int inputs) {
  DeviceConfig config;
  config.deviceId = "null";
  config.inputs = inputs;
  config.outputs = 2;
  config.realtime = false;  // no budget for SCHED_FIFO on a small CI machine
  return config;
}

void runUntil(Device& device, const CountingClient& client, int64_t periods) {
  for (int i = 0; i < 60000 && client.periods.load(std::memory_order_acquire) <= periods; ++i) {
    device.status();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(AlsaDevice, IoThreadAllocatesNothingOverTenThousandPeriods) {
  for (const int block : {64, 512}) {
    SCOPED_TRACE(block);
    std::unique_ptr<Device> device = makeAlsaDevice(alsaSystemIoCalls());
    DeviceConfig config = nullPcm(2);
    config.block = block;
    CountingClient client;
    client.trap = true;
    std::string error;
    ASSERT_TRUE(device->open(config, &client, error)) << error;
    ASSERT_TRUE(device->start(error)) << error;
    runUntil(*device, client, kPeriods);
    device->stop();
    device->close();
    ASSERT_GT(client.periods.load(), kPeriods);
    EXPECT_EQ(client.allocations.load(), 0);
    EXPECT_EQ(client.dropouts.load(), 0);
  }
}

// Substituted calls: the read at period kXrunAt fails with an xrun, the
// write at period kUnplugAt (when set) finds the device gone.
constexpr int64_t kXrunAt = 100;
std::atomic<int64_t> reads{0};
std::atomic<int64_t> writes{0};
std::atomic<int64_t> unplugAt{-1};

snd_pcm_sframes_t faultyRead(snd_pcm_t* pcm, void* frames, snd_pcm_uframes_t count) {
  if (reads.fetch_add(1) == kXrunAt) return -EPIPE;
  return snd_pcm_readi(pcm, frames, count);
}
snd_pcm_sframes_t faultyWrite(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count) {
  const int64_t n = writes.fetch_add(1);
  if (unplugAt.load() >= 0 && n >= unplugAt.load()) return -ENODEV;
  return snd_pcm_writei(pcm, frames, count);
}
const AlsaIoCalls kFaulty = {faultyRead, faultyWrite, snd_pcm_prepare, snd_pcm_resume};

TEST(AlsaDevice, XrunCountedOnceAndPlaysOn) {
  reads = 0;
  writes = 0;
  unplugAt = -1;
  std::unique_ptr<Device> device = makeAlsaDevice(kFaulty);
  CountingClient client;
  std::string error;
  ASSERT_TRUE(device->open(nullPcm(1), &client, error)) << error;
  ASSERT_TRUE(device->start(error));
  runUntil(*device, client, 1000);
  device->stop();
  EXPECT_GT(client.periods.load(), 1000);
  EXPECT_EQ(client.dropouts.load(), 1);
  EXPECT_EQ(device->status().dropouts, 1u);
  EXPECT_FALSE(device->status().lost);
}

TEST(AlsaDevice, UnplugReportedOnceThenTheClientRests) {
  reads = 0;
  writes = 0;
  unplugAt = 50;
  std::unique_ptr<Device> device = makeAlsaDevice(kFaulty);
  CountingClient client;
  std::string error;
  ASSERT_TRUE(device->open(nullPcm(0), &client, error)) << error;
  ASSERT_TRUE(device->start(error));
  for (int i = 0; i < 5000 && !device->status().lost; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int64_t calledBefore = client.periods.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const DeviceStatus status = device->status();
  device->stop();
  EXPECT_TRUE(status.lost);
  EXPECT_EQ(status.reports, 1u);
  EXPECT_EQ(status.eventKind, kEventLost);
  EXPECT_EQ(status.message, "Discard all samples (playback) or generate zero samples (capture) was unplugged");
  EXPECT_EQ(client.lostEvents.load(), 1);
  EXPECT_EQ(client.periods.load(), calledBefore);
  EXPECT_LE(calledBefore, 50);  // the silence the buffer starts with takes a write too
}

TEST(AlsaDevice, APcmThatDoesNotExistIsMissing) {
  std::unique_ptr<Device> device = makeAlsaDevice(alsaSystemIoCalls());
  DeviceConfig config = nullPcm(0);
  config.deviceId = "zent_nothing";
  CountingClient client;
  std::string error;
  EXPECT_FALSE(device->open(config, &client, error));
  EXPECT_EQ(error.rfind("ALSA: cannot open zent_nothing for playback", 0), 0u) << error;
  EXPECT_EQ(device->errorKind(), kErrorMissing);
  EXPECT_FALSE(device->start(error));
}

// ALSA cannot link the null PCM to another one, so the input runs on its
// own thread into the drift queue.
TEST(AlsaDevice, AnInputOnAnotherClockGoesThroughTheDriftQueue) {
  std::unique_ptr<Device> device = makeAlsaDevice(alsaSystemIoCalls());
  DeviceConfig config = nullPcm(2);
  config.inputDeviceId = "plug:null";
  CountingClient client;
  std::string error;
  ASSERT_TRUE(device->open(config, &client, error)) << error;
  const DeviceDescription d = device->describe();
  EXPECT_EQ(d.mode, "aggregate");
  EXPECT_EQ(d.clock, "two devices: the input resampled to the output's clock");
  EXPECT_EQ(d.inputId, "plug:null");
  EXPECT_EQ(d.inputParts.fifo, 128);
  ASSERT_TRUE(device->start(error)) << error;
  runUntil(*device, client, 2000);
  device->stop();
  device->close();
  EXPECT_GT(client.periods.load(), 2000);
  EXPECT_FALSE(device->status().lost);
}

TEST(AlsaDevice, DescribesTheNullPcm) {
  std::unique_ptr<Device> device = makeAlsaDevice(alsaSystemIoCalls());
  CountingClient client;
  std::string error;
  ASSERT_TRUE(device->open(nullPcm(1), &client, error)) << error;
  const DeviceDescription d = device->describe();
  EXPECT_EQ(d.backend, "alsa");
  EXPECT_EQ(d.id, "null");
  EXPECT_EQ(d.mode, "device");
  EXPECT_EQ(d.clock, "one clock");
  EXPECT_EQ(d.period, 64);
  EXPECT_EQ(d.outputParts.buffer, 128);
  EXPECT_EQ(d.inputParts.buffer, 64);
  EXPECT_EQ(d.rateBefore, 0);
}

}  // namespace
}  // namespace zent::engine::live
