// The sample voice against hand-worked outputs: exact reads, the envelope's
// edges, edge fades, fade-outs, loop seams, rolls and the cubic read.
#include "engine/instruments/sample_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/engine/instruments/test_sources.h"

namespace zent::instruments::test {
namespace {

// Plays a voice on generated source frames and compares each output with a formula worked out
// separately from the voice. A table of cases covers envelopes, fades, loops and rolls at step 1,
// where output frames map to whole source frames, and further tests cover fractional steps,
// extreme steps, a missing source and copied state. The order is the same throughout: start the
// voice, apply changes such as a fade-out or roll, then render through the shared helper. At 48
// kHz one millisecond is 48 frames, which is where the divisors in the formulas come from.
constexpr double kRate = 48000.0;

struct Rendered {
  std::vector<float> left, right;
};

// Renders in uneven calls, so window refills and call edges fall anywhere.
Rendered run(SampleVoice& voice, const engine::Source* sources, size_t count, int frames) {
  Rendered out{std::vector<float>(static_cast<size_t>(frames)), std::vector<float>(static_cast<size_t>(frames))};
  // Call lengths go 1, 8, 57, 149, 40 and so on, and stay within 1 to 251 because of the remainder
  // plus one. The last call is cut to the frames left. The sequence is fixed, so two voices in the
  // same state see the same calls and can be compared bit for bit.
  for (int at = 0, call = 1; at < frames; call = call * 7 % 251 + 1) {
    const int n = std::min(call, frames - at);
    voice.render(sources, count, out.left.data() + at, out.right.data() + at, n, 1.0, 1.0);
    at += n;
  }
  return out;
}

// The end is exclusive: a sample of 100 to 400 has 300 frames and played backwards begins at 399.
EngineSample sampleOf(int64_t start, int64_t end, double gain = 1.0) {
  EngineSample s;
  s.source = 0;
  s.start = start;
  s.end = end;
  s.gain = gain;
  return s;
}

EngineSample loopOf(int64_t start, int64_t end, int64_t loopStart, int64_t loopEnd, int64_t fade) {
  EngineSample s = sampleOf(start, end);
  s.looped = 1;
  s.loopStart = loopStart;
  s.loopEnd = loopEnd;
  s.fade = fade;
  return s;
}

struct Case {
  const char* name;
  EngineSample sample;
  bool reverse;
  VoiceEnvelope envelope;
  std::function<void(SampleVoice&)> then;  // after start
  int frames;
  // Expected output at frame n from the source frames read with at(i).
  std::function<double(int n, const std::function<double(int64_t)>& at)> want;
  bool activeAfter;
  double tolerance;
};

// Attack, hold and decay of 0 with full sustain leave the level at 1 from the first frame, so a
// case using it shows only the effect it is about.
VoiceEnvelope instant() { return {0.0, 0.0, 0.0, 1.0, 0.03}; }

// At u = 0 only the direct frame is heard and at u = 1 only the one across the seam. The squares
// of the two weights add up to 1 in between.
double equalPower(double direct, double across, double u) {
  return across * std::sin(u * std::numbers::pi / 2.0) + direct * std::cos(u * std::numbers::pi / 2.0);
}

TEST(SampleVoice, EdgeCases) {
  const engine::Source source = noiseSource(4000);
  const auto none = [](SampleVoice&) {};
  const std::vector<Case> cases = {
      {"empty sample", sampleOf(100, 100), false, instant(), none, 300,
       [](int, auto&) { return 0.0; }, false, 0.0},
      // Attack 0: full level on the first frame, the source's frames times
      // the sample's gain, across two window refills.
      {"attack 0 reads exact frames", sampleOf(0, 4000, 0.8), false, instant(), none, 1200,
       [](int n, auto& at) { return static_cast<double>(static_cast<float>(at(n) * 0.8)); }, true, 0.0},
      {"attack 10 ms", sampleOf(0, 4000), false, {0.01, 0.0, 0.0, 1.0, 0.03}, none, 1000,
       [](int n, auto& at) { return at(n) * std::min(1.0, (n + 1) / 480.0); }, true, 1e-6},
      // Attack, one hold frame, then 48 decay frames down to 0: the voice ends.
      {"sustain 0 ends with the decay", sampleOf(0, 4000), false, {0.0, 0.0, 0.001, 0.0, 0.03}, none, 300,
       [](int n, auto& at) { return n < 2 ? at(n) : at(n) * std::max(0.0, 1.0 - (n - 1) / 48.0); }, false, 1e-6},
      {"forward edge fade", sampleOf(100, 400), false, instant(), none, 400,
       [](int n, auto& at) { return n < 300 ? at(100 + n) * std::min(1.0, (300 - n) / 64.0) : 0.0; }, false, 1e-6},
      {"backwards from end - 1 with the edge fade", sampleOf(100, 400), true, instant(), none, 400,
       [](int n, auto& at) { return n < 300 ? at(399 - n) * std::min(1.0, (300 - n) / 64.0) : 0.0; }, false, 1e-6},
      // 0.05 s then 0.005 s: 240 frames of linear fade.
      {"the shortest fade-out wins", sampleOf(0, 4000), false, instant(),
       [](SampleVoice& v) {
         // The calls ask for 2400, 240 and 2400 frames. The second shortens the fade and the third
         // must not lengthen it again, so output frame 119 is at half level and frame 239 at 0.
         v.fadeOut(0.05);
         v.fadeOut(0.005);
         v.fadeOut(0.05);
       },
       400, [](int n, auto& at) { return at(n) * std::max(0.0, 1.0 - (n + 1) / 240.0); }, false, 1e-6},
      {"loop seam forwards", loopOf(0, 3000, 1000, 2000, 200), false, instant(), none, 3300,
       [](int n, auto& at) {
         // The first pass runs from 0 to 1999 and later passes repeat 1000 to 1999: output frame
         // 2500 reads source frame 1500.
         const int64_t p = n < 2000 ? n : 1000 + (n - 2000) % 1000;
         // The last 200 loop frames blend into the 200 frames before the loop start. At p = 1999
         // the blend is nearly all frame 999, so the wrap to frame 1000 continues it without a
         // step.
         return p >= 1800 ? equalPower(at(p), at(p - 1000), (p - 1800) / 200.0) : at(p);
       },
       true, 1e-6},
      {"loop seam backwards", loopOf(0, 3000, 1000, 2000, 200), true, instant(), none, 3300,
       [](int n, auto& at) {
         // Backwards the voice enters from 2999, reaches 1000 at output frame 1999 and wraps to
         // 1999 on the next.
         const int64_t p = n < 2000 ? 2999 - n : 1999 - (n - 2000) % 1000;
         // The blend sits at the low end of the loop here. At p = 1000, u is 1 and frame 2000
         // alone is heard, which leads straight into frame 1999 after the wrap.
         return p < 1200 ? equalPower(at(p), at(p + 1000), (1200 - p) / 200.0) : at(p);
       },
       true, 1e-6},
      // A roll of 256 frames: a 32-frame ramp at both ends of every repeat.
      {"roll with ramps", sampleOf(500, 4000), false, instant(), [](SampleVoice& v) { v.setRoll(256); }, 1000,
       [](int n, auto& at) {
         // Position within the repeat. The level is 0 at c = 0, a half at 16, full from 32 to 224
         // and 1/32 at 255.
         const int c = n % 256;
         return at(500 + c) * std::min(1.0, std::min(256 - c, c) / 32.0);
       },
       true, 1e-6},
      {"short roll without ramps", sampleOf(500, 4000), false, instant(), [](SampleVoice& v) { v.setRoll(100); },
       1000, [](int n, auto& at) { return at(500 + n % 100); }, true, 1e-6},
  };
  for (const Case& c : cases) {
    // Each side is rendered again with a new voice, so nothing carries over from the run before,
    // and the formula reads the matching channel.
    for (int side = 0; side < 2; ++side) {
      SCOPED_TRACE(testing::Message() << c.name << ", side " << side);
      SampleVoice voice;
      voice.start(c.sample, c.reverse, c.envelope, 1.0, 1.0, kRate);
      c.then(voice);
      const Rendered out = run(voice, &source, 1, c.frames);
      const std::function<double(int64_t)> at = [&](int64_t i) { return frameOf(source, i, side); };
      const std::vector<float>& got = side == 0 ? out.left : out.right;
      double worst = 0.0;
      int where = -1;
      for (int n = 0; n < c.frames; ++n) {
        const double e = std::abs(got[static_cast<size_t>(n)] - c.want(n, at));
        if (e > worst) worst = e, where = n;
      }
      EXPECT_LE(worst, c.tolerance) << "at frame " << where;
      EXPECT_EQ(voice.active, c.activeAfter);
    }
  }
}

TEST(SampleVoice, OutsideTheSourcesRunsSilently) {
  const engine::Source source = noiseSource(4000);
  SampleVoice voice;
  EngineSample sample = sampleOf(200, 4000);
  // Valid source numbers here stop at 0, so there is nothing to read.
  sample.source = 1;  // one source bound
  voice.start(sample, false, {0.01, 0.0, 0.0, 1.0, 0.03}, 1.5, 1.0, kRate);
  const Rendered out = run(voice, &source, 1, 1000);
  for (int n = 0; n < 1000; ++n) ASSERT_EQ(out.left[static_cast<size_t>(n)], 0.0f);
  EXPECT_TRUE(voice.active);
  // The voice still moves and its envelope still runs: 1000 frames at step 1.5 add 1500 to the
  // start, and the 480-frame attack has finished by then.
  EXPECT_EQ(voice.position, 200.0 + 1500.0);
  EXPECT_EQ(voice.level, 1.0);
  EXPECT_EQ(voice.stage, Sustain);
}

// Catmull-Rom in its matrix form, written out independently.
double catmullRom(double p0, double p1, double p2, double p3, double t) {
  // At t = 0 the sum is p1 and at t = 1 it is p2, so neighbouring segments meet on the source
  // frames.
  return 0.5 * (2.0 * p1 + (-p0 + p2) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t * t +
                (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t * t * t);
}

TEST(SampleVoice, CubicReadOnNoise) {
  const engine::Source source = noiseSource(4000, 7);
  struct Speed {
    double step;
    bool reverse;
  };
  // The fastest forward run reads up to about 1799 * 1.73 = 3112, well short of the fade near
  // frame 4000. The reverse runs start at the top and stop far above frame 0.
  for (const Speed speed : {Speed{0.37, false}, Speed{1.73, false}, Speed{0.61, true}, Speed{1.0 / 3.0, true}}) {
    SCOPED_TRACE(speed.step);
    SampleVoice voice;
    voice.start(sampleOf(0, 4000), speed.reverse, instant(), speed.step, 1.0, kRate);
    const Rendered out = run(voice, &source, 1, 1800);
    double x = speed.reverse ? 3999.0 : 0.0, worst = 0.0;
    for (size_t n = 0; n < 1800; ++n) {
      const int64_t i = static_cast<int64_t>(std::floor(x));
      const double t = x - static_cast<double>(i);
      for (int side = 0; side < 2; ++side) {
        // The first frames need neighbours outside the source: frame -1 going forwards, and 4000
        // and 4001 going backwards. The voice has to agree with frameOf on what those hold.
        const double want = catmullRom(frameOf(source, i - 1, side), frameOf(source, i, side),
                                       frameOf(source, i + 1, side), frameOf(source, i + 2, side), t);
        // Away from the edge fades.
        const double got = side == 0 ? out.left[n] : out.right[n];
        worst = std::max(worst, std::abs(got - want));
      }
      x += speed.reverse ? -speed.step : speed.step;
    }
    EXPECT_LT(worst, 1e-6);
  }
}

// A step too large to wrap by subtraction (1e300) or not finite.
TEST(SampleVoice, UnusableStepsWrapOrEnd) {
  const engine::Source source = noiseSource(4000);
  struct Row {
    double step;
    bool reverse;
    bool active;
  };
  // 3.5e6 is 3500 loop lengths in a single frame. Finite steps must still land inside the loop in
  // both directions, while an infinite or undefined step ends the voice.
  for (const Row row : {Row{1e300, false, true}, Row{1e300, true, true}, Row{3.5e6, false, true},
                        Row{std::numeric_limits<double>::infinity(), false, false},
                        Row{std::numeric_limits<double>::quiet_NaN(), false, false}}) {
    SCOPED_TRACE(row.step);
    SampleVoice voice;
    voice.start(loopOf(0, 3000, 1000, 2000, 100), row.reverse, instant(), row.step, 1.0, kRate);
    const Rendered out = run(voice, &source, 1, 4096);
    EXPECT_EQ(voice.active, row.active);
    if (row.active) {
      EXPECT_GE(voice.position, 1000.0);
      EXPECT_LT(voice.position, 2000.0);
    }
    // Checked for the ended voices too, so a bad position must not leak into the output.
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST(SampleVoice, ReleaseOnceAndCopy) {
  const engine::Source source = steadySource(48000, 0.5);
  SampleVoice voice;
  voice.start(sampleOf(0, 48000), false, {0.0, 0.0, 0.0, 1.0, 0.01}, 1.0, 1.0, kRate);
  run(voice, &source, 1, 10);
  voice.release();
  voice.release();  // ignored: the step stays level / 480
  EXPECT_DOUBLE_EQ(voice.releaseStep, 1.0 / 480.0);
  SampleVoice copy;
  copy.copyStateFrom(voice);
  // The copy takes the playing state but not the buffered source frames, so it has to fill its own
  // window before it can match.
  EXPECT_EQ(copy.window.first, SourceWindow::kEmpty);
  const Rendered a = run(voice, &source, 1, 600);
  const Rendered b = run(copy, &source, 1, 600);
  EXPECT_EQ(a.left, b.left);
  // Output frame 100 is the 101st release step, giving 0.5 * (1 - 101 / 480), about 0.395. Both
  // voices end within the 600 frames, as the release takes 480.
  EXPECT_NEAR(a.left[100], 0.5 * (1.0 - 101.0 / 480.0), 1e-6);
  EXPECT_FALSE(voice.active);
  EXPECT_FALSE(copy.active);
}

}  // namespace
}  // namespace zent::instruments::test
