// "zent-trans": a transient shaper.
//
// A fast and a slow envelope follow the louder channel (or the key, or the
// middle band); where the fast one leads by more than 2 dB the gain is
// "attack" x 15 dB x min((lead - 2) / 7, 1), where it trails the same with
// "sustain". The gain is smoothed and applied to the signal delayed by
// 0.6 ms (the latency). In band mode only the band between "lo" and "hi"
// (Linkwitz-Riley splits, the rest passes delayed) is shaped; switching the
// mode cross-fades over 1024 samples. "guard" bends samples above -3 dBFS
// toward 1.0 with a tanh knee.
//
// Two meter values: the largest and the smallest gain (dB) since the last
// set.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_dynamics.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;  // dB per neper
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kKnee = 0.7079457843841379;  // -3 dBFS
// Equals 1 - kKnee, so the bent part of the curve levels off at exactly 1.0.
constexpr double kKneeSpan = 0.2920542156158621;
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::SwitchFromHalf;

// Same order as the rows of kTransientParameters; a parameter added to one needs the same place in
// the other.
enum : int { kAttack, kSustain, kSpeed, kOut, kMix, kBand, kLo, kHi, kListen, kAtkLen, kSusLen, kGuard, kKey };

constexpr ParameterSpec kTransientParameters[] = {
    {"attack", 0.0, 0.0, kCont, -100.0, 100.0},
    {"sustain", 0.0, 0.0, kCont, -100.0, 100.0},
    {"speed", 0.5, 0.5, kCont, 0.0, 1.0},
    {"out", 0.0, 0.0, kCont, -kBig, kBig},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"band", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"lo", 80.0, 80.0, kCont, 20.0, 20000.0},
    {"hi", 8000.0, 8000.0, kCont, 20.0, 20000.0},
    {"listen", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"atkLen", 1.0, 1.0, kCont, 0.25, 4.0},
    {"susLen", 1.0, 1.0, kCont, 0.25, 4.0},
    {"guard", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"key", 0.0, 0.0, kSwitch, 0.0, 1.0},
};

constexpr int kRamp = 128;
// The band filters are redesigned at most once per chunk while an edge glides, and the chunk
// buffers have this size.
constexpr int kChunk = 16;
constexpr int kFade = 1024;
constexpr int kShortestRing = 512;

// Rounds to the nearest sample: 48 kHz gives 28.8, so 29.
int latencyAt(double rate) { return std::max(2, static_cast<int>(std::floor(0.0006 * rate + 0.5))); }

// A float delay ring: each pass stores a sample and returns the one stored
// `delay` passes earlier.
struct FloatRing {
  std::vector<float> samples;
  int mask = 0;
  int pos = 0;

  // The length must be a power of two, because the mask stands in for a modulo.
  void prepare(int length) {
    samples.assign(static_cast<size_t>(length), 0.0f);
    mask = length - 1;
  }
  void clear() { std::fill(samples.begin(), samples.end(), 0.0f); }
  double pass(double x, int delay) {
    samples[static_cast<size_t>(pos)] = static_cast<float>(x);
    // Reading after the write means a delay of 0 would return x itself, and the delay must not
    // exceed mask. A negative index wraps: with 512 samples, pos 5 and delay 29, -24 & 511 is 488.
    const double y = samples[static_cast<size_t>((pos - delay) & mask)];
    pos = (pos + 1) & mask;
    return y;
  }
};

// A band edge (natural log of Hz) gliding over 128 samples, moved a chunk
// at a time.
struct Edge {
  // NaN equals nothing, so the first aim() always takes effect.
  double current = 0.0, target = std::nan(""), step = 0.0;
  double remaining = 0.0;

  void aim(double value) {
    if (value == target) return;
    target = value;
    // A new target in mid-glide starts a fresh 128-sample ramp from wherever the edge is now.
    step = (value - current) / kRamp;
    remaining = kRamp;
  }
  void jump() {
    current = target;
    remaining = 0.0;
  }
  bool moving() const { return remaining > 0.0; }
  void advance(int k) {
    // The last step lands on the target exactly, leaving no rounding error. In chunks of 16, seven
    // steps bring remaining from 128 to 16 and the eighth jumps.
    if (k >= remaining) {
      jump();
    } else {
      current += k * step;
      remaining -= k;
    }
  }
};

// The nine sections of one channel's band split: low-edge low-pass x2,
// low-edge high-pass x2, high-edge low-pass x2, high-edge high-pass x2,
// all-pass at the high edge.
struct BandSplit {
  std::array<Section, 9> s;

  // Middle band and the rest (low part through the all-pass plus high part).
  void split(double x, double& middle, double& rest) {
    // The all-pass gives the low part the same phase shift that the high-edge split gives the
    // upper part. Without it, middle plus rest would not add up to a flat response.
    const double low = s[8].run(s[1].run(s[0].run(x)));
    const double upper = s[3].run(s[2].run(x));
    middle = s[5].run(s[4].run(upper));
    rest = low + s[7].run(s[6].run(upper));
  }
  bool quiet() const {
    for (const Section& section : s) {
      if (section.z1 != 0.0 || section.z2 != 0.0) return false;
    }
    return true;
  }
  void clear() {
    for (Section& section : s) section.clear();
  }
};

double guarded(double y) {
  const double a = std::fabs(y);
  if (a <= kKnee) return y;
  // The curve meets the straight part at the knee with slope 1, so there is no corner. An input of
  // 1.0 gives 0.708 + 0.292 x tanh(1), about 0.930.
  const double v = kKnee + kKneeSpan * std::tanh((a - kKnee) / kKneeSpan);
  return y < 0.0 ? -v : v;
}

class Transient final : public MeteredDynamics<2> {
 public:
  Transient() : MeteredDynamics(kTransientParameters) {}

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool silent = input.take(inputs, inputCount, frames, keyOn);

    // Skipping is allowed only once all that could still sound or move has come to rest: the delay
    // rings, both envelopes, the gain, the output gain ramp and, if the band path is in use, its
    // fade and filters.
    if (silent && silentSamples >= ringLength && fast == 0.0 && slow == 0.0 && std::fabs(gainDb) <= 1e-20 &&
        outGain.count == 0 &&
        ((!bandOn && fade == 0.0) || (fadeStep == 0.0 && split[0].quiet() && split[1].quiet()))) {
      gainDb = 0.0;
      skipBlock(outputs, outputChannels, frames);
      return;
    }

    double* const out0 = outputs[0];
    // With one output channel both pointers name the same buffer, and the second channel's later
    // write is the one that stays.
    double* const out1 = outputChannels >= 2 ? outputs[1] : outputs[0];
    // The band path also runs after the mode is switched off, until the fade reaches 0. This plain
    // path feeds only inputRing, so the other rings go stale meanwhile.
    if (!bandOn && fade == 0.0) {
      for (int i = 0; i < frames; ++i) {
        const size_t s = static_cast<size_t>(i);
        const double x0 = input.left[s], x1 = input.right[s];
        // The detector sees the sample undelayed while the gain meets the delayed one, so the gain
        // starts to move before the transient arrives.
        const double g = shapingGain(input.keyUsed ? input.keyLeft[s] : x0, input.keyUsed ? input.keyRight[s] : x1);
        const double d0 = inputRing[0].pass(x0, delay), d1 = inputRing[1].pass(x1, delay);
        out0[i] = finish(mixed(g * d0, d0));
        out1[i] = finish(mixed(g * d1, d1));
      }
    } else {
      for (int start = 0; start < frames; start += kChunk) {
        runBandChunk(start, std::min(kChunk, frames - start), out0, out1);
      }
    }
    // The envelopes decay exponentially, and the skip test above wants exact zeros, so tiny
    // remainders are cut off here.
    if (fast < 1e-20) fast = 0.0;
    if (slow < 1e-20) slow = 0.0;
    if (std::fabs(gainDb) < 1e-30) gainDb = 0.0;
    finishBlock(outputs, outputChannels, frames, silent);
  }

  int latency() const override { return latencyAt(rate); }

 private:
  // The rings' length: a power of two above the delay, 512 up to 852 kHz.
  static int ringLengthAt(double rate) {
    // The + 1 keeps the delay below the length. A delay of 512 asks for 513 and gets 1024; in a
    // ring of 512 it would wrap onto the sample just written.
    return static_cast<int>(std::bit_ceil(static_cast<unsigned>(std::max(kShortestRing, latencyAt(rate) + 1))));
  }

  // Must count the same buffers that prepareFor allocates; a new ring has to be added in both
  // places and in rings().
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    const size_t rings = std::size(inputRing) + std::size(middleRing) + std::size(restRing);
    return rings * static_cast<size_t>(ringLengthAt(sampleRate)) * sizeof(float) + KeyedInput::bytesFor(maxFrames);
  }

  void prepareFor(int maxFrames) override {
    // One-pole factors for the gain smoothing: 0.4 ms when the gain moves further from 0 dB, 6 ms
    // otherwise.
    rise = std::exp(-1.0 / (0.0004 * rate));
    fall = std::exp(-1.0 / (0.006 * rate));
    delay = latencyAt(rate);
    ringLength = ringLengthAt(rate);
    for (FloatRing* r : rings()) r->prepare(ringLength);
    input.prepare(maxFrames);
  }

  std::array<FloatRing*, 6> rings() {
    return {&inputRing[0], &inputRing[1], &middleRing[0], &middleRing[1], &restRing[0], &restRing[1]};
  }

  void refresh() override {
    const double speed = table.read(kSpeed), atkLen = table.read(kAtkLen), susLen = table.read(kSusLen);
    // Written as a negated equality so that the initial NaN values force the first computation;
    // later the four exponentials are redone only when one of these settings changes.
    if (!(speed == shapedSpeed && atkLen == shapedAtkLen && susLen == shapedSusLen)) {
      shapedSpeed = speed;
      shapedAtkLen = atkLen;
      shapedSusLen = susLen;
      // Scales all four time constants, from 2.2 at speed 0 to 0.4 at speed 1. The default 0.5
      // gives 1.3, so the fast attack is 0.6 x 1.3 = 0.78 ms and the slow one 23.4 ms.
      const double g = 2.2 - 1.8 * speed;
      fastAttack = std::exp(-1.0 / (0.0006 * g * rate));
      fastRelease = std::exp(-1.0 / (0.012 * g * rate));
      slowAttack = std::exp(-1.0 / (0.018 * g * atkLen * rate));
      slowRelease = std::exp(-1.0 / (0.11 * g * susLen * rate));
    }
    guardOn = table.on(kGuard);
    keyOn = table.on(kKey);
    attackAmount = table.read(kAttack) / 100.0;
    sustainAmount = table.read(kSustain) / 100.0;
    mix = table.read(kMix);
    listenOn = table.on(kListen);

    const double lnLo = std::log(table.read(kLo));
    // Keeps the edges in order: lo 8000 with hi 80 makes both 8000.
    const double lnHi = std::max(lnLo, std::log(table.read(kHi)));
    low.aim(lnLo);
    high.aim(lnHi);

    const bool band = table.on(kBand);
    if (band != bandOn) {
      bandOn = band;
      // The first read takes the mode at once, as there is no earlier sound to fade from. A later
      // switch fades from the present value, so turning off at 0.25 takes 256 samples.
      if (firstRead) {
        fade = band ? 1.0 : 0.0;
        fadeStep = 0.0;
      } else {
        fadeStep = band ? 1.0 / kFade : -1.0 / kFade;
      }
      // The split filters and their rings may hold old audio from the last time the band was on,
      // so they start empty. The edges jump to their targets, and the filters must be designed
      // after that.
      if (band) {
        for (BandSplit& b : split) b.clear();
        for (int c = 0; c < 2; ++c) {
          middleRing[c].clear();
          restRing[c].clear();
        }
        low.jump();
        high.jump();
        designBandFilters();
      }
    }

    retarget(outGain, std::pow(10.0, table.read(kOut) / 20.0), true);
  }

  void publishMeters() override {
    meters.publish({largest, smallest});
    // Restarting at 0 means largest never reports below 0 dB nor smallest above it: gains from -3
    // to -1 dB give 0 and -3.
    largest = smallest = 0.0;
  }

  void designBandFilters() {
    std::array<double, 5> lowLowPass, lowHighPass, highLowPass, highHighPass;
    designLowPass(lowLowPass.data(), rate, std::exp(low.current), kButterworthQ);
    designHighPass(lowHighPass.data(), rate, std::exp(low.current), kButterworthQ);
    designLowPass(highLowPass.data(), rate, std::exp(high.current), kButterworthQ);
    designHighPass(highHighPass.data(), rate, std::exp(high.current), kButterworthQ);
    // The numerator is the low-pass denominator in reverse order, which makes an all-pass with the
    // same poles as the high-edge split.
    const std::array<double, 5> allPass = {highLowPass[4], highLowPass[3], 1.0, highLowPass[3], highLowPass[4]};
    // Only coefficients are replaced; the filter memories stay, so a gliding edge does not
    // interrupt the sound.
    for (BandSplit& b : split) {
      b.s[0].c = b.s[1].c = lowLowPass;
      b.s[2].c = b.s[3].c = lowHighPass;
      b.s[4].c = b.s[5].c = highLowPass;
      b.s[6].c = b.s[7].c = highHighPass;
      b.s[8].c = allPass;
    }
  }

  // One sample of the detector, envelopes and gain smoothing; the linear
  // gain of the shaped path including the output gain.
  double shapingGain(double d0, double d1) {
    // Moves the output gain, envelopes and smoothed gain on by one sample, so it must run exactly
    // once per frame, for both channels together.
    const double out = outGain.advance();
    const double m = std::max(std::fabs(d0), std::fabs(d1));
    fast = m + (fast - m) * (m > fast ? fastAttack : fastRelease);
    slow = m + (slow - m) * (m > slow ? slowAttack : slowRelease);
    // The small offset avoids the logarithm of 0 and draws the lead toward 0 near silence; with
    // both envelopes at 0 it is exactly 0.
    const double lead = kDb * std::log((fast + 1e-7) / (slow + 1e-7));
    double target = 0.0;
    if (lead > 2.0) {
      // With attack at 100, a lead of 5.5 dB gives 15 x 0.5 = 7.5 dB, and 9 dB or more gives the
      // full 15.
      target = attackAmount * 15.0 * std::min((lead - 2.0) / 7.0, 1.0);
    } else if (lead < -2.0) {
      target = sustainAmount * 15.0 * std::min((-2.0 - lead) / 7.0, 1.0);
    }
    // The choice compares distance from 0 dB, not direction: going from 6 to -3 dB uses fall,
    // because 3 is less than 6.
    gainDb = target + (gainDb - target) * (std::fabs(target) > std::fabs(gainDb) ? rise : fall);
    largest = std::max(largest, gainDb);
    smallest = std::min(smallest, gainDb);
    return std::pow(10.0, gainDb / 20.0) * out;
  }

  // The shaped input already contains the output gain and the dry one does not, so "out" acts only
  // on the shaped share.
  double mixed(double shaped, double dry) const { return mix < 1.0 ? mix * shaped + (1.0 - mix) * dry : shaped; }
  double finish(double y) const { return guardOn ? guarded(y) : y; }

  void runBandChunk(int start, int k, double* out0, double* out1) {
    // While the mode fades out, the edges and filters stay as they were; the jump on the next
    // switch-on catches up.
    if (bandOn && (low.moving() || high.moving())) {
      if (low.moving()) low.advance(k);
      if (high.moving()) high.advance(k);
      designBandFilters();
    }
    std::array<std::array<double, kChunk>, 2> middle, rest;
    const double* x[2] = {input.left.data() + start, input.right.data() + start};
    for (int c = 0; c < 2; ++c) {
      // The whole chunk is split first, because the detector needs the middle band of both
      // channels before either gets its gain.
      for (int j = 0; j < k; ++j) split[c].split(x[c][j], middle[c][static_cast<size_t>(j)], rest[c][static_cast<size_t>(j)]);
    }
    for (int j = 0; j < k; ++j) {
      const size_t s = static_cast<size_t>(start + j), js = static_cast<size_t>(j);
      double detect0 = x[0][j], detect1 = x[1][j];
      // A key takes precedence over the middle band. Once the mode is off, detection returns to
      // the full input at once, even during the fade.
      if (input.keyUsed) {
        detect0 = input.keyLeft[s];
        detect1 = input.keyRight[s];
      } else if (bandOn) {
        detect0 = middle[0][js];
        detect1 = middle[1][js];
      }
      const double g = shapingGain(detect0, detect1);
      if (fadeStep != 0.0) {
        fade += fadeStep;
        if (fade >= 1.0 || fade <= 0.0) {
          fade = fade >= 1.0 ? 1.0 : 0.0;
          fadeStep = 0.0;
        }
      }
      double y[2];
      for (int c = 0; c < 2; ++c) {
        // All three rings are fed every sample with the same delay, so the full and band versions
        // stay aligned through the cross-fade.
        const double d = inputRing[c].pass(x[c][j], delay);
        const double b = middleRing[c].pass(middle[c][js], delay);
        const double late = restRing[c].pass(rest[c][js], delay);
        const double e = listenOn ? 0.0 : late;
        double full = g * d, band = g * b + e;
        if (mix < 1.0) {
          full = mix * full + (1.0 - mix) * d;
          // The dry share here is the delayed split sum rather than d, since the split shifts
          // phase and mixing with d would cause cancellation. In listen mode e is 0, so it is the
          // middle band alone.
          band = mix * band + (1.0 - mix) * (e + b);
        }
        // At exactly 1 the band result is taken directly, free of rounding from the interpolation.
        y[c] = finish(fade == 1.0 ? band : full + fade * (band - full));
      }
      out0[start + j] = y[0];
      out1[start + j] = y[1];
    }
  }

  void resetAfterFault() override {
    for (int c = 0; c < 2; ++c) inputRing[c].clear();
    // With the mode off and no fade under way, the band state can wait, as the next switch-on
    // clears it.
    if (bandOn || fade > 0.0) {
      for (BandSplit& b : split) b.clear();
      for (int c = 0; c < 2; ++c) {
        middleRing[c].clear();
        restRing[c].clear();
      }
      fade = bandOn ? 1.0 : 0.0;
      fadeStep = 0.0;
      for (Edge* e : {&low, &high}) {
        if (e->current != e->target) {
          // Sets up a one-sample glide rather than calling jump(): the edge still counts as
          // moving, so the next band chunk lands on the target and redesigns the filters.
          e->step = e->target - e->current;
          e->remaining = 1.0;
        }
      }
    }
    fast = slow = gainDb = 0.0;
    outGain.settle();
    largest = smallest = 0.0;
  }

  double shapedSpeed = std::nan(""), shapedAtkLen = std::nan(""), shapedSusLen = std::nan("");
  bool guardOn = false, keyOn = false;
  double fastAttack = 0.0, fastRelease = 0.0, slowAttack = 0.0, slowRelease = 0.0;
  double rise = 0.0, fall = 0.0;
  double fast = 0.0, slow = 0.0, gainDb = 0.0;
  Smoothed outGain{1.0, 1.0, 0.0, 0};
  int delay = latencyAt(48000.0);
  int ringLength = kShortestRing;
  FloatRing inputRing[2], middleRing[2], restRing[2];
  double largest = 0.0, smallest = 0.0;
  double attackAmount = 0.0, sustainAmount = 0.0, mix = 1.0;
  bool listenOn = false;
  BandSplit split[2];
  Edge low, high;
  bool bandOn = false;
  double fade = 0.0, fadeStep = 0.0;
  KeyedInput input;
};

}  // namespace

void makeTransient(std::unique_ptr<Processor>& made) { made = std::make_unique<Transient>(); }

}  // namespace zent::dsp
