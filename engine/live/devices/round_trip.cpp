/*
 * Runs one measurement across two threads. The device's thread enters process, which plays the
 * train and fills the recording, while measureRoundTrip sleeps and polls on the calling thread.
 * The atomic position joins the two: it advances block by block, and both the end of the run and a
 * stall are read from it. The recording goes to analyzeRoundTrip only after the device has stopped
 * and the whole train has been processed.
 */
#include "engine/live/devices/round_trip.h"

#include <chrono>
#include <thread>

#include "engine/live/devices/backend_table.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kBeforeWaitNs = 50 * kNsPerMs;
constexpr int64_t kStallNs = 2000 * kNsPerMs;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

RoundTripClient::RoundTripClient(const ClickTrain& playing, int input, int output)
    : train(playing),
      inputChannel(input),
      outputChannel(output),
      recording(static_cast<size_t>(playing.totalFrames()), 0.0f) {}

void RoundTripClient::process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
                              int frames) {
  // Relaxed is enough here because process is the only writer of position.
  const int64_t at = position.load(std::memory_order_relaxed);
  for (int c = 0; c < outputCount; ++c) {
    float* plane = outputs[c];
    if (c == outputChannel) {
      for (int j = 0; j < frames; ++j) plane[j] = train.sampleAt(at + j);
    } else {
      for (int j = 0; j < frames; ++j) plane[j] = 0.0f;
    }
  }
  const float* input = inputChannel < inputCount ? inputs[inputChannel] : nullptr;
  const int64_t size = static_cast<int64_t>(recording.size());
  // Blocks can keep arriving after the train has ended; the bound on size drops their samples, so
  // the vector never grows on the device thread.
  for (int j = 0; j < frames && at + j < size; ++j) recording[at + j] = input ? input[j] : 0.0f;
  // Stored last, so a thread that sees the new position also sees the samples written before it.
  position.store(at + frames, std::memory_order_release);
}

void RoundTripClient::dropout() { xruns.fetch_add(1, std::memory_order_relaxed); }

bool measureRoundTrip(const std::string& backend, const DeviceConfig& config, const ClickTrainSettings& settings,
                      RoundTripResult& result, DeviceDescription& after, uint64_t& xruns, std::string& error,
                      DeviceDescription* before) {
  std::unique_ptr<Device> device = openDevice(backend, error);
  if (!device) return false;
  ClickTrain train;
  train.build(settings, config.rate);
  // The client sizes its recording from totalFrames, so the train has to be built first.
  RoundTripClient client(train, settings.inputChannel, settings.outputChannel);
  if (!device->open(config, &client, error)) return false;
  if (!device->start(error)) {
    device->close();
    return false;
  }

  if (before) {
    const int64_t begun = steadyNowNs();
    // Ends at the earliest of 50 ms, half the lead-in before the first click, or a lost device.
    while (steadyNowNs() - begun < kBeforeWaitNs &&
           client.position.load(std::memory_order_acquire) < train.leadFrames / 2) {
      if (device->status().lost) break;
      sleepMs(1);
    }
    *before = device->describe();
  }

  const int64_t total = train.totalFrames();
  int64_t seen = client.position.load(std::memory_order_acquire);
  int64_t stallClock = steadyNowNs();
  // Each advance of position restarts the stall clock, so a slow run continues and only 2 s
  // without progress ends it.
  while (client.position.load(std::memory_order_acquire) < total) {
    if (device->status().lost) break;
    sleepMs(10);
    const int64_t now = client.position.load(std::memory_order_acquire);
    if (now != seen) {
      seen = now;
      stallClock = steadyNowNs();
    } else if (steadyNowNs() - stallClock > kStallNs) {
      break;
    }
  }

  // Read before stop, so that it describes the run and not the shutdown.
  const DeviceStatus final = device->status();
  device->stop();
  after = device->describe();
  device->close();
  xruns = client.xruns.load(std::memory_order_relaxed);
  if (final.lost) {
    error = "the device was lost while measuring: " + final.message;
    return false;
  }
  if (client.position.load(std::memory_order_acquire) < total) {
    error = "the device stopped calling back while measuring";
    return false;
  }
  result = analyzeRoundTrip(train, client.recording);
  return true;
}

}  // namespace zent::engine::live
