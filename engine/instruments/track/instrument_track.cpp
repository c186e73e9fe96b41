/*
 * Holds the entry points through which a track receives MIDI messages and is rendered, with
 * helpers for curves and pitch bend. queueEvent only stores a message, and for placed drum keys
 * widens the live window; the render branches consume the queue later. render picks the branch by
 * whether load created a note engine.
 */
#include "engine/instruments/track/instrument_track.h"

#include <algorithm>
#include <cmath>

#include "engine/instruments/synth/param.h"

namespace zent::instruments {

namespace {

bool isPlacedDrumKey(int32_t key) {
  switch (key) {
    case 35: case 36: case 38: case 40: case 41: case 43: case 45: case 47: case 48: case 50:
      return true;
    default:
      return false;
  }
}

}  // namespace

double curveValue(const std::vector<double>& points, double t) {
  const size_t pairs = points.size() / 2;
  if (pairs == 0) return 0.0;
  // Outside the points the end values hold, so the search below always has a point on either side
  // of t.
  if (t <= points[0]) return points[1];
  if (t >= points[2 * (pairs - 1)]) return points[2 * pairs - 1];
  // The last point not after t.
  size_t lo = 0, hi = pairs - 1;
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (points[2 * mid] <= t) lo = mid; else hi = mid;
  }
  const double t0 = points[2 * lo], v0 = points[2 * lo + 1];
  const double t1 = points[2 * hi], v1 = points[2 * hi + 1];
  if (t1 <= t0) return v1;
  return v0 + (v1 - v0) * ((t - t0) / (t1 - t0));
}

double normalisedBend(int32_t message) {
  // Joins two 7-bit halves, the high one in bits 16 to 22. The centre 8192 becomes 0; the separate
  // divisors make both extremes, 0 and 16383, land exactly on -1 and 1.
  const int32_t value = ((message >> 16) & 0x7F) * 128 + ((message >> 8) & 0x7F) - 8192;
  return static_cast<double>(value) / (value > 0 ? 8191.0 : 8192.0);
}

bool InstrumentTrack::queueEvent(int32_t message, int64_t frame, int64_t length, double value) {
  if (!settings.hasKeys || queueCount >= kQueueSize) return false;
  const size_t i = static_cast<size_t>(queueCount++);
  queueMessages[i] = message;
  queueFrames[i] = frame;
  queueLengths[i] = std::max<int64_t>(length, 0);
  queueValues[i] = std::isfinite(value) ? value : 0.0;
  const int32_t status = message & 0xFF;
  const int32_t velocity = (message >> 16) & 0x7F;
  if (!engine && settings.keysPlaced && (status & 0xF0) == 0x90 && velocity > 0) {
    const int32_t key = (message >> 8) & 0x7F;
    // A note that is not one of the placed drum keys has no known end, so it keeps the window open
    // for good.
    int64_t d = kNever;
    if (((status & 0x0F) == 9 || settings.keysDrums) && isPlacedDrumKey(key)) {
      const int64_t at = frameOf(static_cast<double>(frame) / rate + 0.3, rate);
      // Rounds up to a block boundary strictly after the end: 14400 becomes 14464.
      d = (at / 128 + 1) * 128;
    }
    // A window that has already ended restarts at this note; one still open only grows.
    liveWindowStart = liveWindowEnd <= frame ? frame : std::min(liveWindowStart, frame);
    liveWindowEnd = std::max(liveWindowEnd, d);
  }
  return true;
}

bool InstrumentTrack::render(int64_t position, int32_t frames, bool rolling, int64_t loopStart, float* left,
                             float* right, int64_t keysPosition) {
  if (frames <= 0) return false;
  if (engine) return renderNotes(position, frames, rolling, loopStart, left, right, keysPosition);
  return renderVoices(position, frames, rolling, loopStart, left, right, keysPosition);
}

}  // namespace zent::instruments
