// The per-channel cores of the modulation effects: for each sample of a
// sub-block they write the dry part, the wet part (filtered by the tone
// section afterwards) and the wet gain.
#include <algorithm>
#include <cmath>

#include "engine/processors/space/motion.h"
#include "engine/processors/space/space_block.h"

namespace zent::dsp::motion {
namespace {

// The shapes, the phaser's tangent and the rotor angles all take their radians from this value.
constexpr double kPi = 3.141592653589793;
// At pan centre cos and sin of pi / 4 are about 0.7071, so this factor brings both auto-pan gains
// back to about 1.
constexpr double kSqrt2Approx = 1.4142;
constexpr double kCentLog = 0.0005776226504666211;  // ln 2 / 1200
// Mean square of each shape, for the tremolo's power normalisation.
constexpr double kShapePower[5] = {0.125, 0.08333333333333333, 0.18993673166198943, 0.09375, 0.09375};

// Wraps downwards too: frac(-0.25) is 0.75, which detune needs when its phase runs backwards.
double frac(double y) { return y - std::floor(y); }

double input(const double* in, int k) { return in != nullptr ? in[k] : 0.0; }

// A read at d samples (at least 2) from the next write.
double readAt(const DelayLine& line, double d) { return line.readCubic(std::max(2.0, d)); }

}  // namespace

double lfo(int shape, double p) {
  switch (shape) {
    case 1:
      // Starts at -1, peaks at 1 for p = 0.5 and is back at -1 when the phase wraps.
      return 1 - 4 * std::fabs(p - 0.5);
    case 2: {
      const double s = std::sin(2 * kPi * p);
      // The leading constant is sqrt(10) / 3, which brings the flattened sine back to exactly 1 at
      // s = 1.
      return 1.0540925533894598 * 3 * s / std::sqrt(9 * s * s + 1);
    }
    case 3:
    case 4: {
      // The ramp takes three quarters of the cycle, and a half cosine returns from 1 to -1 in the
      // rest, so the wrap has no jump.
      const double v = p < 0.75 ? 2 * p / 0.75 - 1 : std::cos(4 * kPi * (p - 0.75));
      return shape == 3 ? v : -v;
    }
    default:
      return std::sin(2 * kPi * p);
  }
}

double Motion::phaseAt(const Channel& c, int k) const { return frac(phaseK[k] + c.offset * spreadK[k]); }

// The core's results go to arrays shared by both channels, so the output stage has to use them
// before the next call overwrites them.
void Motion::runChannel(int index, const double* in, int m) {
  Channel& c = channels[index];
  const bool right = index == 1;
  // The right channel's LFO runs spread x 0.5 of a cycle ahead.
  c.offset = right && (rotaryOn || mode != 6) ? 0.5 : 0.0;
  if (rotaryOn) {
    rotary(c, in, m);
    return;
  }
  switch (mode) {
    case 0:
      return chorus(c, in, m, 2);
    case 1:
      return chorus(c, in, m, 4);
    case 2:
      return flanger(c, in, m);
    case 3:
      return phaser(c, in, m);
    case 4:
      return tremolo(in, m, right);
    case 5:
      return vibrato(c, in, m);
    case 6:
      return autoPan(in, m, right);
    default:
      return detune(c, in, m, right);
  }
}

void Motion::chorus(Channel& c, const double* in, int m, int voices) {
  const double scale = voices == 2 ? 5.0 : 7.0;
  const double stretch = voices == 2 ? 1.0 : 1.4;
  const double base = delayCurrent * stretch, next = delayNext * stretch;
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    c.line.write(x);
    const double start = c.offset * spreadK[k] + phaseK[k];
    double sum = 0, sumNext = 0;
    for (int v = 0; v < voices; ++v) {
      // The voices sit evenly around the cycle: four of them at 0, 0.25, 0.5 and 0.75.
      const double swing = lfo(shape, frac(static_cast<double>(v) / voices + start)) * depthK[k] * scale;
      sum += readAt(c.line, (swing + base) / 1000 * rate);
      if (fading) sumNext += readAt(c.line, (swing + next) / 1000 * rate);
    }
    // While a delay change fades, both positions are read with the same swing; weight 0 is the old
    // delay and 1 the new.
    if (fading) sum += (sumNext - sum) * fadeK[k];
    // Engine 2 keeps the dry part at full level and adds the wet; otherwise the two crossfade, 0.7
    // and 0.3 at mix 0.3.
    dryK[k] = engine == 2 ? x : x * (1 - mixK[k]);
    wetK[k] = sum / voices;
    gainK[k] = mixK[k];
  }
}

void Motion::flanger(Channel& c, const double* in, int m) {
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    // The LFO is mapped to 0 .. 1, so the sweep only lengthens the delay: 12 ms becomes a 3 ms
    // base, reaching 6.5 ms at full depth.
    const double sweep = 3.5 * depthK[k] * (0.5 * lfo(shape, phaseAt(c, k)) + 0.5);
    double tap = readAt(c.line, (delayCurrent * 0.25 + sweep) / 1000 * rate);
    if (fading) tap += (readAt(c.line, (delayNext * 0.25 + sweep) / 1000 * rate) - tap) * fadeK[k];
    const double v = x + flushTiny(feedbackK[k] * tap);
    // Written after the read, unlike in the chorus, because the stored value contains the tap's
    // feedback.
    c.line.write(v);
    raisePeak(flangerPeak, v);
    dryK[k] = x;
    wetK[k] = tap;
    // A sign of -1 subtracts the tap from the dry signal instead of adding it.
    gainK[k] = mixK[k] * signK[k];
  }
}

void Motion::phaser(Channel& c, const double* in, int m) {
  const double low = std::tan(40 * kPi / rate);
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    // The sweep is even in octaves: 1000 Hz at full depth runs from about 218 to 4595 Hz.
    const double fm = freqK[k] * std::exp2(2.2 * depthK[k] * lfo(shape, phaseAt(c, k)));
    // The upper limit keeps the tangent clear of its pole at half the rate; the 40 Hz floor uses
    // the value computed once above.
    const double t = fm < 40 ? low : std::tan(std::min(fm, 0.45 * rate) * kPi / rate);
    const double a = (1 - t) / (1 + t);
    double u = x + feedbackK[k] * c.phaserLast;
    for (int j = 0; j < 6; ++j) {
      // Six equal first-order all-passes in series, each turning the phase by 90 degrees at fm.
      // The notches arise only when the result is added to the dry signal.
      const double y = a * c.phaserOut[j] + (c.phaserIn[j] - a * u);
      c.phaserIn[j] = u;
      c.phaserOut[j] = y;
      u = y;
    }
    c.phaserLast = u;
    dryK[k] = x;
    wetK[k] = u;
    gainK[k] = mixK[k];
  }
  if (flush) {
    for (int j = 0; j < 6; ++j) {
      c.phaserIn[j] = flushTiny(c.phaserIn[j]);
      c.phaserOut[j] = flushTiny(c.phaserOut[j]);
    }
    c.phaserLast = flushTiny(c.phaserLast);
  }
}

void Motion::tremolo(const double* in, int m, bool right) {
  const Channel& c = channels[right ? 1 : 0];
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    const double d = depthK[k];
    double g = 1 - d * (0.5 - 0.5 * lfo(shape, phaseAt(c, k)));
    // Divides by the RMS of g over a cycle. The LFO enters g at half size, hence 0.125 for a sine;
    // at full depth the divisor is sqrt(0.125 + 0.25), about 0.612.
    if (engine == 2) g /= std::sqrt(d * d * kShapePower[shape] + (1 - 0.5 * d) * (1 - 0.5 * d));
    dryK[k] = 0;
    // The mix is applied here, with dry at 0 and gain at 1, so the tone filter also shapes the
    // unmodulated share.
    wetK[k] = g * x * mixK[k] + (1 - mixK[k]) * x;
    gainK[k] = 1;
  }
}

void Motion::vibrato(Channel& c, const double* in, int m) {
  for (int k = 0; k < m; ++k) {
    c.line.write(input(in, k));
    dryK[k] = 0;
    // At full depth the delay runs from 0.8 to 7.2 ms, so the swing never reaches the write
    // position. Neither mix nor the delay setting is used.
    wetK[k] = readAt(c.line, (3.2 * depthK[k] * lfo(shape, phaseAt(c, k)) + 4) / 1000 * rate);
    gainK[k] = 1;
  }
}

void Motion::autoPan(const double* in, int m, bool right) {
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    // Both channels must use the same phase, without spread: cos and sin of one angle keep the
    // summed power constant.
    const double theta = (depthK[k] * lfo(shape, frac(phaseK[k])) + 1) * kPi * 0.25;
    const double g = right ? std::sin(theta) : std::cos(theta);
    dryK[k] = 0;
    wetK[k] = g * kSqrt2Approx * x * mixK[k] + (1 - mixK[k]) * x;
    gainK[k] = 1;
  }
}

void Motion::detune(Channel& c, const double* in, int m, bool right) {
  const double window = 0.02 * rate;
  const double cents = right ? -30.0 : 30.0;
  const double base = delayCurrent / 1000 * rate, next = delayNext / 1000 * rate;
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    const double ratio = std::exp(depthK[k] * cents * kCentLog);
    // The delay moves by 1 - ratio samples per sample, so the read runs at ratio speed: about
    // 1.0175 for 30 cents up.
    c.detunePhase = frac(c.detunePhase + (1 - ratio) / window);
    const double d = c.detunePhase;
    const double d2 = d < 0.5 ? d + 0.5 : d - 0.5;
    const double s = std::sin(kPi * d);
    // Each read has weight 0 at the moment its own phase wraps, which hides the jump of one 20 ms
    // window; the weights add up to 1.
    const double a = s * s;
    c.line.write(x);
    double sum = a * readAt(c.line, d * window + base) + (1 - a) * readAt(c.line, d2 * window + base);
    if (fading) {
      const double other = a * readAt(c.line, d * window + next) + (1 - a) * readAt(c.line, d2 * window + next);
      sum += (other - sum) * fadeK[k];
    }
    dryK[k] = engine == 2 ? x : x * (1 - mixK[k]);
    wetK[k] = sum;
    gainK[k] = mixK[k];
  }
}

void Motion::rotary(Channel& c, const double* in, int m) {
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    low[k] = c.crossover[1].run(c.crossover[0].run(x));
    high[k] = c.crossover[3].run(c.crossover[2].run(x));
  }
  const double fixed = fixedDelay;
  const double sweep = 0.0004 * rate;
  for (int k = 0; k < m; ++k) {
    const double x = input(in, k);
    c.line.write(high[k]);
    c.drum.write(low[k]);
    c.dry.write(x);
    const double drum = readAt(c.drum, fixed);
    // The direct signal gets the same fixed delay as the drum and the horn's centre, so mixing
    // them adds no offset.
    const double direct = readAt(c.dry, fixed);
    const double offset = c.offset * spreadK[k];
    const double hornAngle = 2 * kPi * (hornK[k] + offset);
    const double drumAngle = 2 * kPi * (drumK[k] + offset);
    // Only the horn's delay moves, by up to 0.4 ms either way (19.2 samples at 48000 Hz); the drum
    // changes in level alone.
    const double horn = readAt(c.line, fixed + sweep * depthK[k] * std::sin(hornAngle));
    const double hornGain = 1 - 0.35 * depthK[k] * (0.5 - 0.5 * std::cos(hornAngle));
    const double drumGain = 1 - 0.25 * depthK[k] * (0.5 - 0.5 * std::cos(drumAngle));
    dryK[k] = 0;
    wetK[k] = (1 - mixK[k]) * direct + mixK[k] * (hornGain * horn + drumGain * drum);
    gainK[k] = 1;
  }
}

}  // namespace zent::dsp::motion
