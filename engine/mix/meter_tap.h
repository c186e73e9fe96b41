// A track's, send's or bus's meter tap as the per-block track code feeds it.
//
// Renders set no meters; the live engine prepares and pages taps. This is
// the placeholder the track code calls: push records nothing yet.
//
// Threads: the thread that processes the tap's track; push neither
// allocates nor locks.
#pragma once

#include <cstdint>

namespace zent::engine {

struct MeterTap {
  // Feeds `frames` frames of the output pair and, when given, the
  // pre-fader pair, scaled by gain.
  template <typename T>
  void push(const T* left, const T* right, int32_t frames, const T* preLeft, const T* preRight, double gain) {
    (void)left, (void)right, (void)frames, (void)preLeft, (void)preRight, (void)gain;
  }
};

}  // namespace zent::engine
