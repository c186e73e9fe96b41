// "zent-fet-cell": a FET compressor model.
//
// Per channel a peak detector and a soft-knee gain computer (6 dB knee, or
// 2.5 dB with "all", whose ratio then grows from 12 toward 20 with the
// overshoot) set a gain reduction GR in dB with a program-dependent
// release. The reduction is applied ahead of a saturating curve whose
// shape follows GR, run 8x oversampled below 60 kHz and 4x above; the wet
// path then loses its DC through a 3 Hz tracker. Engine 1 runs detector
// and gain computer at the base rate, engine 2 (the value 2.0 exactly) at
// the oversampled rate. latency() is 92 below 60 kHz, 88 above; the dry and
// listen paths are delayed as much.
//
// Four meter values: the largest GR (dB), channel 0's present gain
// (linear), the input and the output peak (dBFS).
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_dynamics.h"
#include "engine/processors/oversampling_chain.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;  // dB per neper
// Minus ln(10) / 20, so exp(gr * kGainPerDb) is the linear gain for gr dB of reduction: 6 dB gives
// about 0.501.
constexpr double kGainPerDb = -0.11512925464970229;
constexpr double kTwoPi = 6.283185307179586;
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::Switch;

// Same order as the rows of kFetParameters, since the table is read by these indices; a new
// parameter goes into both at the same place.
enum : int { kPre, kThresh, kRatio, kAll, kAttack, kRelease, kOut, kDrive, kMix, kLink, kHpf, kListen, kKey, kMemory, kEngine };

constexpr ParameterSpec kFetParameters[] = {
    {"pre", 0.0, 0.0, kCont, -kBig, 60.0},
    {"thresh", -10.0, -10.0, kCont, -60.0, 0.0},
    {"ratio", 4.0, 4.0, kCont, 1.0, 100.0},
    {"all", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"attack", 0.25, 0.25, kCont, 0.005, 10.0},
    {"release", 200.0, 200.0, kCont, 5.0, 5000.0},
    {"out", 0.0, 0.0, kCont, -kBig, 48.0},
    {"drive", 0.5, 0.5, kCont, 0.0, 1.0},
    {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
    {"link", 1.0, 1.0, kCont, 0.0, 1.0},
    {"hpf", 20.0, 20.0, kCont, -kBig, kBig},
    {"listen", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"key", 0.0, 0.0, kSwitch, 0.0, 1.0},
    {"memory", 0.5, 0.5, kCont, 0.0, 1.0},
    {"engine", 1.0, 1.0, ParameterKind::ExactChoice, 1.0, 2.0},
};

constexpr int kChunk = 64;
constexpr int kBuiltStages = 3;
// 64 samples at 8x are 512; at 4x only the first 256 are used.
constexpr int kMostOversampled = kChunk << kBuiltStages;
// Has to stay a power of two for the mask and above the largest delay, 92.
constexpr int kRing = 256;
constexpr int kRingMask = kRing - 1;

// Weight of a one-pole follower that covers 1 - 1/e of a step in the given time: 1 ms at 48000
// gives about 0.0206.
double onePole(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

// The curve's two coefficients for a reduction of gr dB.
struct Curve {
  double k = 0.0, c2 = 0.0;
  Curve() = default;
  // f runs from 0 without reduction toward 1, so the curve bends earlier as the reduction grows.
  // With gr = 8, drive = 1 and all = 0, f is 0.5, k is 0.36 and c2 is 0.028.
  Curve(double gr, double drive, double all) {
    const double f = gr / (gr + 8.0);
    k = (0.22 + 0.28 * f) * drive + (0.6 + 0.5 * f) * all;
    c2 = (0.014 + 0.028 * f) * drive + 0.068 * all;
  }
  // The first term is odd and levels off at 1 / k. The second is even and stays below c2; it makes
  // the curve asymmetric and so produces the DC that writeOutputs takes out.
  double operator()(double x) const { return x / std::sqrt(1.0 + (k * x) * (k * x)) + c2 * x * x / (1.0 + x * x); }
};

// The coefficients that depend on the rate the detector loop runs at.
struct LoopRate {
  double attack = 0.0, release = 0.0, alpha = 0.0, decay = 0.0, rise = 0.0, fall = 0.0;

  // Kept apart from detector because these follow the parameters, while the constants there depend
  // on the rate alone.
  void timing(double attackMs, double releaseMs, double cutoff, double r) {
    attack = onePole(attackMs * 0.001, r);
    release = onePole(releaseMs * 0.001, r);
    alpha = 1.0 - std::exp(-kTwoPi * cutoff / r);
  }
  void detector(double r) {
    decay = std::exp(-1.0 / (0.007 * r));
    rise = onePole(0.2, r);
    fall = onePole(0.68, r);
  }
};

struct ChannelState {
  double gr = 0.0, envelope = 0.0, previousGain = 1.0, average = 0.0, sideChain = 0.0, dc = 0.0;
  // Exact zeros can be reached because the loops and process set tiny values to 0. previousGain is
  // left out: it only scales an envelope that is 0 here.
  bool atRest() const { return gr == 0.0 && envelope == 0.0 && average == 0.0 && sideChain == 0.0 && dc == 0.0; }
};

class FetCell final : public MeteredDynamics<4> {
 public:
  FetCell() : MeteredDynamics(kFetParameters) {}

  size_t preparedBytes(int maxFrames, double) const override {
    // Does not depend on the rate, because prepareFor builds all three stages even where only two
    // are used.
    return std::size(chains) * OversamplingChain::bytesFor(kBuiltStages, kChunk) + KeyedInput::bytesFor(maxFrames);
  }

  void prepareFor(int maxFrames) override {
    const bool low = rate < 60000.0;
    shift = low ? 3 : 2;
    delay = low ? 92 : 88;
    for (OversamplingChain& chain : chains) chain.prepare(kBuiltStages, kChunk);
    input.prepare(maxFrames);
    for (auto* ring : {&dryRing, &listenRing}) {
      for (auto& r : *ring) r.fill(0.0);
    }
    // Needs the shift chosen above. The base-rate counterpart is set in refresh.
    oversampled.detector(rate * (1 << shift));
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool silent = input.take(inputs, inputCount, frames, keyOn);

    // A block is skipped only when nothing can still sound or move: no ramp is running and both
    // channels are at rest. 256 is also the ring length, so that many silent samples have replaced
    // every delayed one.
    if (silent && silentSamples >= 256 && pre.count == 0 && out.count == 0 && mix.count == 0 && ch[0].atRest() &&
        ch[1].atRest()) {
      skipBlock(outputs, outputChannels, frames);
      return;
    }

    double* const out0 = outputs[0];
    double* const out1 = outputChannels >= 2 ? outputs[1] : nullptr;
    for (int start = 0; start < frames; start += kChunk) {
      const int n = std::min(kChunk, frames - start);
      if (engine == 2) {
        runEngine2(start, n);
      } else {
        runEngine1(start, n);
      }
      writeOutputs(start, n, out0, out1);
      for (ChannelState& c : ch) {
        // A decaying one-pole would take very long to reach 0 by itself; without this atRest would
        // stay false long after the signal has ended.
        if (std::fabs(c.sideChain) < 1e-20) c.sideChain = 0.0;
        if (std::fabs(c.dc) < 1e-20) c.dc = 0.0;
      }
    }
    finishBlock(outputs, outputChannels, frames, silent);
  }

  int latency() const override { return delay; }

 private:
  void refresh() override {
    const double p = table.read(kPre);
    // The constant is the gain of -24 dB, so pre stops falling there; out does the same at -48 dB.
    const double preGain = p < -24.0 ? 0.06309573444801933 : std::pow(10.0, p / 20.0);
    threshold = table.read(kThresh);
    ratio = table.read(kRatio);
    // A number rather than a flag, because Curve and gainStep multiply by it.
    all = table.on(kAll) ? 1.0 : 0.0;
    const double o = table.read(kOut);
    const double outGain = o < -48.0 ? 0.003981071705534973 : std::pow(10.0, o / 20.0);
    drive = 2.0 * table.read(kDrive);
    link = table.read(kLink);
    const double hpf = table.read(kHpf);
    // The default of 20 leaves the filter off. The cutoff is still held between 20 and 2000 Hz,
    // since the filter state keeps running while it is off.
    sideChainOn = hpf > 21.0;
    const double cutoff = hpf < 20.0 ? 20.0 : std::min(hpf, 2000.0);
    listenOn = table.on(kListen);
    keyOn = table.on(kKey);
    memory = table.read(kMemory);
    engine = static_cast<int>(table.read(kEngine));
    knee = all > 0.0 ? 2.5 : 6.0;

    const double attackMs = table.read(kAttack), releaseMs = table.read(kRelease);
    base.timing(attackMs, releaseMs, cutoff, rate);
    base.detector(rate);
    oversampled.timing(attackMs, releaseMs, cutoff, rate * (1 << shift));
    // The exponent is 2 pi times 3 Hz; the tracker runs at the base rate with either engine.
    dcCoefficient = 1.0 - std::exp(-18.84955592153876 / rate);

    // These three ramp, sample by sample, while the other values take effect at once.
    retarget(pre, preGain);
    retarget(out, outGain);
    retarget(mix, table.read(kMix));
  }

  void publishMeters() override {
    // The 1e-9 keeps the logarithm finite: a silent peak reads -180 dB.
    meters.publish({largestGr, std::exp(ch[0].gr * kGainPerDb), kDb * std::log(inPeak + 1e-9),
                    kDb * std::log(outPeak + 1e-9)});
    // Each set of meter values therefore covers the time since the last one.
    largestGr = inPeak = outPeak = 0.0;
  }

  // Per base sample: ramps, the clamped input times pre. Returns pre.
  double startSample(int j, size_t s, double x[2]) {
    // Each ramp advances once per base sample, so an engine has to call this exactly once for
    // every j. The out and mix values wait in buffers until writeOutputs uses them.
    const double preGain = pre.advance();
    outBuffer[static_cast<size_t>(j)] = out.advance();
    mixBuffer[static_cast<size_t>(j)] = mix.advance();
    x[0] = input.left[s];
    x[1] = input.right[s];
    inPeak = std::max({inPeak, std::fabs(x[0]), std::fabs(x[1])});
    // The peak above is taken before the clamp. x leaves here clamped but without pre; the callers
    // multiply by the returned gain.
    x[0] = std::clamp(x[0], -64.0, 64.0);
    x[1] = std::clamp(x[1], -64.0, 64.0);
    return preGain;
  }
  double keySample(int c, size_t s) const {
    return std::clamp(c == 0 ? input.keyLeft[s] : input.keyRight[s], -64.0, 64.0);
  }

  // The side-chain high-pass: the low-pass state follows d; d - state when on.
  double sideChainFilter(ChannelState& c, double d, double alpha) const {
    // The state follows d even when the filter is off, so switching it on does not start from a
    // stale value.
    c.sideChain += (d - c.sideChain) * alpha;
    return sideChainOn ? d - c.sideChain : d;
  }
  // The detector decay for this step, following the gain unless keyed.
  double decayFor(ChannelState& c, double g, double decay) const {
    // Without a key the envelope was measured behind the gain, so it is rescaled when the gain
    // moves: if g halves, so does the held peak. gr is capped at 72 dB, which keeps g above 0.0002
    // and the divisor off zero. A key does not pass the gain and simply decays.
    const double factor = input.keyUsed ? decay : decay * (g / c.previousGain);
    c.previousGain = g;
    return factor;
  }

  // One gain-computer step for both channels with the loop's coefficients.
  void gainStep(const LoopRate& loop) {
    double level[2];
    for (int c = 0; c < 2; ++c) {
      // Without a key the detector hears the reduced signal, so adding gr back gives the level
      // ahead of the gain. Both levels are taken before the loop below changes either gr. The
      // 1e-12 floor holds silence at -240 dB.
      level[c] = kDb * std::log(std::max(ch[c].envelope, 1e-12)) - threshold + (input.keyUsed ? 0.0 : ch[c].gr);
    }
    const double m = std::max(level[0], level[1]);
    for (int i = 0; i < 2; ++i) {
      ChannelState& c = ch[i];
      // With link at 1 both channels follow the louder one, at 0 each follows itself.
      const double o = level[i] + link * (m - level[i]);
      double z = o;
      if (o <= -knee / 2.0) {
        z = 0.0;
      } else if (o < knee / 2.0) {
        // The parabola meets both straight parts: with a 6 dB knee, o = -3 gives 0, o = 0 gives
        // 0.75 and o = 3 gives 3.
        z = (o + knee / 2.0) * (o + knee / 2.0) / (2.0 * knee);
      }
      const double r = all > 0.0 ? 12.0 + 8.0 * z / (z + 8.0) : ratio;
      // At a ratio of 4, 12 dB over the threshold asks for 9 dB of reduction.
      const double target = std::min((1.0 - 1.0 / r) * z, 72.0);
      // A slow average of the reduction, 0.2 s up and 0.68 s down, which serves as the memory of
      // the release.
      c.average += (c.gr - c.average) * (c.gr > c.average ? loop.rise : loop.fall);
      if (c.average < 1e-13) c.average = 0.0;
      double coefficient = loop.attack;
      if (!(target > c.gr)) {
        const double q = c.average / (c.average + 10.0);
        // Long reduction slows the release: with an average of 10 dB, q is 0.5, and a memory of
        // 0.5 divides the weight by 1.21. With all on, the divisor starts at 0.76, so short peaks
        // recover faster than the set time.
        coefficient = loop.release / (1.0 + 0.84 * memory * q + all * (1.5 * q - 0.24));
      }
      c.gr += (target - c.gr) * coefficient;
      if (c.gr < 1e-13) c.gr = 0.0;
      largestGr = std::max(largestGr, c.gr);
    }
  }

  // The detector loop runs first for the whole chunk at the base rate, with the gain each sample
  // gets coming from the reduction left by the sample before. The audio is then shaped in a second
  // pass at the high rate.
  void runEngine1(int start, int n) {
    for (int j = 0; j < n; ++j) {
      const size_t s = static_cast<size_t>(start + j);
      double x[2];
      const double preGain = startSample(j, s, x);
      for (int c = 0; c < 2; ++c) {
        ChannelState& state = ch[c];
        const double g = std::exp(state.gr * kGainPerDb);
        const Curve curve(state.gr, drive, all);
        const double v = x[c] * preGain * g;
        shaped[c][static_cast<size_t>(j)] = v;
        // The curve is kept for the second pass, since gr has moved on by then.
        curves[c][static_cast<size_t>(j)] = curve;
        double d = input.keyUsed ? preGain * keySample(c, s) : curve(v);
        d = sideChainFilter(state, d, base.alpha);
        listen[c][static_cast<size_t>(j)] = d;
        state.envelope = std::max(state.envelope * decayFor(state, g, base.decay), std::fabs(d));
        if (state.envelope < 1e-15) state.envelope = 0.0;
      }
      // Runs after both channels have updated their envelopes, because linking compares them.
      gainStep(base);
    }
    for (int c = 0; c < 2; ++c) {
      double* high = chains[c].up(shaped[c].data(), n, shift);
      // One stored curve serves all high-rate samples of its base sample: at 8x, samples 8 to 15
      // use curve 1. The result is written back into the chain's buffer, which down then reads.
      for (int i = 0; i < (n << shift); ++i) high[i] = curves[c][static_cast<size_t>(i >> shift)](high[i]);
      chains[c].down(n, shift, wet[c].data());
    }
  }

  // Only pre is applied before upsampling. Gain, curve, detector and gain computer then run
  // together on every high-rate sample, so the reduction can move within one base sample.
  void runEngine2(int start, int n) {
    const int factor = 1 << shift;
    for (int j = 0; j < n; ++j) {
      const size_t s = static_cast<size_t>(start + j);
      double x[2];
      const double preGain = startSample(j, s, x);
      for (int c = 0; c < 2; ++c) {
        shaped[c][static_cast<size_t>(j)] = x[c] * preGain;
        if (input.keyUsed) baseKey[c][static_cast<size_t>(j)] = preGain * keySample(c, s);
      }
    }
    double* high[2];
    for (int c = 0; c < 2; ++c) {
      high[c] = chains[c].up(shaped[c].data(), n, shift);
      if (!input.keyUsed) continue;
      for (int j = 0; j < n; ++j) {
        const double now = baseKey[c][static_cast<size_t>(j)];
        for (int m = 0; m < factor; ++m) {
          // The key is interpolated on a straight line from the previous base sample, not sent
          // through the chains: at 8x, m = 0 lies an eighth of the way and m = 7 is the new sample
          // itself. lastKey joins one chunk to the next.
          highKey[c][static_cast<size_t>(j * factor + m)] = lastKey[c] + (m + 1) * (now - lastKey[c]) / factor;
        }
        lastKey[c] = now;
      }
    }
    for (int i = 0; i < (n << shift); ++i) {
      const size_t is = static_cast<size_t>(i);
      for (int c = 0; c < 2; ++c) {
        ChannelState& state = ch[c];
        const double g = std::exp(state.gr * kGainPerDb);
        const double w = Curve(state.gr, drive, all)(high[c][i] * g);
        high[c][i] = w;
        double d = input.keyUsed ? highKey[c][is] : w;
        d = sideChainFilter(state, d, oversampled.alpha);
        // Keeps the last high-rate sample of each base sample, at 8x i = 7, 15 and so on.
        if ((i & (factor - 1)) == factor - 1) listen[c][static_cast<size_t>(i >> shift)] = d;
        const double p = state.envelope * decayFor(state, g, oversampled.decay);
        // The comparison works on squares, so the root brings the envelope back to an amplitude.
        state.envelope = std::sqrt(smoothSquare(p * p, d * d));
        if (state.envelope < 1e-15) state.envelope = 0.0;
      }
      gainStep(oversampled);
    }
    for (int c = 0; c < 2; ++c) chains[c].down(n, shift, wet[c].data());
  }

  // The engine-2 peak square: a smooth blend from the decayed square p to
  // the new square s.
  static double smoothSquare(double p, double s) {
    if (s - p <= 0.0) return p;
    // Also takes the case p = 0, so the division below has a divisor above 0.
    if (s - p >= p) return s;
    const double u = (s - p) / p;
    const double w1 = std::exp(-1.0 / u), w2 = std::exp(-1.0 / (1.0 - u));
    // The weight rises smoothly from 0 to 1 as s goes from p to 2p, so the result joins both cases
    // above without a corner: p = 1 and s = 1.5 give 1.25.
    return p + (s - p) * w1 / (w1 + w2);
  }

  void writeOutputs(int start, int n, double* out0, double* out1) {
    double* const outs[2] = {out0, out1};
    for (int j = 0; j < n; ++j) {
      const size_t s = static_cast<size_t>(start + j), js = static_cast<size_t>(j);
      const double dry[2] = {input.left[s], input.right[s]};
      // The mask wraps positions below zero: at 5 with a delay of 92, the read index is 169.
      const size_t at = static_cast<size_t>(ringPos), from = static_cast<size_t>((ringPos - delay) & kRingMask);
      for (int c = 0; c < 2; ++c) {
        dryRing[c][at] = dry[c];
        listenRing[c][at] = listen[c][js];
        // The tracker and both rings advance whether listen is on or off, so switching over finds
        // them current.
        ch[c].dc += (wet[c][js] - ch[c].dc) * dcCoefficient;
        // Listening leaves out both mix and the output gain. The dry part is the input without pre
        // or the clamp.
        const double y = listenOn ? listenRing[c][from]
                                  : outBuffer[js] * (mixBuffer[js] * (wet[c][js] - ch[c].dc) +
                                                     (1.0 - mixBuffer[js]) * dryRing[c][from]);
        if (outs[c] != nullptr) outs[c][s] = y;
        if (outs[c] != nullptr) outPeak = std::max(outPeak, std::fabs(y));
      }
      ringPos = (ringPos + 1) & kRingMask;
    }
  }

  // Clears whatever carries signal from one sample to the next and ends the ramps. ringPos may
  // stay where it is, because the rings are all zeros; coefficients and settings are kept.
  void resetAfterFault() override {
    for (ChannelState& c : ch) c = ChannelState{};
    lastKey[0] = lastKey[1] = 0.0;
    for (OversamplingChain& chain : chains) chain.reset();
    for (auto* ring : {&dryRing, &listenRing}) {
      for (auto& r : *ring) r.fill(0.0);
    }
    for (Smoothed* s : {&pre, &out, &mix}) s->settle();
    largestGr = inPeak = outPeak = 0.0;
  }

  // Base-2 logarithm of the oversampling factor: 3 for 8x, 2 for 4x.
  int shift = 3;
  int delay = 0;
  OversamplingChain chains[2];
  // shaped holds the chunk handed to the chains: engine 1 puts the gain into it beforehand, engine
  // 2 only pre.
  std::array<std::array<double, kChunk>, 2> shaped{}, wet{}, listen{}, baseKey{};
  std::array<std::array<Curve, kChunk>, 2> curves{};
  std::array<std::array<double, kMostOversampled>, 2> highKey{};
  double lastKey[2] = {0.0, 0.0};
  int engine = 1;
  LoopRate base, oversampled;
  std::array<double, kChunk> outBuffer{}, mixBuffer{};
  std::array<std::array<double, kRing>, 2> dryRing{}, listenRing{};
  KeyedInput input;
  int ringPos = 0;
  ChannelState ch[2];
  Smoothed pre, out, mix;
  double largestGr = 0.0, inPeak = 0.0, outPeak = 0.0;

  double threshold = -10.0, ratio = 4.0, all = 0.0, drive = 1.0, link = 1.0, memory = 0.5, knee = 6.0;
  double dcCoefficient = 0.0;
  bool sideChainOn = false, listenOn = false, keyOn = false;
};

}  // namespace

void makeFetCell(std::unique_ptr<Processor>& made) { made = std::make_unique<FetCell>(); }

}  // namespace zent::dsp
