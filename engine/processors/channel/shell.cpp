// "zent-shell": wraps one insert. It delays the signal that entered the
// insert (the dry) to line up with the insert's output (the wet), blends the
// two, can output only the difference (delta), matches the processed
// loudness to the dry's, trims, recombines in four stereo modes and
// bypasses without a click. It meters six values per 50 ms window.
//
// Input bus 0 is the dry, bus 1 the wet; the wet lags the dry by the
// "latency" parameter. The shell adds no latency of its own.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/foundations/maths/maths.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"

namespace zent::dsp {
namespace {

constexpr double kTrimFloor = 0.06309573444801933;    // -24 dB
constexpr double kTrimCeiling = 15.848931924611133;   // +24 dB
// buildTaps makes at most 2 * 15 + 2 = 32 taps, which fills this array exactly, so raising its
// limit of 15 means raising this too.
constexpr int kMaxTaps = 32;
constexpr int kRingGuard = 34;  // ring samples the taps and their margin need beyond the latency

// These are the indexes passed to table.read and table.on, so their order must stay the order of
// the rows in kShellParameters.
enum : int { kLatency, kAmount, kDelta, kMatch, kMode, kInTrim, kOutTrim, kBypass, kWarm, kMaxLatency };
constexpr double kUnbounded = 1e308;
constexpr ParameterSpec kShellParameters[] = {
    {"latency", 0.0, 0.0, ParameterKind::Continuous, 0.0, kUnbounded},
    {"amount", 1.0, 1.0, ParameterKind::Continuous, 0.0, 2.0},
    {"delta", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"match", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"mode", 0.0, 0.0, ParameterKind::Mode, 0.0, 3.0},
    {"inTrim", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},
    {"outTrim", 0.0, 0.0, ParameterKind::Continuous, -24.0, 24.0},
    {"bypass", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"warm", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"maxLatency", 0.0, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
};

// I0 by its power series at t = x^2 / 4, stopping when a term falls below
// 1e-14 of the sum or after the 39th term.
double besselI0Quarter(double t) {
  // Each term comes from the one before by a factor t / n^2, which gives t^n / (n!)^2 without
  // forming a factorial. For t = 1 the sum runs 1, 2, 2.25, 2.2778 and settles near 2.2796, which
  // is I0(2).
  double sum = 1.0;
  double term = 1.0;
  for (int n = 1; n <= 39; ++n) {
    term *= t / (static_cast<double>(n) * n);
    sum += term;
    if (term < 1e-14 * sum) break;
  }
  return sum;
}

// The window's value at its centre; dividing by it in buildTaps makes the window peak at 1.
const double kaiserI0 = besselI0Quarter(6.5 * 6.5 / 4.0);

// Second-order filter in transposed direct form II: s1 and s2 carry the two delayed partial sums,
// and a0 is taken as already divided out. Tiny states are flushed so that a decaying tail ends.
struct Biquad {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double s1 = 0, s2 = 0;

  double run(double x) {
    const double y = b0 * x + s1;
    s1 = flushTiny(b1 * x - a1 * y + s2);
    s2 = flushTiny(b2 * x - a2 * y);
    return y;
  }
  bool quiet() const { return std::fabs(s1) <= 1e-20 && std::fabs(s2) <= 1e-20; }
  void clear() { s1 = s2 = 0.0; }
};

// Shelf then high-pass: the K-weighting of loudness measurement.
struct KChain {
  Biquad shelf;
  Biquad highPass;
  double run(double x) { return highPass.run(shelf.run(x)); }
  bool quiet() const { return shelf.quiet() && highPass.quiet(); }
  void clear() {
    shelf.clear();
    highPass.clear();
  }
};

struct Pair {
  double l = 0.0;
  double r = 0.0;
};

// One smoothing step that lands exactly on the target once within 1e-5. The exact comparisons
// elsewhere, such as bypassNow == 1.0 and deltaNow == 0.0, depend on this landing; a plain
// exponential approach might never satisfy them.
double smoothTowards(double now, double target, double coef) {
  now += (target - now) * coef;
  return std::fabs(target - now) <= 1e-5 ? target : now;
}

// Parameter reads set targets, and step moves the matching "Now" values towards them sample by
// sample. prepare must succeed first, as it sizes the rings and block copies that the rest indexes
// without checks.
class Shell final : public BlockProcessor {
 public:
  Shell() : BlockProcessor(kShellParameters) {}

  // The dry rings' length for a largest latency m: the smallest power of
  // two from 2^13 to 2^20 that holds it and the guard.
  static int32_t ringSizeFor(double m) {
    // With the guard of 34, a latency of 8158 still fits 8192, while 8159 moves up to 16384. The
    // negated comparison also sends a NaN to the largest size, and a negative value keeps the
    // smallest.
    int32_t size = 8192;
    while (size < (1 << 20) && !(m <= size - kRingGuard)) size *= 2;
    return size;
  }

  // Two rings and four block copies, sized by the same rule as in prepare; a buffer added there
  // must be counted here.
  size_t preparedBytes(int maxFrames, double) const override {
    return (2 * static_cast<size_t>(ringSizeFor(table.read(kMaxLatency))) +
            4 * static_cast<size_t>(std::max(maxFrames, 0))) *
           sizeof(double);
  }

  void prepare(int maxFrames, double sampleRate) override {
    // Zeroed before the check, so a rejected setup cannot leave an earlier capacity standing over
    // buffers that no longer suit.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;  // stays silent
    rate = sampleRate;
    ringSize = ringSizeFor(table.read(kMaxLatency));
    ringMask = ringSize - 1;
    // The silence counter's ceiling. The taps reach back less than one ring length, so two lengths
    // leave room for the block size that quietBypass adds to its threshold.
    silenceLimit = 2 * ringSize;
    dryRingLeft.assign(static_cast<size_t>(ringSize), 0.0);
    dryRingRight.assign(static_cast<size_t>(ringSize), 0.0);
    writePos = 0;

    taps.fill(0.0);
    tapCount = tapStart = 0;
    // Lies outside the latency's declared range, so the next parameter read is sure to build the
    // taps.
    lastLatency = -1.0;
    firstRead = true;

    // One-pole coefficients with time constants of 8 ms and 120 ms. At 48 kHz the fast one is 1 -
    // exp(-1 / 384), about 0.0026 per sample. The mode fade below is linear instead: 5 ms is 240
    // steps of 1 / 240.
    fastCoef = 1.0 - std::exp(-1.0 / (0.008 * rate));
    slowCoef = 1.0 - std::exp(-1.0 / (0.12 * rate));
    fadeStep = 1.0 / (0.005 * rate);
    holdLength = static_cast<int32_t>(std::floor(0.014 * rate + 0.5));
    windowLength = std::max<int32_t>(1, static_cast<int32_t>(std::floor(0.05 * rate + 0.5)));
    averagingCoef = 0.9672161004820059;
    designKWeighting();

    const bool warm = table.on(kWarm);
    // -1 means warming has been asked for but its length is not yet known; buildTaps replaces it
    // with a sample count once it has the latency.
    warmCountdown = warm ? -1 : 0;
    warmFade = warm ? 0.0 : 1.0;

    const size_t frames = static_cast<size_t>(std::max(maxFrames, 0));
    for (auto* copy : {&dryLeft, &dryRight, &wetLeft, &wetRight}) copy->assign(frames, 0.0);
    finishPrepare(maxFrames);

    modeNow = modeRequested = 0;
    modePhase = 0;
    modeFade = 1.0;
    holdLeft = 0;
    matchGainNow = matchGainMeasured = 1.0;
    resetMeasurement();
    metersFresh = false;
    silentRun = 0;
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;

    const StereoSource dry = busSource(inputs, inputCount, 0);
    const StereoSource wet = busSource(inputs, inputCount, 1);
    // The whole block is copied before any output is written, and later code reads just these
    // copies, so an output that shares memory with an input does no harm.
    copyFinite(dry.left, dryLeft.data(), frames);
    copyFinite(dry.right, dryRight.data(), frames);
    copyFinite(wet.left, wetLeft.data(), frames);
    copyFinite(wet.right, wetRight.data(), frames);

    // Must run before quietBypass, whose threshold assumes that silentRun already includes this
    // block.
    countSilence(frames);
    double* out0 = outputs[0];
    double* out1 = outputChannels >= 2 ? outputs[1] : nullptr;
    if (quietBypass(frames)) {
      runQuietBypass(frames);
      clearOutputs(outputs, std::min(outputChannels, 2), frames);
      return;
    }

    for (int i = 0; i < frames; ++i) {
      const Pair u = step(i);
      out0[i] = u.l;
      if (out1 != nullptr) out1[i] = u.r;
    }

    const int written = std::min(outputChannels, 2);
    // One non-finite sample silences the whole block. The state is reset too, since filters and
    // smoothers feed back and would carry the bad value into later blocks.
    if (!outputsFinite(outputs, written, frames)) {
      clearOutputs(outputs, written, frames);
      resetAfterFault();
    }
  }

  int latency() const override { return 0; }
  bool hasMeters() const override { return true; }

  // Hands out each closed window at most once and returns 0 until another closes. A window not
  // read in time is overwritten, and a small max truncates the set yet still marks it as read.
  int readMeters(double* out, int max) override {
    if (!metersFresh || max < 1) return 0;
    const int n = std::min(max, static_cast<int>(meterValues.size()));
    std::copy_n(meterValues.begin(), n, out);
    metersFresh = false;
    return n;
  }

 private:
  // Designs both filters by the bilinear transform for the current rate. The constants under tan
  // are pi times the corner frequencies, about 1682 Hz and 38 Hz. The shelf has unity gain at DC
  // and gain vh, about 1.585 or 4 dB, at the top.
  void designKWeighting() {
    Biquad shelf;
    {
      const double k = zent::maths::tan(5284.078578647628 / rate);
      const double vh = zent::maths::powEs(10.0, 0.19999219269866736);
      const double vb = zent::maths::powEs(vh, 0.4996667741545416);
      const double q = 0.7071752369554196;
      const double a0 = 1.0 + k / q + k * k;
      shelf.b0 = (vh + vb * k / q + k * k) / a0;
      shelf.b1 = 2.0 * (k * k - vh) / a0;
      shelf.b2 = (vh - vb * k / q + k * k) / a0;
      shelf.a1 = 2.0 * (k * k - 1.0) / a0;
      shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    Biquad highPass;
    {
      const double k = zent::maths::tan(119.8061151453059 / rate);
      const double q = 0.5003270373238773;
      const double a0 = 1.0 + k / q + k * k;
      // The numerator is not divided by a0. The slight gain this leaves is the same for dry and
      // wet, so it cancels in the ratio that sets the match gain.
      highPass.b0 = 1.0;
      highPass.b1 = -2.0;
      highPass.b2 = 1.0;
      highPass.a1 = 2.0 * (k * k - 1.0) / a0;
      highPass.a2 = (1.0 - k / q + k * k) / a0;
    }
    // Assigning a whole Biquad also copies its zero states, so the chains restart cleared.
    for (KChain* chain : {&kDryLeft, &kDryRight, &kWetLeft, &kWetRight}) {
      chain->shelf = shelf;
      chain->highPass = highPass;
    }
  }

  // Fractional-delay taps for a latency of e samples.
  void buildTaps(double e) {
    const double whole = std::floor(e);
    const double frac = e - whole;
    taps.fill(0.0);
    // A latency this close to a whole number needs no interpolation: tapCount 0 tells delayedDry
    // to read a single sample, tapStart back.
    if (frac < 0.0001) {
      tapCount = 0;
      tapStart = static_cast<int32_t>(whole);
    } else if (whole < 1.0) {
      // Below one sample there is no newer sample for a centred kernel to use, so two taps
      // interpolate linearly: a latency of 0.25 gives 0.75 of the current sample plus 0.25 of the
      // previous one.
      tapCount = 2;
      taps[0] = 1.0 - frac;
      taps[1] = frac;
      tapStart = 0;
    } else {
      // The kernel's half-width shrinks with the latency so that no tap needs a future sample. For
      // 20.3, m is 15, giving 32 taps that start 5 back with their centre at 15.3, together 20.3.
      // For 3.5, m is 3, giving 8 taps that start at 0.
      const int m = static_cast<int>(std::min(whole, 15.0));
      tapCount = 2 * m + 2;
      double sum = 0.0;
      for (int i = 0; i < tapCount; ++i) {
        const double x = i - (m + frac);
        const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double r = x / (m + 1);
        const double arg = 6.5 * std::sqrt(std::max(0.0, 1.0 - r * r));
        taps[static_cast<size_t>(i)] = sinc * besselI0Quarter(arg * arg / 4.0) / kaiserI0;
        sum += taps[static_cast<size_t>(i)];
      }
      // Scaled to a sum of 1, so a constant signal passes at its exact level whatever the
      // fraction.
      for (int i = 0; i < tapCount; ++i) taps[static_cast<size_t>(i)] /= sum;
      tapStart = static_cast<int32_t>(whole) - m;
    }
    // Restarts the warm-up while one is pending or running; a latency of 100 gives 164 samples.
    // Once it has ended, later latency changes do not bring it back.
    if (warmCountdown != 0) warmCountdown = static_cast<int32_t>(whole) + 64;
  }

  void readParameters() override {
    // Limited by the ring, not by "maxLatency" itself. The oldest tap lies at most 16 samples
    // beyond the whole latency, so this limit keeps reads from wrapping round to the newest
    // samples.
    const double e = std::min(table.read(kLatency), static_cast<double>(ringSize - kRingGuard));
    if (e != lastLatency) {
      lastLatency = e;
      buildTaps(e);
    }
    amountTarget = table.read(kAmount);
    deltaOn = table.on(kDelta);
    bypassOn = table.on(kBypass);
    matchOn = table.on(kMatch);
    inGainTarget = trimGain(kInTrim);
    outGainTarget = trimGain(kOutTrim);
    const int mode = table.mode(kMode);
    // The first read after prepare jumps straight to the targets so that playback does not open
    // with a glide. Bypass is the exception during a warm-up: it starts at 0 and fades in.
    if (firstRead) {
      modeNow = modeRequested = mode;
      amountNow = amountTarget;
      deltaNow = deltaOn ? 1.0 : 0.0;
      inGainNow = inGainTarget;
      outGainNow = outGainTarget;
      bypassNow = bypassOn && warmCountdown == 0 ? 1.0 : 0.0;
      firstRead = false;
    } else if (mode != modeRequested) {
      // A switch starts here only from rest. A request that arrives during one is just recorded,
      // and advanceModeSwitch picks it up at its next decision.
      modeRequested = mode;
      if (modePhase == 0) modePhase = 1;
    }
  }

  double trimGain(int index) const {
    const double db = table.read(index);
    return db <= -24.0 ? kTrimFloor : std::pow(10.0, db / 20.0);
  }

  // Counts the run of zero dry frames while bypass is requested. One non-zero sample, or bypass
  // going off, restarts the count, and the ceiling stops it from growing without end.
  void countSilence(int frames) {
    if (!bypassOn) {
      silentRun = 0;
      return;
    }
    for (int i = 0; i < frames; ++i) {
      if (dryLeft[static_cast<size_t>(i)] != 0.0 || dryRight[static_cast<size_t>(i)] != 0.0) {
        silentRun = 0;
        return;
      }
    }
    if (silentRun < silenceLimit) silentRun += frames;
  }

  // Whether this block can skip step. All that step would output must be zero, and every value
  // that runQuietBypass does not advance must be at rest.
  bool quietBypass(int frames) const {
    // The silence must reach back past the oldest sample the taps can read. With a latency of 100
    // and 512 frames the run must exceed 612, this block included.
    if (silentRun <= frames + tapStart + tapCount) return false;
    // runQuietBypass never closes a window, so a block in which one would end takes the full path
    // and the meters keep arriving.
    if (windowCount + frames >= windowLength) return false;
    if (bypassNow != 1.0 || warmCountdown != 0 || warmFade != 1.0 || modePhase != 0) return false;
    if (amountNow != amountTarget || deltaNow != (deltaOn ? 1.0 : 0.0)) return false;
    if (!kDryLeft.quiet() || !kDryRight.quiet() || !kWetLeft.quiet() || !kWetRight.quiet()) return false;
    for (int i = 0; i < frames; ++i) {
      if (wetLeft[static_cast<size_t>(i)] != 0.0 || wetRight[static_cast<size_t>(i)] != 0.0) return false;
    }
    return true;
  }

  // Keeps moving what step would move: rings, trims and match gain, by the same formulas, so
  // leaving the quiet path causes no jump. The window sums need no update because they would gain
  // only zeros.
  void runQuietBypass(int frames) {
    const double matchTarget = matchOn && deltaNow == 0.0 ? matchGainMeasured : 1.0;
    for (int i = 0; i < frames; ++i) {
      dryRingLeft[static_cast<size_t>(writePos)] = dryLeft[static_cast<size_t>(i)];
      dryRingRight[static_cast<size_t>(writePos)] = dryRight[static_cast<size_t>(i)];
      writePos = (writePos + 1) & ringMask;
      inGainNow += (inGainTarget - inGainNow) * fastCoef;
      outGainNow += (outGainTarget - outGainNow) * fastCoef;
      matchGainNow += (matchTarget - matchGainNow) * slowCoef;
    }
    for (KChain* chain : {&kDryLeft, &kDryRight, &kWetLeft, &kWetRight}) chain->clear();
    windowCount += frames;
  }

  // Call it after the current sample is written and before writePos advances, so that an offset of
  // 0 means the current sample. The mask wraps negative positions too: 2 - 5 = -3 becomes 8189 in
  // a ring of 8192.
  Pair delayedDry() const {
    Pair v;
    if (tapCount == 0) {
      const size_t at = static_cast<size_t>((writePos - tapStart) & ringMask);
      v.l = dryRingLeft[at];
      v.r = dryRingRight[at];
      return v;
    }
    for (int i = 0; i < tapCount; ++i) {
      const size_t at = static_cast<size_t>((writePos - tapStart - i) & ringMask);
      v.l += taps[static_cast<size_t>(i)] * dryRingLeft[at];
      v.r += taps[static_cast<size_t>(i)] * dryRingRight[at];
    }
    return v;
  }

  // The wet decoded by the stereo mode in effect; g scales the dry.
  Pair decode(double wl, double wr, const Pair& v, double g) const {
    switch (modeNow) {
      // The wet supplies the mid and the trimmed dry keeps its own side. Wet 0.6 and 0.4 with dry
      // 1 and 0 gives c = 0.5 and s = 0.5, so the output is 1 and 0.
      case 1: {
        const double c = (wl + wr) / 2.0;
        const double s = (g * v.l - g * v.r) / 2.0;
        return {c + s, c - s};
      }
      // The reverse: the mid comes from the trimmed dry, and the mean of the wet channels serves
      // as the side.
      case 2: {
        const double c = (wl + wr) / 2.0;
        const double m = (g * v.r + g * v.l) / 2.0;
        return {m + c, m - c};
      }
      // The wet arrives as mid on the left and side on the right: 0.5 and 0.1 decode to 0.6 and
      // 0.4.
      case 3:
        return {wl + wr, wl - wr};
      default:
        return {wl, wr};
    }
  }

  // Switches modes in silence: fade out, swap at zero, hold, fade in. At 48 kHz that is about 240,
  // 672 and 240 samples.
  void advanceModeSwitch() {
    switch (modePhase) {
      case 1:
        modeFade -= fadeStep;
        if (modeFade <= 0.0) {
          modeFade = 0.0;
          // Takes the newest request, not the one that began the fade.
          modeNow = modeRequested;
          holdLeft = holdLength;
          modePhase = 2;
        }
        break;
      case 2: {
        const int32_t was = holdLeft--;
        // If another mode was requested during the hold, phase 1 runs again with the fade already
        // at 0, so it swaps on its next step and starts a fresh hold.
        if (was <= 1) modePhase = modeNow == modeRequested ? 3 : 1;
        break;
      }
      case 3:
        modeFade += fadeStep;
        if (modeFade >= 1.0) {
          modeFade = 1.0;
          modePhase = modeNow == modeRequested ? 0 : 1;
        }
        break;
      default:
        break;
    }
  }

  // One frame of the full path; returns the output pair.
  Pair step(int i) {
    const size_t at = static_cast<size_t>(i);
    const double dl = dryLeft[at];
    const double dr = dryRight[at];
    // Written before delayedDry reads, so that a latency of 0 returns this very sample.
    dryRingLeft[static_cast<size_t>(writePos)] = dl;
    dryRingRight[static_cast<size_t>(writePos)] = dr;
    const Pair v = delayedDry();

    inGainNow += (inGainTarget - inGainNow) * fastCoef;
    const double g = inGainNow;
    const Pair d = decode(wetLeft[at], wetRight[at], v, g);

    amountNow = smoothTowards(amountNow, amountTarget, fastCoef);
    deltaNow = smoothTowards(deltaNow, deltaOn ? 1.0 : 0.0, fastCoef);

    Pair w = d;
    // At full amount without delta the blend is skipped, which passes the decoded wet on exactly,
    // free of rounding.
    if (amountNow != 1.0 || deltaNow != 0.0) {
      const double a = amountNow;
      const double dn = deltaNow;
      const Pair gv{g * v.l, g * v.r};
      // The amount scales the distance from dry to wet, and delta keeps the distance alone. With
      // dry 0.5 and wet 0.8, amount 0.5 gives 0.65, amount 2 overshoots to 1.1, and full delta
      // gives 0.3.
      w.l = dn * (d.l - gv.l) + (1.0 - dn) * (gv.l + a * (d.l - gv.l));
      w.r = dn * (d.r - gv.r) + (1.0 - dn) * (gv.r + a * (d.r - gv.r));
    }

    // While warming, the decoded wet goes out unblended, since the dry ring may not yet hold
    // enough history to line up with it. Afterwards the blend enters over 128 samples.
    if (warmCountdown > 0) {
      w = d;
      if (--warmCountdown == 0) warmFade = 0.0;
    } else if (warmCountdown < 0) {
      w = d;
    } else if (warmFade < 1.0) {
      w.l = d.l + warmFade * (w.l - d.l);
      w.r = d.r + warmFade * (w.r - d.r);
      warmFade = std::min(1.0, warmFade + 1.0 / 128.0);
    }

    // The dry is measured after its delay, so both powers cover the same stretch of signal. The
    // wet is measured before the match gain and output trim, which keeps the match from reacting
    // to itself.
    const double kdl = kDryLeft.run(v.l);
    const double kdr = kDryRight.run(v.r);
    const double kwl = kWetLeft.run(w.l);
    const double kwr = kWetRight.run(w.r);
    kDrySum += kdl * kdl + kdr * kdr;
    kWetSum += kwl * kwl + kwr * kwr;

    // Matching is suspended until delta has fully faded out, as a difference signal has no level
    // worth matching; the gain glides back to 1 instead.
    const double matchTarget = matchOn && deltaNow == 0.0 ? matchGainMeasured : 1.0;
    matchGainNow += (matchTarget - matchGainNow) * slowCoef;
    outGainNow += (outGainTarget - outGainNow) * fastCoef;

    advanceModeSwitch();

    const double gain = matchGainNow * outGainNow * modeFade;
    Pair u{gain * w.l, gain * w.r};
    bypassNow = smoothTowards(bypassNow, bypassOn ? 1.0 : 0.0, fastCoef);
    // Full bypass returns the delayed dry exactly, without trims, match gain or mode fade. In
    // between, the two are crossfaded.
    if (bypassNow == 1.0) {
      u = v;
    } else if (bypassNow != 0.0) {
      u.l += bypassNow * (v.l - u.l);
      u.r += bypassNow * (v.r - u.r);
    }

    inputPeak = std::max({inputPeak, std::fabs(dl), std::fabs(dr)});
    outputPeak = std::max({outputPeak, std::fabs(u.l), std::fabs(u.r)});
    drySum += dl * dl + dr * dr;
    wetSum += w.l * w.l + w.r * w.r;

    if (++windowCount >= windowLength) closeWindow();
    writePos = (writePos + 1) & ringMask;
    return u;
  }

  // Turns the window's sums into powers, updates the match gain, publishes the meters and starts
  // the next window.
  void closeWindow() {
    const double count = static_cast<double>(windowCount);
    const double dryPower = kDrySum / count;
    const double wetPower = kWetSum / count;
    kDrySum = kWetSum = 0.0;
    // Near-silent windows, below about -70 dB of weighted power, and windows in settled bypass
    // leave the averages alone, so a pause does not disturb the match gain.
    if (dryPower > 1e-7 && (!bypassOn || bypassNow != 1.0)) {
      if (windowsMeasured == 0) {
        dryPowerAvg = dryPower;
        wetPowerAvg = wetPower;
      } else {
        // The first window seeds the averages and the next 19 weigh new power at 40 % so the match
        // settles quickly; after that each window counts about 3 %.
        const double h = windowsMeasured < 20 ? 0.6 : averagingCoef;
        dryPowerAvg = (1.0 - h) * dryPower + h * dryPowerAvg;
        wetPowerAvg = (1.0 - h) * wetPower + h * wetPowerAvg;
      }
      ++windowsMeasured;
      if (wetPowerAvg > 1e-10) {
        // Powers go through a square root to become an amplitude gain: dry 0.04 over wet 0.01
        // gives 2. The clamp holds it within 24 dB either way.
        matchGainMeasured = std::clamp(std::sqrt(dryPowerAvg / wetPowerAvg), kTrimFloor, kTrimCeiling);
      }
    }
    // The small offsets keep log10 away from 0, so silence reads -180 dB for peaks and -200 dB for
    // powers.
    meterValues[0] = 20.0 * std::log10(inputPeak + 1e-9);
    meterValues[1] = 20.0 * std::log10(outputPeak + 1e-9);
    meterValues[2] = 20.0 * std::log10(matchGainNow + 1e-9);
    meterValues[3] = windowsMeasured > 0 && wetPowerAvg > 1e-10 ? 10.0 * std::log10(wetPowerAvg / dryPowerAvg) : 0.0;
    meterValues[4] = 10.0 * std::log10(drySum / count + 1e-20);
    meterValues[5] = 10.0 * std::log10(wetSum / count + 1e-20);
    metersFresh = true;
    inputPeak = outputPeak = drySum = wetSum = 0.0;
    windowCount = 0;
  }

  void resetMeasurement() {
    for (KChain* chain : {&kDryLeft, &kDryRight, &kWetLeft, &kWetRight}) chain->clear();
    windowCount = 0;
    kDrySum = kWetSum = 0.0;
    dryPowerAvg = wetPowerAvg = 0.0;
    windowsMeasured = 0;
    inputPeak = outputPeak = drySum = wetSum = 0.0;
  }

  // Clears signal history and jumps the smoothed values to their targets. The mode switch, bypass
  // fade and warm-up carry on from where they were.
  void resetAfterFault() {
    std::fill(dryRingLeft.begin(), dryRingLeft.end(), 0.0);
    std::fill(dryRingRight.begin(), dryRingRight.end(), 0.0);
    resetMeasurement();
    matchGainNow = matchGainMeasured = 1.0;
    amountNow = amountTarget;
    deltaNow = deltaOn ? 1.0 : 0.0;
    inGainNow = inGainTarget;
    outGainNow = outGainTarget;
  }

  double rate = 48000.0;
  int32_t ringSize = 8192;
  int32_t ringMask = 8191;
  int32_t silenceLimit = 16384;
  std::vector<double> dryRingLeft;
  std::vector<double> dryRingRight;
  std::array<double, kMaxTaps> taps{};
  std::vector<double> dryLeft, dryRight, wetLeft, wetRight;  // the block's inputs, non-finite as 0
  int32_t writePos = 0;
  int32_t tapCount = 0;
  int32_t tapStart = 0;
  double lastLatency = -1.0;
  bool firstRead = true;
  double amountNow = 1.0, amountTarget = 1.0;
  double deltaNow = 0.0;
  bool deltaOn = false;
  double bypassNow = 0.0;
  bool bypassOn = false;
  double inGainNow = 1.0, inGainTarget = 1.0;
  double outGainNow = 1.0, outGainTarget = 1.0;
  bool matchOn = false;
  double matchGainNow = 1.0, matchGainMeasured = 1.0;
  double fastCoef = 0.0, slowCoef = 0.0;
  // modePhase is 0 at rest, 1 fading out, 2 holding and 3 fading in.
  int32_t modeNow = 0, modeRequested = 0, modePhase = 0;
  double modeFade = 1.0;
  int32_t holdLeft = 0;
  double fadeStep = 0.0;
  int32_t holdLength = 0;
  KChain kDryLeft, kDryRight, kWetLeft, kWetRight;
  int32_t windowLength = 2400;
  int32_t windowCount = 0;
  double kDrySum = 0.0, kWetSum = 0.0;
  double dryPowerAvg = 0.0, wetPowerAvg = 0.0;
  int32_t windowsMeasured = 0;
  double averagingCoef = 0.9672161004820059;
  double inputPeak = 0.0, outputPeak = 0.0;
  double drySum = 0.0, wetSum = 0.0;
  std::array<double, 6> meterValues{};
  bool metersFresh = false;
  // Negative while waiting for a latency, positive as the samples still to warm, 0 when done.
  int32_t warmCountdown = 0;
  double warmFade = 1.0;
  int32_t silentRun = 0;
};

}  // namespace

void makeShell(std::unique_ptr<Processor>& made) { made = std::make_unique<Shell>(); }

}  // namespace zent::dsp
