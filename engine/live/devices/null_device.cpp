// The null device: no hardware, a clock of its own on a period thread, an
// optional loopback from its outputs to its inputs after exactly the
// latency it declares (plus an undeclared delay for tests), and faults
// injected through DeviceConfig.
//
// The period thread is the device thread: it alone calls the client and
// touches the planes, the ring and writeFrame. Its loop allocates nothing,
// takes no lock and makes no system call but the clock reads and the
// absolute wait; only carrying out a fault builds a message and reports it.

#include <algorithm>
#include <optional>
#include <thread>

#include "engine/live/devices/backends.h"
#include "engine/live/devices/device_rules.h"
#include "shared/realtime/realtime_scope.h"
#include "shared/realtime/steady_clock.h"
#include "shared/realtime/thread_start.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kFaultPollNs = 5 * kNsPerMs;
constexpr int64_t kShortestResyncNs = 100 * kNsPerMs;
constexpr const char* kInjected = " (a fault injected for tests)";

int64_t deadline(int64_t origin, int32_t ms) { return ms < 0 ? -1 : origin + ms * kNsPerMs; }

bool reached(int64_t due, int64_t now) { return due >= 0 && now >= due; }

// Waits in 5 ms steps until `flag` is set or `until` (if not negative) has
// passed.
void waitFor(const std::atomic<bool>& flag, int64_t until) {
  while (!flag.load(std::memory_order_acquire)) {
    const int64_t now = steadyNowNs();
    if (until >= 0 && now >= until) return;
    sleepUntilNs(until >= 0 ? std::min(until, now + kFaultPollNs) : now + kFaultPollNs);
  }
}

class NullDevice final : public DeviceBase {
 public:
  ~NullDevice() override { stop(); }

  bool open(const DeviceConfig& wanted, DeviceClient* newClient, std::string& error) override {
    if (!refuse(wanted, error)) return false;
    close();
    resetStatus();
    if (wanted.faultInputDenied && wanted.inputs >= 1) {
      denied.store(true, std::memory_order_release);
      return fail(error, std::string("the null device's input was refused for access") + kInjected,
                  kErrorPermission);
    }
    config = wanted;
    if (config.periods < 1) config.periods = 2;
    client = newClient;
    const size_t block = static_cast<size_t>(config.block);
    inputBlock.assign(block * config.inputs, 0.0f);
    outputBlock.assign(block * config.outputs, 0.0f);
    inputPlanes.resize(config.inputs);
    outputPlanes.resize(config.outputs);
    for (int c = 0; c < config.inputs; ++c) inputPlanes[c] = inputBlock.data() + block * c;
    for (int c = 0; c < config.outputs; ++c) outputPlanes[c] = outputBlock.data() + block * c;
    loopbackDelay = (config.periods + 1) * config.block + std::max(config.undeclaredDelay, 0);
    ringFrames = config.loopback ? loopbackDelay + config.block : 0;
    loopbackRing.assign(static_cast<size_t>(ringFrames) * config.outputs, 0.0f);
    writeFrame = 0;
    return true;
  }

  bool start(std::string& error) override {
    if (periodThread.joinable()) return true;
    if (!client) {
      error = "the null device is not open";
      return false;
    }
    stopping.store(false, std::memory_order_release);
    running.store(true, std::memory_order_release);
    if (startThread(periodThread, [this] { runPeriods(); }) &&
        (config.faultDefaultMs < 0 || startThread(faultThread, [this] { runDefaultFault(); }))) {
      return true;
    }
    stop();  // the period thread, if it started, ends before the client goes
    error = kNoDeviceThread;
    return false;
  }

  void stop() override {
    stopping.store(true, std::memory_order_release);
    if (periodThread.joinable()) periodThread.join();
    if (faultThread.joinable()) faultThread.join();
    running.store(false, std::memory_order_release);
  }

  void close() override { stop(); }

  DeviceDescription describe() override {
    DeviceDescription d;
    d.backend = "null";
    d.id = "null";
    d.name = config.loopback ? "null (loopback)" : config.paced ? "null (paced)" : "null (free-running)";
    d.mode = config.paced ? "paced" : "free-running";
    d.format = "float32";
    d.clock = "one clock";
    d.rate = config.rate;
    d.block = config.block;
    d.period = config.block;
    d.inputs = d.deviceInputs = config.inputs;
    d.outputs = d.deviceOutputs = config.outputs;
    d.inputParts.buffer = config.inputs > 0 ? config.block : 0;
    d.outputParts.buffer = config.periods * config.block;
    d.inputLatency = d.inputParts.sum();
    d.outputLatency = d.outputParts.sum();
    d.thread = threadText.load(std::memory_order_acquire);
    return d;
  }

 private:
  // The checks made before anything changes; false fills error and the kind.
  bool refuse(const DeviceConfig& c, std::string& error) {
    if (c.block < 1 || c.rate < 1 || c.outputs < 0 || c.inputs < 0) {
      return fail(error, "the null device needs a block and a rate", kErrorOther);
    }
    if (c.faultRefuse) return fail(error, std::string("the null device refused to open") + kInjected, kErrorOther);
    if (c.faultMissing) return fail(error, std::string("the null device is not connected") + kInjected, kErrorMissing);
    if (c.faultBusy) {
      return fail(error, std::string("the null device is in use by another program") + kInjected, kErrorBusy);
    }
    if (c.block < c.faultMinBlock) {
      return fail(error,
                  "the null device refused a block of " + std::to_string(c.block) + " frames, it takes " +
                      std::to_string(c.faultMinBlock) + " or more" + kInjected,
                  kErrorBuffer);
    }
    return true;
  }

  // Fills the input planes from the ring: input i returns output i
  // loopbackDelay frames later; inputs beyond the outputs stay silent.
  void readLoopback() {
    const int32_t block = config.block;
    for (int i = 0; i < config.inputs; ++i) {
      float* plane = inputBlock.data() + static_cast<size_t>(i) * block;
      for (int32_t j = 0; j < block; ++j) {
        const int64_t frame = writeFrame - loopbackDelay + j;
        plane[j] = i < config.outputs && frame >= 0
                       ? loopbackRing[static_cast<size_t>(frame % ringFrames) * config.outputs + i]
                       : 0.0f;
      }
    }
  }

  void writeLoopback() {
    const int32_t block = config.block;
    for (int32_t j = 0; j < block; ++j) {
      const size_t slot = static_cast<size_t>((writeFrame + j) % ringFrames) * config.outputs;
      for (int c = 0; c < config.outputs; ++c) loopbackRing[slot + c] = outputPlanes[c][j];
    }
    writeFrame += block;
  }

  void runPeriods() {
    nameThisThread("zent-device");
    const int32_t clock = config.clockRate >= 1 ? config.clockRate : config.rate;
    const int64_t period = static_cast<int64_t>(static_cast<double>(config.block) * 1e9 / clock);
    std::optional<RealtimeScope> scope;
    // A free-running thread never waits for its clock: it must not hold a
    // real-time policy, or it starves everything else on its core.
    if (config.realtime && config.paced) {
      scope.emplace(period, period / 2);
      threadText.store(scope->threadClass(), std::memory_order_release);
    } else {
      threadText.store("normal", std::memory_order_release);
    }
    const int64_t lateLimit = (std::max(config.periods, 2) - 1) * period;
    const int64_t resyncLimit = lateLimit + std::max(4 * period, kShortestResyncNs);
    const int64_t start = steadyNowNs();
    const int64_t stallAt = deadline(start, config.faultStallMs);
    const int64_t loseAt = deadline(start, config.faultLoseMs);
    const int64_t rateAt = deadline(start, config.faultRateMs);
    const bool faults = stallAt >= 0 || loseAt >= 0 || rateAt >= 0;
    const bool ring = ringFrames > 0;

    int64_t n = 0;
    int64_t origin = start;
    int64_t previousLateness = 0;
    while (!stopping.load(std::memory_order_acquire)) {
      if (faults) {
        const int64_t now = steadyNowNs();
        if (reached(stallAt, now) || reached(loseAt, now) || reached(rateAt, now)) {
          carryOutFault(now, loseAt, rateAt);
          return;
        }
      }
      const int64_t due = origin + n * period;
      if (config.paced) sleepUntilNs(due);
      if (ring && config.inputs > 0) readLoopback();
      client->process(inputPlanes.data(), config.inputs, outputPlanes.data(), config.outputs, config.block);
      if (ring) writeLoopback();
      ++n;
      if (!config.paced) continue;
      int64_t lateness = steadyNowNs() - due;
      if (lateness > lateLimit) {
        if (lateness > previousLateness) countDropout();
        if (lateness > resyncLimit) {
          origin = steadyNowNs();
          n = 0;
          lateness = 0;
        }
      }
      previousLateness = lateness;
    }
  }

  // The first deadline reached decides; afterwards the client is no longer
  // called until the device is stopped.
  void carryOutFault(int64_t now, int64_t loseAt, int64_t rateAt) {
    const bool alreadyLost = lost.load(std::memory_order_acquire);
    if (reached(loseAt, now) && !alreadyLost) {
      report(true, std::string("the null device was lost") + kInjected, kEventLost, 0);
    } else if (reached(rateAt, now) && !alreadyLost) {
      report(true,
             "the null device now runs at " + std::to_string(config.faultRateTo) + " Hz (the session is at " +
                 std::to_string(config.rate) + " Hz; a fault injected for tests)",
             kEventRate, config.faultRateTo);
    }
    waitFor(stopping, -1);
  }

  void runDefaultFault() {
    waitFor(stopping, steadyNowNs() + config.faultDefaultMs * kNsPerMs);
    if (stopping.load(std::memory_order_acquire) || lost.load(std::memory_order_acquire)) return;
    report(false, "the default output device changed (a fault injected for tests; this one plays on)", kEventDefault,
           0);
  }

  DeviceConfig config;
  std::vector<float> inputBlock;
  std::vector<float> outputBlock;
  std::vector<const float*> inputPlanes;
  std::vector<float*> outputPlanes;
  std::vector<float> loopbackRing;  // frame f, channel c at f * outputs + c
  int32_t loopbackDelay = 0;
  int32_t ringFrames = 0;
  int64_t writeFrame = 0;
  std::thread periodThread;
  std::thread faultThread;
  std::atomic<bool> stopping{false};
  std::atomic<const char*> threadText{"not started"};
};

}  // namespace

std::unique_ptr<Device> makeNullDevice() { return std::make_unique<NullDevice>(); }

std::vector<DeviceInfo> listNullDevices(std::string&) {
  DeviceInfo info;
  info.backend = info.id = info.name = "null";
  info.inputs = 64;
  info.outputs = 64;
  info.defaultInput = true;
  info.defaultOutput = true;
  info.rates = standardRatesIn({{8000.0, 384000.0}});
  info.currentRate = 48000;
  info.minBlock = 1;
  info.maxBlock = 8192;
  info.blocks = blockSizesIn(16, 8192);
  info.note = "no hardware: for tests";
  return {info};
}

}  // namespace zent::engine::live
