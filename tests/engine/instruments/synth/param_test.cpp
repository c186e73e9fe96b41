// Param timelines against the closed-form curves, computed in long double.
#include "engine/instruments/synth/param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace zent::instruments::wa {
namespace {

// Schedules events on a Param, reads it block by block and compares the values with closed-form
// curves. A table pairs each schedule with its curve, and one driver runs it twice: with the read
// that isAudioRate picks, and with per-frame reads throughout, so both paths must give the same
// timeline. Reads change a Param (finished events go, past ones may move), so blocks are read in
// rising order and each pass starts from a fresh one. Further tests cover the event list,
// clamping, the choice of read at block edges and the rounding from seconds to frames.
constexpr double kRate = 48000.0;
using Curve = std::function<long double(long double frame)>;

// Events take seconds while the curves count frames. Fractions are allowed, to place an event
// between two frames.
double at(double frame) { return frame / kRate; }

// The two tolerances add up: absolute + relative * |expected|. They apply to frames before
// exactFrom, or to the whole case when exactFrom is -1.
struct TimelineCase {
  std::string name;
  float value;      // header value (the reads' default)
  uint8_t noClamp;
  // Counted in blocks, not frames: 2 means that reading starts at frame 256.
  int64_t firstBlock;  // reads start here
  int blocks;
  std::function<void(Param&)> schedule;
  Curve expected;
  long double relative;  // tolerance relative to the expected value
  long double absolute;
  int64_t exactFrom;  // frames from here are compared exactly (-1 none)
};

// v0 * (v1 / v0)^((f - f0) / (f1 - f0)) between f0 and f1.
long double exponential(long double v0, long double v1, long double f0, long double f1, long double f) {
  // Equal ratios over equal times: from 1 to 0.01 over 480 frames, frame 240 gives 0.1.
  return v0 * std::pow(v1 / v0, (f - f0) / (f1 - f0));
}

long double targetCurve(long double from, long double target, long double f0, long double tauFrames, long double f) {
  // After one time constant 1/e of the distance is left: from 1 to 0.2 with 1000 frames, starting
  // at frame 100, frame 1100 gives about 0.494.
  return target + (from - target) * std::exp(-(f - f0) / tauFrames);
}

std::vector<TimelineCase> timelineCases() {
  using E = ParamEvent;
  // A row holds name, header value, noClamp, first block, block count, schedule, curve, relative
  // and absolute tolerance, and exactFrom. The last argument of a ramp event is the value it
  // starts from when no event stands before it, as the case with the implicit set shows.
  return {
      {"no events", 0.5f, 0, 0, 3, [](Param&) {}, [](long double) { return 0.5L; }, 0, 0, 0},
      {"set inside a block", 1.0f, 0, 0, 2, [](Param& p) { p.insertEvent(E::set(0.25f, at(100))); },
       [](long double f) { return f < 100 ? 1.0L : 0.25L; }, 0, 0, 0},
      {"set between frames takes the next frame", 1.0f, 0, 0, 2,
       [](Param& p) { p.insertEvent(E::set(0.25f, at(100.4))); },
       [](long double f) { return f < 101 ? 1.0L : 0.25L; }, 0, 0, 0},
      {"linear ramp", 0.0f, 0, 0, 4,
       [](Param& p) {
         p.insertEvent(E::set(0.0f, 0.0));
         p.insertEvent(E::linearRamp(1.0f, at(256), 0.0f));
       },
       [](long double f) { return f < 256 ? f / 256 : 1.0L; }, 1e-6L, 1e-7L, -1},
      {"exponential ramp", 1.0f, 0, 0, 5,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, 0.0));
         // Frame 480 lies inside the fourth block (384 to 511), so that block holds both the end
         // of the ramp and the constant after it.
         p.insertEvent(E::exponentialRamp(0.01f, at(480), 1.0f));
       },
       [](long double f) { return f < 480 ? exponential(1, 0.01L, 0, 480, f) : 0.01L; }, 1e-6L, 0, -1},
      {"implicit set before a ramp on an empty timeline", 0.5f, 0, 0, 4,
       [](Param& p) { p.insertEvent(E::exponentialRamp(2.0f, at(300), 0.5f)); },
       [](long double f) { return f < 300 ? exponential(0.5L, 2, 0, 300, f) : 2.0L; }, 1e-6L, 0, -1},
      {"exponential ramp across 0 holds, then jumps", 0.0f, 0, 0, 3,
       [](Param& p) {
         p.insertEvent(E::set(-1.0f, 0.0));
         // A ratio of -1 has no real power between the ends, so the value stays at -1 up to frame
         // 199.
         p.insertEvent(E::exponentialRamp(1.0f, at(200), -1.0f));
       },
       [](long double f) { return f < 200 ? -1.0L : 1.0L; }, 0, 0, 0},
      {"exponential ramp from 0 holds, then jumps", 0.0f, 0, 0, 3,
       [](Param& p) {
         p.insertEvent(E::set(0.0f, 0.0));
         // The ratio v1 / v0 would divide by zero, so a start at 0 holds like a change of sign.
         p.insertEvent(E::exponentialRamp(3.0f, at(200), 0.0f));
       },
       [](long double f) { return f < 200 ? 0.0L : 3.0L; }, 0, 0, 0},
      {"linear ramp of no length jumps", 1.0f, 0, 0, 2,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, at(50)));
         // Set and ramp share frame 50, which leaves a length of 0 to divide by; the ramp's value
         // must win from that frame on.
         p.insertEvent(E::linearRamp(4.0f, at(50), 1.0f));
       },
       [](long double f) { return f < 50 ? 1.0L : 4.0L; }, 0, 0, 0},
      {"target approaches exponentially", 1.0f, 0, 0, 4,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, 0.0));
         p.insertEvent(E::target(0.2f, at(100), 1000.0 / kRate));
       },
       [](long double f) { return f < 100 ? 1.0L : targetCurve(1, 0.2L, 100, 1000, f); }, 2e-5L, 0, -1},
      {"target converges after ten time constants", 1.0f, 0, 0, 3,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, 0.0));
         // Ten time constants are 80 frames, yet the curve runs on to the end of its block. From
         // frame 128 the value is exactly 0, where the curve itself would still give about 1e-7.
         p.insertEvent(E::target(0.0f, 0.0, 8.0 / kRate));
       },
       [](long double f) { return f < 128 ? targetCurve(1, 0, 0, 8, f) : 0.0L; }, 2e-5L, 0, 128},
      {"target 0 ends below 1e-20", 1e-19f, 0, 0, 4,
       [](Param& p) {
         p.insertEvent(E::set(1e-19f, 0.0));
         // The value passes 1e-20 near frame 147, long before ten time constants (640 frames), and
         // the exact 0 starts with the next block, at 256.
         p.insertEvent(E::target(0.0f, 0.0, 64.0 / kRate));
       },
       [](long double f) { return f < 256 ? targetCurve(1e-19L, 0, 0, 64, f) : 0.0L; }, 2e-5L, 0, 256},
      {"target ends within e^-10 of itself", 1.0001f, 0, 0, 3,
       [](Param& p) {
         p.insertEvent(E::set(1.0001f, 0.0));
         // The distance starts at 0.0001 and falls below e^-10 (about 0.000045) near frame 51, so
         // the following block is exactly 1. The tolerance is absolute because it is this small
         // distance that matters.
         p.insertEvent(E::target(1.0f, 0.0, 64.0 / kRate));
       },
       [](long double f) { return f < 128 ? targetCurve(1.0001L, 1, 0, 64, f) : 1.0L; }, 0, 3e-7L, 128},
      {"cancelAndHold inside a linear ramp", 0.0f, 0, 0, 4,
       [](Param& p) {
         p.insertEvent(E::set(0.0f, 0.0));
         p.insertEvent(E::linearRamp(1.0f, at(256), 0.0f));
         // The hold takes the ramp's value at frame 100, which is 100 / 256 = 0.390625, and the
         // ramp's end must no longer be reached.
         p.cancelAndHold(at(100));
       },
       [](long double f) { return f < 100 ? f / 256 : 100.0L / 256; }, 1e-6L, 1e-7L, -1},
      {"cancelAndHold inside an exponential ramp", 1.0f, 0, 0, 4,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, 0.0));
         p.insertEvent(E::exponentialRamp(0.01f, at(480), 1.0f));
         // The held value is 0.01^(200 / 480), about 0.147.
         p.cancelAndHold(at(200));
       },
       [](long double f) { return exponential(1, 0.01L, 0, 480, f < 200 ? f : 200); }, 1e-6L, 0, -1},
      {"cancelAndHold after the last event changes nothing", 1.0f, 0, 0, 3,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, 0.0));
         p.insertEvent(E::linearRamp(2.0f, at(100), 1.0f));
         p.cancelAndHold(at(200));
       },
       [](long double f) { return f < 100 ? 1 + f / 100 : 2.0L; }, 1e-6L, 1e-7L, -1},
      {"a 17th event is dropped", 0.0f, 0, 0, 3,
       [](Param& p) {
         for (int i = 0; i < 16; ++i) p.insertEvent(E::set(static_cast<float>(i + 1), at(10 * i)));
         // The 16 sets at frames 0 to 150 fill the list. If this one got in, it would sort after
         // the first and frames 5 to 9 would read 99.
         p.insertEvent(E::set(99.0f, at(5)));
       },
       [](long double f) { return f < 160 ? std::floor(f / 10) + 1 : 16.0L; }, 0, 0, 0},
      {"same type and time replaces", 0.0f, 0, 0, 2,
       [](Param& p) {
         p.insertEvent(E::set(1.0f, at(10)));
         p.insertEvent(E::set(2.0f, at(10)));
       },
       [](long double f) { return f < 10 ? 0.0L : 2.0L; }, 0, 0, 0},
      {"past events move to the first block read", 0.5f, 0, 2, 4,
       [](Param& p) {
         p.insertEvent(E::set(0.0f, 0.0));
         // Reading starts at frame 256, so the set moves there and the ramp spans 256 to 512:
         // frame 384 reads 0.5.
         p.insertEvent(E::linearRamp(1.0f, at(512), 0.0f));
       },
       [](long double f) { return f < 512 ? (f - 256) / 256 : 1.0L; }, 1e-6L, 1e-7L, -1},
      {"past events keep their time with noClamp", 0.5f, 1, 2, 4,
       [](Param& p) {
         p.insertEvent(E::set(0.0f, 0.0));
         // With the set left at frame 0 the same frame 384 reads 0.75.
         p.insertEvent(E::linearRamp(1.0f, at(512), 0.0f));
       },
       [](long double f) { return f < 512 ? f / 512 : 1.0L; }, 1e-6L, 1e-7L, -1},
  };
}

// One block as the voice blocks read it.
void readBlock(Param& p, int64_t a, float* values, bool alwaysPerFrame) {
  // One value stands for the whole block when isAudioRate is false, and this helper makes a single
  // read per block either way.
  if (alwaysPerFrame || p.isAudioRate(a, kRate)) {
    p.readBlockValues(a, kRate, values);
  } else {
    const float x = p.readBlockValue(a, kRate);
    for (int j = 0; j < 128; ++j) values[j] = x;
  }
}

TEST(Param, TimelinesFollowTheirCurves) {
  for (const TimelineCase& c : timelineCases()) {
    for (bool perFrame : {false, true}) {
      Param p;
      // The limits are wide enough to keep clamping out of these curves.
      p.reset(c.value, -1e30f, 1e30f, c.value, c.noClamp);
      c.schedule(p);
      float values[128];
      for (int b = 0; b < c.blocks; ++b) {
        const int64_t a = (c.firstBlock + b) * 128;
        readBlock(p, a, values, perFrame);
        for (int j = 0; j < 128; ++j) {
          const long double f = static_cast<long double>(a + j);
          const long double want = c.expected(f);
          const std::string where = c.name + (perFrame ? " (per frame)" : " (block reads)") + " frame " +
                                    std::to_string(a + j);
          if (c.exactFrom >= 0 && a + j >= c.exactFrom) {
            // The exact comparison rounds the expected value to float first, since that is what
            // the param returns.
            ASSERT_EQ(values[j], static_cast<float>(want)) << where;
          } else {
            ASSERT_NEAR(values[j], want, c.absolute + c.relative * std::fabs(want)) << where;
          }
        }
      }
    }
  }
}

TEST(Param, InsertKeepsOrderAndLimit) {
  using E = ParamEvent;
  Param p;
  p.insertEvent(E::set(1.0f, 0.5));
  p.insertEvent(E::linearRamp(2.0f, 0.5, 0.0f));  // another type at the same time stays, after
  // Inserted last but earliest in time, so it must move to the front.
  p.insertEvent(E::set(3.0f, 0.25));
  ASSERT_EQ(p.count, 3);
  EXPECT_EQ(p.events[0].value, 3.0f);
  EXPECT_EQ(p.events[1].type, E::kSet);
  EXPECT_EQ(p.events[2].type, E::kLinearRamp);
  p.insertEvent(E::set(4.0f, 0.5));  // replaces the set at 0.5 in place
  ASSERT_EQ(p.count, 3);
  EXPECT_EQ(p.events[1].value, 4.0f);
  // The cancel includes its own time: the set and the ramp at 0.5 both go, the set at 0.25 stays.
  p.cancelFrom(0.5);
  EXPECT_EQ(p.count, 1);
  p.cancelFrom(1.0);
  EXPECT_EQ(p.count, 1);
}

// Dropping the finished events lets later blocks take the one-value read. The last event is at
// frame 10: at the block starting at 128, 118 frames on, the list is still whole, and at 256 it is
// down to one.
TEST(Param, FinishedTimelineKeepsOnlyItsLastEvent) {
  using E = ParamEvent;
  Param p;
  p.reset(0.0f, -10.0f, 10.0f, 0.0f, 0);
  p.insertEvent(E::set(1.0f, 0.0));
  p.insertEvent(E::set(2.0f, at(5)));
  p.insertEvent(E::linearRamp(3.0f, at(10), 2.0f));
  float values[128];
  p.readBlockValues(0, kRate, values);
  EXPECT_EQ(values[127], 3.0f);
  EXPECT_GT(p.count, 1);
  p.readBlockValues(128, kRate, values);  // 138 frames after the last event: not yet
  EXPECT_GT(p.count, 1);
  p.readBlockValues(256, kRate, values);  // 246 frames after it
  EXPECT_EQ(p.count, 1);
  for (float v : values) ASSERT_EQ(v, 3.0f);
  EXPECT_FALSE(p.isAudioRate(384, kRate));
  EXPECT_EQ(p.readBlockValue(384, kRate), 3.0f);
}

// The per-frame read clamps what it returns. The one-value read returns the raw 5 and clamps just
// the stored value, so a caller of that read has to expect results beyond the limits.
TEST(Param, ReadsClampTheValueButBlocksComputeWithIt) {
  Param p;
  p.reset(0.0f, -1.0f, 1.0f, 0.0f, 0);
  p.insertEvent(ParamEvent::set(5.0f, 0.0));
  float values[128];
  p.readBlockValues(0, kRate, values);
  for (float v : values) ASSERT_EQ(v, 1.0f);
  EXPECT_EQ(p.value, 1.0f);
  Param q;
  q.reset(0.0f, -1.0f, 1.0f, 0.0f, 0);
  q.insertEvent(ParamEvent::set(5.0f, 0.0));
  EXPECT_FALSE(q.isAudioRate(128, kRate));
  EXPECT_EQ(q.readBlockValue(128, kRate), 5.0f);  // one-value read: unclamped result
  EXPECT_EQ(q.value, 1.0f);
}

struct EdgeCase {
  const char* name;
  uint8_t type;  // kSet, kTarget, or 255 for no event
  double frame;
  int64_t blockFrame;
  bool audioRate;
};

// The block's end counts as part of it: from block 0 a set at frame 128 asks for per-frame reads,
// one at 129 does not. A set behind the block is a constant, while a target goes on moving after
// its time.
TEST(Param, IsAudioRateAtBlockEdges) {
  const EdgeCase cases[] = {
      {"no events", 255, 0, 0, false},
      {"set at the next block's first frame", ParamEvent::kSet, 128, 0, true},
      {"set after the block", ParamEvent::kSet, 129, 0, false},
      {"set at the block's first frame", ParamEvent::kSet, 128, 128, true},
      {"set before the block", ParamEvent::kSet, 128, 256, false},
      {"target after the block", ParamEvent::kTarget, 129, 0, false},
      {"target at the block end", ParamEvent::kTarget, 128, 0, true},
      {"target long before the block", ParamEvent::kTarget, 0, 1024, true},
  };
  for (const EdgeCase& c : cases) {
    Param p;
    if (c.type == ParamEvent::kSet) p.insertEvent(ParamEvent::set(1.0f, at(c.frame)));
    // The time constant is 480 frames, so a target from frame 0 is still moving at frame 1024,
    // about two time constants later.
    if (c.type == ParamEvent::kTarget) p.insertEvent(ParamEvent::target(1.0f, at(c.frame), 0.01));
    EXPECT_EQ(p.isAudioRate(c.blockFrame, kRate), c.audioRate) << c.name;
  }
  Param two;
  two.insertEvent(ParamEvent::set(1.0f, at(500)));
  two.insertEvent(ParamEvent::linearRamp(2.0f, at(600), 0.0f));
  EXPECT_FALSE(two.isAudioRate(0, kRate)) << "first event a set beyond the block";
  // Block 512 to 639 starts between the set at 500 and the ramp's end at 600, so the value changes
  // inside it.
  EXPECT_TRUE(two.isAudioRate(512, kRate));
}

struct FrameOfCase {
  double time;
  double rate;
  int64_t frame;
};

// Rounding to 1/1024 of a frame first removes the noise of time * rate, which rounding up alone
// could turn into a whole extra frame. 100.0004 becomes 100 and stays; 100.001 becomes 100 +
// 1/1024 and goes up to 101. Up means towards plus infinity: -1.5 gives -1.
TEST(Param, FrameOfRoundsToAThousandTwentyFourthThenUp) {
  const FrameOfCase cases[] = {
      {1.001, 48000, 48048},          {0.0, 48000, 0},        {0.5 / 48000, 48000, 1},
      {100.0 / 48000, 48000, 100},    {100.0004 / 48000, 48000, 100},  // within half a 1/1024 frame
      {100.001 / 48000, 48000, 101},  {-1.5 / 48000, 48000, -1}, {2.0, 44100, 88200},
  };
  for (const FrameOfCase& c : cases) EXPECT_EQ(frameOf(c.time, c.rate), c.frame) << c.time;
}

}  // namespace
}  // namespace zent::instruments::wa
