// The per-frame part of a zent-origin voice: drive, the state-variable filter
// and the amplitude envelope. Coefficients change at control ticks; the
// per-frame steps allocate nothing and call no library function but tanh.
#pragma once

#include <cmath>

namespace zent::instruments::origin {

// Soft clip: off at drive 0; otherwise tanh(x·g)·normaliser, g = 10^(1.5·drive).
struct VoiceDrive {
  double gain = 0.0, normaliser = 0.0;
  void set(double drive);
  double process(double x) const { return std::tanh(x * gain) * normaliser; }
  bool on() const { return gain != 0.0; }
};

// Trapezoidal state-variable filter, per channel; type 0 low-pass, 1 low-pass
// 24 dB (a second stage with k = 2), 2 band-pass, 3 high-pass, 4 notch.
struct VoiceFilter {
  double a1 = 1.0, a2 = 0.0, a3 = 0.0, k = 2.0;  // first stage
  double b1 = 1.0, b2 = 0.0, b3 = 0.0;           // second stage (k = 2)
  double s[2][4] = {};                          // per channel: s1, s2 of each stage

  // Whether a layer's settings need the filter at all.
  static bool needed(double cutoff, double resonance, double envAmount, int type) {
    return cutoff < 19999.0 || resonance > 0.0 || envAmount != 0.0 || type >= 2;
  }
  // Cutoff 2^(5·envAmount·envelope)·cutoff within 20 Hz..0.45·rate.
  void set(double cutoff, double resonance, double envAmount, double envelope, int type, double rate);
  void clear() { *this = VoiceFilter{}; }

  double process(double x, int channel, int type) {
    double* st = s[channel];
    double bp, lp;
    stage(x, a1, a2, a3, st[0], st[1], bp, lp);
    switch (type) {
      case 0: return lp;
      case 1: {
        double bp2, lp2;
        stage(lp, b1, b2, b3, st[2], st[3], bp2, lp2);
        return lp2;
      }
      case 2: return k * bp;
      case 3: return x - k * bp - lp;
      default: return x - k * bp;
    }
  }

 private:
  static void stage(double x, double c1, double c2, double c3, double& s1, double& s2, double& bp, double& lp) {
    const double u = x - s2;
    bp = c1 * s1 + c2 * u;
    lp = s2 + c2 * s1 + c3 * u;
    s1 = 2.0 * bp - s1;
    s2 = 2.0 * lp - s2;
  }
};

// Amplitude envelope advanced per frame: attack, decay to sustain, sustain,
// release, off.
struct AmpEnvelope {
  enum Stage { Attack = 0, Decay = 1, Sustain = 2, Release = 3, Off = 4 };
  int stage = Attack;
  double level = 0.0;

  // Stage 0 at level 0 with an attack, else decay from 1.
  void start(double attackSeconds) {
    stage = attackSeconds > 0.0 ? Attack : Decay;
    level = attackSeconds > 0.0 ? 0.0 : 1.0;
  }
  void release() {
    if (stage != Off) stage = Release;
  }
  // attackStep = 1 / (attack · rate), 1 without attack.
  double next(double attackStep, double decayCoefficient, double sustain, double releaseCoefficient) {
    switch (stage) {
      case Attack:
        level += attackStep;
        if (level >= 1.0) {
          level = 1.0;
          stage = Decay;
        }
        break;
      case Decay:
        level = (level - sustain) * decayCoefficient + sustain;
        if (std::fabs(level - sustain) < 1e-5) {
          level = sustain;
          stage = Sustain;
        }
        break;
      case Sustain: break;
      case Release:
        level *= releaseCoefficient;
        if (level < 1e-4) {
          level = 0.0;
          stage = Off;
        }
        break;
      default: level = 0.0; break;
    }
    return level;
  }
};

}  // namespace zent::instruments::origin
