// "zent-mb": a four-band compressor.
//
// The crossover network splits the signal (and, for keyed bands, the key)
// into four bands. Each band's detector (peak, blended with a 30 ms RMS by
// "rms", or the quadrature envelope with "engine" 2) drives a soft-knee gain
// computer whose change is limited to |range| dB: a cut when the range is
// positive, a boost when it is negative. The change is smoothed with the
// band's attack and release and applied with its makeup gain; the bands are
// summed, mixed with the dry signal and given the output gain. "listen"
// plays one band alone, untouched; "solo" picks the bands heard; a bypassed
// band passes at unity, and with all four bypassed the input passes without
// the crossover. No latency.
//
// Seven meter values: each band's gain change (dB, negative for a cut), the
// largest cut among the cutting bands, and the input and output peaks (dB).
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "engine/processors/dynamics/crossover_network.h"
#include "engine/processors/dynamics/quadrature_detector.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_dynamics.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kBig = 1e308;
constexpr double kDb = 8.685889638065035;         // dB per neper
constexpr double kNeperPerDb = 0.1151292546497023;  // ln 10 / 20
constexpr double kLowestMakeup = 0.06309573444801933;  // -24 dB
constexpr ParameterKind kCont = ParameterKind::Continuous;
constexpr ParameterKind kSwitch = ParameterKind::Switch;
constexpr ParameterKind kMode = ParameterKind::Mode;

constexpr int kBands = 4;
constexpr int kRamp = 128;
constexpr int kChunk = kCrossoverChunk;

// These values are positions in kMultibandParameters and are passed straight to the table, so
// their order must match the first ten rows there. kGlobals is the count and so the index where
// the band parameters begin.
enum : int { kF1, kF2, kF3, kLink, kRms, kListen, kMix, kOut, kEngine, kKey, kGlobals };
// The same holds for the rows of kStemRows: a stem's value here is its row there and its offset
// within a band's block of kStems parameters.
enum : int { kThresh, kRatio, kKnee, kRange, kAttack, kRelease, kMakeup, kSolo, kBypass, kSc, kStems };

// A band parameter: its name is the stem followed by the band number.
struct Stem {
  std::string_view stem;
  // One starting value per band, while fallback is shared by all four: attack starts at 30, 15, 8
  // and 3 ms but falls back to 10.
  std::array<double, kBands> initial;
  double fallback;
  ParameterKind kind;
  double low, high;
};
constexpr Stem kStemRows[kStems] = {
    {"thresh", {-24.0, -24.0, -24.0, -24.0}, -24.0, kCont, -60.0, 0.0},
    {"ratio", {2.0, 2.0, 2.0, 2.0}, 2.0, kCont, 1.0, 100.0},
    {"knee", {6.0, 6.0, 6.0, 6.0}, 6.0, kCont, 0.0, 30.0},
    {"range", {30.0, 30.0, 30.0, 30.0}, 30.0, kCont, -60.0, 60.0},
    {"attack", {30.0, 15.0, 8.0, 3.0}, 10.0, kCont, 0.005, kBig},
    {"release", {250.0, 150.0, 100.0, 60.0}, 100.0, kCont, 2.0, kBig},
    {"makeup", {0.0, 0.0, 0.0, 0.0}, 0.0, kCont, -24.0, 24.0},
    {"solo", {0.0, 0.0, 0.0, 0.0}, 0.0, kSwitch, 0.0, 1.0},
    {"bypass", {0.0, 0.0, 0.0, 0.0}, 0.0, kSwitch, 0.0, 1.0},
    {"sc", {0.0, 0.0, 0.0, 0.0}, 0.0, kSwitch, 0.0, 1.0},
};

constexpr int kNameLength = 8;  // the longest stem and one digit
// The names are built at compile time, band by band. "release1" fills all eight characters, so a
// name has no guaranteed terminating zero and must be read with its length. A longer stem needs a
// larger kNameLength, or the constant evaluation fails to compile.
constexpr auto kBandNames = [] {
  std::array<std::array<char, kNameLength>, kBands * kStems> names{};
  for (int b = 0; b < kBands; ++b) {
    for (int k = 0; k < kStems; ++k) {
      std::array<char, kNameLength>& name = names[static_cast<size_t>(b * kStems + k)];
      const std::string_view stem = kStemRows[k].stem;
      for (size_t i = 0; i < stem.size(); ++i) name[i] = stem[i];
      name[stem.size()] = static_cast<char>('1' + b);
    }
  }
  return names;
}();

// The band rows hold string views into kBandNames, which must therefore stay a constant of static
// lifetime and not become a local of this lambda.
constexpr auto kMultibandParameters = [] {
  std::array<ParameterSpec, kGlobals + kBands * kStems> rows = {{
      {"f1", 120.0, 120.0, kCont, 40.0, 16000.0},
      {"f2", 1000.0, 1000.0, kCont, 40.0, 16000.0},
      {"f3", 6000.0, 6000.0, kCont, 40.0, 16000.0},
      {"link", 1.0, 1.0, kCont, 0.0, 1.0},
      {"rms", 0.0, 0.0, kCont, 0.0, 1.0},
      {"listen", 0.0, 0.0, kMode, 0.0, 4.0},
      {"mix", 1.0, 1.0, kCont, 0.0, 1.0},
      {"out", 0.0, 0.0, kCont, -24.0, 24.0},
      {"engine", 1.0, 1.0, kMode, -kBig, kBig},
      {"key", 0.0, 0.0, kSwitch, 0.0, 1.0},
  }};
  for (int b = 0; b < kBands; ++b) {
    for (int k = 0; k < kStems; ++k) {
      const Stem& s = kStemRows[k];
      const size_t n = static_cast<size_t>(b * kStems + k);
      rows[kGlobals + n] = {std::string_view(kBandNames[n].data(), s.stem.size() + 1), s.initial[static_cast<size_t>(b)],
                            s.fallback, s.kind, s.low, s.high};
    }
  }
  return rows;
}();

// With ten globals and ten stems, the ratio of the second band (band 1) is at 10 + 1 * 10 + 1 =
// 21, the row named "ratio2".
int bandIndex(int band, int stem) { return kGlobals + band * kStems + stem; }

// A gain in dB (already within -24 .. 24) as a linear factor.
double linearGain(double db) { return db <= -24.0 ? kLowestMakeup : exp10(db / 20.0); }

// One-pole smoothing factor: after ms milliseconds 1/e of the distance to the target is left. 10
// ms at 48000 Hz is 480 samples, giving exp(-1/480), about 0.9979. A time so long that the product
// is infinite gives 1, which holds the state where it is.
double coefficient(double ms, double rate) { return std::exp(-1.0 / (ms / 1000.0 * rate)); }

struct BandState {
  double threshold = 0.0, slope = 0.0, knee = 0.0, halfKnee = 0.0;
  double kneeStart = 0.0;  // a detector value safely below the knee's start
  // Magnitude and sign of the range now in force. While the range glides, bandGains rewrites both
  // from the ramp at each sample.
  double rangeAmount = 0.0, rangeSign = 1.0;
  double attackCoef = 0.0, releaseCoef = 0.0;
  // gainState is the smoothed change in dB per channel, positive for a cut and negative for a
  // boost. meanSquare is the running mean power per channel, updated only while rmsAmount is above
  // 0.
  std::array<double, 2> gainState{}, meanSquare{};
  Smoothed makeup{1.0, 1.0, 0.0, 0};
  // active means the detector and gain computer run; applyGain means their result reaches the
  // sound; audible means the band is added to the sum. A listened band can be active without
  // applyGain, so its meter still moves.
  bool active = true, applyGain = true, audible = true, keyed = false;
  Smoothed range;
  double grPeak = 0.0;

  // Exact comparison with zero works because smooth() and the mean-square step in bandGains
  // replace tiny values with 0 instead of letting them decay without end.
  bool settled() const {
    return gainState[0] == 0.0 && gainState[1] == 0.0 && meanSquare[0] == 0.0 && meanSquare[1] == 0.0;
  }
  // The gain computer: the change in dB (at most the range) for a detector
  // value (linear). Below kneeStart the change is 0 without taking the
  // logarithm.
  double changeAt(double value) const {
    if (value < kneeStart) return 0.0;
    const double x = kDb * std::log(value) - threshold;
    double g = 0.0;
    // Within the knee the change grows as a square and meets the straight line at its end. With
    // slope 0.5 and knee 6, x = 0 gives 0.5 / 12 * 9 = 0.375 dB, and x = 3 gives 1.5 dB, the same
    // as slope * x. With knee 0 no x lies strictly between the limits, so the division by knee is
    // not reached.
    if (x > -halfKnee) {
      if (x < halfKnee) {
        const double d = x + halfKnee;
        g = slope / (2.0 * knee) * d * d;
      } else {
        g = slope * x;
      }
    }
    return std::min(g, rangeAmount);
  }
  // One smoothing step of channel c toward the change g; the new state.
  double smooth(int c, double g) {
    const double t = rangeSign * g;
    double& s = gainState[static_cast<size_t>(c)];
    // The attack applies while the state's magnitude is below the wanted change, the release
    // otherwise, so boosts and cuts are timed alike. From state 0 toward 6 dB with a coefficient
    // of 0.9, the first step gives (0 - 6) * 0.9 + 6 = 0.6 dB.
    s = (s - t) * (std::fabs(s) < g ? attackCoef : releaseCoef) + t;
    if (std::fabs(s) < 1e-7) s = 0.0;
    return s;
  }
};

class Multiband final : public MeteredDynamics<7> {
 public:
  Multiband() : MeteredDynamics(kMultibandParameters) {}

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    // A call without frames still takes up changed parameters, before startBlock decides whether
    // there is a block to run.
    if (frames == 0 && outputChannels >= 1 && capacity > 0) refreshIfChanged();
    if (!startBlock(outputs, outputChannels, frames)) return;
    const bool silent = input.take(inputs, inputCount, frames, keyInUse);

    // Silent input alone is not enough: ramps, gain states and the crossover must have come to
    // rest too, or a release would be cut off half way. The remaining filter and detector
    // histories are then cleared, so the next sound starts from zero.
    if (silent && silentSamples >= 128.0 && atRest()) {
      crossover.clearStates();
      clearDetectors();
      skipBlock(outputs, outputChannels, frames);
      return;
    }

    double* const out0 = outputs[0];
    double* const out1 = outputChannels >= 2 ? outputs[1] : outputs[0];
    // Only the output gain acts here; mix, solo and listen have no effect, and the dry and wet
    // ramps do not advance.
    if (allBypassed) {
      for (int i = 0; i < frames; ++i) {
        const double g = outGain.advance();
        const double x0 = input.left[static_cast<size_t>(i)], x1 = input.right[static_cast<size_t>(i)];
        out0[i] = x0 * g;
        out1[i] = x1 * g;
        notePeaks(x0, x1, x0 * g, x1 * g);
      }
    } else {
      // The band buffers hold kChunk samples, so longer blocks are worked through in pieces and
      // the last piece may be shorter. Filter, detector and ramp states carry over from one piece
      // to the next.
      for (int pos = 0; pos < frames; pos += kChunk) runChunk(pos, std::min(kChunk, frames - pos), out0, out1);
    }
    finishBlock(outputs, outputChannels, frames, silent);
  }

  int latency() const override { return 0; }

 private:
  size_t preparedBytes(int maxFrames, double) const override { return KeyedInput::bytesFor(maxFrames); }

  void prepareFor(int maxFrames) override {
    crossover.reset(rate);
    quadCoeffs = designQuadrature(rate);
    for (double& c : quadCoeffs) c = finiteOrZero(c);  // no quadrature design at 30 Hz or less
    clearDetectors();
    keyInUse = false;
    input.prepare(maxFrames);
    for (BandState& b : bands) b = BandState{};
    rmsCoef = std::exp(-1.0 / (0.03 * rate));
    // Starting values only: refresh jumps both to the real mix while firstRead is set.
    dry.jump(0.0);
    wet.jump(0.0);
    outGain.jump(1.0);
    allBypassed = false;
    engine = 1;
    silentSamples = 0.0;
  }

  void refresh() override {
    const double f1 = table.read(kF1);
    // Each crossover is raised to at least the one below it, so the bands stay in order: 2000,
    // 1000 and 6000 Hz become 2000, 2000 and 6000.
    const double f2 = std::max(f1, table.read(kF2));
    const double f3 = std::max(f2, table.read(kF3));
    crossover.setFrequency(0, f1);
    crossover.setFrequency(1, f2);
    crossover.setFrequency(2, f3);
    link = table.read(kLink);
    rmsAmount = table.read(kRms);
    const bool quadrature = table.read(kEngine) == 2.0;
    // The quadrature detectors are not fed while engine 1 runs, so their old history is dropped
    // before they are used again.
    if (quadrature && engine != 2) clearDetectors();
    engine = quadrature ? 2 : 1;

    const int listen = table.mode(kListen);
    // Listening forces a fully wet mix, or the dry signal would be heard along with the chosen
    // band.
    const double m = listen >= 1 ? 1.0 : table.read(kMix);
    if (firstRead) {
      dry.jump(1.0 - m);
      wet.jump(m);
    } else if (1.0 - m != dry.target || m != wet.target) {
      dry.glide(1.0 - m, kRamp, true);
      wet.glide(m, kRamp, true);
    }

    bool anySolo = false;
    std::array<bool, kBands> solo{};
    for (int b = 0; b < kBands; ++b) {
      BandState& s = bands[static_cast<size_t>(b)];
      s.threshold = table.read(bandIndex(b, kThresh));
      // The share of the overshoot to take away: 0 at ratio 1, 0.5 at ratio 2, 0.99 at ratio 100.
      // The ratio's lower limit of 1 keeps the division valid.
      s.slope = 1.0 - 1.0 / table.read(bandIndex(b, kRatio));
      s.knee = table.read(bandIndex(b, kKnee));
      s.halfKnee = s.knee / 2.0;
      // For threshold -24 and knee 6 this is -27 dB, about 0.0447. The tiny reduction absorbs
      // rounding, so the shortcut in changeAt does not cut into the knee.
      s.kneeStart = std::exp((s.threshold - s.halfKnee) / kDb) * (1.0 - 1e-12);
      const double r = table.read(bandIndex(b, kRange));
      s.rangeAmount = std::fabs(r);
      s.rangeSign = r < 0.0 ? -1.0 : 1.0;
      retarget(s.range, r);
      s.attackCoef = coefficient(table.read(bandIndex(b, kAttack)), rate);
      s.releaseCoef = coefficient(table.read(bandIndex(b, kRelease)), rate);
      s.active = !table.on(bandIndex(b, kBypass));
      // bandGains is not run for a bypassed band, so states left in it would never decay: they
      // would keep atRest() false and return as an outdated gain.
      if (!s.active) clearBand(b);
      // "listen" counts bands from 1, with 0 for off, hence b + 1.
      s.applyGain = s.active && b + 1 != listen;
      retarget(s.makeup, linearGain(table.read(bandIndex(b, kMakeup))), true);
      solo[static_cast<size_t>(b)] = table.on(bandIndex(b, kSolo));
      anySolo = anySolo || solo[static_cast<size_t>(b)];
    }

    const bool keyOn = table.on(kKey);
    bool keyed = false;
    for (int b = 0; b < kBands; ++b) {
      BandState& s = bands[static_cast<size_t>(b)];
      const bool k = keyOn && table.on(bandIndex(b, kSc));
      // The detector's history belongs to the signal it followed before, so it is dropped when the
      // source changes. The gain state is kept, and the gain moves on from where it was.
      if (k != s.keyed) {
        for (QuadratureState& d : detectors[static_cast<size_t>(b)]) d.clear();
      }
      s.keyed = k;
      keyed = keyed || k;
    }
    // Compared before keyInUse is updated, so the key rows restart only when the use of the key
    // begins or ends, not when a second band joins.
    if (keyed != keyInUse) crossover.restartKeyRows();
    keyInUse = keyed;

    bool all = true;
    // This needs a pass of its own because anySolo is known only after all bands are read. Listen
    // takes precedence over solo, and with neither in use every band is heard.
    for (int b = 0; b < kBands; ++b) {
      BandState& s = bands[static_cast<size_t>(b)];
      s.audible = listen >= 1 ? b + 1 == listen : !anySolo || solo[static_cast<size_t>(b)];
      all = all && !s.active;
    }
    // The crossover stops running in full bypass; clearing it on entry keeps old filter content
    // from sounding when a band comes back.
    if (all && !allBypassed) crossover.clearStates();
    allBypassed = all;

    retarget(outGain, linearGain(table.read(kOut)), true);
  }

  void publishMeters() override {
    const double in = peakIn > 1e-9 ? kDb * std::log(peakIn) : -120.0;
    const double out = peakOut > 1e-9 ? kDb * std::log(peakOut) : -120.0;
    std::array<double, 7> values{};
    double largestCut = 0.0;
    for (int b = 0; b < kBands; ++b) {
      const BandState& s = bands[static_cast<size_t>(b)];
      // The sign is turned for display: a 6 dB peak reads -6 with a positive range and 6 with a
      // negative one. Boosting bands are left out of largestCut.
      values[static_cast<size_t>(b)] = -s.rangeSign * s.grPeak;
      if (s.rangeSign > 0.0) largestCut = std::max(largestCut, s.grPeak);
    }
    values[4] = largestCut;
    values[5] = in;
    values[6] = out;
    meters.publish(values);
    // The peaks restart here, so each reading covers the time since the last one.
    for (BandState& s : bands) s.grPeak = 0.0;
    peakIn = peakOut = 0.0;
  }

  void runChunk(int pos, int n, double* out0, double* out1) {
    const std::array<const double*, 2> signal = {input.left.data() + pos, input.right.data() + pos};
    std::array<const double*, 2> key{};
    if (keyInUse) {
      if (input.keyUsed) {
        key = {input.keyLeft.data() + pos, input.keyRight.data() + pos};
      } else {
        // Keyed bands without a key input this block get silence instead of the main signal, so
        // they release and do not start compressing the signal by itself.
        key = {silence.data(), silence.data()};
      }
    }
    crossover.split(signal, bandSignals, keyInUse ? &key : nullptr, keyBands, n);
    // Inaudible bands are computed too, which keeps their gains and meters current for when they
    // are heard again.
    for (int b = 0; b < kBands; ++b) {
      if (bands[static_cast<size_t>(b)].active) bandGains(b, n);
    }
    for (int i = 0; i < n; ++i) {
      const double g = outGain.advance();
      const double d = dry.advance(), w = wet.advance();
      const size_t s = static_cast<size_t>(i);
      const double x0 = signal[0][i], x1 = signal[1][i];
      double sum0 = 0.0, sum1 = 0.0;
      for (size_t b = 0; b < kBands; ++b) {
        const BandState& band = bands[b];
        if (!band.audible) continue;
        // The gains of a bypassed band are not refreshed, so its buffer must not be read; unity
        // takes its place.
        sum0 += (band.applyGain ? gains[0][b][s] : 1.0) * bandSignals[0][b][s];
        sum1 += (band.applyGain ? gains[1][b][s] : 1.0) * bandSignals[1][b][s];
      }
      const double y0 = (w * sum0 + d * x0) * g, y1 = (w * sum1 + d * x1) * g;
      out0[pos + i] = y0;
      out1[pos + i] = y1;
      notePeaks(x0, x1, y0, y1);
    }
  }

  // The per-sample gains of band b over n samples of the chunk.
  void bandGains(int b, int n) {
    BandState& s = bands[static_cast<size_t>(b)];
    const size_t bi = static_cast<size_t>(b);
    // The key only steers the detector; the resulting gains are applied to bandSignals in
    // runChunk.
    const std::array<CrossoverBands, 2>& source = s.keyed ? keyBands : bandSignals;
    const double* const x[2] = {source[0][bi].data(), source[1][bi].data()};
    if (engine == 2) {
      for (size_t c = 0; c < 2; ++c) quadratureEnvelope(x[c], envelopes[c].data(), n, quadCoeffs, detectors[bi][c]);
    }
    for (int i = 0; i < n; ++i) {
      const size_t si = static_cast<size_t>(i);
      const double makeup = s.makeup.advance();
      const bool rangeMoving = s.range.count > 0;
      const double r = s.range.advance();
      // rangeMoving is read before the ramp advances, so the step that ends the ramp is copied as
      // well. On the way from 12 to -12 dB the limit shrinks to nothing before the direction
      // turns.
      if (rangeMoving) {
        s.rangeAmount = std::fabs(r);
        s.rangeSign = r < 0.0 ? -1.0 : 1.0;
      }
      double e[2];
      for (size_t c = 0; c < 2; ++c) {
        e[c] = engine == 2 ? envelopes[c][si] : std::fabs(x[c][i]);
        if (rmsAmount > 0.0) {
          // A sine of amplitude A has mean power A * A / 2. The envelope is already the amplitude,
          // so halving its square puts both engines on the same scale.
          const double p = engine == 2 ? 0.5 * e[c] * e[c] : x[c][i] * x[c][i];
          double& ms = s.meanSquare[c];
          ms = p + (ms - p) * rmsCoef;
          if (ms < 1e-30) ms = 0.0;
          // The factor 1.414 brings the RMS of a sine back to its peak: amplitude 1 gives
          // sqrt(0.5) * 1.414, about 1. Blending toward RMS thus barely moves the level of a
          // steady tone.
          e[c] = e[c] * (1.0 - rmsAmount) + std::sqrt(ms) * rmsAmount * 1.414;
        }
      }
      // Link 1 gives both channels the louder level, link 0 leaves each its own. With 0.5 and
      // levels 0.8 and 0.2, the channels get 0.4 + 0.4 = 0.8 and 0.1 + 0.4 = 0.5.
      const double loudest = link * std::max(e[0], e[1]);
      const double level0 = (1.0 - link) * e[0] + loudest + 1e-9;
      const double level1 = (1.0 - link) * e[1] + loudest + 1e-9;
      // Linked channels with equal states share one computation.
      const bool same = level1 == level0 && s.gainState[1] == s.gainState[0];
      const double state0 = s.smooth(0, s.changeAt(level0));
      const double state1 = same ? (s.gainState[1] = state0) : s.smooth(1, s.changeAt(level1));
      // The state is a cut in dB, hence the minus: 6 gives a factor of about 0.501, -6 about
      // 1.995. At exactly 0 the exponential is skipped.
      gains[0][bi][si] = state0 == 0.0 ? makeup : std::exp(state0 * -kNeperPerDb) * makeup;
      gains[1][bi][si] = state1 == state0 ? gains[0][bi][si] : std::exp(state1 * -kNeperPerDb) * makeup;
      s.grPeak = std::max({s.grPeak, std::fabs(state0), std::fabs(state1)});
    }
  }

  void notePeaks(double x0, double x1, double y0, double y1) {
    peakIn = std::max({peakIn, std::fabs(x0), std::fabs(x1)});
    peakOut = std::max({peakOut, std::fabs(y0), std::fabs(y1)});
  }

  bool atRest() const {
    if (outGain.count > 0 || dry.count > 0 || wet.count > 0 || crossover.gliding()) return false;
    // A bypassed band's ramps stand still until it comes back; they do not
    // keep silence from settling.
    for (const BandState& b : bands) {
      // settled() is asked of bypassed bands too, which works because refresh clears them.
      if ((b.active && (b.makeup.count > 0 || b.range.count > 0)) || !b.settled()) return false;
    }
    return crossover.quiet();
  }

  void clearDetectors() {
    for (auto& band : detectors) {
      for (QuadratureState& d : band) d.clear();
    }
  }
  void clearBand(int b) {
    BandState& s = bands[static_cast<size_t>(b)];
    s.gainState = {};
    s.meanSquare = {};
    for (QuadratureState& d : detectors[static_cast<size_t>(b)]) d.clear();
  }

  void resetAfterFault() override {
    crossover.clearStates();
    crossover.finishGlides();
    dry.settle();
    wet.settle();
    outGain.settle();
    for (int b = 0; b < kBands; ++b) {
      BandState& s = bands[static_cast<size_t>(b)];
      s.makeup.settle();
      s.range.settle();
      // bandGains copies the range only while it is gliding, so once the ramp is settled the
      // amount and sign must be set here to agree with it.
      s.rangeAmount = std::fabs(s.range.current);
      s.rangeSign = s.range.current < 0.0 ? -1.0 : 1.0;
      clearBand(b);
      s.grPeak = 0.0;
    }
    clearDetectors();
    peakIn = peakOut = 0.0;
  }

  CrossoverNetwork crossover;
  QuadratureCoeffs quadCoeffs{};
  std::array<std::array<QuadratureState, 2>, kBands> detectors{};
  // Indexed by channel, band, then sample, as are the gains.
  std::array<CrossoverBands, 2> bandSignals{}, keyBands{};
  std::array<CrossoverChunk, 2> envelopes{};
  std::array<CrossoverBands, 2> gains{};
  // Stands in for a missing key and must stay all zeros; nothing writes to it.
  CrossoverChunk silence{};
  bool keyInUse = false;
  KeyedInput input;
  std::array<BandState, kBands> bands{};
  double link = 1.0, rmsAmount = 0.0, rmsCoef = 0.0;
  Smoothed dry, wet;
  bool allBypassed = false;
  Smoothed outGain{1.0, 1.0, 0.0, 0};
  int engine = 1;
  double peakIn = 0.0, peakOut = 0.0;
};

}  // namespace

void makeMultiband(std::unique_ptr<Processor>& made) { made = std::make_unique<Multiband>(); }

}  // namespace zent::dsp
