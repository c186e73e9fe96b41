/*
 * Gives the optional processor operations their shared behaviour, so a class must define only
 * prepare and process; the defaults report no delay, no MIDI and no idleness.
 */
#include "engine/stream/processor.h"

#include "engine/stream/processor_tempo.h"

namespace zent::engine::live {

Processor::~Processor() = default;
void Processor::setPosition(int64_t, bool) {}
void Processor::activate() {}
void Processor::setMeter(int32_t, int32_t, double) {}

void Processor::setTempoMap(const TempoMapPoint* points, int32_t count) {
  // A class that overrides setMeter alone still gets the opening tempo; a null or empty map leaves
  // the earlier metre standing.
  if (points != nullptr && count > 0) setMeter(points[0].num, points[0].den, points[0].bpm);
}

void Processor::setSideChain(const double*, const double*) {}
bool Processor::queueMidi(uint32_t, int64_t) { return false; }

int32_t Processor::takeMidiOut(const MidiOutEvent** events) {
  if (events != nullptr) *events = nullptr;
  return 0;
}

bool Processor::addMidi(uint32_t, int32_t) { return false; }
void Processor::setParameter(int32_t, double) {}
int32_t Processor::latency() const { return 0; }
bool Processor::isIdle() const { return false; }

}  // namespace zent::engine::live
