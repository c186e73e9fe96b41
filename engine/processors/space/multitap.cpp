// "zent-multitap": four taps on one mono delay line of up to 4 s, each with
// its own time, switch, level and pan; one tap feeds back through a
// high-pass and a low-pass section. Tap times glide (a 128-sample ramp, then
// a 0.12 s one-pole), so the repeats bend in pitch while a tap moves.
//
// The block runs on a 128-frame grid counted from construction. Silent input
// over a settled line is not rendered; when sound returns inside a grid
// block, the skipped frames of that block are first rendered with no input
// from the state saved at the block's first skip, so the output equals
// uninterrupted processing.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundations/filters/matched.h"
#include "engine/processors/block_processor.h"
#include "engine/processors/factories.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/space/delay_line.h"
#include "engine/processors/space/grid_frame.h"
#include "engine/processors/space/ramped_section.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOpen = std::numeric_limits<double>::max();
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kQuarterPi = 0.7853981633974483;
constexpr int kTaps = 4;

// Per tap: time, switch, level, pan; then the globals.
enum : int { kFeedback = 16, kFbTap, kLowcut, kHighcut, kMix, kEngine };

#define ZENT_TAP_ROWS(n, time, level, pan)                                   \
  {"t" #n, kNaN, time, ParameterKind::Continuous, 1, 4000},                  \
      {"on" #n, kNaN, 1, ParameterKind::SwitchFromHalf, 0, 1},               \
      {"level" #n, kNaN, level, ParameterKind::Continuous, -48, 0},          \
      {"pan" #n, kNaN, pan, ParameterKind::Continuous, -1, 1}

constexpr ParameterSpec kMultitapParameters[] = {
    ZENT_TAP_ROWS(1, 250, 0, -0.4),
    ZENT_TAP_ROWS(2, 500, -3, 0.4),
    ZENT_TAP_ROWS(3, 750, -6, -0.8),
    ZENT_TAP_ROWS(4, 1000, -9, 0.8),
    {"feedback", kNaN, 0.25, ParameterKind::Continuous, 0, 0.95},
    {"fbTap", kNaN, 3, ParameterKind::Mode, 0, 3},
    {"lowcut", kNaN, 150, ParameterKind::Continuous, 20, 2000},
    {"highcut", kNaN, 7000, ParameterKind::Continuous, 500, 20000},
    {"mix", kNaN, 0.3, ParameterKind::Continuous, 0, 1},
    {"engine", kNaN, 1, ParameterKind::Mode, -kOpen, kOpen},
};
#undef ZENT_TAP_ROWS

// Everything a sample advances apart from the line and the section states:
// saved at a grid block's first skipped frame and restored for the replay.
struct Controls {
  Smoothed left[kTaps], right[kTaps], feedback[kTaps];  // one shared count
  Smoothed mix;
  Smoothed ramped[kTaps];  // the linear part of a tap-time change
  double smoothed[kTaps] = {};  // the one-pole part: the delay read
  RampedSection high, low;      // the feedback sections
};

class Multitap final : public BlockProcessor {
 public:
  Multitap() : BlockProcessor(kMultitapParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    if (sampleRate != rate) {
      // Delays in samples and filter designs belong to the rate: the next
      // reading takes them at once for the new one.
      firstReading = true;
      table.changed = true;
    }
    rate = sampleRate;
    line.resize(longLineReach(rate));
    filterRamp = std::max(128, static_cast<int>(std::floor(128 * rate / 48000 + 0.5)));
    smoothing = 1 - std::exp(-1 / (0.12 * rate));
    grid.threshold = grid.clean = line.size;
    for (std::vector<double>& copy : copies) copy.assign(static_cast<size_t>(std::max(maxFrames, 1)), 0.0);
    capacity = maxFrames;
  }

  size_t preparedBytes(int maxFrames, double sampleRate) const override {
    return bytesOf<float>(static_cast<size_t>(DelayLine::sizeFor(longLineReach(sampleRate)))) +
           std::size(copies) * bytesOf<double>(static_cast<size_t>(std::max(maxFrames, 1)));
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) {
      startEmptyBlock(outputChannels, frames);
      return;
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    const int channels = std::min(outputChannels, 2);
    const StereoSource source = busSource(inputs, inputCount, 0);
    copyFinite(source.left, copies[0].data(), frames);
    copyFinite(source.right, copies[1].data(), frames);
    grid.eachChunk(frames, [&](int start, int n) { runChunk(source, start, outputs, channels, n); });
  }

  int latency() const override { return 0; }

 private:
  // Brings the glides up to the present first.
  void readParameters() override {
    catchUp();
    designSections();
    engine = table.mode(kEngine) == 2 ? 2 : 1;
    const double feedback = table.read(kFeedback);
    const int feedbackTap = table.mode(kFbTap);
    bool delayMoved = false;
    for (int j = 0; j < kTaps; ++j) {
      const double target = std::max(2.0, std::floor(table.read(4 * j) * rate / 1000 + 0.5));
      delayMoved = delayMoved || target != delayTarget[j];
      delayTarget[j] = target;
      const double gain = table.read(4 * j + 1) >= 0.5 ? ::exp10(table.read(4 * j + 2) / 20) : 0.0;
      const double pan = table.read(4 * j + 3);
      gainTarget[j] = gain * std::sin((1 - pan) * kQuarterPi);
      gainTarget[kTaps + j] = gain * std::sin((1 + pan) * kQuarterPi);
      gainTarget[2 * kTaps + j] = j == feedbackTap ? feedback : 0.0;
    }
    const double lowcut = table.read(kLowcut);
    const double highcut = table.read(kHighcut);
    const bool filtersMoved = lowcut != lastLowcut || highcut != lastHighcut;
    lastLowcut = lowcut;
    lastHighcut = highcut;
    const double mix = table.read(kMix);

    Controls& c = controls;
    if (firstReading) {
      for (int j = 0; j < kTaps; ++j) {
        c.ramped[j].jump(delayTarget[j]);
        c.smoothed[j] = delayTarget[j];
      }
      forEachGain([&](Smoothed& g, double target) { g.jump(target); });
      c.mix.jump(mix);
      c.high.snap();
      c.low.snap();
      firstReading = false;
    } else {
      forEachGain([&](Smoothed& g, double target) { g.glide(target, 128, true); });
      c.mix.glide(mix, 128, true);
      if (delayMoved) {
        for (int j = 0; j < kTaps; ++j) c.ramped[j].glide(delayTarget[j], 128, true);
      }
      if (filtersMoved || c.high.count > 0) {
        c.high.start(filterRamp);
        c.low.start(filterRamp);
      }
    }
    grid.silence = 0;
  }

  void designSections() {
    double section[5];
    designMatchedHighPass(section, rate, table.read(kLowcut), kButterworthQ);
    std::copy_n(section, 5, controls.high.target.begin());
    designMatchedLowPass(section, rate, table.read(kHighcut), kButterworthQ);
    std::copy_n(section, 5, controls.low.target.begin());
  }

  template <typename F>
  void forEachGain(F&& f) {
    for (int j = 0; j < kTaps; ++j) {
      f(controls.left[j], gainTarget[j]);
      f(controls.right[j], gainTarget[kTaps + j]);
      f(controls.feedback[j], gainTarget[2 * kTaps + j]);
    }
  }

  bool rampsRunning() const {
    const Controls& c = controls;
    if (c.mix.count > 0 || c.high.count > 0 || c.ramped[0].count > 0) return true;
    for (int j = 0; j < kTaps; ++j) {
      if (c.smoothed[j] != delayTarget[j]) return true;
    }
    return false;
  }

  bool sectionsQuiet() const { return controls.high.section.quiet() && controls.low.section.quiet(); }
  bool sectionsZero() const {
    const Section& h = controls.high.section;
    const Section& l = controls.low.section;
    return h.z1 == 0 && h.z2 == 0 && l.z1 == 0 && l.z2 == 0;
  }

  void runChunk(const StereoSource& source, int start, double* const* outputs, int channels, int n) {
    if (grid.position == 0) peak = 0;
    const bool silent = GridFrame::silent(source, start, n);
    const bool clean = grid.clean >= grid.threshold && sectionsZero();
    const bool settled = grid.silence >= grid.threshold && !rampsRunning() && sectionsQuiet();
    double* out[2] = {outputs[0] + start, channels == 2 ? outputs[1] + start : nullptr};
    if (!grid.rendered && silent && (clean || settled)) {
      if (grid.skipped == 0) saved = controls;
      if (clean && rampsRunning()) {
        for (int k = 0; k < n; ++k) advanceControls();
      }
      for (int c = 0; c < channels; ++c) std::fill_n(out[c], n, 0.0);
      grid.skipped += n;
    } else {
      catchUp();
      grid.render(silent);
      render(copies[0].data() + start, copies[1].data() + start, out, channels, n);
      if (!outputsFinite(out, channels, n)) {
        for (int c = 0; c < channels; ++c) std::fill_n(out[c], n, 0.0);
        reset();
      }
    }
    grid.position += n;
    if (grid.position == kGrid) endGridBlock();
  }

  // Renders the frames skipped so far in this grid block, with no input,
  // from the state saved at the first of them.
  void catchUp() {
    if (grid.rendered || grid.skipped == 0) return;
    controls = saved;
    double* replay[2] = {replayBuffers[0], replayBuffers[1]};
    render(nullptr, nullptr, replay, 2, grid.skipped);
    if (!outputsFinite(replay, 2, grid.skipped)) reset();
    grid.rendered = true;
  }

  void endGridBlock() {
    if (grid.rendered) {
      if (grid.silentInput) {
        grid.silence = peak <= 1e-20 ? grid.silence + kGrid : 0;
        grid.clean = peak == 0 ? std::min(grid.clean + kGrid, grid.threshold) : 0;
      } else {
        grid.silence = grid.clean = 0;
      }
      if (grid.silence >= grid.threshold && !rampsRunning() && sectionsQuiet()) {
        controls.high.section.clear();
        controls.low.section.clear();
      }
    }
    grid.nextBlock();
  }

  // One sample of the gain, mix, filter and delay glides.
  void advanceControls() {
    Controls& c = controls;
    for (int j = 0; j < kTaps; ++j) {
      c.left[j].advance();
      c.right[j].advance();
      c.feedback[j].advance();
    }
    c.mix.advance();
    c.high.advance();
    c.low.advance();
    for (int j = 0; j < kTaps; ++j) {
      const double r = c.ramped[j].advance();
      double& s = c.smoothed[j];
      if (s != r) {
        s = (r - s) * smoothing + s;
        if (s - r < 1e-6 && r - s < 1e-6) s = r;
      }
    }
  }

  // n frames; null inputs read as silence. With one output the right result
  // is what the buffer keeps.
  void render(const double* inL, const double* inR, double* const* out, int channels, int n) {
    Controls& c = controls;
    for (int k = 0; k < n; ++k) {
      advanceControls();
      const double e = inL != nullptr ? inL[k] : 0.0;
      const double f = inR != nullptr ? inR[k] : 0.0;
      double wetL = 0, wetR = 0, fb = 0;
      for (int j = 0; j < kTaps; ++j) {
        const double gl = c.left[j].current, gr = c.right[j].current, gf = c.feedback[j].current;
        if (gl == 0 && gr == 0 && gf == 0) continue;
        const double tap = line.readCubic(std::max(2.0, c.smoothed[j]));
        wetL += gl * tap;
        wetR += gr * tap;
        fb += gf * tap;
      }
      const double z = flushTiny(c.low.section.run(c.high.section.run(fb)));
      const double v = finiteOrZero((e + f) * 0.5 + z);
      line.write(v);
      peak = std::max(peak, std::fabs(v));
      const double b = c.mix.current;
      double dry = 1 - b, wet = b;
      if (engine == 2) {
        const double m = b > 0.5 ? b : 1 - b;
        dry = (1 - b) / m;
        wet = b / m;
      }
      out[0][k] = e * dry + wetL * wet;
      out[channels - 1][k] = f * dry + wetR * wet;
    }
  }

  void reset() {
    line.clear();
    Controls& c = controls;
    for (int j = 0; j < kTaps; ++j) {
      c.ramped[j].jump(delayTarget[j]);
      c.smoothed[j] = delayTarget[j];
    }
    forEachGain([](Smoothed& g, double) { g.settle(); });
    c.mix.settle();
    for (RampedSection* s : {&c.high, &c.low}) {
      s->snap();
      s->section.clear();
    }
    grid.silence = 0;
    grid.clean = grid.threshold;
  }

  double rate = 48000.0;
  DelayLine line;
  Controls controls, saved;
  double delayTarget[kTaps] = {};
  double gainTarget[3 * kTaps] = {};
  double lastLowcut = -1, lastHighcut = -1;
  int filterRamp = 128;
  double smoothing = 0;
  int engine = 1;
  bool firstReading = true;
  GridFrame grid;
  double peak = 0;  // largest magnitude written into the line in this grid block
  std::vector<double> copies[2];
  double replayBuffers[2][kGrid] = {};
};

}  // namespace

void makeMultitap(std::unique_ptr<Processor>& made) { made = std::make_unique<Multitap>(); }

}  // namespace zent::dsp
