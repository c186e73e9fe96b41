/*
 * Copies a track's settings on load and holds queued events until the next render, which discards
 * them and leaves both buffers as they were. Events are refused until load has run.
 */
#include "engine/instruments/instrument_track.h"

#include <cmath>

namespace zent::instruments {

bool InstrumentTrack::load(const engine::InstrumentSettings& settings, std::string&, double rate) {
  settings_ = settings;
  rate_ = rate;
  bool placed = settings.hasKeys && settings.keysPlaced;
  for (const engine::InstrumentVoice& voice : settings.voices) placed = placed || voice.placed != 0;
  stereo = !settings.engine.empty() || placed;
  // Loading again drops events still queued under the earlier settings.
  queued_ = 0;
  loaded_ = true;
  return true;
}

bool InstrumentTrack::queueEvent(int32_t message, int64_t frame, int64_t length, double value) {
  if (!loaded_ || queued_ >= static_cast<int32_t>(queue_.size())) return false;
  // A negative length is stored as 0, and so is a value that is NaN or infinite.
  queue_[static_cast<size_t>(queued_++)] = {message, frame, length < 0 ? 0 : length, std::isfinite(value) ? value : 0.0};
  return true;
}

bool InstrumentTrack::render(int64_t, int32_t, bool, int64_t, float*, float*, int64_t) {
  queued_ = 0;
  return false;
}

}  // namespace zent::instruments
