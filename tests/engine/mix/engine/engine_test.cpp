// Renders of graphs made in code, checked against references computed here
// frame by frame.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/mix/lanes.h"
#include "engine/mix/mix_engine.h"
#include "engine/mix/render_driver.h"
#include "engine/mix/sends_surround.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

// Builds small mix graphs in memory, renders them and compares the output with gains, pans, delays
// and sums worked out in the tests. graphOf, plainTrack and busTrack make the graph, makeAudio and
// constantAudio make the sources, and render runs a whole render through renderWithAudioSources.
// Tests that need the block loop, the bus contents or a change between blocks drive MixEngine
// themselves: build first, then process at rising positions. Tracks are processed in graph order,
// so a track that feeds a bus stands ahead of the one that reads it.
constexpr double kHalfPi = 1.5707963267948966;

// The channels differ in both frequency and offset, so swapped sides show up. The offset also
// makes frame 0 nonzero (0.01 on channel 0, 0.02 on channel 1), which exposes a clip that starts
// one frame late.
double wave(int c, int64_t i) { return 0.5 * std::sin(0.01 * static_cast<double>(i) * (c + 1)) + 0.01 * (c + 1); }

// A sample depends only on its channel and index, so two sources made here hold the same values
// wherever both have frames. Tests that mix two of them tell them apart by position or gain.
Audio makeAudio(int channels, int64_t frames) {
  Audio a;
  a.rate = 48000;
  a.channels.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(frames)));
  for (int c = 0; c < channels; ++c) {
    for (int64_t i = 0; i < frames; ++i) a.channels[c][i] = wave(c, i);
  }
  return a;
}

Audio constantAudio(int channels, int64_t frames, double value) {
  Audio a;
  a.rate = 48000;
  a.channels.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(frames), value));
  return a;
}

// The rate is left at the Graph default. The tests write lane times as frame / 48000, so their
// expected frames hold only at 48 kHz.
Graph graphOf(int64_t frames, int precision = 64) {
  Graph g;
  g.frames = frames;
  g.precision = precision;
  return g;
}

// Gives exactly one clip, which tests then adjust as clips[0]. The default length of 1048576
// frames exceeds the sources used with it, so such a clip falls silent where its source ends.
Track plainTrack(int32_t source = 0, int64_t length = 1 << 20) {
  Track t;
  t.fader = AutomatedValue(1.0);
  Clip c;
  c.source = source;
  c.length = length;
  t.clips.push_back(c);
  return t;
}

// Has no clips: its signal is what earlier tracks have put on the bus. Place it after them in
// g.tracks.
Track busTrack(int32_t bus) {
  Track t;
  t.fader = AutomatedValue(1.0);
  t.inputs = {bus};
  return t;
}

// ASSERT_ macros need a function returning void, so a failed render is recorded with EXPECT_ and
// its error text, and the caller carries on.
Audio render(const Graph& g, const std::vector<Audio>& sources) {
  Audio out;
  std::string error;
  EXPECT_TRUE(renderWithAudioSources(g, sources, out, error, nullptr, nullptr)) << error;
  return out;
}

// Bounds for samples around 1: 2e-6 is some 17 float epsilons. Tests that chain more operations,
// such as overlapping clips or lane ramps, multiply it by 2 or 4.
double tolerance(int precision) { return precision == 32 ? 2e-6 : 1e-12; }

// The parameter is the graph's precision in bits. Each test of this suite hands it to both graphOf
// and tolerance, so that the bound fits the sample type.
class Precision : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Mix, Precision, ::testing::Values(32, 64));

TEST_P(Precision, TracksSumWithClipPlacement) {
  const std::vector<Audio> src = {makeAudio(2, 3000), makeAudio(1, 3000)};
  Graph g = graphOf(2000, GetParam());
  Track a = plainTrack(0, 700);
  a.clips[0].at = 100;
  // Timeline frame 100 plays source frame 50 and frame 799 plays source frame 749.
  a.clips[0].from = 50;
  Track b = plainTrack(1, 5000);  // runs past its source: silence there
  b.clips[0].at = 0;
  // Frame 1499 plays source frame 2999, the last one. From frame 1500 on only silence is left,
  // though the clip itself runs to 5000.
  b.clips[0].from = 1500;
  g.tracks = {a, b};
  const Audio out = render(g, src);
  ASSERT_EQ(out.channels.size(), 2u);
  ASSERT_EQ(out.frames(), 2000u);
  EXPECT_EQ(out.channelMask, 0u);
  for (int64_t k = 0; k < 2000; ++k) {
    for (int c = 0; c < 2; ++c) {
      double want = 0.0;
      if (k >= 100 && k < 800) want += src[0].channels[c][k - 100 + 50];
      // The mono source reaches both sides at full level: without monoLaw a centred track applies
      // no pan loss.
      if (k + 1500 < 3000) want += src[1].channels[0][k + 1500];
      ASSERT_NEAR(out.channels[c][k], want, tolerance(GetParam())) << k << " " << c;
    }
  }
}

// Clips out of time order, one spanning others and ending before a later
// one: each is heard where it lies, whatever the clips around it.
TEST_P(Precision, ClipsInAnyOrderAllPlay) {
  const std::vector<Audio> src = {makeAudio(2, 4000)};
  Graph g = graphOf(2000, GetParam());
  Track t = plainTrack();
  // Frame 605 lies in two clips, so it must give source frame 2605 plus source frame 1505. The
  // clip at 1950 would run to 2350 and is cut by the end of the render at 2000.
  const struct {
    int64_t at, length, from;
  } clips[] = {{1000, 300, 0}, {0, 1900, 2000}, {200, 50, 700}, {1950, 400, 100}, {600, 100, 1500}, {5, 10, 3000}};
  t.clips.clear();
  for (const auto& c : clips) {
    Clip clip;
    clip.at = c.at;
    clip.length = c.length;
    clip.from = c.from;
    t.clips.push_back(clip);
  }
  g.tracks = {t};
  const Audio out = render(g, src);
  for (int64_t k = 0; k < 2000; ++k) {
    for (int c = 0; c < 2; ++c) {
      double want = 0.0;
      for (const auto& clip : clips) {
        if (k >= clip.at && k < clip.at + clip.length) want += src[0].channels[c][k - clip.at + clip.from];
      }
      ASSERT_NEAR(out.channels[c][k], want, 2 * tolerance(GetParam())) << k << " " << c;
    }
  }
}

// The same lane on a clip's gain, the fader and a send's level, heard
// through the main mix or the send's bus.
TEST_P(Precision, GainLanesRampAndStep) {
  const std::vector<Audio> src = {makeAudio(2, 4000)};
  AutomationEvent ramp;  // 0 to 1 over the first 1000 frames
  // Kind 1 moves linearly from the preceding value and arrives at the event's time. Kind 0 keeps
  // the preceding value up to its time, then jumps.
  ramp.kind = 1;
  ramp.time = 1000.0 / 48000.0;
  ramp.value = 1.0;
  AutomationEvent step;  // then 0.25 from frame 3000
  step.kind = 0;
  step.time = 3000.0 / 48000.0;
  step.value = 0.25;
  AutomatedValue lane(0.0);
  lane.events = {ramp, step};
  for (const char* where : {"clip", "fader", "send"}) {
    Graph g = graphOf(4000, GetParam());
    Track t = plainTrack();
    const std::string place = where;
    if (place == "clip") t.clips[0].gain = lane;
    if (place == "fader") t.fader = lane;
    g.tracks = {t};
    if (place == "send") {
      // Bus 1 has no reader, so sending the track there mutes its direct path. Bus 0 carries the
      // send and is read by the track appended below.
      g.buses = 2;
      g.tracks[0].out = 1;  // only the send is heard
      Send send;
      send.bus = 0;
      send.level = lane;
      g.tracks[0].sends = {send};
      g.tracks.push_back(busTrack(0));
    }
    const Audio out = render(g, src);
    for (int64_t k = 0; k < 4000; ++k) {
      // Frame 250 expects gain 0.25, frame 2999 still 1 and frame 3000 already 0.25: the step
      // lands on its exact frame.
      const double gain = k < 1000 ? (k / 48000.0) * 1.0 / (1000.0 / 48000.0) : (k < 3000 ? 1.0 : 0.25);
      for (int c = 0; c < 2; ++c) {
        ASSERT_NEAR(out.channels[c][k], src[0].channels[c][k] * gain, 4 * tolerance(GetParam())) << where << " " << k;
      }
    }
  }
}

// speed is the number of source frames advanced per output frame; index is the fractional source
// frame heard at the clip's start.
struct SpeedCase {
  double speed;
  double index;
};

class Speed : public ::testing::TestWithParam<SpeedCase> {};
INSTANTIATE_TEST_SUITE_P(Mix, Speed, ::testing::Values(SpeedCase{0.5, 10.25}, SpeedCase{2.0, 0.0},
                                                      SpeedCase{1.37, 3.5}, SpeedCase{1.0, 0.0}));

TEST_P(Speed, InterpolatesLinearlyAndStopsAtTheSourceEnd) {
  const SpeedCase sc = GetParam();
  const std::vector<Audio> src = {makeAudio(2, 1000)};
  Graph g = graphOf(1500);
  Track t = plainTrack();
  t.clips[0].at = 20;
  t.clips[0].from = 999;  // unused at speed
  // Once speed is set, reading starts at index and from is ignored, even at speed 1.0: the last
  // case expects source frame 0 at timeline frame 20, not 999.
  t.clips[0].speed = sc.speed;
  t.clips[0].index = sc.index;
  g.tracks = {t};
  const Audio out = render(g, src);
  for (int64_t k = 0; k < 1500; ++k) {
    for (int c = 0; c < 2; ++c) {
      double want = 0.0;
      if (k >= 20) {
        // With speed 1.37 and index 3.5, frame 22 reads position 6.24: 0.76 of source frame 6 plus
        // 0.24 of frame 7.
        const double p = static_cast<double>(k - 20) * sc.speed + sc.index;
        const int64_t i0 = static_cast<int64_t>(p);
        if (i0 < 1000) {
          // Past the last source frame there is no neighbour, so that frame is held. At speed 1.37
          // the 727th step reads position 999.49 and gives frame 999 unchanged; the next step is
          // beyond 1000 and silent.
          const int64_t i1 = std::min<int64_t>(i0 + 1, 999);
          const double f = p - static_cast<double>(i0);
          want = src[0].channels[c][i0] * (1 - f) + src[0].channels[c][i1] * f;
        }
      }
      ASSERT_NEAR(out.channels[c][k], want, 1e-12) << k;
    }
  }
}

struct PanCase {
  bool mono;
  double pan;
  double exponent;
};

class PanLaw : public ::testing::TestWithParam<PanCase> {};
INSTANTIATE_TEST_SUITE_P(Mix, PanLaw,
                         ::testing::Values(PanCase{true, -1.0, 1.0}, PanCase{true, 1.0, 1.0}, PanCase{true, 0.0, 1.0},
                                           PanCase{true, 0.3, 1.993}, PanCase{false, -1.0, 1.0},
                                           PanCase{false, 0.0, 1.0}, PanCase{false, 0.6, 1.0},
                                           PanCase{false, -0.25, 1.0}));

TEST_P(PanLaw, FaderThenPanner) {
  const PanCase pc = GetParam();
  const std::vector<Audio> src = {makeAudio(2, 600)};
  Graph g = graphOf(600);
  Track t = plainTrack();
  t.monoLaw = pc.mono;
  t.fader.value = 0.5;
  t.pan.value = pc.pan;
  t.panLawExponent = pc.exponent;
  g.tracks = {t};
  const Audio out = render(g, src);
  // The expected pan is rounded to float first. For 0.3 this shifts the position by about 1.2e-8,
  // far more than the 1e-12 bound, so a reference left in double would not match.
  const double p = static_cast<float>(pc.pan);
  for (int64_t k = 0; k < 600; ++k) {
    const double l = 0.5 * src[0].channels[0][k];
    const double r = 0.5 * src[0].channels[1][k];
    double wl, wr;
    if (pc.mono) {  // a stereo clip on a mono strip plays the average
      const double m = 0.5 * (src[0].channels[0][k] + src[0].channels[1][k]) * 0.5;
      // Maps pan -1..1 to 0..1, a quarter circle. At pan 0, w is 0.5 and both gains are 0.7071
      // raised to the exponent. At w 1 the gains are written as 0 and 1, because cos(kHalfPi)
      // comes out near 6e-17 instead of 0.
      const double w = (p + 1) * 0.5;
      const double gl = w == 1 ? 0.0 : std::pow(std::cos(w * kHalfPi), pc.exponent);
      const double gr = w == 1 ? 1.0 : std::pow(std::sin(w * kHalfPi), pc.exponent);
      wl = gl * m;
      wr = gr * m;
    } else if (p <= 0) {
      // Turning left keeps the left side whole and folds the right one into it. At pan -1 the
      // angle is 0, so left gets l + r and right gets nothing; at pan 0 the pair passes unchanged.
      const double a = (p + 1) * kHalfPi;
      wl = l + (p == 0 ? 0.0 : std::cos(a)) * r;
      wr = (p == 0 ? 1.0 : std::sin(a)) * r;
    } else {
      // The mirror case: at pan 0.6 the angle is 54 degrees, so left keeps 0.588 of itself and
      // 0.809 of it is added to the right.
      const double a = p * kHalfPi;
      wl = std::cos(a) * l;
      wr = r + std::sin(a) * l;
    }
    ASSERT_NEAR(out.channels[0][k], wl, 1e-12) << k;
    ASSERT_NEAR(out.channels[1][k], wr, 1e-12) << k;
  }
}

// At the centre both gains are 0.7071 to the power of the exponent: about -3 dB for 1.0 and about
// -6 dB for 1.993. The 1e-4 bound is tight enough to tell 0.5012 from a plain 0.5.
TEST(Mix, CentreGainsOfThePanDepths) {
  const std::vector<Audio> src = {constantAudio(1, 128, 1.0)};
  for (const auto& [exponent, want] : {std::pair{1.0, 0.70710678}, std::pair{1.993, 0.50120}}) {
    Graph g = graphOf(128);
    Track t = plainTrack();
    t.monoLaw = true;
    t.panLawExponent = exponent;
    g.tracks = {t};
    const Audio out = render(g, src);
    EXPECT_NEAR(out.channels[0][64], want, 1e-4);
    EXPECT_NEAR(out.channels[1][64], want, 1e-4);
  }
}

// Both take the signal after the fader.
TEST(Mix, WidenedPairAndHardwareMono) {
  const std::vector<Audio> src = {makeAudio(2, 300)};
  Graph g = graphOf(300);
  Track t = plainTrack();
  t.fader.value = 0.5;
  // A widened track pans its two channels separately. With the left one at -1 and the right one at
  // 1 each stays on its own side, with no centre loss.
  t.widened = true;
  t.panLeft.value = -1.0;
  t.panRight.value = 1.0;
  g.tracks = {t};
  Audio out = render(g, src);
  for (int64_t k = 0; k < 300; ++k) {
    ASSERT_NEAR(out.channels[0][k], 0.5 * src[0].channels[0][k], 1e-15);
    ASSERT_NEAR(out.channels[1][k], 0.5 * src[0].channels[1][k], 1e-15);
  }
  g.tracks[0].widened = false;
  g.tracks[0].hwMono = true;
  // Hardware mono disregards the pan: both sides get the average of the channels times the 0.5
  // fader, hence the factor 0.25 on their sum.
  g.tracks[0].pan.value = -1.0;
  out = render(g, src);
  for (int64_t k = 0; k < 300; ++k) {
    const double m = (src[0].channels[0][k] + src[0].channels[1][k]) * 0.25;
    ASSERT_NEAR(out.channels[0][k], m, 1e-15);
    ASSERT_NEAR(out.channels[1][k], m, 1e-15);
  }
}

TEST_P(Precision, VcaMuteLaneAndAudible) {
  const std::vector<Audio> src = {makeAudio(2, 1000)};
  Graph g = graphOf(1000, GetParam());
  Track t = plainTrack();
  // The vca multiplies the fader's 1.0, and the mute lane multiplies on top: its gain is 1 up to
  // frame 599 and 0 from frame 600.
  t.vca.value = 0.5;
  AutomationEvent mute;
  mute.kind = 0;
  mute.time = 600.0 / 48000.0;
  mute.value = 0.0;
  t.muteGain.events = {mute};
  Track silent = plainTrack();
  // This track plays the same source at full level. If audible were ignored, the sum would be 1.5
  // times the source instead of 0.5.
  silent.audible = 0.0;
  g.tracks = {t, silent};
  const Audio out = render(g, src);
  for (int64_t k = 0; k < 1000; ++k) {
    for (int c = 0; c < 2; ++c) {
      ASSERT_NEAR(out.channels[c][k], k < 600 ? 0.5 * src[0].channels[c][k] : 0.0, tolerance(GetParam())) << k;
    }
  }
}

// A static value changed between blocks (as the live engine does) glides
// linearly to its target in max(1, lround(0.01 x rate)) frames.
class Glide : public ::testing::TestWithParam<int32_t> {};
INSTANTIATE_TEST_SUITE_P(Mix, Glide, ::testing::Values(48000, 44100, 22050, 50));

TEST_P(Glide, FaderChangeReachesItsTarget) {
  const int32_t rate = GetParam();
  std::vector<Source> sources;
  sources.push_back(Source(constantAudio(2, 10000, 1.0)));
  Graph g = graphOf(10000);
  g.rate = rate;
  g.tracks = {plainTrack()};
  MixEngine<double> engine;
  std::string error;
  ASSERT_TRUE(engine.build(g, sources, 128, error)) << error;
  double l[128], r[128];
  engine.process(0, 128, l, r);
  // The first block starts at the fader's value without a glide. At 48 kHz a rise from 0 would
  // only have got to 128/480 by this frame.
  EXPECT_EQ(l[127], 1.0);
  AutomatedValue& fader = engine.graph.tracks[0].fader;
  fader.value = 0.0;
  // After build the lane also holds its value as a segment. Both ends are set with the value
  // itself so that the lane is flat at the new target.
  fader.segments[0].startValue = fader.segments[0].endValue = 0.0;
  const long n = std::max(1L, std::lround(0.01 * rate));
  std::vector<double> got;
  // Eight blocks are collected, since at 48 kHz the 480-frame glide crosses three block boundaries
  // and has to continue over each.
  for (int64_t s = 128; s < 128 + 1024; s += 128) {
    engine.process(s, 128, l, r);
    got.insert(got.end(), l, l + 128);
  }
  for (long j = 0; j < 1024; ++j) {
    // The first frame after the change has already moved by one step: with n = 480, j = 0 expects
    // 1 - 1/480 and j = 479 expects 0.
    const double want = j + 1 >= n ? 0.0 : 1.0 - static_cast<double>(j + 1) / static_cast<double>(n);
    ASSERT_NEAR(got[j], want, 1e-12) << j;
  }
}

TEST(Mix, BusesFollowGraphOrder) {
  const std::vector<Audio> src = {makeAudio(2, 500)};
  Graph g = graphOf(500);
  g.buses = 1;
  Track source = plainTrack();
  source.out = 0;
  g.tracks = {source, busTrack(0)};
  Audio out = render(g, src);
  for (int64_t k = 0; k < 500; ++k) ASSERT_EQ(out.channels[1][k], src[0].channels[1][k]);
  // Now the reader runs before its feeder. It must hear exact silence for the whole render, not
  // the bus's audio one block late.
  std::swap(g.tracks[0], g.tracks[1]);
  out = render(g, src);
  for (int64_t k = 0; k < 500; ++k) ASSERT_EQ(out.channels[0][k], 0.0);
}

// pre taps the track ahead of its fader. faderTap taps after the fader but ahead of the track's
// panner; with neither, the send takes the panned signal. routes replaces the send's single bus
// and pan by a gain matrix.
struct SendCase {
  bool pre;
  bool faderTap;
  bool routes;
  double pan;
  double trackPan;
};

class Sends : public ::testing::TestWithParam<SendCase> {};
INSTANTIATE_TEST_SUITE_P(Mix, Sends,
                         ::testing::Values(SendCase{true, false, false, 0.0, 0.0}, SendCase{false, false, false, 0.0, 0.0},
                                           SendCase{false, false, false, 0.0, -1.0},
                                           SendCase{false, true, false, 0.0, -1.0},
                                           SendCase{true, false, false, 0.5, 0.0},
                                           SendCase{false, false, true, 0.0, 0.0},
                                           SendCase{true, false, true, 0.0, 0.0}));

TEST_P(Sends, ReachTheirBus) {
  const SendCase sc = GetParam();
  const std::vector<Audio> src = {makeAudio(2, 700)};
  Graph g = graphOf(700);
  g.buses = 2;
  Track t = plainTrack();
  t.out = 1;  // the track itself goes nowhere audible
  t.fader.value = 0.5;
  t.pan.value = sc.trackPan;
  Send send;
  send.level = AutomatedValue(0.25);
  send.pre = sc.pre;
  send.faderTap = sc.faderTap;
  send.pan = sc.pan;
  if (sc.routes) {
    // With routes the target bus is named in the route, so the send's own bus is set to -1.
    send.bus = -1;
    Route route;
    route.bus = 0;
    route.gains = {0.0, 1.0, 1.0, 0.0};  // swaps the sides
    send.routes = {route};
  } else {
    send.bus = 0;
  }
  t.sends = {send};
  g.tracks = {t, busTrack(0)};
  const Audio out = render(g, src);
  for (int64_t k = 0; k < 700; ++k) {
    // A source sample of 1.0 arrives as 0.25 when sent before the fader and as 0.125 after it.
    const double fader = sc.pre ? 1.0 : 0.5;
    double l = src[0].channels[0][k] * fader * 0.25, r = src[0].channels[1][k] * fader * 0.25;
    // The track's pan of -1 folds its right side into the left before this tap. The same pan with
    // faderTap set must leave the pair untouched.
    if (!sc.pre && !sc.faderTap && !sc.routes && sc.trackPan == -1.0) {  // the panned pair: all left
      l = l + r;
      r = 0.0;
    }
    double wl = l, wr = r;
    if (sc.routes) {
      wl = r, wr = l;
    } else if (sc.pan > 0.0) {
      // The send's own pan follows the stereo law of PanLaw: at 0.5 the angle is 45 degrees, so
      // left keeps 0.707 and right gains 0.707 of the left.
      const double a = static_cast<float>(sc.pan) * kHalfPi;
      wl = std::cos(a) * l;
      wr = r + std::sin(a) * l;
    }
    ASSERT_NEAR(out.channels[0][k], wl, 1e-12) << k;
    ASSERT_NEAR(out.channels[1][k], wr, 1e-12) << k;
  }
}

TEST(Mix, FollowingSendTakesTheMute) {
  const std::vector<Audio> src = {makeAudio(2, 300)};
  Graph g = graphOf(300);
  g.buses = 2;
  Track t = plainTrack();
  t.out = 1;
  t.vca.value = 0.5;
  Send send;
  send.bus = 0;
  send.follow = true;
  t.sends = {send};
  g.tracks = {t, busTrack(0)};
  const Audio out = render(g, src);
  // Fader and send level are at 1, so what remains is the vca's 0.5. It must reach the send once;
  // applied twice it would give 0.25.
  for (int64_t k = 0; k < 300; ++k) ASSERT_NEAR(out.channels[0][k], 0.5 * src[0].channels[0][k], 1e-15);
}

TEST(Mix, TrackRoutesAndDelays) {
  const std::vector<Audio> src = {makeAudio(2, 600)};
  Graph g = graphOf(600);
  g.buses = 2;
  Track t = plainTrack();
  t.fader.value = 0.5;  // for the routes, not the pre-fader send
  t.pan.value = -1.0;   // lanes are fed unpanned
  t.delay = 70;
  Route route;
  route.bus = 0;
  route.gains = {0.5, 0.0, 0.0, 0.25};
  // Routes stand in for the track's own path to the main mix: the expected sum has no direct,
  // panned part.
  t.routes = {route};
  Send send;
  send.bus = 1;
  send.delay = 13;
  send.pre = true;
  t.sends = {send};
  g.tracks = {t, busTrack(0), busTrack(1)};
  const Audio out = render(g, src);
  for (int64_t k = 0; k < 600; ++k) {
    for (int c = 0; c < 2; ++c) {
      double want = 0.0;
      // Left at frame 100 is source frame 30 times 0.25 (fader 0.5, route 0.5) plus source frame
      // 87 at full level. The track's delay of 70 holds back the routes but not the pre-fader
      // send, which has its own 13.
      if (k >= 70) want += src[0].channels[c][k - 70] * 0.5 * (c == 0 ? 0.5 : 0.25);
      if (k >= 13) want += src[0].channels[c][k - 13];
      ASSERT_NEAR(out.channels[c][k], want, 1e-12) << k << " " << c;
    }
  }
}

// The halo widens a centred send and leaves a hard-panned one alone.
TEST(Mix, HaloOnlyNearTheCentre) {
  const std::vector<Audio> src = {makeAudio(1, 4800)};
  for (const double pan : {0.0, -1.0}) {
    Graph g = graphOf(4800);
    g.buses = 1;
    Track t = plainTrack();
    t.monoLaw = true;
    t.out = 0;
    t.audible = 0.0;  // only the pre-fader send is heard
    Send send;
    send.bus = 0;
    send.pre = true;
    send.pan = pan;
    send.halo = 0.5;
    t.sends = {send};
    g.tracks = {t, busTrack(0)};
    g.tracks[1].out = -1;
    const Audio out = render(g, src);
    // Collects the largest deviation, over both sides, from the send panned without a halo. At the
    // centre it must be audible; at pan -1 the gains are exactly 1 and 0, so the output has to
    // match to the last bit.
    double side = 0.0;
    for (int64_t k = 0; k < 4800; ++k) {
      const double m = src[0].channels[0][k];
      const double gl = pan == 0.0 ? std::cos(0.5 * kHalfPi) : 1.0;
      const double gr = pan == 0.0 ? std::sin(0.5 * kHalfPi) : 0.0;
      side = std::max(side, std::fabs(out.channels[0][k] - gl * m) + std::fabs(out.channels[1][k] - gr * m));
    }
    if (pan == 0.0) {
      EXPECT_GT(side, 1e-3);
    } else {
      EXPECT_EQ(side, 0.0);
    }
  }
}

// x runs from -1 at the left to 1 at the right, y is 1 at the front, and z raises the sound from
// the floor (0) to the height lanes (1).
struct BedCase {
  int32_t bed;
  bool mono;
  double x, y, z, centre, lfe;
  std::vector<double> lanes;  // gain per lane of a constant 1
};

class Beds : public ::testing::TestWithParam<BedCase> {};
constexpr double kR = 0.70710678118654757;
// For a mono track the squared gains add up to 1, the lfe aside. With centre 0.5 that is 0.25 +
// 0.25 + 0.5; with z 0.5 the floor and height lanes share it as 0.707 each. The lfe lane gets its
// own gain on top, and for the stereo track of ones it is 0.4, not 0.8, so the sides are averaged
// there.
INSTANTIATE_TEST_SUITE_P(
    Mix, Beds,
    ::testing::Values(BedCase{6, true, 0, 1, 0, 1, 0, {0, 0, 1, 0, 0, 0}},
                      BedCase{6, true, 0, 1, 0, 0, 0, {kR, kR, 0, 0, 0, 0}},
                      BedCase{6, true, 0, 1, 0, 0.5, 0, {0.5, 0.5, kR, 0, 0, 0}},
                      BedCase{6, true, -1, 0, 0, 1, 0.3, {kR, 0, 0, 0.3, kR, 0}},
                      BedCase{8, true, 1, 0, 0, 1, 0, {0, 0, 0, 0, 0, 1, 0, 0}},
                      BedCase{8, true, -1, -1, 0, 1, 0, {0, 0, 0, 0, 0, 0, 1, 0}},
                      BedCase{12, true, 0, 1, 1, 1, 0, {0, 0, 0, 0, 0, 0, 0, 0, kR, kR, 0, 0}},
                      BedCase{12, true, -1, 1, 0.5, 1, 0, {kR, 0, 0, 0, 0, 0, 0, 0, kR, 0, 0, 0}},
                      BedCase{8, false, 0, 1, 0, 1, 0.4, {1, 1, 0, 0.4, 0, 0, 0, 0}}));

TEST_P(Beds, SurroundPannerPlacesTheTrack) {
  const BedCase bc = GetParam();
  const std::vector<Audio> src = {constantAudio(bc.mono ? 1 : 2, 256, 1.0)};
  Graph g = graphOf(256);
  // Each bus carries two lanes, left and right, so a bed of 6, 8 or 12 channels takes 3, 4 or 6
  // buses in a row from bedBus.
  g.buses = bc.bed / 2;
  g.bedChannels = bc.bed;
  g.bedBus = 0;
  Track t = plainTrack();
  t.monoLaw = bc.mono;
  t.surround.bed = bc.bed;
  t.surround.bus = 0;
  t.surround.x.value = bc.x;
  t.surround.y.value = bc.y;
  t.surround.z.value = bc.z;
  t.surround.centre.value = bc.centre;
  t.surround.lfe.value = bc.lfe;
  g.tracks = {t};
  const Audio out = render(g, src);
  ASSERT_EQ(out.channels.size(), static_cast<size_t>(bc.bed));
  // The speaker mask has one bit set per channel of the bed: 6, 8 and 12 bits.
  EXPECT_EQ(out.channelMask, bc.bed == 6 ? 0x60Fu : (bc.bed == 8 ? 0x63Fu : 0x2D63Fu));
  for (int32_t c = 0; c < bc.bed; ++c) {
    EXPECT_NEAR(out.channels[c][0], bc.lanes[c], 1e-9) << c;
    EXPECT_NEAR(out.channels[c][255], bc.lanes[c], 1e-9) << c;
  }
}

TEST(Mix, SurroundSendFollowsThePanner) {
  const std::vector<Audio> src = {constantAudio(1, 128, 1.0)};
  Graph g = graphOf(128);
  g.buses = 4;
  g.bedChannels = 6;
  // The bed takes buses 1 to 3 and bus 0 has no reader, so the track's own panned signal stays out
  // of the result. Lane 2, the left side of bus 2, gets the send's level of 0.5.
  g.bedBus = 1;
  Track t = plainTrack();
  t.monoLaw = true;
  t.out = 0;
  t.surround.bed = 6;
  t.surround.bus = -1;  // plays panned into bus 0; its gains serve the send
  Send send;
  send.bus = 1;
  send.surround = true;
  send.level = AutomatedValue(0.5);
  t.sends = {send};
  g.tracks = {t};
  const Audio out = render(g, src);
  for (int32_t c = 0; c < 6; ++c) EXPECT_NEAR(out.channels[c][100], c == 2 ? 0.5 : 0.0, 1e-12) << c;
}

// Automated surround gains sit on a 32-frame grid of the timeline, also at
// the negative strip positions of a render behind a latent insert chain.
TEST(Mix, SurroundGridIsFlooredBelowZero) {
  Surround s;
  s.bed = 2;
  s.x = AutomatedValue(-1.0);
  AutomationEvent e;
  e.kind = 0;
  e.time = -24.0 / 48000.0;
  e.value = 1.0;
  s.x.events = {e};
  // surroundGains is called here without an engine, so the lanes have to be prepared by hand,
  // those without events too.
  for (AutomatedValue* v : {&s.x, &s.y, &s.z, &s.width, &s.centre, &s.lfe}) prepareLane(*v);
  // Room for 200 frames at a stride of 32 gains; only the first gain of each frame is checked.
  std::vector<double> out(200 * 32);
  surroundGains(s, 1, -200, 200, true, out.data(), 48000.0);
  // Lane values: -1 up to frame -128 (whose block starts before the event),
  // 1 from -127 on; lane 0 has gain 1 at x -1 and 0 at x 1.
  for (int64_t b = -200; b < 0; ++b) {
    // Gains are interpolated between grid points, so frame -112 expects 0.5. Frame -100 belongs to
    // the cell starting at -128; plain integer division would round -100 / 32 towards zero and
    // pick -96.
    const double want = b < -128 ? 1.0 : (b < -96 ? 1.0 - static_cast<double>(b + 128) / 32.0 : 0.0);
    ASSERT_NEAR(out[static_cast<size_t>(b + 200) * 32], want, 1e-12) << b;
  }
}

TEST(Mix, PrintTrackReplacesTheMix) {
  const std::vector<Audio> src = {makeAudio(2, 400), makeAudio(2, 400)};
  Graph g = graphOf(400);
  Track printed = plainTrack(0);
  printed.fader.value = 0.25;  // the print is taken before the fader
  g.tracks = {printed, plainTrack(1)};
  g.print.track = 0;
  // One channel means the left side as it is, not an average of both. The second track must leave
  // no trace, and the match is exact because no gain is applied.
  g.print.channels = 1;
  const Audio out = render(g, src);
  ASSERT_EQ(out.channels.size(), 1u);
  for (int64_t k = 0; k < 400; ++k) ASSERT_EQ(out.channels[0][k], src[0].channels[0][k]);
}

TEST_P(Precision, LeadInIsRenderedAndDropped) {
  const std::vector<Audio> src = {makeAudio(2, 2000)};
  Graph g = graphOf(1000, GetParam());
  g.lead = 100;
  Track t = plainTrack();
  AutomationEvent ramp;  // the lane runs on the timeline, lead-in included
  ramp.kind = 1;
  ramp.time = 1100.0 / 48000.0;
  ramp.value = 1.0;
  t.fader = AutomatedValue(0.0);
  t.fader.events = {ramp};
  g.tracks = {t};
  const Audio out = render(g, src);
  ASSERT_EQ(out.frames(), 1000u);
  for (int64_t k = 0; k < 1000; ++k) {
    // Output frame 0 is timeline frame 100, so it plays source frame 100 at fader 100/1100. The
    // lead adds nothing to the length of the output.
    const double fader = static_cast<double>(k + 100) / 1100.0;
    ASSERT_NEAR(out.channels[0][k], src[0].channels[0][k + 100] * fader, 4 * tolerance(GetParam())) << k;
  }
}

// A graph with every per-frame feature: automated fader, pan and surround,
// sends pre and post with delay and halo, a bed, a bus, an output delay.
Graph busyGraph(int precision) {
  Graph g = graphOf(3000, precision);
  // Bus 0 takes the first track's output, bus 1 the sends, and buses 2 to 4 the six lanes of the
  // bed.
  g.buses = 5;
  g.bedChannels = 6;
  g.bedBus = 2;
  Track a = plainTrack(0);
  AutomationEvent ramp;
  ramp.kind = 1;
  // 0.05 s is frame 2400 of 3000, so a render covers both the moving part of the lanes and the
  // flat part after it. The event is copied into each lane, which is why it can be changed and
  // used again.
  ramp.time = 0.05;
  ramp.value = 0.2;
  a.fader.events = {ramp};
  ramp.value = 0.8;
  a.pan.events = {ramp};
  a.delay = 37;
  a.out = 0;
  Send pre;
  pre.bus = 1;
  pre.pre = true;
  pre.delay = 11;
  Send post;
  post.bus = 1;
  post.halo = 0.5;
  post.level = AutomatedValue(0.7);
  a.sends = {pre, post};
  Track b = plainTrack(1);
  b.monoLaw = true;
  b.surround.bed = 6;
  b.surround.bus = 2;
  ramp.value = 1.0;
  b.surround.x = AutomatedValue(-1.0);
  b.surround.x.events = {ramp};
  b.surround.y.events = {ramp};
  Track ret = busTrack(0);
  ret.surround.bed = 6;
  ret.surround.bus = 2;
  g.tracks = {a, b, ret, busTrack(1)};
  return g;
}

// Renders the graph in blocks of the given size and returns the six bed lanes frame by frame. That
// order does not depend on the block size, so results can be compared directly. T sets the sample
// type of the engine.
template <typename T>
std::vector<double> renderBlocks(const Graph& g, const std::vector<Source>& sources, int32_t block) {
  MixEngine<T> engine;
  std::string error;
  EXPECT_TRUE(engine.build(g, sources, block, error)) << error;
  std::vector<double> lanes;
  for (int64_t s = 0; s < g.frames; s += block) {
    // The last block may be short: 3000 frames in blocks of 128 leave 56.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, g.frames - s));
    engine.process(s, n, nullptr, nullptr);
    for (int64_t k = 0; k < n; ++k) {
      for (int32_t c = 0; c < 6; ++c) {
        // The buses hold the current block only, so they are read before the next process call.
        // Lane 5 is the right side of bus 4.
        const auto& bus = c % 2 == 0 ? engine.busLeft[2 + c / 2] : engine.busRight[2 + c / 2];
        lanes.push_back(static_cast<double>(bus[k]));
      }
    }
  }
  return lanes;
}

TEST(Mix, BlockBoundariesDoNotMatter) {
  std::vector<Source> sources;
  sources.push_back(Source(makeAudio(2, 3000)));
  sources.push_back(Source(makeAudio(1, 3000)));
  const Graph g = busyGraph(64);
  const std::vector<double> whole = renderBlocks<double>(g, sources, 128);
  // Sizes 1, 37 and 100 put boundaries inside the 32-frame cells of the surround gains. Equality
  // is exact, so a lane, delay or halo that depended on where a block starts would fail.
  for (int32_t block : {1, 37, 100, 512}) {
    EXPECT_EQ(renderBlocks<double>(g, sources, block), whole) << block;
  }
  const std::vector<double> single = renderBlocks<float>(g, sources, 128);
  EXPECT_EQ(renderBlocks<float>(g, sources, 45), single);
  double peak = 0.0;
  for (size_t i = 0; i < whole.size(); ++i) {
    ASSERT_NEAR(single[i], whole[i], 1e-5) << i;
    peak = std::max(peak, std::fabs(whole[i]));
  }
  // Rules out that the renders agree merely by being silent.
  EXPECT_GT(peak, 0.1);
}

TEST(Mix, BlockLoopNeverAllocates) {
  std::vector<Source> sources;
  sources.push_back(Source(makeAudio(2, 3000)));
  sources.push_back(Source(makeAudio(1, 3000)));
  for (int precision : {32, 64}) {
    Graph g = busyGraph(precision);
    g.leakLevel = 0.5;
    g.leakRoutes = {LeakRoute{1, 0}};
    g.print.track = 2;
    MixEngine<double> d;
    MixEngine<float> f;
    std::string error;
    ASSERT_TRUE(d.build(g, sources, 128, error)) << error;
    ASSERT_TRUE(f.build(g, sources, 128, error)) << error;
    double l[128], r[128];
    // Counting starts after both builds, which are free to allocate; from here on only process
    // runs.
    test::CountAllocations count;
    // The first two blocks lie before frame 0, and the last one, from 2944 to 3072, runs past the
    // end of the graph.
    for (int64_t s = -256; s < 3000; s += 128) {
      d.process(s, 128, l, r);
      f.process(s, 128, l, r);
    }
    EXPECT_EQ(count.count(), 0);
  }
}

TEST(Mix, LeakSourceRendersAheadOnce) {
  const std::vector<Audio> src = {makeAudio(2, 600), makeAudio(2, 600)};
  Graph g = graphOf(600);
  g.leakLevel = 0.5;
  g.leakRoutes = {LeakRoute{1, 0}};  // a later track leaks into the first
  g.tracks = {plainTrack(0), plainTrack(1)};
  const Audio out = render(g, src);
  for (int64_t k = 0; k < 600; ++k) {
    // Track 1 is needed early for the leak yet must be heard once. The expected sum also has no
    // 0.5 share of it: without inserts the leak adds nothing to the mix.
    ASSERT_NEAR(out.channels[0][k], src[0].channels[0][k] + src[1].channels[0][k], 1e-12) << k;
  }
}

TEST(Mix, BuildFailures) {
  std::vector<Source> one;
  one.push_back(Source(makeAudio(1, 10)));
  struct Case {
    int32_t source;
    int32_t block;
    bool processors;
    const char* message;
  };
  // Index 1 is the first one out of range with a single source loaded. In the last case the
  // processor list is empty while the graph has one track.
  const Case cases[] = {
      {1, 128, false, "a clip names a source that is not loaded"},
      {-1, 128, false, "a clip names a source that is not loaded"},
      {0, 0, false, "a block of no frames"},
      {0, 128, true, "inserts for every track, or none"},
  };
  for (const Case& c : cases) {
    Graph g = graphOf(10);
    g.tracks = {plainTrack(c.source)};
    TrackProcessors none;
    MixEngine<float> engine;
    std::string error;
    EXPECT_FALSE(engine.build(g, one, c.block, error, c.processors ? &none : nullptr));
    EXPECT_EQ(error, c.message);
  }
  Graph g = graphOf(10);
  g.tracks = {plainTrack(0)};
  // One list for the one track, so the count is right and the null insert inside it is what build
  // has to reject.
  TrackProcessors empty = {{nullptr}};
  MixEngine<double> engine;
  std::string error;
  EXPECT_FALSE(engine.build(g, one, 128, error, &empty));
  EXPECT_EQ(error, "track 0 has an empty insert");
}

TEST(Mix, MemoryExhaustionIsASentence) {
  const std::vector<Audio> src = {makeAudio(1, 10)};
  // 2^32 frames of doubles would take 32 GiB per channel. The guard makes the request fail at
  // once, and its scope ends before the checks run.
  Graph g = graphOf(int64_t{1} << 32);
  g.tracks = {plainTrack()};
  Audio out = makeAudio(1, 5);
  std::string error;
  {
    test::FailLargeAllocations fail(1 << 24);
    EXPECT_FALSE(renderWithAudioSources(g, src, out, error, nullptr, nullptr));
  }
  EXPECT_EQ(error, "not enough memory for the rendered audio");
  EXPECT_EQ(out.frames(), 5u);  // untouched
  MixEngine<double> engine;
  std::vector<Source> sources;
  {
    test::FailLargeAllocations fail(1 << 24);
    // No tracks and no sources, but a block of 2^24 frames: one buffer of doubles that long is 128
    // MiB, well over the 16 MiB limit.
    EXPECT_FALSE(engine.build(graphOf(10), sources, 1 << 24, error));
  }
  EXPECT_EQ(error, "not enough memory for the mix engine");
}

TEST(Mix, ProgressInWholePercent) {
  const std::vector<Audio> src = {makeAudio(1, 10)};
  // 12800 frames give one call per 128 frames, from 0.01 to 1.0. A render of 50 frames reports
  // once, with 1.0, and an empty one succeeds without a call and returns two channels of no
  // frames.
  for (const auto& [frames, calls] : {std::pair{int64_t{12800}, 100}, std::pair{int64_t{50}, 1}, std::pair{int64_t{0}, 0}}) {
    Graph g = graphOf(frames);
    std::vector<double> seen;
    Audio out;
    std::string error;
    ASSERT_TRUE(renderWithAudioSources(g, src, out, error, [&](double f) { seen.push_back(f); }, nullptr));
    ASSERT_EQ(static_cast<int>(seen.size()), calls) << frames;
    for (int i = 0; i < calls; ++i) EXPECT_DOUBLE_EQ(seen[i], (calls == 1 ? 100 : i + 1) / 100.0);
    EXPECT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(out.frames(), static_cast<size_t>(frames));
  }
}

TEST(Mix, FlushToZeroIsGivenBack) {
  const unsigned before = _mm_getcsr();
  // Bits 0x8000 and 0x0040 of the SSE control register are flush-to-zero and denormals-are-zero.
  // Both are cleared first, so a render that left them on would be noticed.
  _mm_setcsr(before & ~0x8040u);
  const std::vector<Audio> src = {makeAudio(1, 10)};
  Graph g = graphOf(300);
  g.tracks = {plainTrack(0)};
  Audio out;
  std::string error;
  EXPECT_TRUE(renderWithAudioSources(g, src, out, error, nullptr, nullptr));
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
  // Source 3 does not exist, so this render fails early; the register has to be restored on that
  // path as well.
  g.tracks[0].clips[0].source = 3;
  EXPECT_FALSE(renderWithAudioSources(g, src, out, error, nullptr, nullptr));
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0u);
  // The other way round: a caller that had both bits set must still have them afterwards, so
  // clearing them on exit would not do.
  _mm_setcsr(before | 0x8040u);
  EXPECT_FALSE(renderWithAudioSources(g, src, out, error, nullptr, nullptr));
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
  // The register belongs to the thread, so the later tests would otherwise run with the changed
  // mode.
  _mm_setcsr(before);
}

}  // namespace
}  // namespace zent::engine
