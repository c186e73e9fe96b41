// A track insert played through the audio interface: the track's signal at
// the insert's place goes out on device outputs (the send, which the engine
// collects after each block) and comes back on device inputs (the return),
// mixed with the dry signal delayed by the insert's declared round trip.
//
// Real time: process neither allocates nor locks; prepare sizes the send
// buffer and the dry ring for the block.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/stream/processor.h"

namespace zent::engine::live {

// The device inputs of the block an engine is processing, which its
// hardware inserts read their returns from.
struct HardwareInputs {
  const double* const* channels = nullptr;
  int32_t count = 0;
  int64_t block = -1;
};

class HardwareInsert final : public Processor {
 public:
  // out/in: first device output and input; channels 1 (mono) or 2.
  // returnGain is negative for an inverted return; latency < 0 counts as 0;
  // mix is clamped to 0..1.
  HardwareInsert(int32_t out, int32_t in, int32_t channels, double send, double returnGain, int32_t latency,
                 double mix);

  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  int32_t latency() const override { return latencyFrames; }
  bool isIdle() const override { return false; }

  // The engine's input context for the blocks it processes; null unbinds.
  void bind(const HardwareInputs* context) { inputs = context; }
  // The send of `channel` (0 or 1) for the block in `stamp`.
  const double* sendChannel(int32_t channel) const { return sendBuffer.data() + channel * capacity; }

  const int32_t out;
  const int32_t in;
  const int32_t channels;
  const double send;
  const double returnGain;
  const int32_t latencyFrames;
  const double mix;
  int64_t stamp = -1;  // the engine block sendBuffer holds

 private:
  const HardwareInputs* inputs = nullptr;
  int32_t capacity = 1;
  std::vector<double> sendBuffer;  // 2 x capacity
  int32_t written = 0;
  std::vector<double> dryRing;     // 2 x ringLength
  int32_t ringLength = 1;
  int32_t ringIndex = 0;
};

}  // namespace zent::engine::live
