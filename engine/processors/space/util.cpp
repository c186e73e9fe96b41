// "zent-util": the channel utility of a track or bus. Gain, balance pan,
// mid/side width, mono sum, channel selection, polarity per side, swap, an
// 8 Hz DC blocker, a second-order all-pass on either or both sides and a
// click-free mute. Changes of gain, pan, mute and width move through a
// 128-sample ramp and then a 5 ms one-pole smoother.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/signal.h"
#include "engine/processors/smoothed.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUnbounded = 1e308;
constexpr double kChoiceRange = 1e9;
constexpr int kRamp = 128;

// Indexes into kUtilParameters; the two orders must match row by row.
enum : int { kGain, kPan, kWidth, kMono, kSwap, kInvL, kInvR, kDc, kMute, kChan, kPh, kPhHz, kPhQ };
constexpr ParameterSpec kUtilParameters[] = {
    {"gain", kNaN, 0.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"pan", kNaN, 0.0, ParameterKind::Continuous, -1.0, 1.0},
    {"width", kNaN, 1.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"mono", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"swap", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"invL", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"invR", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"dc", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"mute", kNaN, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"chan", kNaN, 0.0, ParameterKind::RoundHalfAway, -kChoiceRange, kChoiceRange},
    {"ph", kNaN, 0.0, ParameterKind::RoundHalfAway, -kChoiceRange, kChoiceRange},
    {"phHz", kNaN, 100.0, ParameterKind::Continuous, -kUnbounded, kUnbounded},
    {"phQ", kNaN, 0.71, ParameterKind::Continuous, -kUnbounded, kUnbounded},
};

// The cookbook's second-order all-pass in transposed direct form.
struct AllPassState {
  double s1 = 0.0;
  double s2 = 0.0;
  // Two coefficients describe the whole section: c0 is both the first feed-forward and the last
  // feedback coefficient, c1 is the middle one on both sides, and the last feed-forward
  // coefficient is 1. This mirror symmetry is what keeps the magnitude flat.
  double run(double x, double c0, double c1) {
    const double y = c0 * x + s1;
    s1 = flushTiny(c1 * x - c1 * y + s2);
    s2 = flushTiny(x - c0 * y);
    return y;
  }
};

struct DcBlocker {
  double xPrev = 0.0;
  double yPrev = 0.0;
  // A constant input cancels in x - xPrev, so what is left of it in the output shrinks by the
  // factor d per sample.
  double run(double x, double d) {
    const double y = x - xPrev + d * yPrev;
    xPrev = x;
    yPrev = y;
    return y;
  }
};

// readParameters turns the table into a Settings copy, and process works from that copy, except
// that designAllPass reads phHz and phQ from the table itself. The sample loop reads its input
// from work, not from the bus. Gain, pan and mute are merged into one gain per side, so all three
// share the same ramps and smoothers.
class Util final : public BlockProcessor {
 public:
  Util() : BlockProcessor(kUtilParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    // Zeroed first, so that an invalid setup returns with no capacity; finishPrepare comes last,
    // once the buffers have their size.
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    // About 0.99895 at 48 kHz.
    d = 1.0 - 2.0 * std::numbers::pi * 8.0 / rate;
    for (std::vector<double>& b : work) b.resize(static_cast<size_t>(maxFrames), 0.0);
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const StereoSource source = busSource(inputs, inputCount, 0);
    copyFinite(source.left, work[0].data(), frames);
    const double* inL = work[0].data();
    // Stays on the left copy when the source is mono or absent, so both sides then carry the same
    // signal.
    const double* inR = inL;
    if (source.left != nullptr && !source.mono) {
      copyFinite(source.right, work[1].data(), frames);
      inR = work[1].data();
    }
    double* outL = outputs[0];
    double* outR = outputChannels >= 2 ? outputs[1] : outputs[0];

    const Settings& s = settings;
    const bool phaseOn = s.ph >= 1 && s.ph <= 3;
    if (phaseOn) designAllPass();
    setUpRamps(s);

    // At 48 kHz this is a time constant of 240 samples, with k about 0.0042.
    const double a = std::exp(-1.0 / (0.005 * rate));
    const double k = 1.0 - a;
    const bool phaseL = s.ph == 1 || s.ph == 3;
    const bool phaseR = s.ph == 2 || s.ph == 3;
    for (int i = 0; i < frames; ++i) {
      const double rampL = gainL.advance();
      const double rampR = gainR.advance();
      const double rampW = width.advance();
      double l = inL[i];
      double r = inR[i];
      // The order matters: selection comes before polarity and polarity before swap, so invL acts
      // on the left input, which leaves on the right when swap is on.
      if (s.chan == 1) r = l;
      if (s.chan == 2) l = r;
      if (s.invL) l = -l;
      if (s.invR) r = -r;
      if (s.swap) std::swap(l, r);
      if (s.dc) {
        l = dcL.run(l, d);
        r = dcR.run(r, d);
      }
      if (phaseOn) {
        // Advanced once per sample for both sides, so that left and right follow the same glide
        // even when one of them is not filtered.
        const double c0 = coefficient0.advance();
        const double c1 = coefficient1.advance();
        if (phaseL) l = allPassL.run(l, c0, c1);
        if (phaseR) r = allPassR.run(r, c0, c1);
      }
      // Updated in mono as well, so that switching mono off picks up the current width and not a
      // stale one.
      smoothW += (rampW - smoothW) * k;
      if (s.mono) {
        l = r = (l + r) / 2.0;
      } else if (smoothW != 1.0) {
        // Width scales only the side part: 0 leaves the mid on both sides, 2 doubles the
        // difference. At exactly 1 the step is skipped and the samples pass without rounding.
        const double m = (l + r) / 2.0;
        const double side = (l - r) / 2.0 * smoothW;
        l = m + side;
        r = m - side;
      }
      smoothL += (rampL - smoothL) * k;
      smoothR += (rampR - smoothR) * k;
      outL[i] = l * smoothL;
      outR[i] = r * smoothR;
    }
    // After a mute the smoothers decay towards 0 without reaching it, so tiny remainders are
    // flushed once a block.
    smoothL = flushTiny(smoothL);
    smoothR = flushTiny(smoothR);
    smoothW = flushTiny(smoothW);
    dcL.yPrev = flushTiny(dcL.yPrev);
    dcR.yPrev = flushTiny(dcR.yPrev);
    // A side that is not filtered drops its state, so the all-pass later starts from rest and not
    // from old samples.
    if (!phaseL) allPassL = {};
    if (!phaseR) allPassR = {};
    clearBeyondStereo(outputs, outputChannels, frames);

    // A NaN or infinity would circulate in the recursive states for good. The states are therefore
    // cleared, and gainsPending makes the next block load gains and smoothers anew. The
    // coefficients are settled here instead, because designAllPass returns early while phHz and
    // phQ stay the same.
    if (!outputsFinite(outputs, outputChannels, frames)) {
      clearOutputs(outputs, outputChannels, frames);
      dcL = dcR = {};
      allPassL = allPassR = {};
      gainsPending = true;
      coefficient0.settle();
      coefficient1.settle();
    }
  }

  int latency() const override { return 0; }

 private:
  struct Settings {
    double gainL, gainR, width;
    int chan, ph;
    bool mono, swap, invL, invR, dc;
  };

  void readParameters() override { settings = readSettings(); }

  Settings readSettings() const {
    Settings s{};
    const double g = ::exp10(table.read(kGain) / 20.0);
    const double p = table.read(kPan);
    const double halfPi = std::numbers::pi / 2.0;
    const bool mute = table.on(kMute);
    // Balance law: the side panned away from is turned down while the other keeps full gain. Pan
    // 0.5 gives cos(pi/4) = 0.707 on the left and 1 on the right. Mute is just a target of 0, so
    // it goes through the same ramps.
    s.gainL = mute ? 0.0 : g * std::cos(halfPi * std::max(p, 0.0));
    s.gainR = mute ? 0.0 : g * std::cos(halfPi * std::max(-p, 0.0));
    s.width = table.read(kWidth);
    s.chan = table.mode(kChan);
    s.ph = table.mode(kPh);
    s.mono = table.on(kMono);
    s.swap = table.on(kSwap);
    s.invL = table.on(kInvL);
    s.invR = table.on(kInvR);
    s.dc = table.on(kDc);
    return s;
  }

  // Redesigns when phHz or phQ changed since the last design: at once the
  // first time, over 128 samples afterwards.
  void designAllPass() {
    const double f = table.read(kPhHz);
    const double q = table.read(kPhQ);
    // The stored values start as NaN, which equals nothing, so the first call goes on to design.
    if (f == designedHz && q == designedQ) return;
    designedHz = f;
    designedQ = q;
    // Held between 20 Hz and 0.45 of the rate, 21600 Hz at 48 kHz, which keeps w below pi.
    const double fc = std::min(std::max(20.0, f), 0.45 * rate);
    const double qc = std::min(std::max(0.3, q), 4.0);
    const double w = 2.0 * std::numbers::pi * fc / rate;
    double sinW = 0.0;
    double cosW = 0.0;
    ::sincos(w, &sinW, &cosW);
    const double alpha = sinW / (2.0 * qc);
    const double c0 = (1.0 - alpha) / (1.0 + alpha);
    const double c1 = -2.0 * cosW / (1.0 + alpha);
    if (coefficientsPending) {
      coefficient0.jump(c0);
      coefficient1.jump(c1);
      coefficientsPending = false;
    } else {
      coefficient0.glide(c0, kRamp, true);
      coefficient1.glide(c1, kRamp, true);
    }
  }

  void setUpRamps(const Settings& s) {
    if (gainsPending) {
      gainL.jump(s.gainL);
      gainR.jump(s.gainR);
      width.jump(s.width);
      smoothL = s.gainL;
      smoothR = s.gainR;
      smoothW = s.width;
      gainsPending = false;
    } else if (s.gainL != gainL.target || s.gainR != gainR.target || s.width != width.target) {
      // All three restart together, so a change of one keeps them in step.
      gainL.glide(s.gainL, kRamp, true);
      gainR.glide(s.gainR, kRamp, true);
      width.glide(s.width, kRamp, true);
    }
  }

  double rate = 48000.0;
  double d = 0.0;  // DC blocker pole
  Settings settings{};  // as last read
  Smoothed coefficient0;
  Smoothed coefficient1;
  double designedHz = kNaN;
  double designedQ = kNaN;
  AllPassState allPassL;
  AllPassState allPassR;
  bool coefficientsPending = true;
  bool gainsPending = true;
  double smoothL = 1.0;
  double smoothR = 1.0;
  double smoothW = 1.0;
  Smoothed gainL;
  Smoothed gainR;
  Smoothed width;
  DcBlocker dcL;
  DcBlocker dcR;
  std::vector<double> work[2];  // the cleaned input, left and right
};

}  // namespace

void makeUtil(std::unique_ptr<Processor>& made) { made = std::make_unique<Util>(); }

}  // namespace zent::dsp
