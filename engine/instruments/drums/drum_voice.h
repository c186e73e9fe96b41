// One hit of a "zent-drums" pad: its synthetic sound, sample by sample, in
// double precision - a sine body with a pitch sweep, white noise and six
// band-limited metallic squares through a state-variable filter, a click,
// clap bursts, a drive stage, an equal-power pan and two effect sends - plus
// what the pad's sample layer needs (pitch, gains, a pending start), which
// the engine plays through its sample voices.
//
// Random choices are deterministic: the noise is a 32-bit xorshift seeded
// from the voice's stamp, and humanize draws from the engine's generator.
// Plain records and free functions; no allocation.
#pragma once

#include <cstdint>

namespace zent::instruments {

// A pad's settings, typed (the whole ones as integers and flags).
struct DrumPad {
  int32_t model = 0;  // stored only
  double tune = 55.0;  // Hz
  double sweep = 24.0;  // semitones
  double sweepTime = 0.04;
  double decay = 0.45;
  double hold = 0.0;
  double shape = 0.0;
  double tone = 1.0;
  double noise = 0.0;
  double metal = 0.0;
  double noiseDecay = 0.12;
  double cutoff = 6000.0;
  double reso = 0.7;
  int32_t filter = 2;  // 0 low-pass, 1 band-pass, 2 high-pass
  int32_t claps = 0;
  double click = 0.15;
  double drive = 0.0;
  double level = 0.8;
  double pan = 0.0;
  int32_t choke = 0;
  double velocity = 0.7;
  double glide = 0.0;
  double humanize = 0.0;
  double robin = 0.0;
  double verbSend = 0.0;
  double echoSend = 0.0;
  int32_t layer = 0;  // 0 synthesis, 1 sample, 2 both
  double sampleTune = 0.0;
  double sampleLevel = 1.0;
  bool mute = false;
  bool solo = false;
  int32_t sample = -1;
};

struct DrumVoice {
  uint8_t active = 0;
  uint8_t synthActive = 0;  // the synthetic part still sounds
  int32_t pad = 0;
  int32_t chokeGroup = 0;
  uint64_t stamp = 0;
  uint32_t noiseState = 1;
  double bodyPhase = 0.0, frequency = 0.0, sweepStart = 1.0, sweepEnv = 0.0, sweepCoef = 0.0, ampEnv = 0.0,
         ampCoef = 0.0, tone = 0.0, shapeDrive = 0.0, shapeNorm = 0.0;
  int64_t holdLeft = 0;
  double noise = 0.0, metal = 0.0, noiseEnv = 0.0, noiseCoef = 0.0, clapCoef = 0.0;
  double metalPhase[6] = {}, metalStep[6] = {};
  int32_t clapsLeft = 0;
  int64_t clapCountdown = 0, clapSpacing = 0;
  double a1 = 0.0, a2 = 0.0, a3 = 0.0, k = 0.0, ic1 = 0.0, ic2 = 0.0;
  int32_t filterType = 0;
  double clickPhase = 0.0, clickEnv = 0.0, clickCoef = 0.0, clickAmount = 0.0, driveGain = 0.0, driveNorm = 0.0,
         gainLeft = 0.0, gainRight = 0.0, fade = 1.0, fadeCoef = 1.0;
  uint8_t choking = 0;
  double glideRatio = 1.0, glideStep = 1.0;
  int64_t glideLeft = 0, startDelay = 0;
  int32_t player = -1;  // the sample voice it plays, -1 none
  uint8_t samplePending = 0;
  double samplePitch = 1.0, sampleGainLeft = 0.0, sampleGainRight = 0.0;
  double cents = 0.0, verbSend = 0.0, echoSend = 0.0;
};

// One step of the 32-bit xorshift (13, 17, 5).
inline uint32_t xorshift32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// A generator state read as a number in [-1, 1).
inline double bipolar(uint32_t x) { return static_cast<double>(x) * 0x1.0p-31 - 1.0; }

// The engine's counters a start reads and advances.
struct DrumCounters {
  uint64_t& stamps;
  uint32_t& noteRandom;
  int32_t& robin;  // the pad's round-robin counter
};

// Sets up every field of the voice for a hit of `pad` with `settings`:
// velocity 0 to 1 (clamped), pitch offset in semitones, the frequency to
// glide from (0 for none), the engine's level and rate.
void startDrumVoice(DrumVoice& voice, int32_t pad, const DrumPad& settings, double velocity, double pitch,
                    double glideFrom, double globalLevel, double rate, DrumCounters counters);

// Adds the synthetic part over buffer indices [from, to) to the dry pair and
// (where the voice sends) to the buses; returns the index after the last
// sample it spent, earlier than `to` when the part ended.
int renderDrumVoice(DrumVoice& voice, float* left, float* right, double* verbLeft, double* verbRight,
                    double* echoLeft, double* echoRight, int from, int to, double rate);

// One step of the voice's glide.
void glideStep(DrumVoice& voice);

// Starts a 2 ms fade that ends the synthetic part below 1e-4.
void chokeDrumVoice(DrumVoice& voice, double rate);

}  // namespace zent::instruments
