// One round-trip measurement on a device opened for it: play a click train
// on one output, record one input, find the clicks.
//
// measureRoundTrip drives the device from the calling thread (open, start,
// poll, stop, describe, close); RoundTripClient plays and records on the
// device thread without allocating or locking (the recording is allocated
// when the client is made).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/live/devices/click_train.h"
#include "engine/live/devices/device.h"

namespace zent::engine::live {

class RoundTripClient final : public DeviceClient {
 public:
  // The train is not owned and must outlive the client.
  RoundTripClient(const ClickTrain& train, int inputChannel, int outputChannel);

  // Plays the train on outputChannel (other outputs silent) and records
  // inputChannel (0 when the device has no such input) while the run lasts.
  void process(const float* const* inputs, int inputCount, float* const* outputs, int outputCount,
               int frames) override;
  void dropout() override;

  const ClickTrain& train;
  const int32_t inputChannel;
  const int32_t outputChannel;
  std::vector<float> recording;      // totalFrames long; read after the device stopped
  std::atomic<int64_t> position{0};  // frames of the run processed so far
  std::atomic<uint64_t> xruns{0};    // dropout calls
};

// Opens the backend's device with config, plays the train of settings at
// config.rate and analyses what came back. `before` (may be null) receives
// the device's description shortly after start, `after` the one after the
// run. False with error when the backend or the device refuses, when the
// device is lost during the run, or when it stops calling back for more
// than 2 s.
bool measureRoundTrip(const std::string& backend, const DeviceConfig& config, const ClickTrainSettings& settings,
                      RoundTripResult& result, DeviceDescription& after, uint64_t& xruns, std::string& error,
                      DeviceDescription* before);

}  // namespace zent::engine::live
