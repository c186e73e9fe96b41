// The live processor one graph generation plays a kept ExternalInsert
// through. The session keeps one insert per plug-in instance across graph
// generations; each generation has its own slot for it. Exactly one slot
// plays the insert at a time (the one reset last); during a hand-over the
// other replays what the active slot recorded in the insert's tap, so two
// generations running the same block hear the same plug-in output without
// the plug-in processing it twice, and passes its input once the tap runs
// dry. The slot keeps its generation's automation, notes, tempo, meter,
// bypass and delay ring, and hands them to the insert when it takes over.
//
// Threads: built on a control thread; every operation after that on the
// thread that runs its generation's engine, without allocation or lock.
// Destroying a slot never touches the insert.
#pragma once

#include <cstdint>

#include "engine/external/external_insert.h"

namespace zent::engine::live {

class ExternalSlot final : public Processor {
 public:
  explicit ExternalSlot(ExternalInsert& insert) : insert(insert) {}

  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setPosition(int64_t frame, bool playing) override;
  // Takes the insert over (the engine calls it before the generation starts).
  void activate() override;
  void setMeter(int32_t numerator, int32_t denominator, double bpm) override;
  void setTempoMap(const TempoMapPoint* points, int32_t count) override;
  void setSideChain(const double* left, const double* right) override;
  bool queueMidi(uint32_t message, int64_t length) override;
  int32_t takeMidiOut(const MidiOutEvent** events) override;
  bool addMidi(uint32_t message, int32_t frame) override;
  void setParameter(int32_t id, double value) override;
  int32_t latency() const override { return insert.latency(); }
  bool isIdle() const override { return false; }

  bool active() const { return insert.activeSlot == this; }

  ExternalInsert& insert;
  AutomationRecord automation;
  uint8_t bypass = 0;
  DelayRing delayRing;  // empty unless the session made a bigger one

 private:
  double tempo = 120.0;
  int32_t meterNumerator = 4, meterDenominator = 4;
  TempoMapPoint tempoMap[128];
  int32_t tempoCount = 0;
  int32_t channels = 2;
  bool hasPlayed = false;
  int64_t position = 0;
  bool playing = false;
  const double* sideLeft = nullptr;
  const double* sideRight = nullptr;
};

}  // namespace zent::engine::live
