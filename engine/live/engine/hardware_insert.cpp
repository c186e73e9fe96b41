/*
 * Sends the track's signal to a buffer for the device outputs and replaces it with the device
 * return, blended with a delayed copy of the input. A block may arrive in several process calls:
 * written is the offset of the next piece, and the block number from the bound context tells when
 * to start over. prepare must run first, and no call may exceed its maxFrames.
 */
#include "engine/live/engine/hardware_insert.h"

#include <algorithm>

namespace zent::engine::live {

HardwareInsert::HardwareInsert(int32_t out_, int32_t in_, int32_t channels_, double send_, double returnGain_,
                               int32_t latency_, double mix_)
    : out(out_),
      in(in_),
      channels(channels_ == 1 ? 1 : 2),
      send(send_),
      returnGain(returnGain_),
      latencyFrames(std::max(latency_, 0)),
      mix(std::clamp(mix_, 0.0, 1.0)) {}

void HardwareInsert::prepare(int32_t maxFrames, int32_t, double) {
  capacity = std::max(maxFrames, 1);
  sendBuffer.assign(2 * static_cast<size_t>(capacity), 0.0);
  written = 0;
  stamp = -1;
  // The ring holds the latency plus one block, so a whole piece can be written before the delayed
  // samples are read without overwriting them.
  ringLength = latencyFrames + capacity;
  dryRing.assign(2 * static_cast<size_t>(ringLength), 0.0);
  ringIndex = 0;
}

void HardwareInsert::process(const double* const* inputs_, double* const* outputs, int32_t frames) {
  const int64_t b = inputs != nullptr ? inputs->block : -1;
  if (b != stamp || written + frames > capacity) {
    stamp = b;
    written = 0;
    std::fill(sendBuffer.begin(), sendBuffer.end(), 0.0);
  }
  // Send and return use the same offset, so each piece lines up with its place in the device
  // block.
  const int32_t w = written;
  const double* inL = inputs_[0];
  const double* inR = inputs_[1];
  double* sendL = sendBuffer.data() + w;
  double* sendR = sendBuffer.data() + capacity + w;
  const int32_t r0 = ringIndex;
  int32_t k = r0;
  for (int32_t i = 0; i < frames; ++i) {
    // Mono sends the average of both sides: 0.4 and 0.2 at send 1 give 0.3. The second plane stays
    // zero.
    if (channels == 1) {
      sendL[i] = (inL[i] + inR[i]) * (send * 0.5);
    } else {
      sendL[i] = send * inL[i];
      sendR[i] = send * inR[i];
    }
    dryRing[static_cast<size_t>(k)] = inL[i];
    dryRing[static_cast<size_t>(ringLength + k)] = inR[i];
    if (++k == ringLength) k = 0;
  }
  ringIndex = static_cast<int32_t>((static_cast<int64_t>(r0) + frames) % ringLength);

  const double* returnL = nullptr;
  const double* returnR = nullptr;
  if (inputs != nullptr && inputs->channels != nullptr) {
    if (in < inputs->count) returnL = inputs->channels[in];
    if (channels == 1) {
      returnR = returnL;
    } else if (in + 1 < inputs->count) {
      returnR = inputs->channels[in + 1];
    }
  }
  double* outL = outputs[0];
  double* outR = outputs[1];
  for (int32_t i = 0; i < frames; ++i) {
    outL[i] = returnL != nullptr ? returnGain * returnL[w + i] : 0.0;
    outR[i] = returnR != nullptr ? returnGain * returnR[w + i] : 0.0;
  }
  if (mix < 1.0) {
    // With latency 100 and capacity 64 the ring is 164 long; a piece written from 0 reads its dry
    // signal from 64, which is 100 frames back.
    int32_t d = static_cast<int32_t>((static_cast<int64_t>(ringLength) + r0 - latencyFrames) % ringLength);
    const double dry = 1.0 - mix;
    for (int32_t i = 0; i < frames; ++i) {
      outL[i] = dryRing[static_cast<size_t>(d)] * dry + mix * outL[i];
      outR[i] = dryRing[static_cast<size_t>(ringLength + d)] * dry + mix * outR[i];
      if (++d == ringLength) d = 0;
    }
  }
  written += frames;
}

}  // namespace zent::engine::live
