// "zent-motion", the modulation effects: one LFO drives two- or four-voice
// chorus, flanger, phaser, tremolo, vibrato or auto-pan, or a detune mode
// runs its own pitch-shift phases; with "rotary" on, a rotating speaker
// with its own rotor speeds replaces the mode. An envelope follower can
// scale the depth by the input level, and a low-pass "tone" filter shapes
// the wet signal.
//
// The block runs on a 128-frame grid counted from construction, in
// sub-blocks whose control values (LFO phase, mix, depth, spread, feedback,
// freq, feedback sign, crossfade weight) are computed once for both
// channels. A delay change starts only on a grid boundary and crossfades
// over about 20 ms. Silent input with settled state is not rendered (only
// the phases advance); sound returning inside a grid block first replays
// that block's skipped frames with no input, so the output equals
// uninterrupted processing.
//
// motion.cpp holds the frame, motion_cores.cpp the per-channel cores.
// prepare allocates (and may let std::bad_alloc out); everything else is
// real-time safe.
#pragma once

#include <array>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/processor.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/space/delay_line.h"
#include "engine/processors/space/grid_frame.h"

namespace zent::dsp::motion {

enum : int { kMode, kRate, kDepth, kFeedback, kDelay, kFreq, kSpread, kShape, kTone, kMix, kEngine, kEnv, kRotary, kSpeed };

// The LFO of a shape (0 sine, 1 triangle, 2 rounded square, 3 rising ramp,
// 4 falling ramp) at phase p in [0, 1): -1 .. 1.
double lfo(int shape, double p);

// The signal state of one channel.
struct Channel {
  DelayLine line;        // main line (the horn's in the rotating speaker)
  DelayLine drum, dry;   // the rotating speaker's drum and direct lines
  double detunePhase = 0;
  Section tone;
  double phaserIn[6] = {}, phaserOut[6] = {}, phaserLast = 0;
  Section crossover[4];  // low-pass 1 and 2, high-pass 1 and 2
  double offset = 0;     // the LFO phase offset of this channel in the sub-block being run
};

class Motion final : public BlockProcessor {
 public:
  Motion();

  void prepare(int maxFrames, double sampleRate) override;
  size_t preparedBytes(int maxFrames, double sampleRate) const override;
  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override;
  int latency() const override { return 0; }

 private:
  void readParameters() override;
  void runChunk(const StereoSource& source, int start, double* const* outputs, int channels, int n);
  void catchUp();
  void endGridBlock();
  bool settled() const;
  bool statesQuiet() const;
  void clearStates();
  void render(const double* inL, const double* inR, double* const* out, int channels, int n);
  void controlArrays(int m);
  void envelope(const double* inL, const double* inR, int m);
  void rotorPhases(int m);
  void outputStage(Channel& c, double* out, int m, int count);
  void reset();

  // motion_cores.cpp: writes dry, wet and gain for m samples of one channel
  // (right: channel index 1).
  void runChannel(int index, const double* in, int m);
  void chorus(Channel& c, const double* in, int m, int voices);
  void flanger(Channel& c, const double* in, int m);
  void phaser(Channel& c, const double* in, int m);
  void tremolo(const double* in, int m, bool right);
  void vibrato(Channel& c, const double* in, int m);
  void autoPan(const double* in, int m, bool right);
  void detune(Channel& c, const double* in, int m, bool right);
  void rotary(Channel& c, const double* in, int m);
  double phaseAt(const Channel& c, int k) const;  // LFO phase of sample k with the channel's offset

  double rate = 48000.0;
  Channel channels[2];
  std::array<double, 5> toneTarget{1, 0, 0, 0, 0};
  std::array<double, 5> toneStep{};
  int toneCount = 0;
  double toneFrequency = -1;  // below every design: the first reading designs
  double flangerPeak = 0;
  double lfoPhase = 0;
  double mixTarget = 0.5, mixRunning = 0.5, mixStep = 0;
  int mixCount = 0;
  Smoothed rateRamp, depth, spread, feedback, freq;  // the last four share one count
  double signRunning = 1, signTarget = 1, signStep = 0;
  int signCount = 0;
  double delayCurrent = 12, delayNext = 12, delayTarget = 12;
  int fadeLength = 1024;
  std::vector<double> fadeTable;
  bool fading = false;
  int fadePosition = 0;
  int controlCount = 0;
  int engine = 1, mode = 0, shape = 0;
  bool flush = true;
  bool rotaryOn = false;
  double hornPhase = 0, drumPhase = 0;
  double hornSpeed = 0.83, drumSpeed = 0.67, hornTarget = 0.83, drumTarget = 0.67;
  double hornCoefficient = 0, drumCoefficient = 0;
  int fixedDelay = 48;
  Smoothed envAmount;
  bool followerActive = false;
  double envLevel = 0, envAttack = 0, envRelease = 0;
  bool firstReading = true;
  GridFrame grid;
  std::vector<double> copies[2];
  double savedLfo = 0, savedHorn = 0, savedDrum = 0;
  int savedControl = 0;
  double replayBuffers[2][kGrid] = {};
  // Control arrays of the sub-block.
  double phaseK[kGrid] = {}, mixK[kGrid] = {}, depthK[kGrid] = {}, spreadK[kGrid] = {}, feedbackK[kGrid] = {},
         freqK[kGrid] = {}, signK[kGrid] = {}, fadeK[kGrid] = {};
  // Channel arrays, written by the core and read by the output stage.
  double dryK[kGrid] = {}, wetK[kGrid] = {}, gainK[kGrid] = {};
  double hornK[kGrid] = {}, drumK[kGrid] = {};
  double low[kGrid] = {}, high[kGrid] = {};
};

}  // namespace zent::dsp::motion
