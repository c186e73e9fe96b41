// The metronome click against beat frames and accents worked by hand, each
// beep against the sine and envelope written out here (1760 Hz at 0.18 or
// 1175 Hz at 0.1, 5 ms exponential rise from 0.0001, fall to 0.0001 at
// 40 ms, silent from 50 ms), and exactly zero between beeps.
#include "engine/instruments/synth/click.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

// Renders the click block by block and compares the result with a list of beats, each given as an
// output frame and an accent. One helper builds settings, another describes a run with its block
// size, start, loop start, beat limit and jumps, a third plays it, and a fourth sums the expected
// beeps and checks each frame. Song position and output frame are separate: a run starting at
// 60000 hears the beat of position 72000 at output frame 12000. Tests that look at sounding
// voices, switching on and off, stopping or allocations call the click directly.
constexpr double kRate = 48000.0;
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

// One beep's sample `x` frames after its beat.
long double beep(int64_t x, bool accent) {
  if (x < 0 || x >= 2400) return 0.0L;
  const long double peak = accent ? 0.18L : 0.1L;
  const long double hertz = accent ? 1760.0L : 1175.0L;
  // This floor is also the level for frames 1920 to 2399, which neither branch below changes.
  long double env = 0.0001L;
  if (x < 240) {
    // The rise is exponential, so halfway up, at x = 120, an accent is at the geometric mean of
    // 0.0001 and 0.18, about 0.0042, and not at 0.09.
    env = 0.0001L * std::pow(peak / 0.0001L, x / 240.0L);
  } else if (x < 1920) {
    // The fall lasts 1680 frames, and its midpoint at x = 1080 has that same geometric mean.
    env = peak * std::pow(0.0001L / peak, (x - 240) / 1680.0L);
  }
  return std::sin(2 * kPiL * hertz * x / 48000.0L) * env;
}

struct Beat {
  int64_t at;  // output frame where the beat falls (may be before the output)
  bool accent;
  // These limits cut a beep without moving it: one that began at 24000 and is heard until 24640
  // keeps its phase and envelope, and frame 24640 is already silent.
  int64_t heardFrom = 0;  // output frames in which its beep is heard
  int64_t heardUntil = INT64_MAX;
};

// Segments are written as start time in seconds, beat in seconds, beats to the bar and phase. The
// enabled flag is set in all cases, and only the on flag varies.
engine::ClickSettings settings(double beat, int32_t numerator, std::vector<engine::ClickSegment> segments = {},
                               bool on = true) {
  engine::ClickSettings s;
  s.enabled = true;
  s.on = on;
  s.beat = beat;
  s.numerator = numerator;
  s.segments = std::move(segments);
  return s;
}

// A jump: before output frame `at` the position moves to `to`.
struct Jump {
  // Must be a multiple of the run's block size, because jumps are looked up only at block starts.
  // A frame inside a block would be passed over without a message.
  int64_t at;
  int64_t to;
};

// A loop start of -1 means no loop and a beat limit of -1 means no limit. The catch-up member
// points at a flag owned by the test, which has to outlive the run.
struct Playback {
  int32_t block = 64;
  int64_t frames = 0;
  int64_t start = 0;
  int64_t loopStart = -1;
  int32_t beatLimit = -1;
  std::vector<Jump> jumps;
  const uint8_t* catchUp = nullptr;
};

Playback pb(int32_t block, int64_t frames, int64_t start = 0, int64_t loopStart = -1, int32_t beatLimit = -1,
            std::vector<Jump> jumps = {}, const uint8_t* catchUp = nullptr) {
  return Playback{block, frames, start, loopStart, beatLimit, std::move(jumps), catchUp};
}

// The click is told the position on each call. A jump is therefore just a position that does not
// follow from the previous call, and the click has to notice it by itself.
std::vector<float> play(Click& click, const Playback& run) {
  std::vector<float> out(static_cast<size_t>(run.frames), 0.0f);
  click.setCatchUp(run.catchUp);
  int64_t position = run.start;
  for (int64_t i = 0; i < run.frames; i += run.block) {
    for (const Jump& j : run.jumps) {
      if (j.at == i) position = j.to;
    }
    // The last block may be short: 48000 frames in blocks of 37 end with a call of 11.
    const auto n = static_cast<int32_t>(std::min<int64_t>(run.block, run.frames - i));
    click.render(position, n, true, run.loopStart, out.data() + i, run.beatLimit);
    position += n;
  }
  return out;
}

void expectBeats(const std::vector<float>& out, const std::vector<Beat>& beats) {
  for (size_t i = 0; i < out.size(); ++i) {
    long double want = 0.0L;
    // Tells frames that lie within a beep from those that do not. The latter must be exactly zero,
    // so a leftover voice cannot hide under the tolerance.
    bool any = false;
    for (const Beat& b : beats) {
      const auto x = static_cast<int64_t>(i) - b.at;
      if (static_cast<int64_t>(i) < b.heardFrom || static_cast<int64_t>(i) >= b.heardUntil) continue;
      if (x >= 0 && x < 2400) any = true;
      // Added up rather than assigned, so beeps that overlap would be expected as their sum.
      want += beep(x, b.accent);
    }
    if (!any) {
      ASSERT_EQ(out[i], 0.0f) << "frame " << i;
    } else {
      ASSERT_NEAR(out[i], want, 2e-4L) << "frame " << i;
    }
  }
}

TEST(Click, BeatsFallOnTheirFramesWithTheirAccents) {
  struct Case {
    const char* name;
    engine::ClickSettings settings;
    Playback run;
    std::vector<Beat> beats;
  };
  // Beat k of a segment falls at its start plus k beats and is accented when k + phase is a
  // multiple of the beats in the bar. With phase 1 of 3 from 48000, the beats are at 48000, 60000
  // and 72000, and only the third is accented. Starting at -40 puts position 0 at output frame 40.
  const Case cases[] = {
      {"beat 0.5 s, 4 to the bar: accents at 0, 2 and 4 s",
       settings(0.5, 4),
       pb(64, 48000 * 9 / 2),
       {{0, true}, {24000, false}, {48000, false}, {72000, false}, {96000, true}, {120000, false},
        {144000, false}, {168000, false}, {192000, true}}},
      {"phase 1 of 4 accents the fourth beat (k = 3), then every fourth",
       settings(0.5, 4, {{0.0, 0.5, 4, 1}}),
       pb(100, 48000 * 4),
       {{0, false}, {24000, false}, {48000, false}, {72000, true}, {96000, false}, {120000, false},
        {144000, false}, {168000, true}}},
      {"a tempo and metre change at 1 s: 0.25 s beats, 3 to the bar",
       settings(0.5, 4, {{0.0, 0.5, 4, 0}, {1.0, 0.25, 3, 0}}),
       pb(96, 48000 * 2),
       {{0, true}, {24000, false}, {48000, true}, {60000, false}, {72000, false}, {84000, true}}},
      {"a segment starting on its second beat (phase 1 of 3)",
       settings(0.5, 4, {{0.0, 0.5, 4, 0}, {1.0, 0.25, 3, 1}}),
       pb(128, 48000 * 2),
       {{0, true}, {24000, false}, {48000, false}, {60000, false}, {72000, true}, {84000, false}}},
      {"beatLimit 4: only the first four beats",
       settings(0.5, 4),
       pb(64, 48000 * 3, 0, -1, 4),
       {{0, true}, {24000, false}, {48000, false}, {72000, false}}},
      {"a count-in from before frame 0: beats at 0 and 0.5 s only",
       settings(0.5, 2),
       pb(64, 48000, -40, -1, 2),
       {{40, true}, {24040, false}}},
      {"playing from 1.25 s: the next beat at 1.5 s",
       settings(0.5, 4),
       pb(64, 40000, 60000),
       {{12000, false}, {36000, true}}},
      {"an odd block size and 0.3 s beats (14400 frames)",
       settings(0.3, 3),
       pb(37, 48000),
       {{0, true}, {14400, false}, {28800, false}, {43200, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Click click;
    std::string error;
    ASSERT_TRUE(click.configure(c.settings, error, kRate)) << error;
    expectBeats(play(click, c.run), c.beats);
  }
}

TEST(Click, ABeatOnABlockStartSoundsInThatBlockAndNotTheOneBefore) {
  Click click;
  std::string error;
  ASSERT_TRUE(click.configure(settings(0.5, 4), error, kRate)) << error;
  std::vector<float> out(100);
  // 24000 = 240 blocks of 100: the block before it ends on the beat.
  for (int64_t p = 0; p < 24000; p += 100) click.render(p, 100, true, -1, out.data(), -1);
  // Blocks are half open, so the one covering 23900 to 23999 must not start the beat at 24000. A
  // count of 0 also shows that the voice of the beat at 0 was freed after its 2400 frames.
  EXPECT_EQ(click.soundingCount(), 0);
  std::fill(out.begin(), out.end(), 0.0f);
  click.render(24000, 100, true, -1, out.data(), -1);
  EXPECT_EQ(click.soundingCount(), 1);
  for (int i = 0; i < 100; ++i) EXPECT_NEAR(out[static_cast<size_t>(i)], beep(i, false), 2e-4L) << i;
}

TEST(Click, ConfigureChecksBeatsBarsAndTimes) {
  const std::string beatMessage = "the click needs a beat over 10 ms and a bar of at least one beat";
  const std::string segmentMessage =
      "the click's segments have beats over 10 ms, bars of a beat or more and rising times";
  struct Case {
    const char* name;
    engine::ClickSettings settings;
    std::string error;  // empty: accepted
  };
  // The limit itself is refused: a beat must be longer than 10 ms. Switching the click off waives
  // the check on its own beat and bar, but segments are checked either way.
  const Case cases[] = {
      {"on with a beat of 10 ms", settings(0.01, 4), beatMessage},
      {"on with no beat in the bar", settings(0.5, 0), beatMessage},
      {"off with a beat of 0", settings(0.0, 4, {}, false), ""},
      {"off with no beat in the bar", settings(0.5, 0, {}, false), ""},
      {"segments at 0 and 0", settings(0.5, 4, {{0.0, 0.5, 4, 0}, {0.0, 0.5, 4, 0}}), segmentMessage},
      {"a first segment at -1", settings(0.5, 4, {{-1.0, 0.5, 4, 0}}), segmentMessage},
      {"a first segment at infinity", settings(0.5, 4, {{INFINITY, 0.5, 4, 0}}), segmentMessage},
      {"a segment time not a number", settings(0.5, 4, {{0.0, 0.5, 4, 0}, {NAN, 0.5, 4, 0}}), segmentMessage},
      {"a segment beat of 10 ms", settings(0.5, 4, {{0.0, 0.5, 4, 0}, {1.0, 0.01, 4, 0}}), segmentMessage},
      {"a segment with no beat in the bar", settings(0.5, 4, {{0.0, 0.5, 0, 0}}), segmentMessage},
      {"a negative phase", settings(0.5, 4, {{0.0, 0.5, 4, -1}}), segmentMessage},
      {"bad segments with the click off", settings(0.5, 4, {{0.0, 0.5, 4, 0}, {0.0, 0.5, 4, 0}}, false),
       segmentMessage},
      {"rising segments", settings(0.5, 4, {{0.0, 0.5, 4, 0}, {1.0, 0.25, 3, 2}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Click click;
    std::string error;
    // Valid settings go in first, with values that differ from those in the table, so a failed
    // call that changed something would show below.
    ASSERT_TRUE(click.configure(settings(0.75, 3), error, kRate));
    EXPECT_EQ(click.configure(c.settings, error, kRate), c.error.empty());
    if (c.error.empty()) continue;
    EXPECT_EQ(error, c.error);
    // A failure leaves the click as it was.
    EXPECT_EQ(click.beat(), 0.75);
    EXPECT_EQ(click.numerator(), 3);
    // Settings without segments turn into a single segment made from the beat and the beats in the
    // bar.
    ASSERT_EQ(click.segments().size(), 1u);
    EXPECT_EQ(click.segments()[0].beat, 0.75);
  }
}

// A click configured off may hold a beat of 0 or a bar of no beats; turned
// on later it stays silent rather than looping on beats that never advance.
TEST(Click, UnusableBeatsTurnedOnLaterStaySilent) {
  struct Case {
    const char* name;
    double beat;
    int32_t numerator;
  };
  const Case cases[] = {{"beat 0", 0.0, 4}, {"beat 10 ms", 0.01, 4}, {"numerator 0", 0.5, 0},
                        {"negative beat", -0.5, 4}};
  const uint8_t jump = 1;
  for (const Case& c : cases) {
    // Run with and without catch-up, because after a jump catch-up also looks back for earlier
    // beats, where a beat of zero length could loop as well.
    for (const uint8_t* catchUp : {static_cast<const uint8_t*>(nullptr), &jump}) {
      SCOPED_TRACE(std::string(c.name) + (catchUp ? " with catch-up" : ""));
      Click click;
      std::string error;
      ASSERT_TRUE(click.configure(settings(c.beat, c.numerator, {}, false), error, kRate)) << error;
      click.on = true;  // the click command
      Playback run = pb(64, 48000, 30000);
      run.catchUp = catchUp;
      const std::vector<float> out = play(click, run);
      for (float x : out) ASSERT_EQ(x, 0.0f);
    }
  }
}

TEST(Click, TheClickCommandSwitchesBeatsOnAndOff) {
  Click click;
  std::string error;
  ASSERT_TRUE(click.configure(settings(0.5, 4, {}, false), error, kRate)) << error;
  std::vector<float> out(48000 * 2, 0.0f);
  for (int64_t p = 0; p < 96000; p += 64) {
    // Rounded down to a block start, as p takes only multiples of 64 and would never equal 20000
    // or 60000.
    if (p == 20000 - 20000 % 64) click.on = true;
    if (p == 60000 - 60000 % 64) click.on = false;
    click.render(p, 64, true, -1, out.data() + p, -1);
  }
  // On from 19968: the beats at 0.5 and 1.0 s; off from 59968, though
  // the beat started at 1.0 s rings out.
  expectBeats(out, {{24000, false}, {48000, false}});
}

TEST(Click, JumpsKeepBeepsOnlyAtTheLoopStartOrWithCatchUp) {
  // The click reads the flag through a pointer. A flag of 0 has to behave like no pointer at all.
  const uint8_t on = 1, off = 0;
  struct Case {
    const char* name;
    Playback run;
    // Worked for the first two cases: after the jump at output frame 24640, the beat at position
    // 24000 is 12000 frames away from position 12000, so it sounds at 36640. From 12032 it is
    // 11968 away and sounds at 36608. For catch-up, starting at 24960 puts the beat of 24000 at
    // output frame -960, so its beep is heard from its 960th frame on.
    std::vector<Beat> beats;
  };
  // The beep of 0.5 s rings 640 frames when the position jumps back.
  const Case cases[] = {
      {"back to the loop start: the beep rings on",
       pb(64, 40000, 0, 12000, -1, {{24640, 12000}}),
       {{0, true}, {24000, false}, {36640, false}}},
      {"elsewhere: the beep is cut",
       pb(64, 40000, 0, 12000, -1, {{24640, 12032}}),
       {{0, true}, {24000, false, 0, 24640}, {36608, false}}},
      {"to the loop start as the first call: nothing to keep",
       pb(64, 30000, 12000, 12000),
       {{12000, false}}},
      {"with catch-up off (flag 0): cut",
       pb(64, 40000, 0, -1, -1, {{24640, 12032}}, &off),
       {{0, true}, {24000, false, 0, 24640}, {36608, false}}},
      {"with catch-up, 0.02 s after a beat: the rest of its beep from its 20th ms",
       pb(64, 30000, 24960, -1, -1, {}, &on),
       {{-960, false}, {23040, true}}},
      {"with catch-up, a jump 0.02 s past a beat: that beat's beep from its 20th ms",
       pb(64, 40000, 0, -1, -1, {{6400, 48960}}, &on),
       {{0, true}, {6400 - 960, true, 6400}, {6400 + 23040, false}}},
      {"with catch-up, 0.12 s after a beat: nothing to restart",
       pb(64, 30000, 24000 + 5760, -1, -1, {}, &on),
       {{24000 - 5760, true}}},
      {"without catch-up, 0.02 s after a beat: silence until the next",
       pb(64, 30000, 24960),
       {{23040, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Click click;
    std::string error;
    // Two beats to the bar, so positions 0 and 48000 are accented while 24000 and 72000 are not.
    ASSERT_TRUE(click.configure(settings(0.5, 2), error, kRate)) << error;
    expectBeats(play(click, c.run), c.beats);
  }
}

TEST(Click, StoppingSilencesAndForgets) {
  Click click;
  std::string error;
  ASSERT_TRUE(click.configure(settings(0.5, 4), error, kRate)) << error;
  std::vector<float> out(64, 0.0f);
  click.render(0, 64, true, -1, out.data(), -1);
  EXPECT_EQ(click.soundingCount(), 1);
  std::fill(out.begin(), out.end(), 0.0f);
  // The third argument says whether playback is running. Without it the voices are dropped at
  // once, with no fade or ringing out.
  click.render(64, 64, false, -1, out.data(), -1);
  EXPECT_EQ(click.soundingCount(), 0);
  for (float x : out) EXPECT_EQ(x, 0.0f);
  // Playing on from where it stopped is a jump even at the loop start.
  click.render(128, 64, true, 128, out.data(), -1);
  EXPECT_EQ(click.soundingCount(), 0);
}

TEST(Click, CountInBeatReplacesTheFirstSegment) {
  Click click;
  std::string error;
  ASSERT_TRUE(click.configure(settings(0.5, 4), error, kRate)) << error;
  // Set after configuring, it takes over the spacing and the accents: beats come every 12000
  // frames and the accent returns on the fourth, at 36000.
  click.setCountInBeat(0.25, 3);
  expectBeats(play(click, pb(64, 48000, 0, -1, 4)), {{0, true}, {12000, false}, {24000, false}, {36000, true}});
}

TEST(Click, RenderingAllocatesNothing) {
  Click click;
  std::string error;
  // 11 ms beats: the catch-up restarts the eight voices at once.
  ASSERT_TRUE(click.configure(settings(0.011, 4), error, kRate)) << error;
  const uint8_t jump = 1;
  click.setCatchUp(&jump);
  std::vector<float> out(64);
  // Counting starts here, after the settings, the click and the output buffer have made their own
  // allocations.
  test::CountAllocations count;
  // A call of zero frames still counts as a jump to 48000 and restarts voices, so the count can be
  // read before time passes.
  click.render(48000, 0, true, -1, out.data(), -1);
  EXPECT_EQ(click.soundingCount(), Click::kVoices);
  for (int64_t p = 48000; p < 96000; p += 64) click.render(p, 64, true, -1, out.data(), -1);
  // Going back to 0 takes the jump path again with voices sounding, and the call after it takes
  // the stopping path, so both are covered by the count.
  click.render(0, 64, true, -1, out.data(), -1);
  click.render(64, 64, false, -1, out.data(), -1);
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::instruments
