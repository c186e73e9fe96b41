// The sample-player voice of the sample-playing note engines: one
// EngineSample read out of a loaded Source at a variable speed, forwards or
// backwards, once (with a short edge fade) or looped (with an equal-power
// crossfade across the seam), shaped by an attack-hold-decay-sustain-release
// envelope, a fade-out for stealing and choking, and a beat repeat ("roll")
// that replays a short stretch over and over.
//
// Reads are Catmull-Rom cubic; at whole positions they return the source's
// frames exactly. Frames come through a 512-frame window, so forward play at
// unit speed makes one Source::read per 508 frames.
//
// The voice is a plain record that owns no heap memory; engines keep it by
// value in their pools and decide when to start, release and fade it. All
// operations run on the render thread and never allocate, lock or call the
// system (Source::read pins chunks without locking).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "engine/instruments/note_engine.h"

namespace zent::instruments {

struct VoiceEnvelope {
  double attack = 0.0;   // seconds
  double hold = 0.0;     // seconds
  double decay = 0.0;    // seconds
  double sustain = 1.0;  // level 0 to 1
  double release = 0.0;  // seconds
};

// 512 consecutive source frames.
struct SourceWindow {
  static constexpr int kFrames = 512;
  static constexpr int64_t kEmpty = std::numeric_limits<int64_t>::min() / 4;
  int64_t first = kEmpty;  // source frame of left[0]
  double left[kFrames];
  double right[kFrames];
};

enum VoiceStage : uint8_t { Attack = 0, Hold = 1, Decay = 2, Sustain = 3, Release = 4 };

struct SampleVoice {
  EngineSample sample;  // may carry a loop set by the engine
  VoiceEnvelope envelope;
  double rate = 48000.0;  // output frames per second
  bool active = false;
  double position = 0.0;  // source frames
  double step = 0.0;      // source frames per output frame, 0 or more
  double gain = 0.0;      // start level times the sample's gain
  int32_t direction = 1;  // +1 forwards, -1 backwards
  uint8_t stage = Attack;
  double level = 0.0;  // envelope level
  double releaseStep = 0.0;
  double holdCount = 0.0;
  double fade = 1.0;      // fade-out gain
  double fadeStep = 0.0;  // 0 when not fading
  int64_t rollLength = 0;  // frames of the repeated stretch; 0: no roll
  int64_t rollCount = 0;
  double rollStart = 0.0;
  SourceWindow window;
  SourceWindow seamWindow;  // the far side of a loop seam

  // Starts the sample from its start (or from end - 1 when reverse); the
  // voice is active unless the sample is empty.
  void start(const EngineSample& sample, bool reverse, const VoiceEnvelope& envelope, double step, double level,
             double rate);
  // Changes the direction; the position stays.
  void setReverse(bool reverse);
  // Repeats the next `frames` frames from the current position (0 ends a
  // roll).
  void setRoll(int64_t frames);
  // Enters the release stage (once).
  void release();
  // Fades out over `seconds` unless a shorter fade is already running.
  void fadeOut(double seconds);
  // Takes every field but the windows, which become empty.
  void copyStateFrom(const SampleVoice& other);
  // Adds up to `frames` frames into left and right, scaled by gainLeft and
  // gainRight. The source is sources[sample.source] when that index is in
  // range, else silence (the envelope and the position still run).
  void render(const engine::Source* sources, size_t count, float* left, float* right, int frames, double gainLeft,
              double gainRight);
};

}  // namespace zent::instruments
