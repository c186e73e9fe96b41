// The interface through which the engines drive processors that are not
// built-in DSP classes: plug-ins played in a host process, hardware inserts
// and the benchmarks' simple processors.
//
// Objects are owned by whoever made them (the live session, a render's
// plug-in inserts, a benchmark), never by the engine that plays them.
//
// Threads and real time: prepare runs while an engine is built; every other
// operation runs on the thread that processes the processor's track and
// must neither allocate nor lock. The operations keep this order (slots 0
// to 14); classes override what they need, the rest keep the shared
// behaviour written next to each.
#pragma once

#include <cstdint>

namespace zent::engine {
struct TempoMapPoint;  // engine/stream/processor_tempo.h
}

namespace zent::engine::live {

// One MIDI event a processor produced in its last process call.
struct MidiOutEvent {
  int32_t frame = 0;     // offset in the processed samples
  uint32_t message = 0;  // status | data1 << 8 | data2 << 16
};

class Processor {
 public:
  virtual ~Processor();

  // Prepares for blocks of up to maxFrames frames of `channels` channels (1
  // mono, else 2) at `rate`. Cannot fail.
  virtual void prepare(int32_t maxFrames, int32_t channels, double rate) = 0;

  // Processes two channel planes; inputs and outputs may be the same planes.
  virtual void process(const double* const* inputs, double* const* outputs, int32_t frames) = 0;

  // The timeline frame of the next block (at the processor's own rate) and
  // whether the transport moves. Default: nothing.
  virtual void setPosition(int64_t frame, bool playing);

  // Called on every insert processor before an engine starts. Default:
  // nothing.
  virtual void activate();

  // Metre and tempo of a graph with at most one tempo point. Default:
  // nothing.
  virtual void setMeter(int32_t numerator, int32_t denominator, double bpm);

  // The first `count` (at most 128) points of a tempo map; copied during
  // the call. Default: setMeter with the first point's metre and tempo when
  // count > 0.
  virtual void setTempoMap(const TempoMapPoint* points, int32_t count);

  // The key for the next process call; two nulls for none. Default: nothing.
  virtual void setSideChain(const double* left, const double* right);

  // Plays the message at the start of the next block (with the matching
  // note-off `length` frames later for a sounding note-on). Default: false.
  virtual bool queueMidi(uint32_t message, int64_t length);

  // The events of the last process call. Default: null and 0.
  virtual int32_t takeMidiOut(const MidiOutEvent** events);

  // An input event at `frame` of the next block; false when the block's
  // store is full. Default: false.
  virtual bool addMidi(uint32_t message, int32_t frame);

  // Default: nothing.
  virtual void setParameter(int32_t id, double value);

  // Frames of delay the processor adds at its rate. Default: 0.
  virtual int32_t latency() const;

  // Nothing will come out while the input stays silent. Default: false.
  virtual bool isIdle() const;
};

}  // namespace zent::engine::live
