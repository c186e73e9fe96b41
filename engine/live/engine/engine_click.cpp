// The click step of a block: the metronome rendered for each transport
// piece and the count-in over the whole block into the mono click buffer,
// added to the main pair (at the room's click gain) and to the direct
// outputs that ask for it.
#include <algorithm>

#include "engine/live/engine/engine.h"

namespace zent::engine::live {

// Builds the settings for the count-in's click: switched on whatever the user's click switch says,
// with only the first segment kept and moved to time 0. Later segments are dropped, so the counted
// beats don't follow changes further on. An empty segment list stays empty, and enabled is carried
// over unchanged.
ClickSettings countInForm(const ClickSettings& click) {
  ClickSettings form;
  form.enabled = click.enabled;
  form.on = true;
  form.beat = click.beat;
  form.numerator = click.numerator;
  if (!click.segments.empty()) {
    form.segments.push_back(click.segments.front());
    form.segments.front().time = 0.0;
  }
  return form;
}

template <typename T>
void Engine<T>::renderClick(int64_t b, double* left, double* right) {
  if (!click.present()) return;
  const int32_t n = blockFrames;
  float* buffer = clickBuffer.data();
  std::fill_n(buffer, n, 0.0f);
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, n, segments);
  // A transport anchored at or past loopEnd has no loop to wrap to, so it passes -1 just like one
  // that is stopped or not looping.
  const int64_t loopStart =
      current.playing && current.looping && current.anchorFrame < current.loopEnd ? current.loopStart : -1;
  for (int32_t i = 0; i < count; ++i) {
    const TransportSegment& s = segments[i];
    click.render(s.position, s.frames, current.playing != 0 && s.playing != 0, loopStart, buffer + s.offset, -1);
  }
  if (countInBeatsLeft > 0) {
    // The count-in runs on its own clock, counted in frames from countInOffset, so it sounds while
    // the transport stands still.
    const int64_t t = b * n - countInOffset;
    countInClick.render(t, n, true, -1, buffer, countInBeatsLeft);
    // Rendering goes on for one second past the count-in so the last click can ring out: at rate
    // 48000 with 96000 count-in frames, it ends once t exceeds 144000.
    if (t > rate + countInFrames) countInBeatsLeft = 0;
  }
  const double gain = graph.room.track >= 0 ? graph.room.click : 1.0;
  for (int32_t i = 0; i < n; ++i) {
    const double x = gain == 1.0 ? static_cast<double>(buffer[i]) : static_cast<double>(buffer[i]) * gain;
    left[i] += x;
    right[i] += x;
  }
}

template <typename T>
void Engine<T>::addClickToDirectOutputs() {
  if (!click.present() || direct.count <= 2) return;
  const auto un = static_cast<size_t>(blockFrames);
  // Channels 0 and 1 are left out here. The samples come from clickBuffer as renderClick filled
  // it, so renderClick must run first in the same block.
  for (int32_t c = 2; c < direct.count; ++c) {
    const double gain = direct.clickGain[static_cast<size_t>(c)];
    if (direct.used[static_cast<size_t>(c)] == 0 || gain == 0.0) continue;
    double* to = direct.buffers.data() + static_cast<size_t>(c) * un;
    for (size_t i = 0; i < un; ++i) to[i] += gain == 1.0 ? clickBuffer[i] : clickBuffer[i] * gain;
  }
}

#define ZENT_ENGINE_CLICK(T)                                          \
  template void Engine<T>::renderClick(int64_t, double*, double*); \
  template void Engine<T>::addClickToDirectOutputs();
ZENT_ENGINE_CLICK(float)
ZENT_ENGINE_CLICK(double)
#undef ZENT_ENGINE_CLICK

}  // namespace zent::engine::live
