// The preview mixer driven through its command ring: voices at half speed,
// fades, loops, "continue", the strip's crossfade and the programme's duck,
// against values worked out with numpy or by hand; and no allocation on the
// device thread's calls.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/live/session/preview_mixer.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// Builds a mono play of the whole vector at the command's default speed and gain. Both channel
// pointers share the vector's storage, so it must stay alive while the play can still be rendered.
// The buffer number is what released() later returns.
PreviewCommand startOf(int32_t voice, uint32_t id, int32_t buffer, const std::vector<float>& samples) {
  PreviewCommand c;
  c.type = kPreviewStart;
  c.voice = voice;
  c.id = id;
  c.buffer = buffer;
  c.left = c.right = samples.data();
  c.frames = static_cast<int64_t>(samples.size());
  c.channels = 1;
  c.end = c.frames;
  return c;
}

// Plays the device thread's part on the test's own thread: send() queues commands, period()
// renders and released() collects the buffer numbers handed back. The mixer and its stats live
// through a whole test, so successive period() calls continue the same plays, and stats hold what
// the latest call reported.
class PreviewMixerTest : public testing::Test {
 protected:
  // One period of `frames` over a silent programme; the pair comes back.
  std::vector<double> period(int32_t frames, bool right = false) {
    // Zeroed for each period because the mixer works on the programme in place; over silence the
    // result is the previews alone.
    left.assign(static_cast<size_t>(frames), 0.0);
    rightOut.assign(static_cast<size_t>(frames), 0.0);
    mixer.renderStrip(frames, 0, &stats[kPreviewVoices]);
    mixer.mix(left.data(), rightOut.data(), frames, 0, stats);
    return right ? rightOut : left;
  }
  // A failed assertion here returns from send() only, so the test goes on with the failure
  // recorded.
  void send(const PreviewCommand& c) { ASSERT_TRUE(mixer.commands.push(c)); }
  std::vector<int32_t> released() {
    std::vector<int32_t> out;
    int32_t b;
    while (mixer.releases.pop(b)) out.push_back(b);
    return out;
  }

  PreviewMixer mixer;
  // The voices come first by number, and the extra last entry is the strip's.
  PreviewStats stats[kPreviewVoices + 1];
  std::vector<double> left, rightOut;
};

// At speed 0.5 each source frame gives two output frames, so five samples last ten. Output 1 lies
// halfway between 0.1 and 0.7: 0.4 times the gain 0.8 is 0.32. Output 9 lies past the last sample,
// which then stands in for its missing neighbour: 1/3 times 0.8.
TEST_F(PreviewMixerTest, HalfSpeedInterpolatesBetweenNeighboursRoundedToFloat) {
  const std::vector<float> x = {0.1f, 0.7f, -0.3f, 0.25f, 1.0f / 3.0f};
  PreviewCommand c = startOf(2, 9, 5, x);
  c.speed = 0.5;
  c.gain = 0.8f;
  send(c);
  const std::vector<double> out = period(12);
  // numpy: float32((1 - f) x[j] + f x[k]) * float32(0.8), k clamped to the last frame.
  const float want[10] = {0.080000006f, 0.32000002f, 0.56f, 0.16f, -0.24000001f,
                          -0.020000005f, 0.2f, 0.23333335f, 0.26666668f, 0.26666668f};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], static_cast<double>(want[i])) << i;
  // The twelve-frame period outlasts the play, so the end falls inside it and the rest must stay
  // silent.
  EXPECT_EQ(out[10], 0.0);
  EXPECT_EQ(stats[2].state, 3u);  // ended at its end
  EXPECT_EQ(stats[2].position, 5.0);
  EXPECT_EQ(stats[2].id, 9u);
  // The loudest output is the 0.7 sample after the gain: 0.7 times 0.8.
  EXPECT_FLOAT_EQ(stats[2].peak, 0.56f);
  EXPECT_EQ(released(), std::vector<int32_t>{5});
}

TEST_F(PreviewMixerTest, FadesRampInAndOutLinearly) {
  const std::vector<float> x(64, 0.5f);
  PreviewCommand c = startOf(0, 1, 0, x);
  c.fade = 4;
  c.delay = 2;
  send(c);
  const std::vector<double> in = period(8);
  // Two frames of delay come first, then the gain climbs 0, 1/4, 2/4, 3/4 over the sample 0.5
  // before it holds at full. All these values are exact in binary, so the vectors can be compared
  // with ==.
  EXPECT_EQ(in, (std::vector<double>{0, 0, 0, 0.125, 0.25, 0.375, 0.5, 0.5}));
  EXPECT_EQ(stats[0].state, 2u);
  PreviewCommand stop;
  stop.type = kPreviewStop;
  stop.voice = 0;
  stop.fade = 4;
  send(stop);
  EXPECT_EQ(period(6), (std::vector<double>{0.5, 0.375, 0.25, 0.125, 0, 0}));
  EXPECT_EQ(stats[0].state, 4u);
  // Six frames played in the first period after the delay, and four more during the fade out; the
  // delay does not count towards the position.
  EXPECT_EQ(stats[0].position, 10.0);
  EXPECT_EQ(released(), std::vector<int32_t>{0});
}

TEST_F(PreviewMixerTest, StopsWithoutAFadeOrBeforeTheStartSilenceAtOnce) {
  const std::vector<float> x(64, 0.5f);
  struct Case {
    int64_t delay, fade;
    uint32_t stopId;
    bool stops;
  };
  // In order: no fade at all; a stop with a fade that arrives while the start is still delayed; a
  // stop naming the play's own id, 4; and one naming another id, which must leave the play alone.
  // A stop id of 0 matches whichever play is there. The case that keeps playing stands last, so no
  // later case starts on a busy voice.
  const Case cases[] = {{0, 0, 0, true}, {20, 10, 0, true}, {0, 0, 4, true}, {0, 0, 5, false}};
  for (const Case& k : cases) {
    PreviewCommand c = startOf(1, 4, 2, x);
    c.delay = k.delay;
    send(c);
    PreviewCommand stop;
    stop.type = kPreviewStop;
    stop.voice = 1;
    stop.id = k.stopId;
    stop.fade = k.fade;
    // Start and stop are both in the ring before the period is rendered, so the stop meets a play
    // that has not sounded yet.
    send(stop);
    const std::vector<double> out = period(30);
    EXPECT_EQ(stats[1].state, k.stops ? 4u : 2u);
    // Frame 25 lies beyond the longest delay of 20, so a start that escaped its stop would be
    // heard here as 0.5.
    EXPECT_EQ(out[25] == 0.0, k.stops);
    released();
  }
}

TEST_F(PreviewMixerTest, LoopsWrapAndContinueTakesThePositionOver) {
  std::vector<float> x(6);
  // Sixteenths are exact as floats and differ from frame to frame, so each output value tells
  // which source frame was read.
  for (int i = 0; i < 6; ++i) x[i] = static_cast<float>(10 + i) / 16.0f;
  PreviewCommand c = startOf(3, 2, 1, x);
  // The play enters at frame 1, runs up to but not including 5, and then repeats frames 2 to 4.
  // Frame 1 is heard once.
  c.from = 1;
  c.end = 5;
  c.loopFrom = 2;
  c.loop = true;
  send(c);
  const std::vector<double> out = period(10);
  const int at[10] = {1, 2, 3, 4, 2, 3, 4, 2, 3, 4};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], x[at[i]]) << i;
  // The tenth output read frame 4, the last before the end, and the reported position has already
  // wrapped to 2.
  EXPECT_EQ(stats[3].position, 2.0);

  // Another play on the voice continues from where this one is.
  std::vector<float> y(8);
  // Negative values cannot be mistaken for the first play's samples.
  for (int i = 0; i < 8; ++i) y[i] = -static_cast<float>(i) / 8.0f;
  PreviewCommand next = startOf(3, 3, 7, y);
  next.continuePlay = true;
  next.from = 6;  // not used with continue
  send(next);
  EXPECT_EQ(period(3), (std::vector<double>{y[2], y[3], y[4]}));
  // Replacing the play gives its buffer back, while buffer 7 stays out because its play is still
  // running.
  EXPECT_EQ(released(), std::vector<int32_t>{1});
  EXPECT_EQ(stats[3].id, 3u);
}

TEST_F(PreviewMixerTest, SeeksMoveTheVoiceWithinItsBuffer) {
  std::vector<float> x(16);
  // Each sample is its frame number plus one, so hearing 11 means that frame 10 was played.
  for (int i = 0; i < 16; ++i) x[i] = static_cast<float>(i + 1);
  send(startOf(4, 1, 0, x));
  period(2);
  PreviewCommand seek;
  seek.type = kPreviewSeek;
  seek.voice = 4;
  // A target before the buffer lands on its first frame: -5 gives the sample 1.
  for (const auto& [to, first] : {std::pair<int64_t, double>{10, 11.0}, {-5, 1.0}}) {
    seek.seekTo = to;
    send(seek);
    EXPECT_EQ(period(1)[0], first);
  }
  seek.seekTo = 99;  // at the end: the play is over
  send(seek);
  EXPECT_EQ(period(1)[0], 0.0);
  EXPECT_EQ(stats[4].state, 3u);
}

TEST_F(PreviewMixerTest, TheStripCrossfadesIntoANewPlay) {
  // At 1000 Hz a millisecond is one frame, so fades in time can be read straight off the frame
  // indexes.
  mixer.setRate(1000);
  mixer.setBlock(16);
  const std::vector<float> ones(64, 1.0f), twos(64, 2.0f);
  PreviewCommand first = startOf(kStripVoice, 1, 8, ones);
  send(first);
  period(4);
  // The strip's audio comes out in the mixer's feed and not in the pair that period() returns.
  EXPECT_EQ(mixer.feed.channels, 1);
  EXPECT_EQ(mixer.feed.left[3], 1.0f);
  EXPECT_EQ(stats[kPreviewVoices].state, 2u);
  PreviewCommand second = startOf(kStripVoice, 2, 9, twos);
  second.fade = 8;  // 8 ms at 1 kHz
  send(second);
  period(12);
  // numpy: float32(1 * float32(1 - k/8)) + float32(2 * float32(k/8)), then 2.
  const float want[12] = {1.0f, 1.125f, 1.25f, 1.375f, 1.5f, 1.625f, 1.75f, 1.875f, 2, 2, 2, 2};
  // Both plays sound during the fade, their gains adding up to one. At k = 3 that is 1 * 5/8 + 2 *
  // 3/8 = 1.375.
  for (int k = 0; k < 12; ++k) {
    EXPECT_EQ(mixer.feed.left[k], want[k]) << k;
    EXPECT_EQ(mixer.feed.right[k], want[k]) << k;
  }
  EXPECT_EQ(released(), std::vector<int32_t>{8});  // the first play's buffer once it faded out
  EXPECT_EQ(stats[kPreviewVoices].id, 2u);
  // The position is the second play's own: twelve frames since its start, without the first play's
  // four.
  EXPECT_EQ(stats[kPreviewVoices].position, 12.0);
  EXPECT_FLOAT_EQ(stats[kPreviewVoices].peak, 2.0f);
  // A stop in seconds fades the play out; the strip then stops.
  PreviewCommand stop;
  stop.type = kPreviewStop;
  stop.voice = kStripVoice;
  // 0.004 s at 1000 Hz makes four frames, so frame 2 is halfway down, 2 * (1 - 2/4) = 1, and frame
  // 6 is past the end.
  stop.fadeSeconds = 0.004;
  send(stop);
  period(16);
  EXPECT_EQ(mixer.feed.left[0], 2.0f);
  EXPECT_EQ(mixer.feed.left[2], 1.0f);
  EXPECT_EQ(mixer.feed.left[6], 0.0f);
  EXPECT_EQ(stats[kPreviewVoices].state, 4u);
  mixer.resetStrip();
  period(4);
  // Zero channels in the feed mean that the strip has nothing to hand over.
  EXPECT_EQ(mixer.feed.channels, 0);
}

TEST_F(PreviewMixerTest, DuckingReachesExactlyZeroAfter3840FramesAndOneOnRelease) {
  mixer.setRate(48000);
  // The duck closes a fixed share of the remaining distance on each frame, with a time constant of
  // 8 ms, or 384 frames. After 3840 frames, ten time constants, about 0.000045 is left, and the
  // mixer then jumps to the exact end value.
  const double c = 1.0 - std::exp(-1.0 / (48000 * 0.008));
  PreviewCommand duck;
  duck.type = kPreviewDuck;
  duck.duckOn = true;
  send(duck);
  std::vector<double> gains;
  // 3840 frames are exactly 30 periods of 128, so the jump falls on the first frame of the 31st;
  // the periods after it show that the gain stays at zero.
  for (int p = 0; p < 40; ++p) {
    std::vector<double> l(128, 1.0), r(128, -1.0);
    mixer.mix(l.data(), r.data(), 128, p, stats);
    for (int i = 0; i < 128; ++i) {
      // Opposite programme channels must remain exact mirrors, which holds only if both get the
      // same gain.
      EXPECT_EQ(r[i], -l[i]);
      gains.push_back(l[i]);
    }
  }
  for (int k : {0, 1, 100, 1000, 3839}) EXPECT_NEAR(gains[k], std::pow(1.0 - c, k), 1e-12) << k;
  EXPECT_GT(gains[3839], 0.0);
  EXPECT_EQ(gains[3840], 0.0);
  EXPECT_EQ(gains.back(), 0.0);
  EXPECT_EQ(mixer.programmeGain(), 0.0);
  duck.duckOn = false;
  send(duck);
  gains.clear();
  for (int p = 0; p < 31; ++p) {
    std::vector<double> l(128, 1.0), r(128, 1.0);
    mixer.mix(l.data(), r.data(), 128, p, stats);
    gains.insert(gains.end(), l.begin(), l.end());
  }
  for (int k : {0, 1, 100, 3839}) EXPECT_NEAR(gains[k], 1.0 - std::pow(1.0 - c, k), 1e-12) << k;
  EXPECT_LT(gains[3839], 1.0);
  EXPECT_EQ(gains[3840], 1.0);
  EXPECT_EQ(mixer.programmeGain(), 1.0);
}

TEST_F(PreviewMixerTest, AHeldDuckingVoiceDucksTheExtraOutputsTooButNotThePreviews) {
  mixer.setRate(48000);
  std::vector<double> extra(128, 1.0);
  double* extras[1] = {extra.data()};
  PreviewCommand hold;
  hold.type = kPreviewHold;
  hold.voice = 5;
  hold.id = 11;
  // A hold has no audio of its own, yet it must start the duck for the play that is to follow.
  hold.duck = true;
  send(hold);
  // 31 periods make 3968 frames, just past the 3840 that the duck needs to reach zero.
  for (int p = 0; p < 31; ++p) {
    // Refilled each time because the gain is applied in place; otherwise the gains of successive
    // periods would multiply up.
    std::fill(extra.begin(), extra.end(), 1.0);
    mixer.extraOutputs = extras;
    mixer.extraCount = 1;
    period(128);
  }
  EXPECT_EQ(extra[127], 0.0);
  EXPECT_EQ(stats[5].state, 1u);
  const std::vector<float> x(256, 0.25f);
  // Uses the voice and id of the hold, so the held voice becomes this play and the duck carries
  // on.
  PreviewCommand start = startOf(5, 11, 3, x);
  start.duck = true;
  send(start);
  EXPECT_EQ(period(4)[0], 0.25);  // the preview itself is never ducked
}

TEST_F(PreviewMixerTest, TheDeviceThreadsCallsNeverAllocate) {
  mixer.setRate(48000);
  mixer.setBlock(64);
  const std::vector<float> x(4096, 0.1f);
  std::vector<double> l(64), r(64), e(64);
  double* extras[1] = {e.data()};
  // Counting begins after the vectors, the rate and the block size are set up, as those may
  // allocate. From here on the loop keeps to command values and storage that already exists.
  zent::test::CountAllocations counting;
  for (int p = 0; p < 200; ++p) {
    // Every twentieth period starts a play on the next voice in turn and another on the strip.
    // Speeds alternate between 0.5 and 1, so both reading paths are covered, and the stop ten
    // periods later adds the fade out.
    if (p % 20 == 0) {
      PreviewCommand c = startOf(p / 20 % 6, static_cast<uint32_t>(p + 1), p % 16, x);
      c.speed = p % 40 == 0 ? 0.5 : 1.0;
      c.fade = 32;
      c.duck = true;
      c.loop = true;
      mixer.commands.push(c);
      PreviewCommand strip = startOf(kStripVoice, static_cast<uint32_t>(p + 1), p % 16, x);
      strip.fade = 100;
      strip.continuePlay = true;
      mixer.commands.push(strip);
    }
    if (p % 20 == 10) {
      PreviewCommand stop;
      stop.type = kPreviewStop;
      stop.voice = p / 20 % 6;
      stop.fade = 50;
      mixer.commands.push(stop);
    }
    std::fill(l.begin(), l.end(), 1.0);
    mixer.extraOutputs = extras;
    mixer.extraCount = 1;
    mixer.renderStrip(64, p, &stats[kPreviewVoices]);
    mixer.mix(l.data(), r.data(), 64, p, stats);
    // Period 100 is also one that starts a strip play, so the reset comes right after the strip
    // has rendered that start.
    if (p == 100) mixer.resetStrip();
    int32_t b;
    // Empties the release ring every period, so that returned buffer numbers cannot pile up over
    // the 200 periods.
    while (mixer.releases.pop(b)) {
    }
  }
  EXPECT_EQ(counting.count(), 0);
}

}  // namespace
}  // namespace zent::engine::live
