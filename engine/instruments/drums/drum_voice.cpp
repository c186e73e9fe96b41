/*
 * Starts, chokes and renders drum voices built from a swept sine body, filtered noise and metallic
 * squares, and a short click. startDrumVoice turns a pad's settings and one note into envelopes,
 * phase steps, filter coefficients and gains held in the DrumVoice. renderDrumVoice then advances
 * that state one sample at a time and adds the result to the output and send buffers, so both need
 * the same rate. chokeDrumVoice only arms a fade, which the render loop applies until the voice
 * stops. For a sample layer the code sets pitch, gains and a pending flag but mixes no sample.
 */
#include "engine/instruments/drums/drum_voice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zent::instruments {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The amplitude and noise envelopes use this so that they fall to a thousandth, or -60 dB, after
// their decay time in seconds.
constexpr double kSixtyDb = 6.907755278982137;  // ln(1000)

struct RobinRow {
  double cents, dB, cutoff, click, decay;
};
constexpr RobinRow kRobin[4] = {
    {0, 0, 1.0, 1.0, 1.0},
    {14, -1, 0.88, 0.8, 0.94},
    {-10, -0.5, 1.12, 1.15, 1.05},
    {6, -1.5, 0.94, 0.9, 0.97},
};

constexpr double kMetalRatios[6] = {1.0, 1.48271, 1.80029, 2.54603, 2.6303, 3.89674};

// Smooths a square's jump from -1 to 1 at phase 0, within one step t on either side. At x = 0 it
// returns -1, so 1 - 1 = 0, the middle of the jump. Metal steps are capped at 0.45, so the two
// zones do not overlap.
inline double blep(double x, double t) {
  if (x < t) {
    const double v = x / t;
    return 2.0 * v - v * v - 1.0;
  }
  if (x > 1.0 - t) {
    const double u = (x - 1.0) / t;
    return u * u + 2.0 * u + 1.0;
  }
  return 0.0;
}

// Tiny values become 0, which keeps decaying envelopes out of slow denormal numbers.
inline double floorSmall(double x) { return x < 1e-20 ? 0.0 : x; }

}  // namespace

void startDrumVoice(DrumVoice& v, int32_t pad, const DrumPad& p, double velocity, double pitch, double glideFrom,
                    double globalLevel, double rate, DrumCounters counters) {
  v = DrumVoice{};
  v.active = 1;
  v.pad = pad;
  v.chokeGroup = p.choke;
  v.stamp = ++counters.stamps;
  v.noiseState = static_cast<uint32_t>(v.stamp * 2654435761ULL + 12345ULL);
  // A xorshift generator started at 0 stays at 0, so the noise would not vary.
  if (v.noiseState == 0) v.noiseState = 1;
  v.fade = 1.0;
  v.glideRatio = 1.0;
  v.player = -1;
  v.samplePitch = 1.0;

  const RobinRow& row = kRobin[counters.robin & 3];
  counters.robin = (counters.robin + 1) % 4;
  double cents = 0.0, dB = 0.0, cutoffF = 1.0, clickF = 1.0, decayF = 1.0;
  // The pad's robin scales how far the row departs from neutral: at 0.5 the second row gives 7
  // cents and a decay factor of the square root of 0.94.
  if (p.robin > 0.0) {
    cents = p.robin * row.cents;
    dB = p.robin * row.dB;
    cutoffF = std::pow(row.cutoff, p.robin);
    clickF = std::pow(row.click, p.robin);
    decayF = std::pow(row.decay, p.robin);
  }
  if (p.humanize > 0.0) {
    double draw[4];
    for (double& d : draw) {
      counters.noteRandom = xorshift32(counters.noteRandom);
      d = bipolar(counters.noteRandom);
    }
    dB += p.humanize * 3.0 * draw[0];
    cents += p.humanize * 25.0 * draw[1];
    decayF *= 1.0 + 0.15 * p.humanize * draw[2];
    // Humanize can only delay a note: the draw is mapped from -1..1 to 0..1 of 10 ms, at most 480
    // samples at 48,000 and full humanize.
    v.startDelay = static_cast<int64_t>(std::floor((draw[3] + 1.0) * 0.5 * 0.01 * p.humanize * rate + 0.5));
  }
  v.cents = cents;
  v.frequency = std::min(0.45 * rate, p.tune * std::exp2(pitch / 12.0) * std::exp2(cents / 1200.0));
  if (glideFrom > 0.0) {
    // Gliding from 100 to 200 Hz starts at ratio 0.5, and glideLeft multiplications by glideStep
    // bring it to 1.
    v.glideRatio = std::clamp(glideFrom / v.frequency, 1.0 / 64.0, 64.0);
    v.glideLeft = std::max<int64_t>(1, static_cast<int64_t>(std::floor(p.glide * rate + 0.5)));
    v.glideStep = std::pow(1.0 / v.glideRatio, 1.0 / static_cast<double>(v.glideLeft));
  }
  v.sweepStart = std::exp2(p.sweep / 12.0);
  v.sweepEnv = 1.0;
  v.sweepCoef = std::exp(-1.0 / (p.sweepTime * rate));
  v.ampEnv = 1.0;
  v.ampCoef = std::exp(-kSixtyDb / (p.decay * decayF * rate));
  v.tone = p.tone;
  v.holdLeft = static_cast<int64_t>(std::floor(p.hold * rate + 0.5));
  if (p.shape > 0.0) {
    v.shapeDrive = 6.0 * p.shape;
    v.shapeNorm = 1.0 / std::tanh(6.0 * p.shape);
  }
  v.noise = p.noise;
  v.metal = p.metal;
  v.noiseEnv = 1.0;
  v.noiseCoef = std::exp(-kSixtyDb / (decayF * p.noiseDecay * rate));
  v.clapCoef = std::exp(-1.0 / (0.0035 * rate));
  v.clapsLeft = p.claps;
  v.clapSpacing = std::max<int64_t>(1, static_cast<int64_t>(std::floor(0.011 * rate + 0.5)));
  v.clapCountdown = v.clapSpacing;
  for (int j = 0; j < 6; ++j) v.metalStep[j] = std::min(0.45, kMetalRatios[j] * v.frequency / rate);
  const double fc = std::clamp(p.cutoff * cutoffF, 20.0, 0.45 * rate);
  const double g = std::tan(std::numbers::pi * fc / rate);
  v.k = 1.0 / p.reso;
  v.a1 = 1.0 / (1.0 + g * (g + v.k));
  v.a2 = g * v.a1;
  v.a3 = g * v.a2;
  v.filterType = p.filter;
  v.clickEnv = 1.0;
  v.clickCoef = std::exp(-1.0 / (0.0015 * rate));
  v.clickAmount = std::min(1.0, p.click * clickF);
  if (p.drive > 0.0) {
    v.driveGain = 4.0 * p.drive + 1.0;
    v.driveNorm = 1.0 / std::tanh(4.0 * p.drive + 1.0);
  }
  const double vel = std::isnan(velocity) ? 0.0 : std::clamp(velocity, 0.0, 1.0);
  // At velocity 0.5, a p.velocity of 1 gives 0.25 of the level and 0.5 gives 0.625; at 0 the
  // note's velocity has no effect.
  double gain = (p.velocity * vel * vel + (1.0 - p.velocity)) * p.level * globalLevel;
  if (dB != 0.0) gain *= std::pow(10.0, dB / 20.0);
  // Equal power pan scaled so that the centre gives 1 on both sides; hard left gives about 1.414
  // and 0.
  const double theta = (p.pan + 1.0) * std::numbers::pi / 4.0;
  v.gainLeft = gain * std::numbers::sqrt2 * std::cos(theta);
  v.gainRight = gain * std::numbers::sqrt2 * std::sin(theta);
  v.verbSend = p.verbSend;
  v.echoSend = p.echoSend;
  v.synthActive = p.layer != 1 ? 1 : 0;
  if (p.layer >= 1) {
    v.samplePitch = std::exp2(cents / 1200.0 + (pitch + p.sampleTune) / 12.0);
    v.sampleGainLeft = v.gainLeft * p.sampleLevel;
    v.sampleGainRight = v.gainRight * p.sampleLevel;
    v.samplePending = 1;
  }
}

void glideStep(DrumVoice& v) {
  if (v.glideLeft <= 0) return;
  --v.glideLeft;
  // The last step sets 1 exactly, so rounding does not leave the pitch off.
  v.glideRatio = v.glideLeft == 0 ? 1.0 : v.glideRatio * v.glideStep;
}

void chokeDrumVoice(DrumVoice& v, double rate) {
  v.choking = 1;
  // The time constant is 2 ms; the render loop stops the voice below 1e-4, about 9.2 constants or
  // 18 ms later.
  v.fadeCoef = std::exp(-1.0 / (0.002 * rate));
}

// Returns the index where it stopped: below to when the voice ended early, and from when the synth
// part was already inactive.
int renderDrumVoice(DrumVoice& v, float* left, float* right, double* verbLeft, double* verbRight, double* echoLeft,
                    double* echoRight, int from, int to, double rate) {
  const double clickStep = 3200.0 / rate;
  const bool noisy = v.noise > 0.0 || v.metal > 0.0;
  int i = from;
  for (; i < to && v.synthActive; ++i) {
    // Delayed samples pass without advancing envelopes, phases or noise.
    if (v.startDelay > 0) {
      --v.startDelay;
      continue;
    }
    v.noiseState = xorshift32(v.noiseState);
    const double w = bipolar(v.noiseState);
    double y = 0.0;
    if (v.tone > 0.0) {
      v.bodyPhase += ((v.sweepStart - 1.0) * v.sweepEnv + 1.0) * v.frequency * v.glideRatio / rate;
      if (v.bodyPhase >= 1.0) v.bodyPhase -= std::floor(v.bodyPhase);
      double s = std::sin(kTwoPi * v.bodyPhase);
      if (v.shapeDrive > 0.0) s = std::tanh(v.shapeDrive * s) * v.shapeNorm;
      y = v.tone * s * v.ampEnv;
    }
    if (noisy) {
      double n = w * v.noise;
      if (v.metal > 0.0) {
        double sum = 0.0;
        for (int j = 0; j < 6; ++j) {
          const double p = v.metalPhase[j], t = v.metalStep[j];
          double half = p + 0.5;
          if (half >= 1.0) half -= 1.0;
          sum += (p < 0.5 ? 1.0 : -1.0) + blep(p, t) - blep(half, t);
          double next = p + t;
          if (next >= 1.0) next -= 1.0;
          v.metalPhase[j] = next;
        }
        n += v.metal / 6.0 * sum;
      }
      const double h = n - v.ic2;
      const double band = v.a1 * v.ic1 + v.a2 * h;
      const double low = v.ic2 + v.a2 * v.ic1 + v.a3 * h;
      v.ic1 = 2.0 * band - v.ic1;
      v.ic2 = 2.0 * low - v.ic2;
      const double out = v.filterType == 0 ? low : v.filterType == 1 ? v.k * band : n - v.k * band - low;
      y += out * v.noiseEnv;
    }
    if (v.clickAmount > 0.0 && v.clickEnv > 0.0) {
      y += v.clickAmount * v.clickEnv * (0.4 * w + 0.6 * std::sin(kTwoPi * v.clickPhase));
      v.clickPhase += clickStep;
      if (v.clickPhase >= 1.0) v.clickPhase -= 1.0;
    }
    if (v.driveGain > 0.0) y = std::tanh(y * v.driveGain) * v.driveNorm;
    y *= v.fade;
    const double l = y * v.gainLeft, r = y * v.gainRight;
    left[i] = static_cast<float>(left[i] + l);
    right[i] = static_cast<float>(right[i] + r);
    if (v.verbSend > 0.0) {
      verbLeft[i] += v.verbSend * l;
      verbRight[i] += v.verbSend * r;
    }
    if (v.echoSend > 0.0) {
      echoLeft[i] += v.echoSend * l;
      echoRight[i] += v.echoSend * r;
    }

    v.sweepEnv = floorSmall(v.sweepEnv * v.sweepCoef);
    glideStep(v);
    if (v.holdLeft > 0) {
      --v.holdLeft;
    } else {
      v.ampEnv = floorSmall(v.ampEnv * v.ampCoef);
    }
    // While claps remain, the noise decays quickly and restarts at 1 every clapSpacing samples;
    // after the last restart noiseCoef takes over.
    if (v.clapsLeft <= 0) {
      v.noiseEnv = floorSmall(v.noiseEnv * v.noiseCoef);
    } else {
      v.noiseEnv = floorSmall(v.noiseEnv * v.clapCoef);
      if (--v.clapCountdown <= 0) {
        v.noiseEnv = 1.0;
        --v.clapsLeft;
        v.clapCountdown = v.clapSpacing;
      }
    }
    v.clickEnv = floorSmall(v.clickEnv * v.clickCoef);
    if (v.choking) {
      v.fade *= v.fadeCoef;
      if (v.fade < 1e-4) v.synthActive = 0;
    }
    // A running hold or a pending clap keeps the voice alive even when its envelopes are
    // momentarily quiet.
    if (v.holdLeft <= 0 && v.clapsLeft == 0 &&
        v.clickEnv * v.clickAmount + (v.noise + v.metal) * v.noiseEnv + v.tone * v.ampEnv < 1e-5) {
      v.synthActive = 0;
    }
  }
  return i;
}

}  // namespace zent::instruments
