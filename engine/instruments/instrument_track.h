// The per-track instrument runtime that the mix engines own through a
// track's runtime record.
//
// This engine has no instrument voices yet: a loaded track keeps a copy of
// its settings, takes queued events and renders silence.
//
// Threads: loaded on the thread that builds an engine; queueEvent and render
// run on the thread that processes the track and neither allocate nor lock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/graph/records.h"

namespace zent::instruments {

class InstrumentTrack {
 public:
  // Frame at which the last placed voice ends: INT64_MAX when one has no
  // end, -1 without placed voices.
  int64_t voicesEnd = -1;
  // True for a note engine and for an instrument with placed voices or keys;
  // when false only the left buffer carries the result.
  bool stereo = false;
  // Frames of the engine's running count during which the instrument asks to
  // be carried in two channels (from inclusive, until exclusive); empty.
  int64_t soundingFrom = std::numeric_limits<int64_t>::max();
  int64_t soundingUntil = std::numeric_limits<int64_t>::min();

  // Loads the track's instrument for `rate`. Cannot fail here (allocates).
  bool load(const engine::InstrumentSettings& settings, std::string& error, double rate);

  // Appends an event for the next render when loaded and fewer than 256 are
  // queued; otherwise drops it and returns false.
  bool queueEvent(int32_t message, int64_t frame, int64_t length, double value);

  // Renders `frames` frames into left and right (zeroed by the caller);
  // true when something sounded. Consumes the queued events.
  bool render(int64_t blockStart, int32_t frames, bool rolling, int64_t loopStart, float* left, float* right,
              int64_t eventBase);

  const engine::SynthSettings& synth() const { return settings_.synth; }
  double rate() const { return rate_; }
  int32_t queued() const { return queued_; }

 private:
  struct QueuedEvent {
    int32_t message = 0;
    int64_t frame = 0;
    int64_t length = 0;
    double value = 0.0;
  };

  engine::InstrumentSettings settings_;
  double rate_ = 48000.0;
  bool loaded_ = false;
  std::array<QueuedEvent, 256> queue_{};
  int32_t queued_ = 0;
};

}  // namespace zent::instruments
