// The look-ahead smoothing against a plain model of it: the onset analysis
// one band and one sample at a time, the running maximum as a list of
// (value, time) kept in order, the moving sums as whole histories. Both the
// one-sample calls and the chunked ones, in chunks of several sizes and the
// two channels one after the other or in one call, must give its values bit
// for bit, through onsets close together and far apart, rising runs that
// empty the maximum's list, plateaus, upward (negative) reductions, signed
// zeros and the silence that makes a channel idle. The chunked analysis
// must give the model's clock, window and length for every sample, and its
// band filters must settle to zero with the model's, also across a silence
// long enough to flush the envelopes. So must the ballistics and two-pole
// smoothing run with the look-ahead smoothing in one loop, against the
// model fed with their one-sample calls.
#include "engine/processors/channel/comp_lookahead.h"

#include "engine/processors/channel/comp_gain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zent::dsp {
namespace {

class PlainLookAhead {
 public:
  explicit PlainLookAhead(double rate) {
    const auto samples = [rate](double seconds) { return std::floor(seconds * rate + 0.5); };
    wDefault_ = samples(0.0045);
    wMax_ = samples(0.058);
    wLong_ = samples(0.02);
    tRecent_ = samples(0.05);
    lMin_ = std::max(1.0, samples(0.0005));
    alpha_ = 1.0 - std::exp(-1570.7963267948965 / rate);
    pole_ = std::exp(-1.0 / (0.1 * rate));
    capacity_ = 1;
    while (capacity_ < wMax_ + 2.0) capacity_ *= 2;
    for (Band& b : bands_) b = {0.0, -1e15, wDefault_, wDefault_};
    w_ = l_ = wDefault_;
    inverseL_ = 1.0 / l_;
    for (Channel& c : channels_) c.quiet = 2 * capacity_;
  }

  void analyse(double left, double right) {
    now_ += 1.0;
    s_[0] = tiny(s_[0] + (left + right - s_[0]) * alpha_, 1e-18);
    s_[1] = tiny(s_[1] + (s_[0] - s_[1]) * alpha_, 1e-18);
    s_[2] = tiny(s_[2] + (left - right - s_[2]) * alpha_, 1e-18);
    s_[3] = tiny(s_[3] + (s_[2] - s_[3]) * alpha_, 1e-18);
    e_[0] = follow(e_[0], std::fabs(s_[1]));
    e_[1] = follow(e_[1], std::max(std::fabs(left), std::fabs(right)));
    e_[2] = follow(e_[2], std::fabs(s_[3]));
    onset(s_[1], e_[0], bands_[0]);
    onset(s_[3], e_[2], bands_[1]);
    double wt = wDefault_, lt = 0.0;
    if (bands_[0].time >= now_ - tRecent_) {
      wt = bands_[0].w;
      lt = bands_[0].l;
    }
    if (bands_[1].time >= now_ - tRecent_ && bands_[1].l > lt) {
      wt = bands_[1].w;
      lt = bands_[1].l;
    }
    if (lt == 0.0) lt = wDefault_;
    w_ = w_ <= wt ? wt : w_ - 1.0;
    if (l_ != lt) {
      l_ += lt > l_ ? 1.0 : -1.0;
      inverseL_ = 1.0 / l_;
    }
  }

  double smooth(int channel, double g) {
    Channel& c = channels_[static_cast<size_t>(channel)];
    if (g == 0.0 && !c.active) {
      c.kept.assign(1, {0.0, now_});
      return 0.0;
    }
    while (!c.kept.empty() && c.kept.back().value <= g) c.kept.pop_back();
    c.kept.push_back({g, now_});
    while (c.kept.size() > 1 && c.kept.front().time <= now_ - w_) c.kept.pop_front();  // the newest never expires
    const double m = c.kept.front().value;

    const auto sumAt = [](const std::vector<double>& h, int64_t at) {
      return at < 0 ? 0.0 : h[static_cast<size_t>(at)];
    };
    const int64_t old = static_cast<int64_t>(c.sums[0].size()) - static_cast<int64_t>(l_);
    const auto push = [&c](int k, double v) { c.sums[static_cast<size_t>(k)].push_back(v); };
    push(0, c.sums[0].back() + (m > 0.0 ? m - g : 0.0));
    push(1, c.sums[1].back() + (c.sums[0].back() - sumAt(c.sums[0], old)) * inverseL_);
    push(2, c.sums[2].back() + (m > 0.0 ? (m - g) / m : 0.0));
    push(3, c.sums[3].back() + (c.sums[2].back() - sumAt(c.sums[2], old)) * inverseL_);
    if (m > 0.0) {
      const double a = (c.sums[1].back() - sumAt(c.sums[1], old)) * inverseL_;
      const double b = (c.sums[3].back() - sumAt(c.sums[3], old)) * inverseL_ * m;
      c.quiet = 0;
      c.active = true;
      return std::max(0.0, m - std::min(a, b));
    }
    c.quiet = std::min(c.quiet + 1, 2 * capacity_);
    c.active = m != 0.0 || c.quiet < 2 * capacity_;
    return m;
  }

  double window() const { return w_; }
  double length() const { return l_; }
  // The step analyseChunk gives for the latest sample.
  CompLookAhead::Step step() const { return {now_, now_ - w_, inverseL_, static_cast<int>(l_)}; }
  bool bandsSettled() const { return s_[0] == 0.0 && s_[1] == 0.0 && s_[2] == 0.0 && s_[3] == 0.0; }

 private:
  struct Band {
    double flag, time, w, l;
  };
  struct Kept {
    double value, time;
  };
  struct Channel {
    std::deque<Kept> kept;
    std::array<std::vector<double>, 4> sums{std::vector<double>{0.0}, std::vector<double>{0.0},
                                            std::vector<double>{0.0}, std::vector<double>{0.0}};
    int quiet = 0;
    bool active = false;
  };

  static double tiny(double x, double limit) { return std::fabs(x) < limit ? 0.0 : x; }
  double follow(double env, double v) const { return tiny(env < v ? v : env * pole_, 1e-30); }

  void onset(double s, double e, Band& b) const {
    if (b.flag != 0.0) {
      if (s < -0.4 * e) b.flag = 0.0;
      return;
    }
    if (!(e > 1e-6 && s > 0.4 * e && e > 0.03 * e_[1])) return;
    const double interval = now_ - b.time;
    const bool recent = interval <= tRecent_;
    b = {1.0, now_, recent ? std::clamp(std::ceil(1.15 * interval), wDefault_, wMax_) : wLong_,
         recent ? std::max(lMin_, interval) : wLong_};
  }

  double wDefault_, wMax_, wLong_, tRecent_, lMin_, alpha_, pole_;
  int capacity_;
  double now_ = 0.0;
  std::array<double, 4> s_{};
  std::array<double, 3> e_{};
  std::array<Band, 2> bands_{};
  double w_, l_, inverseL_;
  std::array<Channel, 2> channels_;
};

// A side chain and two channels' reductions to smooth.
struct Signals {
  std::vector<double> left, right, g0, g1;
  void add(double l, double r, double a, double b) {
    left.push_back(l);
    right.push_back(r);
    g0.push_back(a);
    g1.push_back(b);
  }
};

// Low bursts (80 Hz, in the sum or in one side only) at the given gaps
// over quiet noise, with reductions that follow each burst: a rise, a
// plateau and a slow fall, a noisy wobble on top.
Signals bursts(const std::vector<int>& gaps, bool oneSided, double depth, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  Signals run;
  for (int gap : gaps) {
    for (int i = 0; i < gap; ++i) {
      const double burst = i < 600 ? 0.8 * std::sin(2.0 * std::numbers::pi * 80.0 * i / 48000.0) : 0.0;
      const double hiss = 0.001 * noise(random);
      double g = i < 100 ? depth * i / 100.0 : (i < 300 ? depth : depth * std::exp(-(i - 300) / 800.0));
      g += 0.05 * depth * noise(random);
      run.add(burst + hiss, (oneSided ? 0.0 : burst) - hiss, g, 0.5 * g + 0.01 * noise(random));
    }
  }
  for (int i = 0; i < 20000; ++i) run.add(0.0, 0.0, 0.0, 0.0);
  return run;
}

// Bursts of random low tones, lengths and gaps in the sum band, the side
// band or both, so that either band's onsets can be the recent ones and
// either can age out first.
Signals bandsInTurn(uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> gap(700, 6000), length(100, 600), band(0, 2);
  std::uniform_real_distribution<double> frequency(50.0, 200.0), noise(-1.0, 1.0);
  Signals run;
  for (int k = 0; k < 60; ++k) {
    const int n = gap(random), on = length(random), which = band(random);
    const double f = frequency(random);
    for (int i = 0; i < n; ++i) {
      const double burst = i < on ? 0.7 * std::sin(2.0 * std::numbers::pi * f * i / 48000.0) : 0.0;
      const double g = 4.0 * std::exp(-i / 1500.0) + 0.1 * noise(random);
      run.add(which == 1 ? 0.3 * burst : burst, which == 0 ? burst : -burst, g, 0.5 * g);
    }
  }
  for (int i = 0; i < 20000; ++i) run.add(0.0, 0.0, 0.0, 0.0);
  return run;
}

// Bursts, a silence long enough for the envelopes (of the bands and of the
// level) to fall below their flush, and bursts again.
Signals flushedBetween(const std::vector<int>& gaps, double rate) {
  Signals run = bursts(gaps, false, 5.0, 5);
  const int silence = static_cast<int>(10.0 * rate);
  for (int i = 0; i < silence; ++i) run.add(0.0, 0.0, 0.0, 0.0);
  const Signals after = bursts(gaps, true, 3.0, 6);
  for (size_t i = 0; i < after.left.size(); ++i) run.add(after.left[i], after.right[i], after.g0[i], after.g1[i]);
  return run;
}

// Reductions that empty the maximum's list (long rises), hold plateaus of
// equal values and signed zeros, go negative (upward), and then stay at
// zero long enough for both channels to go idle and start over.
Signals shapes() {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  Signals run;
  for (int i = 0; i < 3000; ++i) run.add(0.01 * noise(random), 0.01 * noise(random), i * 0.002, 6.0 - i * 0.002);
  for (int i = 0; i < 2000; ++i) {
    const double step = std::floor(i / 37.0);
    run.add(0.0, 0.0, 3.0 - 0.1 * std::fmod(step, 7.0), i % 5 == 0 ? -0.0 : 0.0);
  }
  for (int i = 0; i < 3000; ++i) {
    run.add(0.2 * noise(random), 0.0, -2.0 + noise(random), (i / 50) % 2 == 0 ? 1.0 : -1.0);
  }
  for (int i = 0; i < 2000; ++i) {  // -0 at the front of falling values
    run.add(0.0, 0.0, i % 10 == 0 ? -0.0 : -1.0 - 0.1 * (i % 10), i % 10 == 0 ? 0.0 : -0.5);
  }
  for (int i = 0; i < 20000; ++i) run.add(0.0, 0.0, i % 1000 == 999 ? -0.0 : 0.0, 0.0);
  for (int i = 0; i < 4000; ++i) {
    run.add(0.3 * noise(random), 0.3 * noise(random), 2.0 + noise(random), 4.0 * noise(random));
  }
  for (int i = 0; i < 20000; ++i) run.add(0.0, 0.0, 0.0, 0.0);
  return run;
}

// Falling stairs of 1 to 24 values, each ended by a jump that sends a
// random share of them (at times all, and more before them) out of the
// maximum's back: runs of every length from none to well past nine, which
// at low rates often straddle the end of the maximum's ring. Low bursts in
// the side chain at random gaps move W and L. NaN now and then among the
// reductions (nan > 0), each kept in the maximum until it expires.
Signals stairs(uint32_t seed, int n, double rate, int nan) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> length(1, 24), gap(static_cast<int>(0.02 * rate), static_cast<int>(0.12 * rate));
  std::uniform_real_distribution<double> level(0.0, 10.0), share(0.0, 1.2), noise(-1.0, 1.0);
  const double f = rate / 600.0;
  const int on = std::max(3, static_cast<int>(0.012 * rate));
  int burst = 0, next = gap(random);
  Signals run;
  const auto stair = [&](double top, double step, int k, std::vector<double>& into) {
    for (int i = 0; i < k; ++i) into.push_back(top - step * i);
    into.push_back(top - step * (k - 1) + step * k * share(random));  // the jump
  };
  while (static_cast<int>(run.left.size()) < n) {
    std::vector<double> a, b;
    stair(level(random), 0.1 + 0.05 * noise(random), length(random), a);
    stair(level(random), 0.02, length(random), b);
    b.resize(a.size(), b.empty() ? 0.0 : b.back());
    for (size_t i = 0; i < a.size(); ++i) {
      const int at = static_cast<int>(run.left.size());
      if (at == next) {
        burst = on;
        next += gap(random);
      }
      const double x = burst > 0 ? 0.7 * std::sin(2.0 * std::numbers::pi * f * (on - burst) / rate) : 0.0;
      burst = std::max(0, burst - 1);
      const double g0 = nan > 0 && at % nan == nan / 2 ? NAN : a[i];
      const double g1 = nan > 0 && at % (3 * nan) == nan ? NAN : b[i];
      run.add(x + 0.001 * noise(random), x, g0, g1);
    }
  }
  for (int i = 0; i < static_cast<int>(0.5 * rate) + 2000; ++i) run.add(0.0, 0.0, 0.0, 0.0);
  return run;
}

struct LookCase {
  std::string name;
  Signals run;
  double rate;
};

std::vector<LookCase> lookCases() {
  std::vector<LookCase> cases;
  const std::vector<int> close = {900, 1100, 700, 1500, 2000, 1300, 800, 2200, 3000};
  cases.push_back({"sum onsets close together", bursts(close, false, 8.0, 1), 48000.0});
  cases.push_back({"side onsets far apart", bursts({5000, 3000, 9000, 2600, 7000}, true, 4.0, 2), 48000.0});
  cases.push_back({"mixed gaps at 96 kHz", bursts({1000, 4000, 1200, 6000, 900, 2600, 5200}, false, 12.0, 3), 96000.0});
  cases.push_back({"onsets at 8 kHz", bursts({300, 250, 700, 200, 450, 900, 350}, false, 6.0, 4), 8000.0});
  cases.push_back({"shapes of the reduction", shapes(), 48000.0});
  cases.push_back({"sum and side bands in turn", bandsInTurn(7), 48000.0});
  cases.push_back({"envelopes flushed in a silence at 8 kHz", flushedBetween({300, 900, 250, 400}, 8000.0), 8000.0});
  cases.push_back({"stairs leaving the back", stairs(21, 40000, 48000.0, 0), 48000.0});
  cases.push_back({"stairs at 1 kHz, across the ring's end", stairs(22, 20000, 1000.0, 0), 1000.0});
  cases.push_back({"stairs at 200 Hz, a ring too short to count at once", stairs(23, 8000, 200.0, 0), 200.0});
  cases.push_back({"NaN among the stairs", stairs(24, 30000, 48000.0, 2500), 48000.0});
  return cases;
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Ballistics ahead of the look-ahead smoothing: the standard law with no
// attack or release time (g is the reduction, flushed near 0), and the cell
// law.
constexpr double kSmoothAlpha = 1.0;
std::array<CompLaw, 2> lawsAhead(double rate) {
  CompLaw standard;
  standard.rate = rate;
  CompLaw cell = standard;
  cell.kind = CompLaw::Cell;
  cell.cellFastRise = 0.2;
  cell.cellFastFall = 0.01;
  cell.cellSlowRise = 0.05;
  cell.cellMemoryRise = 0.003;
  cell.cellMemoryFall = 0.001;
  cell.cellMemory = 0.7;
  cell.rate = 100.0;  // a slow part that releases within the closing silence
  return {standard, cell};
}

// The one-sample calls and the chunked ones against the plain model.
TEST(CompLookAhead, ChunksAndSamplesGiveThePlainModel) {
  for (const LookCase& c : lookCases()) {
    const Signals& run = c.run;
    const int total = static_cast<int>(run.left.size());
    PlainLookAhead plain(c.rate);
    std::vector<double> want0(run.g0.size()), want1(run.g1.size());
    std::set<double> windows, lengths;
    std::vector<CompLookAhead::Step> wantSteps;
    std::vector<bool> settled;
    for (int i = 0; i < total; ++i) {
      plain.analyse(run.left[i], run.right[i]);
      wantSteps.push_back(plain.step());
      settled.push_back(plain.bandsSettled());
      want0[i] = plain.smooth(0, run.g0[i]);
      want1[i] = plain.smooth(1, run.g1[i]);
      windows.insert(plain.window());
      lengths.insert(plain.length());
    }
    // channel 0's reductions as targets of each law, smoothed by two poles
    // and then by the model
    const std::array<CompLaw, 2> laws = lawsAhead(c.rate);
    std::array<std::vector<double>, 2> wantAhead;
    for (size_t k = 0; k < laws.size(); ++k) {
      PlainLookAhead model(c.rate);
      CompChannel channel;
      double s1 = 0.0, s2 = 0.0;
      for (int i = 0; i < total; ++i) {
        model.analyse(run.left[i], run.right[i]);
        compSmoothStep(s1, s2, compStep(laws[k], channel, run.g0[i]), kSmoothAlpha);
        wantAhead[k].push_back(model.smooth(0, s2));
      }
    }
    // the onsets moved W and L
    EXPECT_GT(windows.size(), 3u) << c.name;
    EXPECT_GT(lengths.size(), 3u) << c.name;

    struct Way {
      int chunk;     // 0: the one-sample calls
      bool both;     // both channels in one call
      int law = -1;  // channel 0 through laws[law] and the two poles in the same loop
    };
    for (const Way way : {Way{0, false}, Way{1, false}, Way{7, false}, Way{128, false}, Way{300, false},
                          Way{7, true}, Way{128, true}, Way{1, false, 0}, Way{7, false, 0}, Way{128, false, 0},
                          Way{300, false, 0}, Way{128, false, 1}}) {
      const int chunk = way.chunk;
      SCOPED_TRACE(c.name + ", chunks of " + std::to_string(chunk) + (way.both ? ", both channels at once" : "") +
                   (way.law >= 0 ? ", with law " + std::to_string(way.law) : ""));
      CompLookAhead look;
      std::string error;
      ASSERT_TRUE(look.prepare(c.rate, error)) << error;
      std::vector<double> got0 = run.g0, got1 = run.g1;
      CompChannel channel;
      double s1 = 0.0, s2 = 0.0;
      if (chunk == 0) {
        for (int i = 0; i < total; ++i) {
          look.analyse(run.left[i], run.right[i]);
          got0[i] = look.smooth(0, got0[i]);
          got1[i] = look.smooth(1, got1[i]);
        }
      } else {
        std::vector<CompLookAhead::Step> steps(static_cast<size_t>(chunk));
        for (int at = 0; at < total; at += chunk) {
          const int n = std::min(chunk, total - at);
          look.analyseChunk(run.left.data() + at, run.right.data() + at, n, steps.data());
          for (int l = 0; l < n; ++l) {
            const CompLookAhead::Step& want = wantSteps[static_cast<size_t>(at + l)];
            const CompLookAhead::Step& got = steps[static_cast<size_t>(l)];
            ASSERT_EQ(bits(got.now), bits(want.now)) << "sample " << at + l;
            ASSERT_EQ(bits(got.expiry), bits(want.expiry)) << "sample " << at + l;
            ASSERT_EQ(bits(got.inverseL), bits(want.inverseL)) << "sample " << at + l;
            ASSERT_EQ(got.l, want.l) << "sample " << at + l;
          }
          ASSERT_EQ(look.bandsSettled(), settled[static_cast<size_t>(at + n - 1)]) << "after sample " << at + n - 1;
          if (way.law >= 0) {
            compStepsSmoothedAhead(laws[static_cast<size_t>(way.law)], channel, kSmoothAlpha, s1, s2, look, 0,
                                   steps.data(), run.g0.data() + at, got0.data() + at, n);
            look.smoothChunk(1, got1.data() + at, steps.data(), n);
          } else if (way.both) {
            look.smoothChunks(got0.data() + at, got1.data() + at, steps.data(), n);
          } else {
            look.smoothChunk(0, got0.data() + at, steps.data(), n);
            look.smoothChunk(1, got1.data() + at, steps.data(), n);
          }
        }
      }
      const std::vector<double>& wanted0 = way.law >= 0 ? wantAhead[static_cast<size_t>(way.law)] : want0;
      for (int i = 0; i < total; ++i) {
        ASSERT_EQ(bits(got0[i]), bits(wanted0[i])) << "channel 0, sample " << i;
        ASSERT_EQ(bits(got1[i]), bits(want1[i])) << "channel 1, sample " << i;
      }
      EXPECT_EQ(look.window(), plain.window());
      EXPECT_EQ(look.length(), plain.length());
      // every run ends in a long silence, which a law keeps at NaN after one
      if (way.law < 0 || std::none_of(run.g0.begin(), run.g0.end(), [](double g) { return std::isnan(g); })) {
        EXPECT_FALSE(look.active(0));
      }
    }
  }
}

}  // namespace
}  // namespace zent::dsp
