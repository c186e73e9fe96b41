/*
 * Runs the recirculating part of a reverb: delay lines are read at slowly modulated lengths, mixed
 * by an energy-preserving matrix, filtered and scaled per line, then written back with new input
 * added. prepare must come first, since it sizes the lines and sets the rates the rest depends on.
 * New coefficients go through computeTargets, then startRamp or snapCoefficients; the run methods
 * consume the ramp sample by sample. runEight mixes and writes within one sample, while runWide
 * works through a block in stages over shared row buffers. advanceIdle moves the modulation on
 * while the loop is not run.
 */
#include "engine/processors/space/verb_network.h"

#include <algorithm>
#include <cmath>

#include "engine/processors/signal.h"
#include "engine/processors/space/space_block.h"

namespace zent::dsp {
namespace {

constexpr int kEight = verb::kLines;
constexpr int kWide = verb::kWideLines;
// 1 / sqrt(32): five add-and-subtract stages raise the energy 32 times, and this single factor in
// runWide's write-back undoes it.
constexpr double kInvSqrt32 = 0.17677669529663687;
constexpr double kHalfRoot2 = 0.7071067811865476;

// One sample of a section in transposed direct form II, states flushed.
double runSection(double x, double b0, double b1, double b2, double a1, double a2, double& s1,
                  double& s2) {
  // The output comes first because both state updates feed it back; s1 must take the old s2 before
  // s2 is overwritten.
  const double y = b0 * x + s1;
  s1 = flushTiny(s2 + b1 * x - a1 * y);
  s2 = flushTiny(b2 * x - a2 * y);
  return y;
}

}  // namespace

void VerbNetwork::Biquad::identity() {
  for (Coefficient& k : c) k.now.fill(0), k.target.fill(0), k.step.fill(0);
  // With b0 at 1 and the other four coefficients at 0 the section passes its input through; the
  // targets match, so a snap before computeTargets keeps it that way.
  c[0].now.fill(1);
  c[0].target.fill(1);
  s1.fill(0);
  s2.fill(0);
}

size_t VerbNetwork::bytesFor(int32_t lineSize) {
  return (kEight + kWide) * (sizeof(DelayLine) + DelayLine::bytesFor(lineSize));
}

void VerbNetwork::prepare(double sampleRate, int32_t lineSize) {
  rate = sampleRate;
  eight.resize(kEight);
  wide.resize(kWide);
  for (DelayLine& line : eight) line.resize(lineSize);
  for (DelayLine& line : wide) line.resize(lineSize);
  wideWrite = 0;
  peak.identity();
  lowShelf.identity();
  highShelf.identity();
  clearSignal();
  static constexpr double kRates[kEight] = {0.31, 0.43, 0.53, 0.61, 0.71, 0.83, 0.97, 1.07};
  for (int k = 0; k < kEight; ++k) {
    // Phases are in cycles, spread by the golden-ratio fraction: k = 2 gives 1.23606, kept as
    // 0.23606. kRates are cycles per second, so the increments are cycles per sample.
    phase[k] = std::fmod(k * 0.61803, 1.0);
    increment[k] = kRates[k] / rate;
    sincos(2 * M_PI * phase[k], &oscSin[k], &oscCos[k]);
    sincos(2 * M_PI * increment[k], &rotSin[k], &rotCos[k]);
  }
  seeded = false;
  const double w0 = 2 * M_PI * 900 / rate;
  cosW0 = std::cos(w0);
  alpha = std::sin(w0) / 0.9;
}

void VerbNetwork::clearSignal() {
  for (DelayLine& line : eight) line.clear();
  for (DelayLine& line : wide) line.clear();
  settleStates();
}

void VerbNetwork::settleStates() {
  damped.fill(0);
  for (Biquad* b : {&peak, &lowShelf, &highShelf}) {
    b->s1.fill(0);
    b->s2.fill(0);
  }
}

bool VerbNetwork::statesQuiet(int lines, bool threeBand) const {
  // A NaN fails this comparison, so a state that holds one counts as not quiet.
  const auto small = [](double v) { return std::fabs(v) <= 1e-20; };
  for (int i = 0; i < lines; ++i) {
    if (!small(damped[i]) || !small(peak.s1[i]) || !small(peak.s2[i])) return false;
    if (threeBand && (!small(lowShelf.s1[i]) || !small(lowShelf.s2[i]) ||
                      !small(highShelf.s1[i]) || !small(highShelf.s2[i]))) {
      return false;
    }
  }
  return true;
}

void VerbNetwork::computeTargets(const double* lengths, int lines, const VerbLoop& loop) {
  // The three-band path fills all thirty-two lines whatever lines says, and leaves the damping and
  // peaking targets as they were.
  if (loop.threeBand) {
    for (int i = 0; i < kWide; ++i) {
      const verb::ThreeBand t = verb::threeBandCoefficients(
          lengths[i], rate, loop.decay.low, loop.midTime, loop.decay.high, loop.decay.frozen,
          loop.lowCross, loop.highCross);
      gain.target[i] = t.gain;
      const double low[5] = {t.low.b0, t.low.b1, t.low.b2, t.low.a1, t.low.a2};
      const double high[5] = {t.high.b0, t.high.b1, t.high.b2, t.high.a1, t.high.a2};
      for (int c = 0; c < 5; ++c) {
        lowShelf.c[c].target[i] = low[c];
        highShelf.c[c].target[i] = high[c];
      }
    }
    return;
  }
  for (int i = 0; i < lines; ++i) {
    const verb::LineCoefficients t =
        verb::lineCoefficients(lengths[i], rate, loop.decay, cosW0, alpha);
    gain.target[i] = t.gain;
    damping.target[i] = t.damping;
    const double p[5] = {t.b0, t.b1, t.b2, t.a1, t.a2};
    for (int c = 0; c < 5; ++c) peak.c[c].target[i] = p[c];
  }
}

void VerbNetwork::startRamp(int length, int lines, bool threeBand) {
  const auto steps = [length](Coefficient& k, int count) {
    // Steps start from the current value, so a ramp begun in the middle of another one continues
    // without a jump.
    for (int i = 0; i < count; ++i) k.step[i] = (k.target[i] - k.now[i]) / length;
  };
  steps(gain, lines);
  steps(damping, lines);
  for (Coefficient& k : peak.c) steps(k, lines);
  if (threeBand) {
    for (Coefficient& k : lowShelf.c) steps(k, kWide);
    for (Coefficient& k : highShelf.c) steps(k, kWide);
  }
  rampCount = length;
}

void VerbNetwork::snapCoefficients() {
  for (Coefficient* k : {&gain, &damping}) k->now = k->target;
  for (Biquad* b : {&peak, &lowShelf, &highShelf}) {
    for (Coefficient& k : b->c) k.now = k.target;
  }
  rampCount = 0;
}

void VerbNetwork::advanceCoefficients(int lines, bool threeBand) {
  --rampCount;
  // The last step copies the targets instead of adding, so rounding cannot leave a residue.
  // Gliding from 0.8 to 0.9 over 4 samples gives 0.825, 0.85, 0.875, then exactly 0.9.
  if (rampCount == 0) {
    snapCoefficients();
    return;
  }
  const auto step = [lines](Coefficient& k) {
    for (int i = 0; i < lines; ++i) k.now[i] += k.step[i];
  };
  step(gain);
  // Damping and peaking are not stepped in three-band mode; they reach their targets only in the
  // final snap.
  if (threeBand) {
    for (Coefficient& k : lowShelf.c) step(k);
    for (Coefficient& k : highShelf.c) step(k);
    return;
  }
  step(damping);
  for (Coefficient& k : peak.c) step(k);
}

void VerbNetwork::runEight(const VerbPass& pass, const double* inL, const double* inR,
                           const double* depth, double* lateL, double* lateR, int n,
                           double& blockPeak) {
  const double share = pass.frozen ? 0.0 : 0.42;
  if (!seeded) reseed();
  double* sine = modSin.data();
  double* cosine = modCos.data();
  for (int k = 0; k < n; ++k) {
    if (rampCount > 0) advanceCoefficients(kEight, false);
    double out[kEight];
    double sum = 0;
    for (int i = 0; i < kEight; ++i) {
      // The phase moves in step with the rotated sine below, so reseed can recompute that sine
      // from it at any sample boundary.
      phase[i] += increment[i];
      if (phase[i] >= 1) phase[i] -= 1;
      const double m = sine[i] * depth[k];
      const double c = cosine[i];
      // Rotated after use, so modSin and modCos hold the values for the next sample.
      cosine[i] = c * rotCos[i] - sine[i] * rotSin[i];
      sine[i] = sine[i] * rotCos[i] + c * rotSin[i];
      // However deep the modulation, the delay is held at 2 samples or more.
      double v = eight[i].readCubic(std::max(2.0, length[i] + m));
      if (pass.fade != nullptr) {
        const double to = eight[i].readCubic(std::max(2.0, fadeTo[i] + m));
        // A linear blend: a fade of 0 gives the old length's reading, 1 the new one's. Both share
        // the same modulation offset.
        v += (to - v) * pass.fade[k];
      }
      out[i] = v;
      sum += v;
    }
    for (int i = 0; i < kEight; ++i) {
      // Householder reflection, with 0.25 = 2 / 8. A lone 1 on one line becomes 0.75 there and
      // -0.25 on the other seven: 0.5625 + 7 * 0.0625 = 1, so energy is kept.
      const double x = out[i] - 0.25 * sum;
      const double a = damping.now[i];
      damped[i] = flushTiny(a * damped[i] + (1 - a) * x);
      double y = damped[i];
      if (pass.peaking) {
        y = runSection(y, peak.c[0].now[i], peak.c[1].now[i], peak.c[2].now[i], peak.c[3].now[i],
                       peak.c[4].now[i], peak.s1[i], peak.s2[i]);
      }
      const double input = i < 4 ? inL[k] : inR[k];
      const double written = flushTiny(y * gain.now[i] + input * verb::kPattern8[i] * share);
      eight[i].write(written);
      raisePeak(blockPeak, written);
    }
    lateL[k] = out[0] - out[1] + out[2] - out[3];
    lateR[k] = out[4] - out[5] - out[6] + out[7];
  }
}

void VerbNetwork::runWide(const VerbPass& pass, const double* inL, const double* inR,
                          const double* depth, const double* inputGain, double* lateL,
                          double* lateR, int n, double& blockPeak) {
  const verb::Derived& tables = verb::derived();
  // The oscillator values for the block are laid out first, because the line loop below visits the
  // samples once per pair.
  for (int o = 0; o < kEight; ++o) {
    double c = oscCos[o];
    double s = oscSin[o];
    for (int k = 0; k < n; ++k) {
      const double nc = c * rotCos[o] - s * rotSin[o];
      s = s * rotCos[o] + c * rotSin[o];
      c = nc;
      cosines[o * kBlock + k] = c;
      sines[o * kBlock + k] = s;
    }
    oscCos[o] = c;
    oscSin[o] = s;
  }

  // The whole block is read before any of it is written, so a delay must be longer than the n
  // samples, or the reading would be stale.
  const int64_t start = wideWrite;
  for (int j = 0; j < kWide; j += 2) {
    const int o = tables.osc32[j];
    // The two halves swap sine and cosine, so lines that share an oscillator across the halves
    // move a quarter cycle apart.
    const double* u = (j < 16 ? sines.data() : cosines.data()) + o * kBlock;
    const double* v = (j < 16 ? cosines.data() : sines.data()) + o * kBlock;
    const DelayLine& a = wide[j];
    const DelayLine& b = wide[j + 1];
    double* sumRow = rows.data() + j * kBlock;
    double* diffRow = sumRow + kBlock;
    const auto readPair = [&](const double* len, int k, double& x, double& y) {
      const int64_t position = start + k;
      if (pass.threeBand) {
        const double m = kHalfRoot2 * depth[k];
        const double sign = j < 16 ? -1.0 : 1.0;
        x = a.readCubicAt(position, std::max(2.0, len[j] + m * u[k]));
        y = b.readCubicAt(position, std::max(2.0, len[j + 1] + sign * m * v[k]));
      } else {
        x = a.readCubicAt(position, std::max(2.0, len[j] + depth[k] * u[k]));
        // Outside three-band mode the odd line is not modulated and its length is truncated:
        // 1000.7 reads 1000 samples back.
        y = b.at(position - static_cast<int64_t>(len[j + 1]));
      }
    };
    for (int k = 0; k < n; ++k) {
      double x = 0;
      double y = 0;
      readPair(length.data(), k, x, y);
      if (pass.fade != nullptr) {
        double x2 = 0;
        double y2 = 0;
        readPair(fadeTo.data(), k, x2, y2);
        x += (x2 - x) * pass.fade[k];
        y += (y2 - y) * pass.fade[k];
      }
      // First butterfly stage, between neighbouring lines.
      sumRow[k] = x + y;
      diffRow[k] = x - y;
    }
  }

  // Each quad does two stages at once, over distances 2 and 4; the loop after it covers distance 8
  // within each half.
  static constexpr int kQuads[8][4] = {{0, 2, 4, 6},     {1, 3, 5, 7},     {8, 10, 12, 14},
                                       {9, 11, 13, 15},  {16, 18, 20, 22}, {17, 19, 21, 23},
                                       {24, 26, 28, 30}, {25, 27, 29, 31}};
  for (int k = 0; k < n; ++k) {
    double* r = rows.data() + k;
    const auto at = [r](int line) -> double& { return r[line * kBlock]; };
    for (const auto& g : kQuads) {
      const double p = at(g[0]);
      const double q = at(g[1]);
      const double s = at(g[2]);
      const double t = at(g[3]);
      at(g[0]) = (p + q) + (s + t);
      at(g[1]) = (p - q) + (s - t);
      at(g[2]) = (p + q) - (s + t);
      at(g[3]) = (p - q) - (s - t);
    }
    for (int base : {0, 16}) {
      for (int i = base; i < base + 8; ++i) {
        const double p = at(i);
        const double q = at(i + 8);
        at(i) = p + q;
        at(i + 8) = p - q;
      }
    }
    lateL[k] = at(5);
    lateR[k] = at(26);
  }

  // Write-back sample by sample across the lines, so the lines' filter
  // recursions overlap.
  for (int k = 0; k < n; ++k) {
    if (rampCount > 0) advanceCoefficients(kWide, pass.threeBand);
    const int64_t position = start + k;
    for (int i = 0; i < kWide; ++i) {
      const double own = rows[i * kBlock + k];
      // The last stage, over distance 16, is computed on the fly. The rows stay unmodified because
      // line i + 16 still needs the value of line i.
      const double other = rows[(i < 16 ? i + 16 : i - 16) * kBlock + k];
      const double x = (i < 16 ? own + other : other - own) * kInvSqrt32;
      double y = 0;
      if (pass.threeBand) {
        const auto& l = lowShelf.c;
        const auto& h = highShelf.c;
        y = runSection(x, l[0].now[i], l[1].now[i], l[2].now[i], l[3].now[i], l[4].now[i],
                       lowShelf.s1[i], lowShelf.s2[i]);
        y = runSection(y, h[0].now[i], h[1].now[i], h[2].now[i], h[3].now[i], h[4].now[i],
                       highShelf.s1[i], highShelf.s2[i]);
      } else {
        const double a = damping.now[i];
        damped[i] = flushTiny(a * damped[i] + (1 - a) * x);
        y = damped[i];
        if (pass.peaking) {
          const auto& p = peak.c;
          y = runSection(y, p[0].now[i], p[1].now[i], p[2].now[i], p[3].now[i], p[4].now[i],
                         peak.s1[i], peak.s2[i]);
        }
      }
      const double input = i < 16 ? inL[k] : inR[k];
      const double written = flushTiny(y * gain.now[i] + input * tables.sign32[i] * inputGain[k]);
      wide[i].samples[static_cast<uint32_t>(position & wide[i].mask)] = static_cast<float>(written);
      raisePeak(blockPeak, written);
    }
  }
  // One mask serves because the lines have equal size. With a mask of 1023, start 1000 and n 128
  // wrap to 104.
  wideWrite = static_cast<int32_t>((start + n) & wide[0].mask);
  for (DelayLine& line : wide) line.writeIndex = wideWrite;
}

void VerbNetwork::reseed() {
  for (int i = 0; i < kEight; ++i) {
    // One increment ahead, because runEight advances the phase before it uses the sine.
    double p = phase[i] + increment[i];
    if (p >= 1) p -= 1;
    sincos(2 * M_PI * p, &modSin[i], &modCos[i]);
  }
  seeded = true;
}

void VerbNetwork::renormalise() {
  for (int o = 0; o < kEight; ++o) {
    // One Newton step towards 1 / radius, avoiding a square root; it suits only small drift. A
    // squared radius of 1.0002 gives 0.9999.
    const double g = 1.5 - 0.5 * (oscCos[o] * oscCos[o] + oscSin[o] * oscSin[o]);
    oscCos[o] *= g;
    oscSin[o] *= g;
  }
}

void VerbNetwork::advanceIdle(int n, bool oscillators, int& countdown) {
  // The phases move here without modSin and modCos, so runEight has to reseed before using them.
  seeded = false;
  for (int i = 0; i < kEight; ++i) {
    double p = phase[i];
    // Added one by one, as in runEight, so idling rounds the same way as running.
    for (int k = 0; k < n; ++k) {
      p += increment[i];
      if (p >= 1) p -= 1;
    }
    phase[i] = p;
  }
  if (!oscillators) {
    // Adding kBlock corrects the negative remainder: countdown 10 and n 20 give -10, then 118.
    countdown = ((countdown - n) % kBlock + kBlock) % kBlock;
    return;
  }
  for (int k = 0; k < n; ++k) {
    // Renormalising waits for the next sample, so a call that ends on the boundary leaves
    // countdown at 0, as the formula above does.
    if (countdown == 0) {
      renormalise();
      countdown = kBlock;
    }
    for (int o = 0; o < kEight; ++o) {
      const double c = oscCos[o];
      oscCos[o] = c * rotCos[o] - oscSin[o] * rotSin[o];
      oscSin[o] = oscSin[o] * rotCos[o] + c * rotSin[o];
    }
    --countdown;
  }
}

}  // namespace zent::dsp
