// The wavetable oscillator of the built-in voices: one waveform of a
// wa::WaveSet at a frequency and detune that follow wa::Param timelines,
// started and stopped at scheduled times with sub-frame accuracy.
//
// The owner calls init, schedules frequency and detune events, writes
// startTime, stopTime and state (1 = scheduled), then process for each
// 128-frame block. process never allocates, locks or calls the system.
#pragma once

#include <cstdint>

#include "engine/instruments/synth/param.h"
#include "engine/instruments/synth/waves.h"

namespace zent::instruments::wa {

enum SourceState : uint8_t { kUnscheduled = 0, kScheduled = 1, kPlaying = 2, kFinished = 3 };

// The frames of the block at blockFrame that a scheduled source plays:
// frames [first, first + count) when count > 0; offset is the start's
// fraction of a frame (start time x rate - start frame) in the block that
// starts it, else 0. Moves state to playing and finished.
struct SourceFrames {
  int first = 0;
  int count = 0;
  double offset = 0.0;
};
SourceFrames sourceFrames(uint8_t& state, double startTime, double stopTime, double rate, int64_t blockFrame);

struct Oscillator {
  Param frequency;  // hertz, -Nyquist .. Nyquist
  Param detune;     // cents
  double startTime = 0.0;
  double stopTime = -1.0;  // -1: no stop
  uint8_t state = kUnscheduled;
  float frequencyFactor = 1.0f;  // the owner's bend and modulation
  const WaveSet* set = nullptr;
  double rate = 48000.0;
  float nyquist = 24000.0f;
  double phase = 0.0;  // table position, 0 <= phase < N

  // Stores the set and rate, resets both params (no events), start 0, no
  // stop, unscheduled, phase 0. Leaves frequencyFactor alone.
  void init(const WaveSet* set, double rate);

  // Renders the block at blockFrame into out. True when any frame was
  // rendered. scratch: 256 floats (steps, detune factors).
  bool process(int64_t blockFrame, float out[128], float scratch[256]);

 private:
  bool phaseSteps(int64_t blockFrame, float* steps, float* detunes, float& steadyFrequency);
  double renderSteady(int n, float* out, double phase, float frequency) const;
  double renderVarying(int n, float* out, const float* steps, double phase) const;
};

// One sample between two tables of size mask + 1 at a table position, with
// linear (speed >= 0.3), three-point (>= 0.16) or five-point Lagrange
// interpolation; mix is the share of `fewer`.
float interpolateWave(const float* more, const float* fewer, int32_t mask, double phase, float speed, float mix);

}  // namespace zent::instruments::wa
