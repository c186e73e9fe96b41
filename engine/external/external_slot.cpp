/*
 * Sends one generation's calls to the shared insert while the slot is active; otherwise it replays
 * the insert's tap or passes its input. Tempo and meter are only stored until activate() hands
 * them over, whereas bypass, position and side chain go to the insert again with each active
 * block, so they must be set before process(). MIDI and parameter changes are not stored: an
 * inactive slot refuses or drops them.
 */
#include "engine/external/external_slot.h"

#include <algorithm>
#include <cstring>

namespace zent::engine::live {

void ExternalSlot::prepare(int32_t, int32_t channelCount, double) { channels = channelCount == 1 ? 1 : 2; }

void ExternalSlot::setPosition(int64_t frame, bool isPlaying) {
  position = frame;
  playing = isPlaying;
}

void ExternalSlot::activate() {
  hasPlayed = true;
  insert.activeSlot = this;
  // Both ends of the tap restart here, so the slot that loses the insert replays from the first
  // block this one records.
  insert.tapWrite = insert.tapRead = 0;
  insert.automation = &automation;
  insert.chaseRequest = true;
  // A map of one point goes over as a constant tempo, since setTempoMap() has already copied that
  // point into the meter fields.
  if (tempoCount >= 2) {
    insert.setTempoMap(tempoMap, tempoCount);
  } else {
    insert.setMeter(meterNumerator, meterDenominator, tempo);
  }
  if (!delayRing.left.empty()) insert.adoptDelayRing(delayRing);
}

void ExternalSlot::setMeter(int32_t numerator, int32_t denominator, double bpm) {
  meterNumerator = numerator;
  meterDenominator = denominator;
  tempo = bpm;
  tempoCount = 0;
}

void ExternalSlot::setTempoMap(const TempoMapPoint* points, int32_t count) {
  if (count <= 0) return;
  tempo = points[0].bpm;
  meterNumerator = points[0].num;
  meterDenominator = points[0].den;
  tempoCount = std::min(count, 128);
  std::copy(points, points + tempoCount, tempoMap);
}

void ExternalSlot::setSideChain(const double* left, const double* right) {
  sideLeft = left;
  sideRight = right;
}

bool ExternalSlot::queueMidi(uint32_t message, int64_t length) { return active() && insert.queueMidi(message, length); }

int32_t ExternalSlot::takeMidiOut(const MidiOutEvent** events) {
  if (active()) return insert.takeMidiOut(events);
  *events = nullptr;
  return 0;
}

bool ExternalSlot::addMidi(uint32_t message, int32_t frame) { return active() && insert.addMidi(message, frame); }

void ExternalSlot::setParameter(int32_t id, double value) {
  if (active()) insert.setParameter(id, value);
}

void ExternalSlot::process(const double* const* inputs, double* const* outputs, int32_t frames) {
  const size_t n = static_cast<size_t>(std::max(frames, 0));
  const int32_t tapLength = static_cast<int32_t>(insert.tapLeft.size());
  if (active()) {
    insert.bypass = bypass;
    insert.setPosition(position, playing);
    insert.setSideChain(sideLeft, sideRight);
    insert.process(inputs, outputs, frames);
    // Blocks enter the tap whole or not at all: with a tap of 4096 frames and blocks of 512, eight
    // fit and the ninth (4608) is left out.
    if (insert.tapWrite + frames <= tapLength) {
      const size_t at = static_cast<size_t>(insert.tapWrite);
      std::memcpy(insert.tapLeft.data() + at, outputs[0], n * sizeof(double));
      std::memcpy(insert.tapRight.data() + at, outputs[channels == 2 ? 1 : 0], n * sizeof(double));
      insert.tapWrite += frames;
    }
    return;
  }
  // With 512 frames recorded and already replayed, the next 512 would need 1024, so the input
  // passes instead.
  if (hasPlayed && insert.tapRead + frames <= insert.tapWrite) {
    const size_t at = static_cast<size_t>(insert.tapRead);
    std::memcpy(outputs[0], insert.tapLeft.data() + at, n * sizeof(double));
    if (channels == 2) std::memcpy(outputs[1], insert.tapRight.data() + at, n * sizeof(double));
    insert.tapRead += frames;
    return;
  }
  for (int32_t c = 0; c < channels; ++c) {
    if (outputs[c] != inputs[c]) std::memmove(outputs[c], inputs[c], n * sizeof(double));
  }
}

}  // namespace zent::engine::live
