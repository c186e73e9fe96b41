// The constants of the six preamp models, the per-unit component spread and
// the small design helpers the preamp slot shares. Levels are in dBu with
// 0 dBFS = +22 dBu. Every transcendental function goes through the maths
// facade, so designs are the same bits on every machine. Pure: real-time
// safe.
#pragma once

#include <array>
#include <cstdint>

namespace zent::dsp {

struct TransformerFields {
  bool on;
  double f0;         // Hz
  double level;      // dBu
  double reference;  // Hz
  double offset;
  double loss;
};

struct PreampModel {
  double tolerance;  // scales every component spread
  TransformerFields input;
  double second, third;  // harmonic levels, dB re the fundamental at the reference level
  double reference;      // dBu
  double clip;           // dBu
  double knee;           // dB below the clip level
  double bias;           // fraction of the clip level
  TransformerFields output;
  double bandwidth, bandwidthQ;  // Hz, Q
  double dcCorner;               // Hz, used only without the output transformer
  int32_t highPassType;          // 1: first order, 2: second order Q 1/sqrt(2), 3: first then Q 1
  bool loadSwitch;
  double firstLoad, secondLoad;  // ohms
  bool sag;
  double sagDepth, sagAttack, sagRelease;  // s
  bool absoluteNoise;
  double inputNoise, outputNoise;  // dBu
  bool dynamicBias;
  double biasAmount, biasAttack, biasRelease;  // fraction of the clip level, s, s
};

inline constexpr int kPreampModelCount = 6;
extern const std::array<PreampModel, kPreampModelCount> preampModels;

// High-pass corners by index 0..4 (index 0: off).
inline constexpr double kPreampHighPass[5] = {0.0, 50.0, 80.0, 160.0, 300.0};

// floor(x), plus 1 when the fraction is at least 0.5.
double roundHalfUp(double x);

// The unit's component spread: draws in [-1, 1) from a 32-bit hash of the
// seed and a constant, and section draws that also mix in a salt.
class ComponentSpread {
 public:
  explicit ComponentSpread(uint32_t seed, uint32_t salt = 0);
  double draw(int64_t constant) const;
  // 1 + p g draw(constant): a relative spread.
  double factor(double p, double g, int64_t constant) const { return 1.0 + p * g * draw(constant); }

 private:
  uint32_t key_;
};

// Pole and taps of the first-order section with unity at DC and the wanted
// magnitudes at a quarter and half of the rate: y = c0 x + c1 x[n-1] - p y[n-1].
struct FirstOrder {
  double c0 = 1.0, c1 = 0.0, p = 0.0;
};
FirstOrder matchedFirstOrder(double magnitudeHalf, double magnitudeQuarter);

// Magnitude at angular frequency w of (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
double biquadMagnitude(double b0, double b1, double b2, double a1, double a2, double w);

}  // namespace zent::dsp
