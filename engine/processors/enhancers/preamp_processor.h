// What "zent-pre" and "zent-pre-prime" share around their channel pair:
// preparation of the channels and dry buffers, the meter set of N values
// published on the 128-sample grid (and by MeteredProcessor when overdue), and
// the reading of the engine's latency. Real-time rules as for every
// processor: prepare allocates, nothing else does.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "engine/processors/enhancers/preamp_pair.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/processor.h"
#include "engine/processors/signal.h"

namespace zent::dsp {

template <int N>
class PreampProcessor : public MeteredProcessor<N> {
 protected:
  explicit PreampProcessor(std::span<const ParameterSpec> specs) : MeteredProcessor<N>(specs, false) {}

  // Builds new channels for the rate and sizes the dry buffers to size
  // samples; false (and nothing changed) for an unusable size or rate. May
  // throw std::bad_alloc, leaving the processor silent. The class ends the
  // prepare with finishPrepare.
  // The heap bytes prepareChannels(..., size) holds.
  static size_t channelBytes(int size) {
    return PreampPair::bytesFor() + 2 * static_cast<size_t>(std::max(size, 0)) * sizeof(double);
  }
  bool prepareChannels(int maxFrames, double sampleRate, int size) {
    this->capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return false;
    auto channels = PreampPair::build(sampleRate);
    for (std::vector<double>& d : dry) d.assign(static_cast<size_t>(size), 0.0);
    pair.adopt(std::move(channels));
    return true;
  }

  // After a block: counts it and publishes when a set is due.
  void endBlock(bool mono, int frames) {
    stereo = !mono;
    this->countMeters(frames);
  }

  virtual std::array<double, N> meterValues() = 0;

  PreampPair pair;
  std::vector<double> dry[2];
  bool stereo = true;

 private:
  void publishMeters() override {
    if (pair.built()) this->meters.publish(meterValues());
  }
};

}  // namespace zent::dsp
