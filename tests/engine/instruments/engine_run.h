// Drives a note engine as an instrument track does: events at absolute
// frames, rendered in calls of at most `split` frames with each call's
// events rebased to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/instruments/note_engine.h"

namespace zent::instruments::test {

struct TimedEvent {
  int64_t frame;
  NoteEvent event;
};

inline NoteEvent noteOn(int key, int32_t id, double velocity = 1.0, double pitch = 0.0, double glide = 0.0) {
  NoteEvent e;
  e.type = NoteOn;
  e.key = key;
  e.noteId = id;
  e.value = velocity;
  e.pitch = pitch;
  e.glide = glide;
  return e;
}

inline NoteEvent noteOff(int32_t id) {
  NoteEvent e;
  e.type = NoteOff;
  e.noteId = id;
  return e;
}

inline NoteEvent parameterEvent(int index, double value) {
  NoteEvent e;
  e.type = Parameter;
  e.key = index;
  e.value = value;
  return e;
}

struct Stereo {
  std::vector<float> left, right;
};

// Events must be in frame order. The output buffers start cleared.
inline Stereo runEngine(NoteEngine& engine, const std::vector<TimedEvent>& events, int64_t frames, int split = 256) {
  Stereo out{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
  std::vector<NoteEvent> call;
  size_t next = 0;
  for (int64_t at = 0, round = 0; at < frames; ++round) {
    // Uneven calls when split is negative: 1 to -split frames.
    const int64_t size = split > 0 ? split : 1 + (round * 37 + 11) % (-split);
    const int n = static_cast<int>(std::min(size, frames - at));
    call.clear();
    while (next < events.size() && events[next].frame < at + n) {
      NoteEvent e = events[next++].event;
      e.frame = static_cast<int32_t>(std::max<int64_t>(0, events[next - 1].frame - at));
      call.push_back(e);
    }
    engine.render(call.data(), static_cast<int>(call.size()), out.left.data() + at, out.right.data() + at, n);
    at += n;
  }
  return out;
}

}  // namespace zent::instruments::test
