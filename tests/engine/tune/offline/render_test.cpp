// The span render and the tuned render: what they leave untouched, the mix
// of resynthesis and input worked by hand on a constant input, the level
// match, the range checks, and grains at the very edges of the input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tune/offline/marks.h"
#include "engine/tune/offline/plan.h"
#include "engine/tune/offline/render.h"
#include "tests/engine/tune/offline/voice_signal.h"

namespace {

using zent::tune::renderTune;
using zent::tune::TunePlan;

constexpr double kSampleRate = 48000;
constexpr double kFrameHop = 256;

struct Input {
  std::vector<float> ch0, ch1;
  const float* second() const { return ch1.empty() ? nullptr : ch1.data(); }
  long count() const { return static_cast<long>(ch0.size()); }
};

struct Output {
  std::vector<float> out0, out1;
};

Output render(const Input& in, const TunePlan& plan, double from, double to, int core, double inputStart = 0,
              const std::vector<double>& gain = {}, double rate = kSampleRate) {
  Output o;
  renderTune(in.ch0.data(), in.second(), in.count(), plan, gain.empty() ? nullptr : gain.data(),
             static_cast<long>(gain.size()), inputStart, from, to, kFrameHop, rate, o.out0, o.out1, core);
  return o;
}

Input voiceInput(bool stereo, double seconds = 1) {
  const auto v = zent::test::makeVoice(kSampleRate, seconds, kFrameHop, [](double t) { return 180 + 40 * t; });
  Input in;
  for (double x : v.samples) {
    in.ch0.push_back(static_cast<float>(x));
    if (stereo) in.ch1.push_back(static_cast<float>(-0.6 * x + 0.01));
  }
  return in;
}

// A plan from the input's own marks with a semitone up over frames 60..100.
TunePlan semitonePlan(const Input& in, int core) {
  const auto v = zent::test::makeVoice(kSampleRate, 1, kFrameHop, [](double t) { return 180 + 40 * t; });
  std::vector<double> samples(in.ch0.begin(), in.ch0.end());
  const zent::tune::Marks marks = zent::tune::buildMarks(samples.data(), in.count(), v.f0.data(),
                                                         static_cast<long>(v.f0.size()), 1, kSampleRate, kFrameHop);
  std::vector<double> ratio(v.f0.size(), 1.0);
  for (size_t i = 60; i < 100; ++i) ratio[i] = std::pow(2.0, 1 / 12.0);
  zent::tune::TuneCurves curves;
  curves.ratio = {ratio.data(), static_cast<long>(ratio.size())};
  curves.f0 = {v.f0.data(), static_cast<long>(v.f0.size())};
  TunePlan plan;
  zent::tune::findChangedSpans(plan, marks, curves, core, kSampleRate, kFrameHop);
  return plan;
}

TEST(TuneRender, APlanWithoutChangesReturnsTheInputBitForBit) {
  for (bool stereo : {false, true}) {
    const Input in = voiceInput(stereo);
    const TunePlan empty;
    for (int core = 1; core <= 4; ++core) {
      const Output o = render(in, empty, 5000, 40000, core);
      ASSERT_EQ(o.out0.size(), 35000u);
      EXPECT_TRUE(std::equal(o.out0.begin(), o.out0.end(), in.ch0.begin() + 5000)) << core;
      EXPECT_EQ(o.out1.size(), stereo ? 35000u : 0u);
      if (stereo) {
        EXPECT_TRUE(std::equal(o.out1.begin(), o.out1.end(), in.ch1.begin() + 5000)) << core;
      }
    }
  }
}

TEST(TuneRender, SamplesOutsideEveryGrainAreTheInputBitForBit) {
  for (bool stereo : {false, true}) {
    const Input in = voiceInput(stereo);
    for (int core = 1; core <= 4; ++core) {
      const TunePlan plan = semitonePlan(in, core);
      ASSERT_FALSE(plan.groups.empty());
      // Positions that a grain or a group's range reaches.
      std::vector<bool> touched(in.ch0.size(), false);
      for (size_t m = 0; m + 5 <= plan.marks.size(); m += 5) {
        const double at = plan.marks[m];
        for (double x = std::ceil(at - plan.marks[m + 3]); x <= std::floor(at + plan.marks[m + 4]); ++x) {
          if (x >= 0 && x < in.count()) touched[static_cast<size_t>(x)] = true;
        }
      }
      for (size_t g = 0; g + 4 <= plan.groups.size(); g += 4) {
        for (double x = std::ceil(plan.groups[g + 2]); x <= std::floor(plan.groups[g + 3]); ++x) {
          touched[static_cast<size_t>(x)] = true;
        }
      }
      const double from = 3000, to = 45000;
      const Output o = render(in, plan, from, to, core);
      size_t changed = 0, kept = 0;
      for (size_t i = 0; i < o.out0.size(); ++i) {
        const size_t x = static_cast<size_t>(from) + i;
        if (!touched[x]) {
          ASSERT_EQ(o.out0[i], in.ch0[x]) << core << " " << x;
          if (stereo) {
            ASSERT_EQ(o.out1[i], in.ch1[x]) << core << " " << x;
          }
          ++kept;
        } else {
          changed += o.out0[i] != in.ch0[x];
        }
      }
      EXPECT_GT(kept, 20000u);
      EXPECT_GT(changed, 5000u) << core;
    }
  }
}

// Two grains on a constant input: the window-weighted mean is removed, so
// the resynthesis is 0. Inside the group's range [500, 560] the output is
// the resynthesis alone; where only grain edges reach, the input fills
// 1 - E, E being the sum of the raised-cosine windows there.
TEST(TuneRender, ResynthesisAndInputMixByTheWindowWeight) {
  Input in;
  in.ch0.assign(2000, 0.5f);
  in.ch1.assign(2000, -0.25f);
  TunePlan plan;
  plan.marks = {500, 500, 1, 100, 100, 560, 560, 1, 100, 100};
  plan.groups = {0, 2, 500, 560};
  plan.reach = 100;
  auto window = [](double d) { return std::fabs(d) < 100 ? 0.5 + 0.5 * std::cos(M_PI * d / 100) : 0.0; };
  const Output o = render(in, plan, 0, 2000, 1);
  for (int x = 0; x < 2000; ++x) {
    const double e = window(x - 500) + window(x - 560);
    double expected0 = 0.5, expected1 = -0.25;
    if (x >= 500 && x <= 560) {
      expected0 = expected1 = 0;
    } else if (x > 400 && x < 660) {
      expected0 = 0.5 * (1 - std::min(e, 1.0));
      expected1 = -0.25 * (1 - std::min(e, 1.0));
    }
    ASSERT_NEAR(o.out0[static_cast<size_t>(x)], expected0, 2e-6) << x;
    ASSERT_NEAR(o.out1[static_cast<size_t>(x)], expected1, 2e-6) << x;
    if (x <= 400 || x >= 660) {
      ASSERT_EQ(o.out0[static_cast<size_t>(x)], 0.5f);
    }
  }
  // A gain curve of 2 doubles every sample, reached by a grain or not; a
  // curve that ends before the span leaves the later samples alone.
  const Output doubled = render(in, plan, 0, 2000, 1, 0, std::vector<double>(8, 2.0));
  for (size_t x = 0; x < 2000; ++x) ASSERT_EQ(doubled.out0[x], static_cast<float>(o.out0[x] * 2.0)) << x;
  const Output shortGain = render(in, plan, 0, 2000, 1, 0, std::vector<double>(2, 2.0));
  EXPECT_EQ(shortGain.out0[100], 1.0f);
  EXPECT_EQ(shortGain.out0[1000], 0.5f);
}

// Inside a group's range the resynthesis replaces the input: one grain
// reading its own position gives the input less its window-weighted mean at
// the centre, a second identical grain doubles the sum and the weight (the
// same output), and where no grain reaches inside the range the output is 0.
TEST(TuneRender, InsideAGroupTheResynthesisReplacesTheInput) {
  Input in;
  for (int n = 0; n < 2000; ++n) in.ch0.push_back(static_cast<float>(0.4 * std::sin(0.07 * n) + 0.1));
  double weighted = 0, total = 0;
  for (int x = 451; x < 550; ++x) {
    const double w = 0.5 + 0.5 * std::cos(M_PI * (x - 500) / 50.0);
    weighted += in.ch0[static_cast<size_t>(x)] * w;
    total += w;
  }
  const double expected = in.ch0[500] - weighted / total;
  TunePlan one;
  one.marks = {500, 500, 1, 50, 50, 800, 800, 1, 50, 50};
  one.groups = {0, 2, 500, 800};
  one.reach = 50;
  TunePlan twice = one;
  twice.marks.insert(twice.marks.begin(), {500, 500, 1, 50, 50});
  twice.groups = {0, 3, 500, 800};
  for (const TunePlan* plan : {&one, &twice}) {
    const Output o = render(in, *plan, 0, 2000, 1);
    EXPECT_NEAR(o.out0[500], expected, 2e-6);
    for (int x = 551; x < 750; ++x) ASSERT_EQ(o.out0[static_cast<size_t>(x)], 0.0f) << x;
    EXPECT_EQ(o.out0[449], in.ch0[449]);
  }
}

// A resynthesis read from a part of the input ten times louder than the
// samples it replaces is brought down by 0.4 only (about 8 dB).
TEST(TuneRender, LevelMatchStopsAtEightDecibels) {
  Input in;
  for (int n = 0; n < 6000; ++n) {
    const double amplitude = n < 2000 ? 1.0 : 0.1;
    in.ch0.push_back(static_cast<float>(amplitude * std::sin(2 * M_PI * 440 * n / kSampleRate)));
  }
  TunePlan plan;
  for (int k = 0; k <= 20; ++k) {
    const double at = 3000 + 50 * k;
    plan.marks.insert(plan.marks.end(), {at, at - 2000, 1, 100, 100});
  }
  plan.groups = {0, 21, 3000, 4000};
  plan.reach = 100;
  double a = 0, b = 0;
  zent::tune::alignSpan(a, b, 2600, 4400, kSampleRate);
  zent::tune::SpanDetail detail;
  detail.wet0.assign(static_cast<size_t>(b - a), 0.0);
  detail.wet1 = detail.fade = detail.wet0;
  detail.cover.assign(static_cast<size_t>(b - a), 0);
  std::vector<float> scratch0, scratch1;
  zent::tune::renderTuneSpan(in.ch0.data(), nullptr, in.count(), plan, nullptr, 0, 0, a, b, kFrameHop, scratch0,
                             scratch1, &detail, nullptr);
  const Output o = render(in, plan, 2600, 4400, 2);
  for (int x = 3300; x <= 3700; ++x) {
    const double wet = detail.wet0[static_cast<size_t>(x - a)];
    ASSERT_NEAR(o.out0[static_cast<size_t>(x - 2600)], 0.4 * wet, 1e-6) << x;
  }
  // Far from the grains the input is kept.
  EXPECT_EQ(o.out0[0], in.ch0[2600]);
}

TEST(TuneRender, RangeChecksAndEmptySpans) {
  const Input in = voiceInput(true);
  const TunePlan plan = semitonePlan(in, 3);
  const std::string outside = "renderTune: the span is outside the channels";
  auto throwsOutside = [&](double inputStart, double from, double to, int core, long count) {
    Output o;
    o.out0 = {1, 2};
    try {
      renderTune(in.ch0.data(), in.ch1.data(), count, plan, nullptr, 0, inputStart, from, to, kFrameHop,
                 kSampleRate, o.out0, o.out1, core);
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), outside);
      EXPECT_EQ(o.out0.size(), 2u);  // untouched
      return true;
    }
    return false;
  };
  // Core 1 needs only [from, to); cores 2 to 4 need the span widened to
  // whole hops: [1000, 2000) needs [-240, 3120) at 48 kHz.
  EXPECT_FALSE(throwsOutside(1000, 1000, 2000, 1, 1000));
  EXPECT_TRUE(throwsOutside(1001, 1000, 2000, 1, 1000));
  EXPECT_TRUE(throwsOutside(1000, 1000, 2001, 1, 1000));
  for (int core = 2; core <= 4; ++core) {
    EXPECT_TRUE(throwsOutside(1000, 1000, 2000, core, 1000)) << core;
    EXPECT_FALSE(throwsOutside(-240, 1000, 2000, core, 3360)) << core;
    EXPECT_TRUE(throwsOutside(-239, 1000, 2000, core, 3360)) << core;
    EXPECT_TRUE(throwsOutside(-240, 1000, 2000, core, 3359)) << core;
    EXPECT_TRUE(throwsOutside(0, NAN, 2000, core, 40000)) << core;
  }
  EXPECT_TRUE(throwsOutside(0, NAN, 2000, 1, 40000));
  for (int core = 1; core <= 4; ++core) {
    const Output o = render(in, plan, 20000, 20000, core);
    EXPECT_TRUE(o.out0.empty() && o.out1.empty()) << core;
    const Output backwards = render(in, plan, 20000, 15000, core);
    EXPECT_TRUE(backwards.out0.empty() && backwards.out1.empty()) << core;
  }
  // Cores out of range behave as the nearest.
  const Output c0 = render(in, plan, 10000, 30000, 0), c1 = render(in, plan, 10000, 30000, 1);
  const Output c9 = render(in, plan, 10000, 30000, 9), c4 = render(in, plan, 10000, 30000, 4);
  EXPECT_EQ(c0.out0, c1.out0);
  EXPECT_EQ(c9.out0, c4.out0);
  EXPECT_EQ(c9.out1, c4.out1);
}

TEST(TuneRender, OneChannelLeavesTheSecondOutputEmpty) {
  const Input in = voiceInput(false);
  const TunePlan plan = semitonePlan(in, 4);
  for (int core = 1; core <= 4; ++core) {
    Output o;
    o.out1 = {1, 2, 3};
    renderTune(in.ch0.data(), nullptr, in.count(), plan, nullptr, 0, 0, 5000, 40000, kFrameHop, kSampleRate, o.out0,
               o.out1, core);
    EXPECT_EQ(o.out0.size(), 35000u);
    EXPECT_TRUE(o.out1.empty()) << core;
  }
}

// Grains whose sources sit on the first and last handed-over samples read
// silence beyond them: the output is finite and equals the render of the
// same samples handed over with a long stretch of zeros on both sides.
TEST(TuneRender, GrainsAtTheEdgesOfTheInputReadSilenceBeyondIt) {
  for (double rate : {8000.0, 48000.0}) {
    Input in;
    for (int n = 0; n < 3000; ++n) {
      in.ch0.push_back(static_cast<float>(0.5 * std::sin(0.05 * n) + 0.2));
      in.ch1.push_back(static_cast<float>(0.3 * std::cos(0.11 * n) - 0.1));
    }
    Input padded;
    padded.ch0.assign(20000, 0.0f);
    padded.ch1.assign(20000, 0.0f);
    std::copy(in.ch0.begin(), in.ch0.end(), padded.ch0.begin() + 8000);
    std::copy(in.ch1.begin(), in.ch1.end(), padded.ch1.begin() + 8000);
    TunePlan plan;
    const double sources[] = {0, 1, 0.5, 2999, 2998, 2999.7, -3, 3004, -1e6, 1e7};
    for (size_t k = 0; k < std::size(sources); ++k) {
      for (double scale : {0.5, 2.0}) {
        plan.marks.insert(plan.marks.end(), {1510 + 8.0 * static_cast<double>(k), sources[k], scale, 40, 40});
      }
    }
    plan.groups = {0, static_cast<double>(plan.marks.size() / 5), 1510, 1510 + 8.0 * (std::size(sources) - 1)};
    plan.reach = 40;
    for (int core = 1; core <= 4; ++core) {
      SCOPED_TRACE(std::to_string(rate) + " core " + std::to_string(core));
      const Output o = render(in, plan, 1500, 1600, core, 0, {}, rate);
      const Output p = render(padded, plan, 1500, 1600, core, -8000, {}, rate);
      ASSERT_EQ(o.out0.size(), 100u);
      for (size_t i = 0; i < 100; ++i) {
        ASSERT_TRUE(std::isfinite(o.out0[i]) && std::isfinite(o.out1[i])) << i;
        // (Core 4's low band of the padded input leaks into the zeros
        // next to the samples, so only the first three cores compare.)
        if (core < 4) {
          ASSERT_EQ(o.out0[i], p.out0[i]) << i;
          ASSERT_EQ(o.out1[i], p.out1[i]) << i;
        }
      }
    }
  }
}

}  // namespace
