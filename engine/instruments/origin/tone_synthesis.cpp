// The recipes of the 16 tones and their shared building blocks.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/instruments/origin/origin_random.h"
#include "engine/instruments/origin/tone_source.h"

namespace zent::instruments::origin {

namespace {

// Renders each built-in tone offline into a buffer of doubles. synthesizeTone sizes the buffer
// from kLengths, lets synthesize fill it with the recipe for that tone, then scales the result to
// a fixed peak, so levels inside a recipe matter only relative to each other. The recipes combine
// small stateful generators and filters, created afresh for each call and advanced once per frame
// in time order. Nothing random comes from outside, so a given tone and rate repeat the same
// computation.
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double f0 = kToneFrequency;

// Dividing by infinity makes the exponent zero, so the decay factor in partials stays exactly 1.
constexpr double kHeld = std::numeric_limits<double>::infinity();  // no decay

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// Seeded from the tone number, so tones differ but each repeats its own sequence. The seeds for
// tones 0..15 are non-zero, which matters because xorshift32 would stay at zero for good.
struct Noise {
  uint32_t state;
  explicit Noise(int tone) : state(2654435769u + static_cast<uint32_t>(tone)) {}
  double next() { return signedOf(xorshift32(state)); }
};

// Band-limited sawtooth with the two-sample polynomial step correction.
struct Saw {
  double phase = 0.0;
  double next(double frequency, double rate) {
    const double dt = frequency / rate;
    phase += dt;
    phase -= std::floor(phase);
    double value = 2.0 * phase - 1.0;
    // First sample after the wrap. The jump from 1 to -1 is bent into a curve to reduce aliasing:
    // at phase 0, u is 0 and the raw -1 is corrected to 0, the middle of the jump. The branch
    // below does the same for the last sample before the wrap.
    if (phase < dt) {
      const double u = phase / dt;
      value -= 2.0 * u - u * u - 1.0;
    } else if (phase > 1.0 - dt) {
      const double u = (phase - 1.0) / dt;
      value -= u * u + 2.0 * u + 1.0;
    }
    return value;
  }
};

// Trapezoidal state-variable band-pass.
struct BandPass {
  double g, k, s1 = 0.0, s2 = 0.0;
  // The tan compensates for the frequency warping of the trapezoidal rule, so the band centres on
  // fc, which must stay below half the rate. A smaller damping gives a narrower band.
  BandPass(double fc, double damping, double rate) : g(std::tan(std::numbers::pi * fc / rate)), k(damping) {}
  double next(double x) {
    // Solves the feedback loop for the current sample directly, so no extra delay enters it. s1
    // and s2 carry the two integrators to the next call and must be updated after both outputs are
    // known.
    const double bp = (g * (x - s2) + s1) / (1.0 + g * (g + k));
    const double lp = s2 + g * bp;
    s1 = 2.0 * bp - s1;
    s2 = 2.0 * lp - s2;
    return bp;
  }
};

// The share of the old output kept per sample; TwoPoles moves by 1 - a. At 2600 Hz and a rate of
// 48000 it is about 0.71, so each pole covers 29 percent of the remaining distance.
double onePoleCoefficient(double fc, double rate) { return std::exp(-kTwoPi * fc / rate); }

// Two one-poles in series sharing the coefficient a.
struct TwoPoles {
  double y1 = 0.0, y2 = 0.0;
  double next(double x, double a) {
    y1 += (x - y1) * (1.0 - a);
    y2 += (y1 - y2) * (1.0 - a);
    return y2;
  }
};

struct Partial {
  double frequency, amplitude, decay;
};

// Σ amplitude · sin(2π·frequency·t) · exp(−t/decay) over the partials below the guard.
template <size_t N>
double partials(const Partial (&list)[N], double t, double guard) {
  // Partials at or above the guard are skipped, since close to or beyond half the rate they would
  // alias. At low rates a tone therefore loses its upper partials instead of folding them down.
  double sum = 0.0;
  for (const Partial& p : list)
    if (p.frequency < guard) sum += p.amplitude * std::sin(kTwoPi * p.frequency * t) * std::exp(-t / p.decay);
  return sum;
}

void addClick(std::vector<double>& out, Noise& noise, double seconds, double amplitude, double rate) {
  // Limited to the buffer so that a short one is not overrun. When n is 0 the loop does not run
  // and the division by n is never reached. At 48000 Hz, 4 ms is 192 frames, fading linearly from
  // full level.
  const int64_t n = std::min<int64_t>(std::llround(seconds * rate), static_cast<int64_t>(out.size()));
  for (int64_t i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] += (1.0 - static_cast<double>(i) / static_cast<double>(n)) * noise.next() * amplitude;
}

// Formant weights of the additive voices: three resonances and a floor, over n.
struct Formants {
  double centre[3], width[3], level[3], floor;
  // Needs n of 1 or more, because the sum is divided by n for a natural roll-off. With kVoice,
  // harmonic 3 at about 785 Hz lies near the 800 Hz centre and gets about 0.44, while harmonic 2
  // gets only about 0.21.
  double weight(int n) const {
    const double f = n * f0;
    double w = floor;
    for (int i = 0; i < 3; ++i) {
      const double d = (f - centre[i]) / width[i];
      w += level[i] / (d * d + 1.0);
    }
    return w / n;
  }
};

constexpr Formants kVoice = {{800, 1150, 2900}, {90, 100, 140}, {1, 0.55, 0.22}, 0.3};
constexpr Formants kChoir = {{320, 870, 2250}, {70, 110, 160}, {1, 0.32, 0.1}, 0.15};

// Seconds per tone, indexed by tone number: tone 0 at 48000 Hz takes 2.6 * 48000 = 124800 frames.
constexpr double kLengths[kTones] = {2.6, 1.6, 3.2, 1.3, 2.6, 2.2, 3.2, 2.2, 3.0, 3.2, 2.6, 2.4, 2.0, 3.2, 2.0, 2.4};

void synthesize(int tone, double rate, std::vector<double>& out) {
  const size_t frames = out.size();
  const double guard = 0.45 * rate;
  Noise noise(tone);
  // Linear ramp from 0 to 1 that starts the tone without a step; its time must be above zero.
  auto fade = [](double t, double time) { return std::min(t / time, 1.0); };
  auto time = [rate](size_t n) { return static_cast<double>(n) / rate; };
  switch (tone) {
    case 0: {
      const int harmonics = voiceHarmonics(rate);
      // One extra slot leaves index 0 unused, so the index is the harmonic number.
      std::vector<double> weights(static_cast<size_t>(harmonics) + 1);
      for (int n = 1; n <= harmonics; ++n) weights[static_cast<size_t>(n)] = kVoice.weight(n);
      BandPass band(1400, 1.2, rate);
      double phase = 0.0;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        double sum = 0.0;
        for (int n = 1; n <= harmonics; ++n) sum += weights[static_cast<size_t>(n)] * std::sin(kTwoPi * n * phase);
        out[i] = (sum + 0.05 * band.next(noise.next())) * fade(t, 0.07);
        // Phase is accumulated because the frequency varies; multiplying it by t would make the
        // pitch error grow. Vibrato of 1.2 percent sets in from 0.35 s and is full at 0.95 s.
        // Wrapping is harmless, as harmonics use whole multiples of the phase.
        phase += f0 * (1.0 + 0.012 * std::sin(kTwoPi * 5.2 * t) * clamp01((t - 0.35) / 0.6)) / rate;
        phase -= std::floor(phase);
      }
      break;
    }
    case 1: {
      BandPass band(1900, 0.9, rate);
      double y = 0.0;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        const double x = noise.next();
        y += (x - y) * 0.08;
        // The decay exponent stays 0 until the fade ends at 0.28 s, so rise and fall do not
        // overlap.
        out[i] = (band.next(x) + 0.15 * y) * fade(t, 0.28) * std::exp(-2.2 * std::max(t - 0.28, 0.0));
      }
      break;
    }
    case 2: {
      constexpr Partial list[] = {{f0, 1, 2.6}, {2.76 * f0, 0.5, 1.5}, {5.4 * f0, 0.25, 0.8}, {8.93 * f0, 0.12, 0.45}, {13.34 * f0, 0.06, 0.25}};
      for (size_t i = 0; i < frames; ++i) out[i] = partials(list, time(i), guard) * fade(time(i), 0.002);
      break;
    }
    case 3: {
      constexpr Partial list[] = {{f0, 1, 0.55}, {3.93 * f0, 0.35, 0.14}, {9.2 * f0, 0.1, 0.05}};
      for (size_t i = 0; i < frames; ++i) out[i] = partials(list, time(i), guard) * fade(time(i), 0.0008);
      addClick(out, noise, 0.004, 0.25, rate);
      break;
    }
    case 4: {
      constexpr Partial list[] = {{2 * f0, 0.28, 1.1}, {3 * f0, 0.08, 0.6}, {14 * f0, 0.05, 0.08}};
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        const double w = kTwoPi * f0 * t;
        // A sine whose phase is modulated by itself at the same frequency, with a depth that falls
        // from 1.2, so the tone starts bright and grows purer. The guard is tested here because
        // this part bypasses partials.
        const double fm = f0 < guard ? std::sin(w + 1.2 * std::exp(-3.0 * t) * std::sin(w)) * std::exp(-t / 1.9) : 0.0;
        out[i] = (fm + partials(list, t, guard)) * fade(t, 0.002);
      }
      break;
    }
    case 5:
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        const double w = kTwoPi * f0 * t;
        out[i] = std::tanh(1.3 * (std::sin(w) + 0.3 * std::sin(2.0 * w) + 0.08 * std::sin(3.0 * w))) * fade(t, 0.01);
      }
      break;
    case 6: {
      constexpr double freqs[7] = {259.96850585125696, 260.5698550791588, 261.1725953251484, 261.6255653005986,
                                   262.1550233010051,  262.76143029763887, 263.44531501616433};
      // Spread starting phases keep the detuned saws from wrapping together at the start, which
      // would add up to one large jump.
      constexpr double starts[7] = {0.1, 0.5, 0.3, 0.9, 0.7, 0.2, 0.6};
      Saw saws[7];
      for (int s = 0; s < 7; ++s) saws[s].phase = starts[s];
      const double a = onePoleCoefficient(2600, rate);
      TwoPoles filter;
      for (size_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (int s = 0; s < 7; ++s) sum += saws[s].next(freqs[s], rate);
        out[i] = filter.next(sum, a) * fade(time(i), 0.45);
      }
      break;
    }
    case 7: {
      const double period = rate / f0;
      // The period is rarely a whole number of frames, so the ring is a little longer and is read
      // between slots. At 48000 Hz the period is about 183.47 and the length 184 + 4 = 188.
      const size_t length = static_cast<size_t>(std::ceil(period)) + 4;
      std::vector<double> ring(length);
      for (double& x : ring) x = noise.next();
      // Averages each value with its already smoothed neighbour, which softens the noise that
      // excites the string.
      for (size_t i = 1; i < length; ++i) ring[i] = (ring[i - 1] + ring[i]) / 2.0;
      size_t w = 0;
      double previous = 0.0;
      for (size_t i = 0; i < frames; ++i) {
        // Adding the length keeps the position positive before the modulo. With w = 0 and the
        // numbers above it is about 4.53, so the read falls between slots 4 and 5, one period
        // behind the write.
        const double position = static_cast<double>(w + length) - period;
        const double below = std::floor(position);
        const double fraction = position - below;
        const size_t i0 = static_cast<size_t>(below) % length;
        const size_t i1 = (i0 + 1) % length;
        const double r = ring[i0] + (ring[i1] - ring[i0]) * fraction;
        // Averaging two successive reads damps high frequencies faster than low ones, and 0.996
        // adds an overall loss on each trip round the ring.
        ring[w] = (previous + r) / 2.0 * 0.996;
        previous = r;
        w = (w + 1) % length;
        out[i] = r;
      }
      break;
    }
    case 8: {
      // The cap of 20 must match the 21 slots of weights, whose index 0 is unused.
      const int harmonics = std::min(voiceHarmonics(rate), 20);
      double weights[21] = {};
      for (int n = 1; n <= harmonics; ++n) weights[n] = kChoir.weight(n);
      double phaseA = 0.0, phaseB = 0.37, y = 0.0;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        double sum = 0.0;
        for (int n = 1; n <= harmonics; ++n)
          sum += weights[n] * (std::sin(kTwoPi * n * phaseA) + std::sin(kTwoPi * n * phaseB));
        y += (noise.next() - y) * 0.05;
        out[i] = (sum + 0.06 * y) * fade(t, 0.22);
        const double v = 0.009 * clamp01((t - 0.4) / 0.8);
        // Two voices detuned to about 260.6 and 262.8 Hz with different vibrato rates, so they
        // drift against each other and are heard as more than one singer.
        phaseA += f0 * (0.996 + v * std::sin(kTwoPi * 4.6 * t)) / rate;
        phaseB += f0 * (1.0045 + v * std::sin(kTwoPi * 5.3 * t + 1.0)) / rate;
        phaseA -= std::floor(phaseA);
        phaseB -= std::floor(phaseB);
      }
      break;
    }
    case 9: {
      constexpr double freqs[5] = {260.2690067887597, 261.0217796798671, 261.6255653005986, 262.38226174943384,
                                   263.1411467822288};
      constexpr double starts[5] = {0.13, 0.71, 0.42, 0.88, 0.27};
      Saw saws[5];
      for (int s = 0; s < 5; ++s) saws[s].phase = starts[s];
      const double a = onePoleCoefficient(3800, rate);
      BandPass high(2900, 1.4, rate), low(480, 1.0, rate);
      double y = 0.0;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        const double vibrato = 1.0 + 0.006 * std::sin(kTwoPi * 5.6 * t) * clamp01((t - 0.5) / 0.7);
        double sum = 0.0;
        for (int s = 0; s < 5; ++s) sum += saws[s].next(freqs[s] * vibrato, rate);
        y += (sum - y) * (1.0 - a);
        out[i] = (y + 0.4 * high.next(y) + 0.8 * low.next(y)) * fade(t, 0.3);
      }
      break;
    }
    case 10: {
      BandPass band(523.25, 0.5, rate);
      double phase = 0.0;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        const double w = kTwoPi * phase;
        // Breath noise starts at a gain of 0.58 and settles to 0.08 with a time constant of 30 ms.
        const double air = (0.5 * std::exp(-t / 0.03) + 0.08) * band.next(noise.next());
        out[i] = (std::sin(w) + 0.22 * std::sin(2.0 * w) + 0.06 * std::sin(3.0 * w) + air) * fade(t, 0.07);
        phase += f0 * (1.0 + 0.005 * std::sin(kTwoPi * 4.8 * t) * clamp01(2.0 * (t - 0.3))) / rate;
        phase -= std::floor(phase);
      }
      break;
    }
    case 11: {
      constexpr Partial list[] = {{0.5 * f0, 0.55, kHeld}, {f0, 1, kHeld}, {2 * f0, 0.65, kHeld},
                                  {3 * f0, 0.4, kHeld}, {4 * f0, 0.32, kHeld}};
      for (size_t i = 0; i < frames; ++i) out[i] = partials(list, time(i), guard) * fade(time(i), 0.004);
      addClick(out, noise, 0.003, 0.3, rate);
      break;
    }
    case 12: {
      constexpr Partial list[] = {
          {f0, 1, 1.1}, {1551.4396022325498, 0.32, 0.16}, {3427.294905437842, 0.1, 0.05}};
      for (size_t i = 0; i < frames; ++i) out[i] = partials(list, time(i), guard) * fade(time(i), 0.0015);
      addClick(out, noise, 0.006, 0.18, rate);
      break;
    }
    case 13: {
      constexpr Partial list[] = {
          {f0, 1, 2.8}, {1046.5022612023945, 0.32, 0.9}, {2616.2556530059865, 0.11, 0.3}};
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        // Swings between 1 and 0.72; the cosine makes it start at 1, so the attack keeps full
        // level.
        const double tremolo = 1.0 - 0.28 * (0.5 - 0.5 * std::cos(kTwoPi * 5.2 * t));
        out[i] = partials(list, t, guard) * tremolo * fade(t, 0.0015);
      }
      break;
    }
    case 14: {
      Saw saw;
      TwoPoles filter;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        const double x = saw.next(f0, rate) + 0.35 * std::sin(kTwoPi * f0 / 2.0 * t);
        // The cutoff falls from 3980 Hz towards 380 Hz, so the coefficient is recomputed for each
        // frame.
        const double y = filter.next(x, onePoleCoefficient(380.0 + 3600.0 * std::exp(-t / 0.18), rate));
        out[i] = std::tanh(1.4 * y) * fade(t, 0.003);
      }
      break;
    }
    default: {
      Saw saw;
      TwoPoles filter;
      for (size_t i = 0; i < frames; ++i) {
        const double t = time(i);
        // In semitones, hence the division by 12 below. The pitch starts 0.3 low and slides up
        // within a few hundredths of a second; vibrato joins after 0.6 s.
        const double bend =
            0.12 * std::sin(kTwoPi * 5.4 * t) * clamp01((t - 0.6) / 0.6) - 0.3 * std::exp(-t / 0.035);
        const double x = saw.next(f0 * std::exp2(bend / 12.0), rate);
        // Opens from 500 to 3700 Hz in 0.12 s, then eases down to 2900 Hz between 0.3 and 1.5 s.
        const double fc = 500.0 + 3200.0 * std::min(t / 0.12, 1.0) * (1.0 - 0.25 * clamp01((t - 0.3) / 1.2));
        out[i] = filter.next(x, onePoleCoefficient(fc, rate)) * fade(t, 0.04);
      }
      break;
    }
  }
}

}  // namespace

// At 48000 Hz this is 21600 / 261.63, truncated from 82.56 to 82.
int voiceHarmonics(double rate) { return static_cast<int>(std::trunc(0.45 * rate / f0)); }

std::vector<double> synthesizeTone(int tone, double rate) {
  tone = std::clamp(tone, 0, kTones - 1);
  std::vector<double> out(static_cast<size_t>(std::max<int64_t>(std::llround(kLengths[tone] * rate), 0)));
  synthesize(tone, rate, out);
  double peak = 0.0;
  for (double x : out) peak = std::max(peak, std::fabs(x));
  // An empty or silent buffer skips the division by zero. A peak of 2 gives a scale of 0.25.
  if (peak > 0.0) {
    const double scale = 0.5 / peak;
    for (double& x : out) x *= scale;
  }
  return out;
}

}  // namespace zent::instruments::origin
