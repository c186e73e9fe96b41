// "zent-filter": a stereo multimode filter (low-pass, high-pass, band-pass,
// notch; 12 or 24 dB per octave) of zero-delay-feedback state-variable
// sections, with resonance, a soft drive in front (oversampled 8x or 16x in
// hq mode), cutoff modulation by an envelope follower and an LFO, dry/wet
// mix and output gain. Mode and slope changes crossfade between two filter
// slots over 1024 samples.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/oversampling_chain.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

// Filters a stereo signal through state-variable sections whose cutoff can move at every sample.
// process works in chunks of at most 128 frames: it feeds the dry ring, runs the oversampled drive
// if hq calls for it, lets computeModulation turn ramps, envelope and LFO into coefficients, runs
// one or both filter slots and blends the result. The order matters, because runDrive only peeks
// at ramps that computeModulation then advances, and writeOutputs moves the fade that the next
// chunk reads. readParameters sets ramp targets and the wanted slot. After a long silence with all
// state at rest, the chunk work is skipped.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The enumerators index the table below, so both must keep the same order.
enum : int { kMode, kSlope, kCutoff, kRes, kDrive, kEnv, kLfoRate, kLfoDepth, kShape, kSpread, kMix, kOut, kHq };
constexpr ParameterSpec kFilterParameters[] = {
    {"mode", 0.0, 0.0, ParameterKind::Mode, 0.0, 3.0},  // low-pass, high-pass, band-pass, notch
    {"slope", 0.0, 0.0, ParameterKind::Mode, 0.0, 1.0},  // one or two sections
    {"cutoff", 20000.0, 20000.0, ParameterKind::Continuous, 20.0, 20000.0},  // Hz
    {"res", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
    {"drive", 0.0, 0.0, ParameterKind::Continuous, 0.0, 24.0},  // dB
    {"env", 0.0, 0.0, ParameterKind::Continuous, -1.0, 1.0},
    {"lfoRate", 1.0, 1.0, ParameterKind::Continuous, 0.02, 20.0},  // Hz
    {"lfoDepth", 0.0, 0.0, ParameterKind::Continuous, 0.0, 1.0},
    {"shape", 0.0, 0.0, ParameterKind::Mode, 0.0, 5.0},
    {"spread", 0.0, 0.0, ParameterKind::Continuous, 0.0, 180.0},  // degrees
    {"mix", 1.0, 1.0, ParameterKind::Continuous, 0.0, 1.0},
    {"out", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},  // dB
    {"hq", 1.0, 1.0, ParameterKind::Continuous, -kInf, kInf},   // on at 0.5 and above
};

constexpr int kChunk = 128;
constexpr int kPrime = 256;  // samples that prime the drive chain
constexpr int kGlide = 128;
// A power of two, so the mask can wrap positions. Priming reaches 256 samples back from a chunk of
// up to 128, and those 384 samples must fit.
constexpr int kRing = 512;
constexpr int kRingMask = kRing - 1;
constexpr int kSilentRun = 4096;
// A power of two, so 1024 additions reach exactly 1.0 and the equality test in writeOutputs holds.
constexpr double kFadeStep = 1.0 / 1024.0;
constexpr double kLog2Of20 = 4.321928094887363;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// Non-finite values count as on: NaN and the infinities give true, 0.49 gives false and 0.5 gives
// true.
bool hqOn(double stored) { return !(std::isfinite(stored) && stored < 0.5); }
int latencyAt(double rate) { return rate < 60000.0 ? 94 : 92; }
// Each stage doubles the rate: 4 stages give 16x at 48000 Hz, 3 give 8x at 96000 Hz.
int stagesAt(double rate) { return rate < 60000.0 ? 4 : 3; }

struct Slot {
  int mode = 0;
  int sections = 1;
  bool operator==(const Slot&) const = default;
};

// Shaper state of the oversampled drive (antiderivative form of
// x / sqrt(1 + (g x)^2)).
struct Shaper {
  double previous = 0.0;
  double root = 0.0;
  double gain = 0.0;

  // Averages the curve between the previous and the present sample. The difference of
  // antiderivatives over x - previous reduces to sum / (root + s), which stays defined for equal
  // samples because both roots are at least 1. The term added to x is the curve's average less the
  // plain average, so a weight of 0 returns x. With g = 1, w = 1, previous = 0 and x = 1 the
  // result is 1 + 1 / 2.4142 - 0.5 = 0.914.
  double run(double x, double g, double w) {
    // The stored root belongs to the old gain and is rebuilt when the gain moves. A fresh Shaper
    // has gain 0 while drive gains start at 1, so its first sample comes through here too.
    if (g != gain) root = std::sqrt(1.0 + (g * previous) * (g * previous));
    const double s = std::sqrt(1.0 + (g * x) * (g * x));
    const double sum = previous + x;
    const double y = x + w * (sum / (root + s) - sum * 0.5);
    previous = x;
    root = s;
    gain = g;
    return y;
  }
};

class Filter final : public BlockProcessor {
 public:
  Filter() : BlockProcessor(kFilterParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Cleared first, so that neither early return leaves the size of an earlier setup behind.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;  // stays silent
    try {
      rate = sampleRate;
      stageCount = stagesAt(rate);
      delay = latencyAt(rate);
      for (auto& copy : copies) copy.assign(static_cast<size_t>(maxFrames), 0.0);
      for (int c = 0; c < 2; ++c) {
        // Sized for the priming run of 256 samples, the longest that shapeChunk is given.
        chains[c].prepare(stageCount, kPrime);
        dryRings[c].assign(kRing, 0.0);
      }
    } catch (const std::bad_alloc&) {
      return;
    }
    // Per-sample decay factors for time constants of 4 ms and 120 ms. At 48000 Hz the attack is
    // exp(-1 / 192), about 0.9948.
    attack = std::exp(-1.0 / (0.004 * rate));
    release = std::exp(-1.0 / (0.12 * rate));
    // The highest cutoff is 19845 Hz at a rate of 44100 and 20000 Hz at 48000.
    log2Top = std::log2(std::min(0.45 * rate, 20000.0));
    ringPos = 0;
    primed = false;
    shapers[0] = shapers[1] = Shaper{};
    // Makes the next readParameters jump to its targets and load slot 0 without a fade.
    first = true;
    finishPrepare(maxFrames);
  }

  // Counts the buffers that prepare allocates, using the rate passed in rather than the stored
  // one. A negative frame count becomes 0 before the cast to an unsigned size.
  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    return std::size(copies) * bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 0))) +
           std::size(dryRings) * bytesOf<double>(kRing) +
           std::size(chains) * OversamplingChain::bytesFor(stagesAt(sampleRate), kPrime);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoInput input = conditionInput(inputs, inputCount, frames, copies);
    const bool silent = input.silent;
    const double* const* sources = input.sources;

    // The count covers earlier blocks only. 4096 silent frames also overwrite the 512-sample dry
    // ring several times, so settled need not look at it.
    if (silent && silentCount >= kSilentRun && settled()) {
      clearOutputs(outputs, outputChannels, frames);
      skipLfo(frames);
      return;
    }

    for (int offset = 0; offset < frames; offset += kChunk) {
      const int n = std::min(kChunk, frames - offset);
      // Dry delay by the latency.
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 2; ++c) {
          // Written in every mode, so the history is there when hq or the drive is switched on.
          dryRings[c][static_cast<size_t>(ringPos)] = sources[c] != nullptr ? sources[c][offset + i] : 0.0;
          // The mask wraps negative positions too: with ringPos 10 and delay 94, -84 & 511 gives
          // 428.
          delayedDry[c][i] = dryRings[c][static_cast<size_t>((ringPos - delay) & kRingMask)];
        }
        ringPos = (ringPos + 1) & kRingMask;
      }
      const double* dry[2];
      if (hq) {
        if (driveWeight.current > 0.0 || driveWeight.target > 0.0) {
          runDrive(n);
        } else {
          // The chain gets no input while the drive is off, so its history goes stale and must be
          // primed again.
          primed = false;
        }
        // The delayed signal is used even without drive, so turning the drive on does not shift
        // the sound in time.
        dry[0] = delayedDry[0];
        dry[1] = delayedDry[1];
      } else {
        for (int c = 0; c < 2; ++c) dry[c] = sources[c] != nullptr ? sources[c] + offset : nullptr;
      }
      computeModulation(dry[0], dry[1], n);
      const bool fading = fade < 1.0;
      for (int c = 0; c < 2; ++c) {
        runSvf(active, c, n);
        if (fading) runSvf(1 - active, c, n);
      }
      writeOutputs(dry, outputs, outputChannels, offset, n, fading);
    }
    clearBeyondStereo(outputs, outputChannels, frames);

    // A NaN or infinity in a filter state would feed back into later samples, so the block is
    // silenced and the state cleared.
    if (!outputsFinite(outputs, outputChannels, frames)) {
      clearOutputs(outputs, outputChannels, frames);
      resetSignal();
    }
    silentCount = silent ? silentCount + frames : 0;
  }

  // Reads the stored value rather than hq, which follows only at the next readParameters. The
  // drive setting plays no part.
  int latency() const override { return hqOn(table.values[kHq]) ? latencyAt(rate) : 0; }

 private:
  void readParameters() override {
    const double cutoffHz = std::min(table.read(kCutoff), std::min(0.45 * rate, 20000.0));
    // The order must match the ramps array below. Cutoff is held as log2 of Hz, so that modulation
    // can be added in octaves. Resonance maps exponentially to Q: 0 gives 0.7071, 0.5 about 3.57
    // and 1 gives 18. The last entry is a weight that takes the curve out at 0 dB, where a gain of
    // 1 would still bend the signal.
    const double targets[] = {
        std::log2(cutoffHz),
        0.7071067811865476 * std::pow(25.45584412271571, table.read(kRes)),
        table.read(kMix),
        std::pow(10.0, table.read(kOut) / 20.0),
        std::pow(10.0, table.read(kDrive) / 20.0),
        table.read(kDrive) > 0.0 ? 1.0 : 0.0,
    };
    Smoothed* ramps[] = {&cutoff, &q, &mix, &outGain, &driveGain, &driveWeight};
    for (int r = 0; r < 6; ++r) {
      if (first) {
        ramps[r]->jump(targets[r]);
      } else {
        ramps[r]->glide(targets[r], kGlide);
      }
    }

    const bool newHq = hqOn(table.values[kHq]);
    if (newHq != hq) primed = false;
    hq = newHq;

    // Both depths are in octaves, 4 at full setting.
    envDepth = table.read(kEnv) * 4.0;
    lfoDepth = table.read(kLfoDepth) * 4.0;
    lfoRate = table.read(kLfoRate);
    // Degrees become a fraction of a cycle, at most 0.5.
    spread = table.read(kSpread) / 360.0;
    shape = table.mode(kShape);

    pending = Slot{table.mode(kMode), table.mode(kSlope) >= 1 ? 2 : 1};
    // A change during a running fade only updates pending. writeOutputs starts the next fade from
    // the latest value once the present one ends.
    if (first) {
      slots[0] = pending;
      active = 0;
      fade = 1.0;
    } else if (fade >= 1.0 && !(pending == slots[active])) {
      startFade();
    }
    first = false;
    silentCount = 0;
  }

  // Loads pending into the idle slot with empty state and makes it active. Call it only when no
  // fade is running, because until then the other slot is still being heard.
  void startFade() {
    const int next = 1 - active;
    slots[next] = pending;
    for (auto& channel : states[next]) {
      for (auto& section : channel) section[0] = section[1] = 0.0;
    }
    active = next;
    fade = 0.0;
  }

  // One step of the shared generator as a value in [-1, 1).
  double renew() {
    // This xorshift step maps zero to zero and nonzero to nonzero, so the seed must not be zero.
    generator ^= generator << 13;
    generator ^= generator >> 17;
    generator ^= generator << 5;
    return 2.0 * (static_cast<double>(generator) * 0x1p-32) - 1.0;
  }

  // Expects a phase in [0, 1). The triangle goes from -1 at phase 0 through 0 at 0.25 to 1 at 0.5
  // and back.
  double lfoValue(double phase, double held) const {
    switch (shape) {
      case 0: return std::sin(kTwoPi * phase);
      case 1: return 1.0 - 4.0 * std::fabs(phase - 0.5);
      case 2: return 2.0 * phase - 1.0;
      case 3: return 1.0 - 2.0 * phase;
      case 4: return phase < 0.5 ? 1.0 : -1.0;
      default: return held;
    }
  }

  // u is the modulated cutoff as log2 of Hz, k is 1 / Q. For 1000 Hz at a rate of 48000 with k =
  // 1.4142, g is 0.0655 and the three coefficients are 0.9116, 0.0597 and 0.0039.
  void coefficients(double u, double k, int c, int i) {
    // The cap at 0.45 of the rate keeps the tangent's argument below pi / 2, where it would blow
    // up.
    const double f = u < kLog2Of20 ? 20.0 : std::exp2(std::min(u, log2Top));
    const double g = std::tan(kPi * f / rate);
    const double a1 = 1.0 / (1.0 + g * (g + k));
    coef[c][0][i] = a1;
    coef[c][1][i] = g * a1;
    coef[c][2][i] = g * g * a1;
  }

  void computeModulation(const double* dry0, const double* dry1, int n) {
    // True when runDrive has already left this chunk in driveOut; the curve below is then not
    // applied a second time.
    const bool fromChain = hq && primed;
    for (int i = 0; i < n; ++i) {
      const double cut = cutoff.advance();
      const double k = 1.0 / q.advance();
      mixes[i] = mix.advance();
      outGains[i] = outGain.advance();
      const double g = driveGain.advance();
      const double w = driveWeight.advance();
      const double x[2] = {dry0 != nullptr ? dry0[i] : 0.0, dry1 != nullptr ? dry1[i] : 0.0};
      for (int c = 0; c < 2; ++c) {
        if (fromChain) {
          filterIn[c][i] = driveOut[c][i];
        } else if (w > 0.0) {
          filterIn[c][i] = x[c] + w * (x[c] / std::sqrt(1.0 + (g * x[c]) * (g * x[c])) - x[c]);
        } else {
          filterIn[c][i] = x[c];
        }
      }

      // The louder channel feeds one common envelope, so both cutoffs get the same sweep.
      const double level = std::max(std::fabs(x[0]), std::fabs(x[1]));
      envelope = (envelope < level ? attack : release) * (envelope - level) + level;
      double envTerm = 0.0;
      if (envDepth != 0.0) {
        // 8.6859 times the natural log gives dB, and -48 to 0 dB maps to 0 to 1. An envelope of
        // 0.0631 is -24 dB, which gives 0.5 and, with env at 1, raises the cutoff by two octaves.
        // The small offset avoids the log of zero.
        envTerm = std::clamp((std::log(envelope + 1e-12) * 8.685889638065035 + 48.0) / 48.0, 0.0, 1.0) * envDepth;
      }

      phase0 += lfoRate / rate;
      if (phase0 >= 1.0) {
        phase0 -= 1.0;
        held[0] = renew();
      }
      double p1 = phase0 + spread;
      if (p1 >= 1.0) p1 -= 1.0;
      // A falling phase marks a wrap, so with a spread channel 1 draws its value at its own time.
      if (p1 < phase1) held[1] = renew();
      phase1 = p1;

      double m0 = envTerm, m1 = envTerm;
      if (lfoDepth != 0.0) {
        m0 += lfoValue(phase0, held[0]) * lfoDepth;
        m1 += lfoValue(phase1, held[1]) * lfoDepth;
      }
      ks[i] = k;
      coefficients(cut + m0, k, 0, i);
      // Even without spread the channels can differ, because each holds its own random value. If
      // they agree, copying saves an exp2 and a tan.
      if (spread != 0.0 || m1 != m0) {
        coefficients(cut + m1, k, 1, i);
      } else {
        for (int j = 0; j < 3; ++j) coef[1][j][i] = coef[0][j][i];
      }
    }
    // Ends the decay before it creeps into denormal numbers.
    if (envelope < 1e-20) envelope = 0.0;
  }

  // The LFO over frames skipped by the silence shortcut.
  void skipLfo(int frames) {
    // 4800 frames of a 20 Hz LFO at 48000 Hz advance two cycles. Each wrap draws a pair of values,
    // and the last pair is kept.
    phase0 += frames * lfoRate / rate;
    bool wrapped = false;
    double first0 = 0.0, second = 0.0;
    while (phase0 >= 1.0) {
      phase0 -= 1.0;
      first0 = renew();
      second = renew();
      wrapped = true;
    }
    if (wrapped) {
      held[0] = first0;
      held[1] = second;
    }
    // Recomputed so that the next sample's p1 < phase1 test does not report a wrap already counted
    // here.
    phase1 = phase0 + spread;
    if (phase1 >= 1.0) phase1 -= 1.0;
  }

  // One instance per mode keeps the choice out of the sample loop. The sections run in series on
  // the same coefficients, so their gains multiply: at the cutoff a low-pass section has gain Q,
  // so res 0 gives 0.707 with one section and 0.5 with two.
  template <int Mode>
  static void runSections(const double* in, double* out, int n, int sections, const double* a1s,
                          const double* a2s, const double* a3s, const double* ks, double (*st)[2]) {
    for (int i = 0; i < n; ++i) {
      double x = in[i];
      for (int s = 0; s < sections; ++s) {
        double& ic1 = st[s][0];
        double& ic2 = st[s][1];
        // The coefficients already contain the solved feedback loop, so band and low respond to
        // the present input without a unit delay.
        const double d = x - ic2;
        const double band = a1s[i] * ic1 + a2s[i] * d;
        const double low = ic2 + a2s[i] * ic1 + a3s[i] * d;
        ic1 = 2.0 * band - ic1;
        ic2 = 2.0 * low - ic2;
        if constexpr (Mode == 0) {
          x = low;
        } else if constexpr (Mode == 1) {
          x = x - ks[i] * band - low;
        } else if constexpr (Mode == 2) {
          // Scaling by k gives a gain of 1 at the cutoff whatever the resonance.
          x = ks[i] * band;
        } else {
          x = x - ks[i] * band;
        }
      }
      out[i] = x;
    }
  }

  void runSvf(int slot, int c, int n) {
    using Run = void (*)(const double*, double*, int, int, const double*, const double*, const double*,
                         const double*, double (*)[2]);
    // Indexed by the slot's mode, so the entries must follow the values of the mode parameter.
    static constexpr Run kRuns[] = {runSections<0>, runSections<1>, runSections<2>, runSections<3>};
    double(*st)[2] = states[slot][c];
    kRuns[slots[slot].mode](filterIn[c], slotOut[slot][c], n, slots[slot].sections, coef[c][0], coef[c][1],
                            coef[c][2], ks, st);
    for (int s = 0; s < 2; ++s) {
      st[s][0] = flushTiny(st[s][0]);
      st[s][1] = flushTiny(st[s][1]);
    }
  }

  void writeOutputs(const double* const* dry, double* const* outputs, int outputChannels, int offset, int n,
                    bool fading) {
    // With a single output only channel 0 is written.
    const int written = std::min(outputChannels, 2);
    const double* now[2] = {slotOut[active][0], slotOut[active][1]};
    const double* old[2] = {slotOut[1 - active][0], slotOut[1 - active][1]};
    double position = fade;
    for (int i = 0; i < n; ++i) {
      // Stepped before use: the new slot enters at 1/1024 and reaches 1.0 on sample 1024. If that
      // falls inside a chunk, the position holds there.
      if (fading) position = std::min(1.0, position + kFadeStep);
      for (int c = 0; c < written; ++c) {
        const double wet = fading ? old[c][i] + (now[c][i] - old[c][i]) * position : now[c][i];
        const double d = dry[c] != nullptr ? dry[c][i] : 0.0;
        const double m = mixes[i];
        // The exact test keeps rounding from the dry signal out of a fully wet result.
        outputs[c][offset + i] = (m == 1.0 ? wet : d + (wet - d) * m) * outGains[i];
      }
    }
    fade = position;
    if (fading && fade == 1.0 && !(pending == slots[active])) startFade();
  }

  // The oversampled drive for one chunk of n frames, whose samples are the
  // newest n in the dry rings.
  void runDrive(int n) {
    const int factorShift = stageCount;
    // ringPos has already moved past this chunk, so its first sample lies n back.
    const int start = ringPos - n;
    // Sends the 256 samples before the chunk through chain and shaper and discards the result, so
    // the first output that is kept continues from real history.
    if (!primed) {
      for (int i = 0; i < kPrime; ++i) driveGains[i] = driveGain.current;
      for (int i = 0; i < kPrime; ++i) driveWeights[i] = driveWeight.current;
      for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < kPrime; ++i) gathered[i] = dryRings[c][static_cast<size_t>((start - kPrime + i) & kRingMask)];
        shapers[c] = Shaper{};
        shapeChunk(c, kPrime, factorShift, primeSink);
      }
      primed = true;
    }
    // Copies are advanced, because computeModulation still has to step the real ramps over the
    // same samples. Advancing them here would run them twice as fast.
    Smoothed g = driveGain, w = driveWeight;
    for (int i = 0; i < n; ++i) {
      driveGains[i] = g.advance();
      driveWeights[i] = w.advance();
    }
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < n; ++i) gathered[i] = dryRings[c][static_cast<size_t>((start + i) & kRingMask)];
      shapeChunk(c, n, factorShift, driveOut[c]);
    }
  }

  // Shapes the chain's own buffer in place between up and down, so the chain must not be used for
  // anything else in between. With shift 4, samples 32 to 47 share ramp entry 2.
  void shapeChunk(int c, int n, int shift, double* out) {
    double* top = chains[c].up(gathered, n, stageCount);
    Shaper& shaper = shapers[c];
    const int topCount = n << shift;
    for (int j = 0; j < topCount; ++j) top[j] = shaper.run(top[j], driveGains[j >> shift], driveWeights[j >> shift]);
    chains[c].down(n, stageCount, out);
  }

  // The envelope can hold this back far beyond 4096 frames: falling from 1.0 to 1e-20 with the 120
  // ms release takes about 5.5 seconds.
  bool settled() const {
    if (envelope > 1e-20 || fade < 1.0) return false;
    for (const Smoothed* r : {&cutoff, &q, &mix, &outGain, &driveGain, &driveWeight}) {
      if (r->count != 0) return false;
    }
    for (const auto& slot : states) {
      for (const auto& channel : slot) {
        for (const auto& section : channel) {
          if (std::fabs(section[0]) > 1e-20 || std::fabs(section[1]) > 1e-20) return false;
        }
      }
    }
    return true;
  }

  // LFO phases, held values and the generator carry on. primed may stay set, because the emptied
  // chain agrees with the zeroed rings.
  void resetSignal() {
    for (auto& slot : states) {
      for (auto& channel : slot) {
        for (auto& section : channel) section[0] = section[1] = 0.0;
      }
    }
    for (Smoothed* r : {&cutoff, &q, &mix, &outGain, &driveGain, &driveWeight}) r->settle();
    fade = 1.0;
    silentCount = 0;
    envelope = 0.0;
    for (int c = 0; c < 2; ++c) {
      std::fill(dryRings[c].begin(), dryRings[c].end(), 0.0);
      chains[c].reset();
      shapers[c] = Shaper{};
    }
  }

  double rate = 48000.0;
  int stageCount = 4;
  int delay = 94;
  bool first = true;
  bool hq = true;
  bool primed = false;

  Smoothed cutoff{14.287712379549449, 14.287712379549449};  // log2 of 20000 Hz
  Smoothed q{0.7071067811865476, 0.7071067811865476};
  Smoothed mix{1.0, 1.0};
  Smoothed outGain{1.0, 1.0};
  Smoothed driveGain{1.0, 1.0};
  Smoothed driveWeight;

  double envelope = 0.0;
  double attack = 0.0;
  double release = 0.0;
  double phase0 = 0.0;
  double phase1 = 0.0;
  double held[2] = {0.0, 0.0};
  uint32_t generator = 2654435769u;
  double envDepth = 0.0;
  double lfoDepth = 0.0;
  double lfoRate = 1.0;
  double spread = 0.0;
  int shape = 0;
  double log2Top = 14.287712379549449;

  // slots[active] is heard alone or being faded in; the other one is the outgoing sound during a
  // fade.
  Slot slots[2];
  Slot pending;
  int active = 0;
  // Weight of the active slot; 1.0 means that no fade is running.
  double fade = 1.0;
  double states[2][2][2][2] = {};  // slot, channel, section, (ic1, ic2)

  std::vector<double> copies[2];
  std::vector<double> dryRings[2];
  int ringPos = 0;
  OversamplingChain chains[2];
  Shaper shapers[2];
  int silentCount = 0;

  // Per-chunk work space.
  double ks[kChunk];
  double coef[2][3][kChunk];  // channel, (a1, a2, a3)
  double filterIn[2][kChunk];
  double slotOut[2][2][kChunk];  // slot, channel
  double mixes[kChunk], outGains[kChunk];
  double delayedDry[2][kChunk];
  double driveOut[2][kChunk];
  // Priming fills 256 entries, twice the length of a chunk.
  double driveGains[kPrime], driveWeights[kPrime];
  double gathered[kPrime];
  double primeSink[kPrime];
};

}  // namespace

void makeFilter(std::unique_ptr<Processor>& made) { made = std::make_unique<Filter>(); }

}  // namespace zent::dsp
