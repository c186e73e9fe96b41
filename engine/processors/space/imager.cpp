// "zent-imager": a four-band stereo imager. Mid and side are split by a
// phase-compensated fourth-order Linkwitz-Riley crossover at three
// frequencies, each band's side is scaled by its own width, and the bands
// are summed again; an optional mono-maker high-passes the side (with a
// matching all-pass on the mid) below a chosen frequency. Crossover and mono
// frequency changes glide in the log-frequency domain, redesigned every 16
// samples with the coefficients interpolated in between. Meters each band's
// correlation and the output's side-to-mid ratio.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/processors/dynamics_parts.h"
#include "engine/processors/factories.h"
#include "engine/processors/metered_processor.h"
#include "engine/processors/smoothed.h"
#include "engine/processors/stereo_input.h"

namespace zent::dsp {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kUnbounded = 1e308;
constexpr double kButterworthQ = 0.7071067811865476;
constexpr double kSteepQ[2] = {0.5411961001461969, 1.3065629648763766};  // fourth-order Butterworth
constexpr int kChunk = 128;
constexpr int kRamp = 128;
constexpr int kRedesign = 16;  // samples between designs during a glide
constexpr int kBands = 4;
constexpr int kCrossovers = 3;

enum : int { kF1, kF2, kF3, kW1, kW2, kW3, kW4, kMonoOn, kMono, kSlope };
constexpr ParameterSpec kImagerParameters[] = {
    {"f1", 120.0, 120.0, ParameterKind::Continuous, 40.0, 16000.0},
    {"f2", 1000.0, 1000.0, ParameterKind::Continuous, -kUnbounded, 16000.0},
    {"f3", 6000.0, 6000.0, ParameterKind::Continuous, -kUnbounded, 16000.0},
    {"w1", 1.0, 1.0, ParameterKind::Continuous, 0.0, 2.0},
    {"w2", 1.0, 1.0, ParameterKind::Continuous, 0.0, 2.0},
    {"w3", 1.0, 1.0, ParameterKind::Continuous, 0.0, 2.0},
    {"w4", 1.0, 1.0, ParameterKind::Continuous, 0.0, 2.0},
    {"monoOn", 0.0, 0.0, ParameterKind::Switch, 0.0, 1.0},
    {"mono", 120.0, 120.0, ParameterKind::Continuous, 20.0, 500.0},
    {"slope", 0.0, 0.0, ParameterKind::NearestIsHigh, 0.0, 1.0},
};

using Coefficients = std::array<double, 5>;

// The all-pass that the sum of a fourth-order low-pass and high-pass of
// these poles equals.
Coefficients allPassOf(const Coefficients& c) { return {c[4], c[3], 1.0, c[3], c[4]}; }

// A glide of a design frequency: a log-frequency ramp over 128 samples,
// smoothed once per redesign.
struct Glide {
  double ramp = 0.0, step = 0.0, smoothed = 0.0, target = 0.0;
  int remaining = 0;
  bool active = false, finished = false;

  void start(double inUse, double f) {
    if (!active) ramp = smoothed = std::log(inUse);
    step = (std::log(f) - ramp) / kRamp;
    remaining = kRamp;
    target = f;
    active = true;
    finished = false;
  }
  // The next design frequency, 16 samples on.
  double advance(double smoothing) {
    if (remaining > 0) {
      const int k = std::min(remaining, kRedesign);
      ramp += k * step;
      remaining -= k;
      if (remaining == 0) ramp = std::log(target);
    }
    smoothed += (ramp - smoothed) * smoothing;
    finished = remaining == 0 && std::fabs(ramp - smoothed) < 1e-9;
    return finished ? target : std::exp(smoothed);
  }
  // After the last design of a glide.
  void end() {
    smoothed = ramp;
    active = false;
  }
  void jump(double f) {
    ramp = smoothed = std::log(f);
    remaining = 0;
    active = false;
  }
};

// A set of sections that glide together: per-sample coefficient steps toward
// the next design, taken over 16 samples.
struct GlidingSection {
  Section section;
  Coefficients next{1.0, 0.0, 0.0, 0.0, 0.0};
  Coefficients step{};

  void aim(const Coefficients& c) {
    next = c;
    for (int i = 0; i < 5; ++i) step[i] = (c[i] - section.c[i]) / kRedesign;
  }
  void take(const Coefficients& c) { section.c = next = c; }
  void land() { section.c = next; }
  // This section over x0 into y0 and its twin over x1 into y1, in one pass
  // (two independent recursions keep the core busy).
  void runWith(GlidingSection& twin, const double* x0, double* y0, const double* x1, double* y1, int n,
               bool stepping) {
    if (!stepping) {
      for (int i = 0; i < n; ++i) {
        const double a = section.run(x0[i]);
        y1[i] = twin.section.run(x1[i]);
        y0[i] = a;
      }
      return;
    }
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 5; ++k) section.c[k] += step[k], twin.section.c[k] += twin.step[k];
      const double a = section.run(x0[i]);
      y1[i] = twin.section.run(x1[i]);
      y0[i] = a;
    }
  }
  // n samples; with stepping, each adds the step before it filters.
  void run(const double* x, double* y, int n, bool stepping) {
    if (!stepping) {
      for (int i = 0; i < n; ++i) y[i] = section.run(x[i]);
      return;
    }
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < 5; ++k) section.c[k] += step[k];
      y[i] = section.run(x[i]);
    }
  }
};

// The fifteen sections of one signal, in this order: LP(f1) twice, HP(f1)
// twice, LP(f2) twice, HP(f2) twice, LP(f3) twice, HP(f3) twice, AP(f2),
// AP(f3), AP(f3).
constexpr int kBankSections = 15;
enum SectionKind : int { kLow, kHigh, kAll };
struct Role {
  int crossover;
  SectionKind kind;
};
constexpr Role kRoles[kBankSections] = {
    {0, kLow}, {0, kLow}, {0, kHigh}, {0, kHigh}, {1, kLow}, {1, kLow}, {1, kHigh}, {1, kHigh},
    {2, kLow}, {2, kLow}, {2, kHigh}, {2, kHigh}, {1, kAll}, {2, kAll}, {2, kAll},
};

struct CrossoverRecord {
  Coefficients low, high, all;
  const Coefficients& of(SectionKind kind) const { return kind == kLow ? low : kind == kHigh ? high : all; }
};

// The mono filter's six sections: side high-pass A, B, A, B, then mid
// all-pass A, B.
constexpr int kMonoSections = 6;
struct MonoRecord {
  Coefficients highA, highB, allA, allB;
  const Coefficients& of(int section) const {
    constexpr int which[kMonoSections] = {0, 1, 0, 1, 2, 3};
    const Coefficients* all[4] = {&highA, &highB, &allA, &allB};
    return *all[which[section]];
  }
};

class Imager final : public MeteredProcessor<5> {
 public:
  Imager() : MeteredProcessor(kImagerParameters) {}

  void prepare(int maxFrames, double sampleRate) override {
    capacity = 0;
    if (!validSetup(maxFrames, sampleRate)) return;
    rate = sampleRate;
    for (auto& group : banks) {
      for (GlidingSection& s : group) s = GlidingSection{};
    }
    for (GlidingSection& s : mono) s = GlidingSection{};
    designed.fill(kNaN);
    for (Glide& g : glides) g = Glide{};
    monoGlide = Glide{};
    crossoverCountdown = monoCountdown = 0;
    for (Smoothed& w : widths) w.jump(1.0);
    monoSwitch = false;
    monoSlope = kNaN;
    monoFrequency = kNaN;
    smoothing = 1.0 - std::exp(-16.0 / (0.01 * rate));
    clearSums();
    meters.forget();
    firstRead = true;
    silentRun = 0;
    for (std::vector<double>& copy : copies) copy.resize(static_cast<size_t>(maxFrames), 0.0);
    finishPrepare(maxFrames);
  }

  void process(const InputBus* inputs, int inputCount, double* const* outputs, int outputChannels,
               int frames) override {
    if (!startBlock(outputs, outputChannels, frames)) return;
    const StereoInput in = conditionInputOrSilence(inputs, inputCount, frames, copies);
    if (in.silent && silentRun >= kChunk && settled()) {
      clearStates();
      clearOutputs(outputs, outputChannels, frames);
      countMeters(frames);
      return;
    }
    double* outL = outputs[0];
    double* outR = outputChannels >= 2 ? outputs[1] : outputs[0];
    for (int start = 0; start < frames; start += kChunk) {
      const int n = std::min(kChunk, frames - start);
      const double* l = in.sources[0] + start;
      const double* r = in.sources[1] + start;
      for (int i = 0; i < n; ++i) {
        mid[i] = (l[i] + r[i]) / 2.0;
        side[i] = (l[i] - r[i]) / 2.0;
      }
      split(n);
      for (int i = 0; i < n; ++i) {
        for (int k = 0; k < kBands; ++k) {
          const double w = widths[k].advance();
          bands[1][k][i] *= w;
          const double m = bands[0][k][i];
          const double s = bands[1][k][i];
          bandSums[k][0] += m * m;
          bandSums[k][1] += s * s;
          bandSums[k][2] += m * s;
        }
        mid[i] = ((bands[0][0][i] + bands[0][1][i]) + bands[0][2][i]) + bands[0][3][i];
        side[i] = ((bands[1][0][i] + bands[1][1][i]) + bands[1][2][i]) + bands[1][3][i];
      }
      if (monoSwitch) monoFilter(n);
      for (int i = 0; i < n; ++i) {
        outL[start + i] = mid[i] + side[i];
        outR[start + i] = mid[i] - side[i];
        outputSums[0] += mid[i] * mid[i];
        outputSums[1] += side[i] * side[i];
      }
    }
    clearBeyondStereo(outputs, outputChannels, frames);
    if (!outputsFinite(outputs, outputChannels, frames)) reset(outputs, outputChannels, frames);
    countMeters(frames);
    silentRun = in.silent ? silentRun + frames : 0;
  }

  int latency() const override { return 0; }

 private:
  void readParameters() override {
    const double c1 = table.read(kF1);
    const double c2 = std::max(c1, table.read(kF2));
    const double c3 = std::max(c2, table.read(kF3));
    const double c[kCrossovers] = {c1, c2, c3};
    for (int k = 0; k < kCrossovers; ++k) {
      if (c[k] == designed[k]) continue;
      const double inUse = designed[k];
      designed[k] = c[k];
      if (std::isnan(inUse)) {
        giveCrossover(k, designCrossover(c[k]));
      } else {
        glides[k].start(inUse, c[k]);
        crossoverCountdown = 0;
      }
    }
    for (int k = 0; k < kBands; ++k) {
      const double w = table.read(kW1 + k);
      firstRead ? widths[k].jump(w) : widths[k].glide(w, kRamp);
    }
    const bool on = table.on(kMonoOn);
    const double slope = table.read(kSlope);
    const double g = table.read(kMono);
    if (on != monoSwitch || slope != monoSlope) {
      designMonoAtOnce(g, slope, true);  // a new filter starts from rest
    } else if (g != monoFrequency) {
      if (on) {
        monoGlide.start(monoFrequency, g);
        monoCountdown = 0;
      } else {
        designMonoAtOnce(g, slope, false);
      }
    }
    monoSwitch = on;
    monoSlope = slope;
    monoFrequency = g;
    firstRead = false;
    silentRun = 0;
  }

  CrossoverRecord designCrossover(double f) const {
    CrossoverRecord r;
    designLowPass(r.low.data(), rate, f, kButterworthQ);
    designHighPass(r.high.data(), rate, f, kButterworthQ);
    r.all = allPassOf(r.low);
    return r;
  }

  MonoRecord designMono(double f, double slope) const {
    MonoRecord r;
    designHighPass(r.highA.data(), rate, f, slope == 1.0 ? kSteepQ[0] : kButterworthQ);
    if (slope == 1.0) {
      designHighPass(r.highB.data(), rate, f, kSteepQ[1]);
    } else {
      r.highB = r.highA;
    }
    r.allA = allPassOf(r.highA);
    r.allB = allPassOf(r.highB);
    return r;
  }

  // Every section of crossover k, in both banks, takes the record now.
  void giveCrossover(int k, const CrossoverRecord& r) {
    for (auto& group : banks) {
      for (int i = 0; i < kBankSections; ++i) {
        if (kRoles[i].crossover == k) group[i].take(r.of(kRoles[i].kind));
      }
    }
  }

  void designMonoAtOnce(double f, double slope, bool clearStates) {
    const MonoRecord r = designMono(f, slope);
    for (int i = 0; i < kMonoSections; ++i) {
      mono[i].take(r.of(i));
      if (clearStates) mono[i].section.clear();
    }
    monoGlide.jump(f);
  }

  bool anyCrossoverGlide() const {
    return glides[0].active || glides[1].active || glides[2].active;
  }

  // The crossover bank over n samples of mid and of side, in pieces that
  // end at the glide's 16-sample redesigns.
  void split(int n) {
    for (int at = 0; at < n;) {
      const bool gliding = anyCrossoverGlide();
      int length = n - at;
      if (gliding) {
        if (crossoverCountdown <= 0) redesignCrossovers();
        length = std::min(length, crossoverCountdown);
      }
      runBanks(at, length);
      if (gliding && (crossoverCountdown -= length) == 0) landCrossovers();
      at += length;
    }
  }

  // Mid and side through their banks side by side.
  void runBanks(int at, int n) {
    double* band[2][kBands];
    for (int g = 0; g < 2; ++g) {
      for (int k = 0; k < kBands; ++k) band[g][k] = bands[g][k].data() + at;
    }
    const double* x[2] = {mid.data() + at, side.data() + at};
    double* rest[2] = {scratch[0].data(), scratch[1].data()};
    // section i from one signal of each group into another
    const auto run = [&](int i, auto from, auto to) {
      banks[0][i].runWith(banks[1][i], from(0), to(0), from(1), to(1), n, glides[kRoles[i].crossover].active);
    };
    const auto input = [&](int g) { return x[g]; };
    const auto remainder = [&](int g) { return rest[g]; };
    const auto bandOf = [&](int k) { return [&, k](int g) { return band[g][k]; }; };
    run(0, input, bandOf(0));
    run(1, bandOf(0), bandOf(0));
    run(2, input, remainder);
    run(3, remainder, remainder);
    run(4, remainder, bandOf(1));
    run(5, bandOf(1), bandOf(1));
    run(6, remainder, remainder);
    run(7, remainder, remainder);
    run(8, remainder, bandOf(2));
    run(9, bandOf(2), bandOf(2));
    run(10, remainder, bandOf(3));
    run(11, bandOf(3), bandOf(3));
    run(12, bandOf(0), bandOf(0));
    run(13, bandOf(0), bandOf(0));
    run(14, bandOf(1), bandOf(1));
  }

  void redesignCrossovers() {
    for (int k = 0; k < kCrossovers; ++k) {
      if (!glides[k].active) continue;
      const CrossoverRecord r = designCrossover(glides[k].advance(smoothing));
      for (auto& group : banks) {
        for (int i = 0; i < kBankSections; ++i) {
          if (kRoles[i].crossover == k) group[i].aim(r.of(kRoles[i].kind));
        }
      }
    }
    crossoverCountdown = kRedesign;
  }

  void landCrossovers() {
    for (int k = 0; k < kCrossovers; ++k) {
      if (!glides[k].active) continue;
      for (auto& group : banks) {
        for (int i = 0; i < kBankSections; ++i) {
          if (kRoles[i].crossover == k) group[i].land();
        }
      }
      if (glides[k].finished) glides[k].end();
    }
  }

  // The side high-passed and the mid all-passed alike, over n samples.
  void monoFilter(int n) {
    const int sideSections = monoSlope == 1.0 ? 4 : 2;
    const int midSections = monoSlope == 1.0 ? 2 : 1;
    for (int at = 0; at < n;) {
      const bool gliding = monoGlide.active;
      int length = n - at;
      if (gliding) {
        if (monoCountdown <= 0) {
          const MonoRecord r = designMono(monoGlide.advance(smoothing), monoSlope);
          for (int i = 0; i < kMonoSections; ++i) mono[i].aim(r.of(i));
          monoCountdown = kRedesign;
        }
        length = std::min(length, monoCountdown);
      }
      for (int i = 0; i < kMonoSections; ++i) {
        const bool used = i < 4 ? i < sideSections : i - 4 < midSections;
        double* x = (i < 4 ? side : mid).data() + at;
        if (used) mono[i].run(x, x, length, gliding);
      }
      if (gliding && (monoCountdown -= length) == 0) {
        for (GlidingSection& s : mono) s.land();
        if (monoGlide.finished) monoGlide.end();
      }
      at += length;
    }
  }

  bool settled() const {
    if (anyCrossoverGlide() || monoGlide.active) return false;
    for (const Smoothed& w : widths) {
      if (w.count > 0) return false;
    }
    for (const auto& group : banks) {
      for (const GlidingSection& s : group) {
        if (!s.section.quiet()) return false;
      }
    }
    for (const GlidingSection& s : mono) {
      if (!s.section.quiet()) return false;
    }
    return true;
  }

  void clearStates() {
    for (auto& group : banks) {
      for (GlidingSection& s : group) s.section.clear();
    }
    for (GlidingSection& s : mono) s.section.clear();
  }

  void clearSums() {
    for (auto& sums : bandSums) sums.fill(0.0);
    outputSums.fill(0.0);
  }

  // The five meter values from the sums; published when one changed.
  void publishMeters() override {
    std::array<double, 5> v{};
    for (int k = 0; k < kBands; ++k) {
      const double m = bandSums[k][0], s = bandSums[k][1], c = bandSums[k][2];
      const double d = (m + s) * (m + s) - 4.0 * c * c;
      double value = 0.0;
      if (m + s > 1e-9 && d > 0.0) value = (m - s) / std::sqrt(d);
      v[k] = std::isnan(value) ? 0.0 : std::clamp(value, -1.0, 1.0);
    }
    const double sideEnergy = outputSums[1], midEnergy = outputSums[0];
    double ratio = sideEnergy <= 0.0 ? -120.0 : midEnergy <= 0.0 ? 120.0 : std::log(sideEnergy / midEnergy) * 4.3429448190325175;
    if (std::isnan(ratio)) ratio = 0.0;
    v[4] = std::clamp(ratio, -120.0, 120.0);
    clearSums();
    meters.publish(v);
  }

  // A non-finite output: the block is silenced, states cleared, glides and
  // ramps finished at their targets.
  void reset(double* const* outputs, int outputChannels, int frames) {
    clearOutputs(outputs, outputChannels, frames);
    clearStates();
    for (int k = 0; k < kCrossovers; ++k) {
      if (!glides[k].active) continue;
      giveCrossover(k, designCrossover(glides[k].target));
      glides[k].jump(glides[k].target);
    }
    if (monoGlide.active) designMonoAtOnce(monoGlide.target, monoSlope, false);
    for (Smoothed& w : widths) w.settle();
    clearSums();
    silentRun = 0;
  }

  double rate = 48000.0;
  std::array<std::array<GlidingSection, kBankSections>, 2> banks;  // mid, side
  std::array<double, kCrossovers> designed{kNaN, kNaN, kNaN};
  std::array<Glide, kCrossovers> glides;
  int crossoverCountdown = 0;
  std::array<GlidingSection, kMonoSections> mono;
  Glide monoGlide;
  int monoCountdown = 0;
  std::array<Smoothed, kBands> widths;
  bool monoSwitch = false;
  double monoSlope = kNaN;
  double monoFrequency = kNaN;
  double smoothing = 0.0;
  std::array<double, kChunk> mid{}, side{};
  std::array<std::array<double, kChunk>, 2> scratch{};  // the remainder of the split, mid and side
  std::array<std::array<std::array<double, kChunk>, kBands>, 2> bands{};  // mid, side
  std::array<std::array<double, 3>, kBands> bandSums{};  // mid squared, side squared, product
  std::array<double, 2> outputSums{};                     // mid squared, side squared
  bool firstRead = true;
  int silentRun = 0;  // consecutive silent input samples
  std::vector<double> copies[2];  // the cleaned input, left and right
};

}  // namespace

void makeImager(std::unique_ptr<Processor>& made) { made = std::make_unique<Imager>(); }

}  // namespace zent::dsp
