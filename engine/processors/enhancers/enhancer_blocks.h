// Blocks shared by the air enhancers: biquad coefficients that glide
// linearly to a new design, a bank of such biquads with two channels of
// state, the meter latch, control ramps and the level-detector rules.
// Everything here is real-time safe: no allocation, no lock.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {

using Coefficients = std::array<double, 5>;  // b0, b1, b2, a1, a2
constexpr Coefficients kPassThrough{1, 0, 0, 0, 0};

inline Coefficients toCoefficients(const BiquadCoeffs& c) { return {c.b0, c.b1, c.b2, c.a1, c.a2}; }

// The two states of one biquad in transposed direct form II. Both are
// zeroed together once both are below 1e-30: flushing each on its own lets a
// section with |a1| above 1 cycle at that level for ever, and silence would
// never come back as exact zeros.
struct BiquadState {
  double s1 = 0, s2 = 0;
  double run(const Coefficients& k, double x) {
    const double y = k[0] * x + s1;
    s1 = k[1] * x - k[3] * y + s2;
    s2 = k[2] * x - k[4] * y;
    if (std::fabs(s1) < 1e-30 && std::fabs(s2) < 1e-30) s1 = s2 = 0;
    return y;
  }
  bool quiet() const { return std::fabs(s1) <= 1e-20 && std::fabs(s2) <= 1e-20; }
};

// Coefficients gliding linearly to a target over 128 base-rate samples, run
// at scale samples per base-rate sample (the ramp then takes 128 scale
// steps). Every section that uses them starts a run from current; advance
// moves current on by the steps the runs took, summed one by one as they
// were and landing exactly on the target, so results do not depend on how
// samples are grouped into runs.
struct RampedCoefficients {
  Coefficients current = kPassThrough, target = kPassThrough, step{};
  int remaining = 0;  // base-rate samples left
  int scale = 1;

  // A new design: at once, or a ramp from current unless next equals the
  // target already.
  void setTarget(const Coefficients& next, bool immediate) {
    if (immediate) {
      current = target = next;
      remaining = 0;
      return;
    }
    if (next == target) return;
    glideTo(next, 128.0 * scale);
  }
  // A new design: at once, or a ramp over length steps unless next equals
  // current and nothing glides.
  void aim(const Coefficients& next, bool immediate, double length) {
    if (immediate) {
      current = target = next;
      remaining = 0;
      return;
    }
    target = next;
    if (current == next && remaining == 0) return;
    glideTo(next, length);
  }
  // Steps a run over n base-rate samples takes.
  int steps(int n) const { return std::min(remaining, n) * scale; }
  // True when the last of those steps ends the ramp.
  bool ends(int n) const { return remaining > 0 && remaining <= n; }
  void advance(int n) {
    if (remaining == 0) return;
    if (remaining <= n) {
      finish();
      return;
    }
    for (int i = steps(n); i > 0; --i) {
      for (int k = 0; k < 5; ++k) current[k] += step[k];
    }
    remaining -= n;
  }
  void finish() {
    current = target;
    remaining = 0;
  }
  bool idle() const { return remaining == 0 && current == kPassThrough; }

 private:
  void glideTo(const Coefficients& next, double length) {
    target = next;
    for (int k = 0; k < 5; ++k) step[k] = (next[k] - current[k]) / length;
    remaining = 128;
  }
};

// Runs count sections in cascade, all on the coefficients c, over n samples
// of in into out (which may be in): the coefficients step before each of
// the first n base-rate samples' worth of steps of the ramp.
inline void runCascade(const RampedCoefficients& c, BiquadState* states, int count, const double* in, double* out,
                       int n, int baseSamples) {
  Coefficients k = c.current;
  const int steps = c.steps(baseSamples);
  const int last = c.ends(baseSamples) ? steps - 1 : -1;
  for (int i = 0; i < n; ++i) {
    if (i == last) {
      k = c.target;
    } else if (i < steps) {
      for (int j = 0; j < 5; ++j) k[j] += c.step[j];
    }
    double v = in[i];
    for (int s = 0; s < count; ++s) {
      BiquadState& st = states[s];
      v = st.run(k, v);
    }
    out[i] = v;
  }
}

// Runs one biquad with fixed coefficients and its own state over n samples.
inline void runFixed(const Coefficients& k, BiquadState& st, const double* in, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    out[i] = st.run(k, in[i]);
  }
}

// N biquad slots with ramped coefficients and states for two channels.
template <int N>
class RampedBiquadBank {
 public:
  void setTarget(int slot, const BiquadCoeffs& next, bool immediate) {
    slots_[slot].setTarget(toCoefficients(next), immediate);
  }
  void setTarget(int slot, const Coefficients& next, bool immediate) { slots_[slot].setTarget(next, immediate); }
  // Filters n samples of in into out (may alias) for one channel; the slot's
  // coefficients stay where they are until advance.
  void run(int slot, int channel, const double* in, double* out, int n) {
    runCascade(slots_[slot], &states_[slot][channel], 1, in, out, n, n);
  }
  // The same with the current coefficients and no ramp.
  void runCurrent(int slot, int channel, const double* in, double* out, int n) {
    runFixed(slots_[slot].current, states_[slot][channel], in, out, n);
  }
  void advance(int n) {
    for (RampedCoefficients& s : slots_) s.advance(n);
  }
  bool isIdle(int slot) const { return slots_[slot].idle(); }
  bool ramping() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const RampedCoefficients& s) { return s.remaining > 0; });
  }
  void clearStates(int slot) { states_[slot][0] = states_[slot][1] = {}; }
  bool quiet() const {
    for (const auto& pair : states_) {
      if (!pair[0].quiet() || !pair[1].quiet()) return false;
    }
    return true;
  }
  // Every ramp finished and every state cleared.
  void reset() {
    for (RampedCoefficients& s : slots_) s.finish();
    for (int slot = 0; slot < N; ++slot) clearStates(slot);
  }
  const RampedCoefficients& slot(int index) const { return slots_[index]; }

 private:
  std::array<RampedCoefficients, N> slots_;
  std::array<std::array<BiquadState, 2>, N> states_{};
};

// The enhancers' meter readings: per-block readings folded in by maximum
// and handed to a set as it is published (SnapshotMeters, through
// MeteredProcessor: on the 128-sample grid once 2400 samples were counted,
// or by the next setParameter when that happened away from the grid; handed
// out once and only when they changed), then cleared.
template <int N>
class MeterPeaks {
 public:
  void fold(int index, double value) { peaks_[index] = std::max(peaks_[index], value); }
  void publishTo(SnapshotMeters<N>& meters) {
    meters.publish(peaks_);
    peaks_.fill(0.0);
  }

 private:
  std::array<double, N> peaks_{};
};

// A control value's glide: at once, or linear over 128 samples.
inline void setRamp(Smoothed& ramp, double value, bool immediate) {
  if (immediate) {
    ramp.jump(value);
  } else {
    ramp.glide(value, 128);
  }
}
inline void fillRamp(Smoothed& ramp, double* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = ramp.advance();
}
inline bool rampRunning(const Smoothed& ramp) { return ramp.count > 0; }

// Level detection: |x| followed with the attack coefficient while rising,
// the release coefficient otherwise.
inline double follow(double envelope, double x, double attack, double release) {
  const double level = std::fabs(x);
  return level + (envelope < level ? attack : release) * (envelope - level);
}
inline double toDb(double v) { return 8.685889638065035 * std::log(v); }
// The gain of a reduction of db decibels.
inline double reductionGain(double db) { return std::exp(-0.11512925464970229 * db); }
inline double smoothstep(double x) {
  x = x < 0 ? 0.0 : std::min(x, 1.0);
  return x * x * (3 - 2 * x);
}

}  // namespace zent::dsp
