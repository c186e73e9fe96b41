// The staged session reads through the graph reader, and stripping it keeps
// only the mix.
#include <gtest/gtest.h>

#include "engine/live/synthetic/synthetic.h"

namespace zent::engine {
namespace {

// Builds the bench session for a given number of frames and checks what the reader made of it,
// then strips a second one and compares it with its former self. Both tests stop early if the
// session cannot be built or the track counts differ, since the later checks index straight into
// the tracks.
TEST(StagedSession, ReadsWithEveryStage) {
  Graph g;
  std::string error;
  ASSERT_TRUE(benchSessionJson(96000, g, error)) << error;
  EXPECT_EQ(g.frames, 96000);
  EXPECT_EQ(g.rate, 48000);
  EXPECT_EQ(g.sources.size(), 4u);
  EXPECT_EQ(g.buses, 2);
  EXPECT_EQ(g.lead, 268);
  EXPECT_EQ(g.leakLevel, 0.0005);
  EXPECT_EQ(g.leakRoutes.size(), 6u);
  ASSERT_EQ(g.tracks.size(), 6u);
  // One entry per track, in graph order; the size check above keeps the loop within both the
  // tables and the tracks.
  const size_t inserts[] = {2, 2, 1, 2, 2, 1};
  const int32_t widths[] = {2, 1, 1, 1, 2, 2};
  for (size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(g.tracks[k].hasDesk);
    EXPECT_EQ(g.tracks[k].desk.processor, "zent-desk");
    EXPECT_EQ(g.tracks[k].inserts.size(), inserts[k]);
    EXPECT_EQ(g.tracks[k].width, widths[k]);
  }
  EXPECT_TRUE(g.tracks[1].inserts[0].hasShell);
  EXPECT_TRUE(g.tracks[2].inserts[0].fold);
  EXPECT_EQ(g.tracks[2].sends[0].delay, 56);
  EXPECT_EQ(g.tracks[2].clips[0].side, 1);
  EXPECT_EQ(g.tracks[4].inputs, std::vector<int32_t>{0});
  EXPECT_EQ(g.tracks[5].out, -1);
}

TEST(StagedSession, StrippingLeavesTheMix) {
  Graph g;
  std::string error;
  ASSERT_TRUE(benchSessionJson(48000, g, error)) << error;
  // stripStages changes the graph in place, so the full copy has to be taken first to have
  // something to compare with.
  const Graph before = g;
  stripStages(g);
  EXPECT_EQ(g.lead, 0);
  EXPECT_EQ(g.leakLevel, 0.0);
  EXPECT_TRUE(g.leakRoutes.empty());
  EXPECT_EQ(g.sources, before.sources);
  EXPECT_EQ(g.buses, before.buses);
  ASSERT_EQ(g.tracks.size(), before.tracks.size());
  for (size_t k = 0; k < g.tracks.size(); ++k) {
    SCOPED_TRACE(k);
    const Track &t = g.tracks[k], &b = before.tracks[k];
    EXPECT_EQ(t.width, 0);
    EXPECT_FALSE(t.hasDesk);
    EXPECT_TRUE(t.desk.processor.empty());
    EXPECT_TRUE(t.inserts.empty());
    EXPECT_EQ(t.delay, 0);
    EXPECT_EQ(t.clips.size(), b.clips.size());
    EXPECT_EQ(t.fader.value, b.fader.value);
    EXPECT_EQ(t.fader.events.size(), b.fader.events.size());
    EXPECT_EQ(t.pan.value, b.pan.value);
    // The send counts must match before the loop, which reads the same index from both lists. Only
    // the send's delay is expected to go; level and bus stay.
    ASSERT_EQ(t.sends.size(), b.sends.size());
    for (size_t s = 0; s < t.sends.size(); ++s) {
      EXPECT_EQ(t.sends[s].delay, 0);
      EXPECT_EQ(t.sends[s].level.value, b.sends[s].level.value);
      EXPECT_EQ(t.sends[s].bus, b.sends[s].bus);
    }
    EXPECT_EQ(t.inputs, b.inputs);
    EXPECT_EQ(t.out, b.out);
  }
}

}  // namespace
}  // namespace zent::engine
