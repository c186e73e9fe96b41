// One channel of the console model that "zent-desk" runs once per side:
// drive gain that glides, input transformer, an amplifier core with second-
// and third-harmonic distortion and a soft clip (2x oversampled while the
// signal is hot), output transformer, bandwidth and low-frequency filters,
// makeup gain that removes the drive again, and noise. The core delays the
// signal by deskLatency samples.
//
// Unit-to-unit tolerances come from a 32-bit seed, so one seed always gives
// the same unit. The platform's maths library serves throughout; results may
// differ in the last bits between platforms.
//
// configure and process never allocate; a channel holds all its buffers.
#pragma once

#include <array>
#include <cstdint>

namespace zent::dsp::desk {

constexpr int deskLatency = 12;
constexpr int deskChunk = 128;                           // samples per drive-glide step
constexpr double maxDriveStep = 1.0592537251772889;     // +0.5 dB per chunk

// Levels are dB on a scale where 22 is digital full scale.
struct StageRecord {
  bool present;
  double f;       // Hz
  double level;
  double fRef;    // Hz
  double bias;
  double memory;
};

struct RoleRecord {
  StageRecord stage1;
  double h2;      // dB below the fundamental at the reference level
  double h3;
  double ref;     // level
  double clip;    // level
  double knee;    // dB below clip
  StageRecord stage2;
  double bwFreq;  // Hz
  double bwQ;
  double dcFreq;  // Hz, used when stage 2 is absent
  double noise;   // level
  bool loadScaled;
};

struct ModelRecord {
  double spread;  // scales every tolerance
  RoleRecord roles[2];
};

constexpr int deskModelCount = 4;
extern const ModelRecord deskModels[deskModelCount];

// Odd-phase taps of the core's half-band filter (centre tap 0.5, Kaiser
// beta 8); they sum to 0.5 and are symmetric.
extern const std::array<double, 12> deskHalfband;

// A tolerance draw in [-1, 1) for the unit seed and the quantity's offset.
double unitDraw(uint32_t seed, uint32_t offset);

struct DeskSettings {
  double driveDb = 0.0;
  bool noise = false;
  double load = 8.0;
  uint32_t seed = 0;
};

// Saturating transformer: one Newton step per sample of an implicit flux
// equation; unit gain at high frequencies, roll-off and saturation low.
class TransformerStage {
 public:
  void setup(const StageRecord& record, uint32_t stageNumber, double spread, uint32_t seed, double rate);
  void run(double* samples, int count);
  void clearSignal() { flux = memory0 = memory1 = memoryR = 0.0; }
  // Small-signal gain at omega (radians per sample).
  double gainAt(double omega) const;
  bool present = false;

 private:
  double flux = 0.0, memory0 = 0.0, memory1 = 0.0, memoryR = 0.0;
  double omegaS = 0.0, invScale = 1.0, scale = 1.0;
  double bias = 0.0, biasPhi = 0.0;
  double q0 = 0.0, q1 = 0.0, q2 = 0.0;
  double dFactor = 1.0;
};

// The part of the amplifier curve beyond the knee, taken off the polynomial
// with second-order antiderivative anti-aliasing over three inputs.
class ExcessClipper {
 public:
  void configure(double knee, double clip, double k2, double k3);
  double step(double z);
  double excess(double x) const;
  double first(double x) const;   // antiderivative of excess, 0 at 0
  double second(double x) const;  // antiderivative of first, 0 at 0
  void clear() { x1 = x2 = f1 = f2 = 0.0; }

 private:
  double w = 1.0, a = 1.0, k = 0.0, d = 1.0, k2 = 0.0, k3 = 0.0;
  double x1 = 0.0, x2 = 0.0;  // the two previous inputs
  double f1 = 0.0, f2 = 0.0;  // second(x1), second(x2)
};

class DeskChannel {
 public:
  // Initial state for a rate: every signal state zero, not configured,
  // drive gains 1, makeup 1, noise off, plain-pass filters.
  void reset(double rate);
  // Derives every coefficient for the model row and role (0 or 1) from the
  // settings; only a change of model, role, seed, load or noise recomputes
  // them. Restarts the noise sequence every call.
  void configure(int model, int role, const DeskSettings& settings);
  // Runs frames samples; a null input is silence.
  void process(const double* input, double* output, int frames);
  // Clears the signal states after a fault; coefficients, gains and the
  // noise generator survive.
  void clearSignal();

  double driveGain() const { return driveNow; }

 private:
  void runCore(double* samples, int count);
  double coreSample(double x);

  double rate = 48000.0;
  TransformerStage stage1, stage2;

  std::array<double, 32> history{};  // core input, kept twice over
  int historyPos = 0;
  std::array<double, 24> directRing{};  // direct-phase clipper outputs, kept twice over
  int directPos = 0;
  std::array<double, 6> interpolatedRing{};
  int interpolatedPos = 0;
  double lastDirect = 0.0;
  ExcessClipper clipper;
  int countdown = 0;

  double c1 = 0.0, c2 = 0.0, threshold = 0.0, outputLimit = 0.0;

  double bwB0 = 1.0, bwB1 = 0.0, bwL = 0.0, bwX = 0.0, bwY = 0.0;
  double dcB0 = 1.0, dcB1 = 0.0, dcA1 = 0.0, dcX = 0.0, dcY = 0.0;
  bool dcActive = false;

  double driveTarget = 1.0, driveNow = 1.0, makeup = 1.0, noiseAmp = 0.0;
  uint32_t noiseState = 1;
  double noiseLow = 0.0;
  int64_t silence = 0;

  std::array<double, deskChunk> work{};

  bool configured = false;
  int cachedModel = -1, cachedRole = 0;
  uint32_t cachedSeed = 0;
  double cachedLoad = 0.0;
  bool cachedNoise = false;
};

}  // namespace zent::dsp::desk
