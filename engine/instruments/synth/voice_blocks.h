// The other blocks of a built-in voice: a resonant lowpass or highpass whose
// coefficients follow wa::Param timelines and which stops working once its
// input is silent and its tail has died away; a gain stage driven by a
// param; a one-shot buffer player; the equal-power pan law.
//
// All work in blocks of 128 frames at multiples of 128 of the voice's
// timeline. process, applyGain and panGains never allocate, lock or call
// the system.
#pragma once

#include <cstdint>
#include <limits>

#include "engine/instruments/synth/oscillator.h"
#include "engine/instruments/synth/param.h"

namespace zent::instruments::wa {

struct BiquadCoefficients {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;
};

struct Biquad {
  enum Type : int32_t { kLowpass = 0, kHighpass = 1 };

  Param frequency;  // hertz, 0 .. Nyquist
  Param q;          // resonance in dB
  Param gain;       // dB; read only to advance its timeline
  Param detune;     // cents
  int32_t type = kLowpass;
  double rate = 48000.0;
  double nyquist = 24000.0;
  double tailSeconds = std::numeric_limits<double>::infinity();  // how long the output rings after the input ends
  double lastInputTime = 0.0;      // end of the last block with input, seconds
  uint8_t forceUpdate = 1;
  uint8_t perFrameCoefficients = 0;
  float lastFrequency = 0.0f;
  float lastQ = 0.0f;
  float lastGain = 0.0f;
  float lastDetune = 0.0f;
  double b0[128] = {1.0};
  double b1[128] = {};
  double b2[128] = {};
  double a1[128] = {};
  double a2[128] = {};
  double x1 = 0.0;
  double x2 = 0.0;
  double y1 = 0.0;
  double y2 = 0.0;

  // Type, rate, the params' headers with no events, pass-through
  // coefficients, clear history; the next block computes coefficients.
  void init(int type, double rate);

  // Filters the block at blockFrame (in and out may be the same buffer).
  // scratch: 512 floats. inputSilent: in holds nothing this block.
  void process(int64_t blockFrame, const float in[128], float out[128], float scratch[512], bool inputSilent);

  // Frames after which the impulse response of the set stays below 2^-15;
  // maxFrames for poles on the unit circle.
  static double tailFrames(const BiquadCoefficients& set, double maxFrames);

  // The coefficients of a type for frequency F (hertz), resonance Q (dB) and
  // detune D (cents) at a Nyquist frequency.
  static BiquadCoefficients coefficients(int type, float frequency, float resonance, float detune, double nyquist);
};

// Multiplies count 128-frame buffers by the gain param's values for the
// block (exactly 0 clears them). scratch: 128 floats.
void applyGain(Param& gain, int64_t blockFrame, float* const buffers[], int count, float scratch[128], double rate);

struct BufferPlayer {
  double startTime = 0.0;
  double stopTime = -1.0;  // -1: no stop
  uint8_t state = kUnscheduled;
  const float* data = nullptr;
  int64_t length = 0;
  double rate = 48000.0;
  double position = 0.0;  // read position in samples

  // Plays the block at blockFrame into out; true when any frame was played.
  bool process(int64_t blockFrame, float out[128]);
};

// Equal-power gains {left, right} for a pan of -1 .. 1.
void panGains(double gains[2], float pan);

}  // namespace zent::instruments::wa
