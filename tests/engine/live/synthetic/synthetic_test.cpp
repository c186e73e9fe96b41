// Synthetic sessions and test sources: the layout worked by hand from the
// options, and the audio against the Python reference's generator.
#include "engine/live/synthetic/synthetic.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/live/synthetic/stand_ins.h"
#include "tests/engine/live/synthetic/bench_reference.h"

namespace zent::engine {
namespace {

// Builds synthetic sessions from small option sets and compares their tracks, clips, processors
// and audio with known numbers. The usual layout has 8 groups and 2 returns, and the builder fills
// a LiveGraph in which graph.tracks and trackLive share one order: audio tracks, then groups, then
// returns. With n audio tracks, group g is track n + g and return r is track n + 8 + r, which is
// how the tests find them. The sample checks read their expected values through benchReference.
SyntheticOptions options(int32_t tracks, double seconds = 1.0) {
  SyntheticOptions o;
  o.tracks = tracks;
  o.groups = 8;
  o.returns = 2;
  o.rate = 48000;
  o.seconds = seconds;
  return o;
}

// Counts by dynamic_cast, so a processor of another type gives null and adds nothing.
template <typename P>
int32_t countOf(const live::LiveTrackSetup& record) {
  int32_t n = 0;
  for (live::Processor* p : record.extraProcessors) n += dynamic_cast<P*>(p) != nullptr;
  return n;
}

TEST(SyntheticGraph, NoAudioTracksLeavesGroupsAndReturns) {
  LiveGraph live;
  buildSyntheticGraph(options(0), live);
  ASSERT_EQ(live.graph.tracks.size(), 10u);
  ASSERT_EQ(live.trackLive.size(), 10u);
  // Each group and each return has a bus of its own: 8 + 2 = 10, with buses 0 to 7 for the groups
  // and 8 and 9 for the returns.
  EXPECT_EQ(live.graph.buses, 10);
  for (int32_t k = 0; k < 8; ++k) {
    const auto& r = live.trackLive[k];
    ASSERT_EQ(r.extraProcessors.size(), 2u);
    EXPECT_NE(dynamic_cast<live::EqStandIn*>(r.extraProcessors[0]), nullptr);
    EXPECT_NE(dynamic_cast<live::CompStandIn*>(r.extraProcessors[1]), nullptr);
  }
  for (int32_t k = 8; k < 10; ++k) {
    ASSERT_EQ(live.trackLive[k].extraProcessors.size(), 1u);
    const auto* d = dynamic_cast<live::DelayStandIn*>(live.trackLive[k].extraProcessors[0]);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->length(), k == 8 ? 4800 : 5280);
  }
  // Two processors for each of the 8 groups and one for each of the 2 returns: 16 + 2 = 18.
  EXPECT_EQ(live.ownedProcessors.size(), 18u);
}

TEST(SyntheticGraph, TracksAsWorkedByHand) {
  LiveGraph live;
  buildSyntheticGraph(options(12, 2.0), live);
  const Graph& g = live.graph;
  ASSERT_EQ(g.tracks.size(), 22u);
  EXPECT_EQ(g.frames, 96000);
  EXPECT_EQ(g.sources, std::vector<std::string>(4, "synthetic"));
  // What one track should look like. A source of -1 marks a track without clips, and its from
  // value is then not looked at.
  struct Row {
    int32_t track;
    bool mono;
    int32_t source;
    int64_t from;
    double fader, pan;
    int32_t out, sendBus;
    double sendLevel;
    bool pre;
    size_t faderEvents, panEvents;
  };
  // For an audio track k the rows fit a fader of 0.3 + 0.002k, a clip start of 997k, an output of
  // k mod 8 and a send to bus 8 + k mod 2. The pan fits -0.8 + 1.6 * (37k mod 100) / 100: for
  // track 7, 259 mod 100 is 59, which gives 0.144. Track 10 wraps round to group 2.
  const Row rows[] = {
      {0, false, 0, 0, 0.3, -0.8, 0, 8, 0.15, false, 2, 1},
      {1, false, 1, 997, 0.302, -0.208, 1, 9, 0.15, true, 0, 0},
      {3, true, 3, 2991, 0.306, -0.624, 3, 9, 0.15, false, 0, 0},
      {7, true, 3, 6979, 0.314, 0.144, 7, 9, 0.15, true, 0, 1},
      {10, false, 0, 9970, 0.32, 0.32, 2, 8, 0.15, false, 2, 0},
      {12, false, -1, 0, 0.7, -0.3, -1, 8, 0.1, false, 0, 0},   // group 0
      {19, false, -1, 0, 0.7, 0.3, -1, 9, 0.1, false, 0, 0},    // group 7
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.track);
    const Track& t = g.tracks[r.track];
    EXPECT_EQ(t.monoFormat, r.mono);
    EXPECT_EQ(t.monoLaw, r.mono);
    EXPECT_NEAR(t.fader.value, r.fader, 1e-12);
    EXPECT_NEAR(t.pan.value, r.pan, 1e-12);
    EXPECT_EQ(t.out, r.out);
    ASSERT_EQ(t.sends.size(), 1u);
    EXPECT_EQ(t.sends[0].bus, r.sendBus);
    EXPECT_EQ(t.sends[0].level.value, r.sendLevel);
    EXPECT_EQ(t.sends[0].pre, r.pre);
    EXPECT_EQ(t.fader.events.size(), r.faderEvents);
    EXPECT_EQ(t.pan.events.size(), r.panEvents);
    // Groups take their sound from buses, so they must have no clips, and the clip checks below
    // would not apply to them.
    if (r.source < 0) {
      EXPECT_TRUE(t.clips.empty());
      continue;
    }
    ASSERT_EQ(t.clips.size(), 1u);
    EXPECT_EQ(t.clips[0].source, r.source);
    EXPECT_EQ(t.clips[0].at, 0);
    EXPECT_EQ(t.clips[0].from, r.from);
    EXPECT_EQ(t.clips[0].length, 96000);
    EXPECT_EQ(t.clips[0].gain.value, 0.8);
    EXPECT_EQ(t.clips[0].side, 0);
  }
  const Track& t0 = g.tracks[0];
  EXPECT_EQ(t0.fader.events[0].kind, 0);
  EXPECT_EQ(t0.fader.events[0].time, 0.25);
  EXPECT_EQ(t0.fader.events[0].value, 0.4);
  EXPECT_EQ(t0.fader.events[1].kind, 1);
  EXPECT_EQ(t0.fader.events[1].time, 1.6);
  EXPECT_EQ(t0.fader.events[1].value, 0.6);
  const AutomationEvent& curve = t0.pan.events[0];
  EXPECT_EQ(curve.kind, 3);
  EXPECT_EQ(curve.time, 0.5);
  EXPECT_EQ(curve.duration, 1.0);
  EXPECT_EQ(curve.values, (std::vector<float>{-0.5f, 0.5f, 0.0f, 0.3f}));
  // Track 21 is 12 audio tracks + 8 groups + the second return. It reads bus 9, the one that
  // odd-numbered tracks send to.
  const Track& lastReturn = g.tracks[21];
  EXPECT_EQ(lastReturn.inputs, std::vector<int32_t>{9});
  EXPECT_EQ(lastReturn.fader.value, 0.5);
  EXPECT_EQ(lastReturn.out, -1);
  EXPECT_TRUE(lastReturn.sends.empty());
  // Audio tracks carry equaliser, compressor and gain.
  for (int32_t k = 0; k < 12; ++k) {
    EXPECT_EQ(countOf<live::EqStandIn>(live.trackLive[k]), 1);
    EXPECT_EQ(countOf<live::GainStandIn>(live.trackLive[k]), 1);
  }
}

TEST(SyntheticGraph, SparseClipsEveryTwoSecondsWithTheLastCut) {
  SyntheticOptions o = options(2, 10.5);
  o.sparse = 1;
  LiveGraph live;
  buildSyntheticGraph(o, live);
  // 10.5 seconds at 48000 Hz. The clip positions below are all measured against this end.
  ASSERT_EQ(live.graph.frames, 504000);
  const auto& c0 = live.graph.tracks[0].clips;
  ASSERT_EQ(c0.size(), 6u);
  for (size_t n = 0; n < c0.size(); ++n) {
    // Clips start every 96000 frames. The sixth starts at 480000 and its 24000 frames end exactly
    // at 504000, so on this track nothing is cut.
    EXPECT_EQ(c0[n].at, int64_t(n) * 96000);
    EXPECT_EQ(c0[n].from, c0[n].at);
    EXPECT_EQ(c0[n].length, 24000);
  }
  const auto& c1 = live.graph.tracks[1].clips;
  ASSERT_EQ(c1.size(), 6u);
  for (size_t n = 0; n < c1.size(); ++n) EXPECT_EQ(c1[n].at, 4801 + int64_t(n) * 96000);
  EXPECT_EQ(c1[4].length, 24000);
  // This track starts 4801 frames later, so its sixth clip begins at 4801 + 480000 = 484801 and
  // has 504000 - 484801 = 19199 frames left before the session ends.
  EXPECT_EQ(c1[5].length, 19199);
}

TEST(SyntheticGraph, SourceTwoIsMadeButNeverPlayed) {
  LiveGraph live;
  buildSyntheticGraph(options(40, 0.1), live);
  ASSERT_EQ(live.sources.size(), 4u);
  const size_t widths[] = {2, 2, 1, 1};
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(live.sources[s].channels.size(), widths[s]);
    EXPECT_EQ(live.sources[s].frames(), 4800u);
    EXPECT_EQ(live.sources[s].rate, 48000);
  }
  // Forty tracks give the choice of source plenty of chances to repeat, so a track that picked
  // source 2 would be likely to show up here.
  for (const Track& t : live.graph.tracks)
    for (const Clip& c : t.clips) EXPECT_NE(c.source, 2);
}

TEST(SyntheticGraph, PlaceholdersOffAndLiveTracks) {
  SyntheticOptions o = options(3);
  o.placeholders = 0;
  // More live tracks than the 13 that exist (3 audio, 8 groups, 2 returns): the count must stop at
  // the end of the list, and every track becomes live.
  o.liveTracks = 100;
  LiveGraph live;
  buildSyntheticGraph(o, live);
  EXPECT_TRUE(live.ownedProcessors.empty());
  ASSERT_EQ(live.trackLive.size(), 13u);
  for (const auto& r : live.trackLive) {
    EXPECT_TRUE(r.extraProcessors.empty());
    EXPECT_TRUE(r.live);
    EXPECT_EQ(r.input, -1);
    EXPECT_TRUE(r.monitor);
  }
  o.placeholders = 1;
  o.liveTracks = 2;
  // Works on the session already built. It has to add the processors and also take the live mark
  // off tracks 2 to 12, which the first build had set.
  addStandIns(o, live);
  // Three per audio track, two per group and one per return: 9 + 16 + 2 = 27.
  EXPECT_EQ(live.ownedProcessors.size(), 3u * 3 + 8u * 2 + 2u);
  for (size_t k = 0; k < live.trackLive.size(); ++k) EXPECT_EQ(live.trackLive[k].live, k < 2);
}

TEST(SyntheticGraph, SameOptionsGiveTheSameAudio) {
  SyntheticOptions o = options(4, 0.05);
  LiveGraph a, b;
  buildSyntheticGraph(o, a);
  buildSyntheticGraph(o, b);
  for (size_t s = 0; s < 4; ++s) EXPECT_EQ(a.sources[s].channels, b.sources[s].channels);
  o.seed = 2;
  // Builds into b a second time. The new sources must replace the old ones; if they were added
  // behind them, sources[0] would still equal a's and the check below would fail.
  buildSyntheticGraph(o, b);
  EXPECT_NE(a.sources[0].channels, b.sources[0].channels);
  EXPECT_EQ(makeTestSources(44100, 999)[3].channels, makeTestSources(44100, 999)[3].channels);
}

TEST(SyntheticGraph, LiveSessionOptions) {
  struct Case {
    int32_t rate, wantRate;
  };
  // A rate of 0 asks for the default of 48000, and any other rate here is kept as given.
  for (const Case c : {Case{0, 48000}, Case{44100, 44100}}) {
    LiveGraph live;
    buildLiveSynthetic(5, c.rate, live);
    EXPECT_EQ(live.graph.rate, c.wantRate);
    // The session lasts 30 seconds: 1,440,000 frames at 48000 Hz and 1,323,000 at 44100 Hz.
    EXPECT_EQ(live.graph.frames, int64_t{c.wantRate} * 30);
    EXPECT_EQ(live.graph.tracks.size(), 15u);
    EXPECT_EQ(live.graph.buses, 10);
    EXPECT_EQ(live.ownedProcessors.size(), 5u * 3 + 8u * 2 + 2u);
    EXPECT_FALSE(live.trackLive[0].live);
  }
}

TEST(SyntheticGraph, NoiseMatchesTheReferenceGenerator) {
  // Sources are made even when there are no audio tracks to play them, so this smallest session is
  // enough to compare samples.
  SyntheticOptions o = options(0);
  o.rate = 8000;
  o.seconds = 0.001;  // 8 frames
  LiveGraph live;
  buildSyntheticGraph(o, live);
  const auto ref = zent::test::benchReference({"synthetic", "8"});
  ASSERT_EQ(ref.size(), 1u);
  // An exact comparison, so the script must print enough digits for strtod to give back the very
  // same doubles.
  EXPECT_EQ(live.sources[0].channels[0], ref[0]);
}

TEST(TestSources, MatchTheReference) {
  const auto sources = makeTestSources(48000, 64);
  ASSERT_EQ(sources.size(), 4u);
  const size_t widths[] = {2, 2, 1, 1};
  for (size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(sources[s].channels.size(), widths[s]);
    EXPECT_EQ(sources[s].frames(), 64u);
    EXPECT_EQ(sources[s].channelMask, 0u);
  }
  // The script gets the same rate and frame count as makeTestSources above. It returns one row,
  // which is compared with the first channel of the first source; the other sources are checked
  // for shape only.
  const auto ref = zent::test::benchReference({"testsources", "48000", "64"});
  ASSERT_EQ(ref.size(), 1u);
  EXPECT_EQ(sources[0].channels[0], ref[0]);
}

}  // namespace
}  // namespace zent::engine
