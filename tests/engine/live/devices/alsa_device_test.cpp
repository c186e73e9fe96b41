// The ALSA device on ALSA's null PCM (no sound card needed; not paced, so
// periods run back to back): the IO thread allocates nothing over 10,000
// periods, an xrun under the thread is counted once and the client plays
// on, an unplug is reported lost once and the client is not called after
// it, and so is a device that goes wrong for good (an error, a prepare that
// fails, xruns no restart mends, no room for 0.5 s), each with its reason;
// a PCM that does not exist is "missing". Xruns and unplugs come
// from substituted PCM calls. A device narrowed to int16 or packed int24
// and a period that is not the block plays hand-worked samples through the
// block adapter. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/live/devices/alsa_device.h"
#include "engine/live/devices/alsa_pcm.h"
#include "engine/live/devices/device_rules.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/waits.h"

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
const AlsaIoCalls kFaulty = {faultyRead, faultyWrite, snd_pcm_prepare, snd_pcm_resume, snd_pcm_wait, snd_pcm_delay};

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
  // The loss is marked, counted and then told to the client: wait for all three.
  zent::test::waitUntil([&] { return client.lostEvents.load() > 0; });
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

// A device that goes wrong for good from its 20th write on, each way the
// IO thread tells a lost device from a dropout: an error that is not an
// xrun's, an xrun whose prepare fails, xruns that no restart mends, and a
// PCM that never has room again (an audio server that went away leaves its
// plug-in so). Each is reported lost once, with its reason, and the client
// is not called after it.
struct LossCase {
  const char* name;
  snd_pcm_sframes_t writeResult;  // from the 20th write on
  int prepareResult;              // of every prepare after it
  const char* message;            // after the PCM's name
};
constexpr const char* kNullName = "Discard all samples (playback) or generate zero samples (capture)";
std::atomic<int64_t> lossWrites{0};
std::atomic<snd_pcm_sframes_t> lossResult{0};
std::atomic<int> lossPrepare{0};

snd_pcm_sframes_t losingWrite(snd_pcm_t* pcm, const void* frames, snd_pcm_uframes_t count) {
  if (lossWrites.fetch_add(1) >= 20) return lossResult.load();
  return snd_pcm_writei(pcm, frames, count);
}
int losingPrepare(snd_pcm_t* pcm) { return lossWrites.load() > 20 ? lossPrepare.load() : snd_pcm_prepare(pcm); }
int noRoom(snd_pcm_t*, int timeoutMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  return 0;
}
const AlsaIoCalls kLosing = {snd_pcm_readi, losingWrite, losingPrepare, snd_pcm_resume, noRoom, snd_pcm_delay};

TEST(AlsaDevice, ADeviceThatGoesWrongForGoodIsLost) {
  const LossCase cases[] = {
      {"an error", -EIO, 0, " failed while playing: Input/output error (error 5)"},
      {"a prepare that fails", -EPIPE, -EIO, " could not be started again after an xrun: Input/output error"},
      {"xruns in a row", -EPIPE, 0, " keeps failing: 3 xruns in a row with no audio moved"},
      {"no room", -EAGAIN, 0, " stopped moving audio: no period for 0.5 s"},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    lossWrites = 0;
    lossResult = c.writeResult;
    lossPrepare = c.prepareResult;
    std::unique_ptr<Device> device = makeAlsaDevice(kLosing);
    CountingClient client;
    std::string error;
    ASSERT_TRUE(device->open(nullPcm(0), &client, error)) << error;
    ASSERT_TRUE(device->start(error));
    ASSERT_TRUE(zent::test::waitUntil([&] { return client.lostEvents.load() > 0; }));
    const int64_t calledBefore = client.periods.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const DeviceStatus status = device->status();
    device->stop();
    device->close();
    EXPECT_TRUE(status.lost);
    EXPECT_EQ(status.reports, 1u);
    EXPECT_EQ(status.message, kNullName + std::string(c.message));
    EXPECT_EQ(client.periods.load(), calledBefore);
    EXPECT_LE(calledBefore, 22);  // 19 periods after the silence, and one a restart's xrun
  }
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

// A device narrowed to one integer format and a period that is not the
// block, as a sound card would force. The substituted calls feed each read
// from a table of raw samples and keep every byte written; the client
// plays input 0 at half level plus a quarter and input 1 at double level.
// The expected samples are worked by hand: the adapter delays the output
// by one block (the first block is silence), and the buffer starts with
// its silent periods.
struct RawCase {
  int format;
  int bytes;
  int period;
  std::vector<int32_t> in;   // channel 0 and 1 alternating, cycled
  std::vector<int32_t> out;  // what each of them plays
};

std::vector<int32_t> rawIn;
int rawBytes = 0;
std::atomic<int64_t> framesRead{0};
std::atomic<int64_t> framesBeforeFirstRead{-1};
std::vector<unsigned char> written;
std::atomic<int64_t> framesWritten{0};
constexpr int64_t kRawFrames = 4000;

int32_t readRaw(const unsigned char* p, int bytes) {
  if (bytes == 2) return static_cast<int16_t>(p[0] | p[1] << 8);
  const int32_t v = p[0] | p[1] << 8 | p[2] << 16;
  return v >= 0x800000 ? v - 0x1000000 : v;
}

snd_pcm_sframes_t tableRead(snd_pcm_t*, void* frames, snd_pcm_uframes_t count) {
  if (framesBeforeFirstRead.load() < 0) framesBeforeFirstRead = framesWritten.load();
  auto* out = static_cast<unsigned char*>(frames);
  for (snd_pcm_uframes_t f = 0; f < count; ++f) {
    for (int c = 0; c < 2; ++c) {
      const int64_t i = (framesRead.load() + static_cast<int64_t>(f)) * 2 + c;
      const int32_t v = rawIn[static_cast<size_t>(i % static_cast<int64_t>(rawIn.size()))];
      for (int b = 0; b < rawBytes; ++b) out[(f * 2 + c) * rawBytes + b] = static_cast<unsigned char>(v >> (8 * b));
    }
  }
  framesRead += static_cast<int64_t>(count);
  return static_cast<snd_pcm_sframes_t>(count);
}

snd_pcm_sframes_t tableWrite(snd_pcm_t*, const void* frames, snd_pcm_uframes_t count) {
  const int64_t at = framesWritten.load();
  const int64_t room = std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(count), kRawFrames - at));
  std::memcpy(written.data() + at * 2 * rawBytes, frames, static_cast<size_t>(room * 2 * rawBytes));
  framesWritten += room;
  return static_cast<snd_pcm_sframes_t>(count);
}
const AlsaIoCalls kTable = {tableRead, tableWrite, snd_pcm_prepare, snd_pcm_resume, snd_pcm_wait, snd_pcm_delay};

TEST(AlsaDevice, IntegerDeviceWithAnotherPeriodPlaysThroughTheBlockAdapter) {
  // int16: v / 32768 in; 0.25 -> 8192, half of v added, ties to even
  // (3 -> 8193.5 -> 8194); double level clamps at 32767 and -32768.
  // Packed int24: v / 2^23 in; 0.25 -> 2^21; 8388607 -> 6291455.5 -> 6291456.
  const std::vector<RawCase> cases = {
      {kInt16, 2, 48, {0, 0, 1, 3, 3, -20000, -32768, 20000, 32767, -1, -3, 16383},
       {8192, 0, 8192, 6, 8194, -32768, -8192, 32767, 24576, -2, 8190, 32766}},
      {kInt24, 3, 80, {0, 0, 1, 3, 3, -5000000, -8388608, 5000000, 8388607, -1, -3, 4194303},
       {2097152, 0, 2097152, 6, 2097154, -8388608, -2097152, 8388607, 6291456, -2, 2097150, 8388606}},
  };
  for (const RawCase& test : cases) {
    SCOPED_TRACE(test.format);
    rawIn = test.in;
    rawBytes = test.bytes;
    framesRead = 0;
    framesBeforeFirstRead = -1;
    framesWritten = 0;
    written.assign(static_cast<size_t>(kRawFrames) * 2 * test.bytes, 0xAA);
    AlsaLimits limits;
    limits.formats = {test.format};
    limits.minPeriod = test.period;
    limits.maxPeriod = test.period;
    std::unique_ptr<Device> device = makeAlsaDevice(kTable, limits);
    DeviceConfig config = nullPcm(2);
    config.block = 64;
    class Client : public DeviceClient {
     public:
      void process(const float* const* inputs, int, float* const* outputs, int, int frames) override {
        for (int j = 0; j < frames; ++j) {
          outputs[0][j] = inputs[0][j] * 0.5f + 0.25f;
          outputs[1][j] = inputs[1][j] * 2.0f;
        }
      }
      void dropout() override {}
    } client;
    std::string error;
    ASSERT_TRUE(device->open(config, &client, error)) << error;
    const DeviceDescription d = device->describe();
    EXPECT_EQ(d.period, test.period);
    EXPECT_EQ(d.block, 64);
    EXPECT_EQ(d.outputParts.adapter, 64);
    ASSERT_TRUE(device->start(error)) << error;
    for (int i = 0; i < 20000 && framesWritten.load() < kRawFrames; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    device->stop();
    device->close();
    ASSERT_EQ(framesWritten.load(), kRawFrames);
    const int64_t silent = framesBeforeFirstRead.load();
    EXPECT_EQ(silent % test.period, 0);
    EXPECT_GE(silent, test.period);
    int mismatches = 0;
    for (int64_t f = 0; f < kRawFrames && mismatches < 5; ++f) {
      for (int c = 0; c < 2; ++c) {
        const int32_t got = readRaw(written.data() + (f * 2 + c) * test.bytes, test.bytes);
        const int64_t played = f - silent - 64;  // the input frame this one answers
        const int32_t want =
            played < 0 ? 0 : test.out[static_cast<size_t>((played * 2 + c) % static_cast<int64_t>(test.out.size()))];
        if (got != want) {
          ++mismatches;
          ADD_FAILURE() << "frame " << f << " channel " << c << ": " << got << " instead of " << want;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zent::engine::live
