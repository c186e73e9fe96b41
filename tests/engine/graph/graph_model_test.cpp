/*
 * Pins the values that a graph and its records hold before anything fills them in, and what
 * happens to a graph's contents when it is moved or copied. The default tests build const objects
 * and compare fields exactly, which works for doubles because the values are plain constants. The
 * move and copy tests fill a graph by hand first, since its containers start empty and would
 * otherwise prove nothing.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>

#include "engine/graph/graph.h"

namespace zent::engine {
namespace {

TEST(GraphModel, DefaultGraph) {
  const Graph g;
  EXPECT_EQ(g.rate, 48000);
  EXPECT_EQ(g.precision, 64);
  EXPECT_TRUE(g.sources.empty() && g.tracks.empty() && g.outputStages.empty());
  EXPECT_EQ(g.buses, 0);
  // The index-like fields start at -1 because 0 is a valid position in a vector and would name the
  // first element.
  EXPECT_EQ(g.bedChannels, 0);
  EXPECT_EQ(g.bedBus, -1);
  EXPECT_EQ(g.print.track, -1);
  EXPECT_EQ(g.print.channels, 2);
  EXPECT_EQ(g.room.track, -1);
  EXPECT_EQ(g.room.click, 1.0);
  EXPECT_FALSE(g.reference.enabled);
  EXPECT_EQ(g.reference.source, -1);
  EXPECT_EQ(g.reference.gain, 1.0);
  EXPECT_FALSE(g.click.enabled);
  EXPECT_EQ(g.click.beat, 0.5);
  EXPECT_EQ(g.click.numerator, 4);
  EXPECT_FALSE(g.sync.on);
  EXPECT_EQ(g.sync.rate, 25.0);
}

TEST(GraphModel, DefaultTrack) {
  const Track t;
  EXPECT_EQ(t.out, -1);
  EXPECT_EQ(t.hw, -1);
  EXPECT_EQ(t.narrow, -1);
  EXPECT_EQ(t.hwClick, 1.0);
  EXPECT_EQ(t.surround.bed, 0);
  EXPECT_EQ(t.surround.bus, -1);
  EXPECT_EQ(t.surround.y.value, 1.0);
  EXPECT_EQ(t.surround.width.value, 1.0);
  EXPECT_EQ(t.surround.centre.value, 1.0);
  // The smallest int64_t, so it cannot be mistaken for block 0 or any later one.
  EXPECT_EQ(t.surround.controlBlock, INT64_MIN);
  EXPECT_EQ(t.vca.value, 1.0);
  EXPECT_EQ(t.muteGain.value, 1.0);
  EXPECT_EQ(t.audible, 1.0);
  // The fader rests at 0.0 while vca and muteGain rest at 1.0, so the three cannot share one
  // default.
  EXPECT_EQ(t.fader.value, 0.0);
  EXPECT_EQ(t.pan.value, 0.0);
  EXPECT_EQ(t.panLeft.value, 0.0);
  EXPECT_EQ(t.panRight.value, 0.0);
  EXPECT_EQ(t.panLawExponent, 1.0);
  EXPECT_EQ(t.live.input, -1);
  EXPECT_EQ(t.live.gain, 1.0);
  EXPECT_TRUE(t.live.playback);
  EXPECT_EQ(t.write.mode, 1);
}

TEST(GraphModel, DefaultRecords) {
  const Insert insert;
  // The key starts at -2, distinct from the -1 that the plugin instance below starts at.
  EXPECT_EQ(insert.key, -2);
  EXPECT_EQ(insert.hardwareOut, 2);
  EXPECT_EQ(insert.hardwareChannels, 2);
  EXPECT_EQ(insert.sendGain, 1.0);
  EXPECT_EQ(insert.returnGain, 1.0);
  EXPECT_EQ(insert.mix, 1.0);
  EXPECT_EQ(insert.keyGain, 1.0);
  EXPECT_EQ(insert.oversample, 1);
  EXPECT_EQ(insert.estimate, -1.0);
  EXPECT_EQ(insert.plugin.instance, -1);
  EXPECT_TRUE(insert.stage.processor.empty() && insert.chain.empty());

  const Follower follower;
  EXPECT_EQ(follower.attack, 10.0);
  EXPECT_EQ(follower.release, 150.0);
  EXPECT_EQ(follower.gain, 0.0);
  EXPECT_EQ(follower.range, 40.0);

  const SynthSettings synth;
  EXPECT_EQ(synth.attack, 0.01);
  EXPECT_EQ(synth.decay, 0.15);
  EXPECT_EQ(synth.sustain, 0.5);
  EXPECT_EQ(synth.release, 0.2);
  EXPECT_EQ(synth.cutoff, 1800.0);
  EXPECT_EQ(synth.resonance, 0.7);
  EXPECT_EQ(synth.oscMix, 0.3);
  EXPECT_EQ(synth.level, 1.0);
}

// Every container checked at the end is filled here first, because one that was empty from the
// start would pass without having been moved.
TEST(GraphModel, MoveLeavesSourceEmptyAndDropsOldTracks) {
  Graph source;
  source.sources = {"a.wav"};
  source.folds = {0};
  source.tracks.resize(2);
  source.outputStages.resize(1);
  source.beds.push_back({});
  source.leakRoutes.push_back({0, 1});
  source.click.segments.push_back({});
  source.tempo.push_back({});
  source.sync.clock = {"port"};
  source.sync.mtc = {"port"};

  Graph target;
  // Five old tracks against two incoming ones: a size of 2 afterwards shows that the assignment
  // replaces tracks instead of appending to them.
  target.tracks.resize(5);
  target = std::move(source);
  EXPECT_EQ(target.tracks.size(), 2u);
  EXPECT_EQ(target.sources.size(), 1u);
  EXPECT_TRUE(source.sources.empty() && source.folds.empty() && source.tracks.empty());
  EXPECT_TRUE(source.outputStages.empty() && source.beds.empty() && source.leakRoutes.empty());
  EXPECT_TRUE(source.click.segments.empty() && source.tempo.empty());
  EXPECT_TRUE(source.sync.clock.empty() && source.sync.mtc.empty());
}

// A lane's table segments point into its own curve values; a copied graph
// must not point into the original's.
TEST(GraphModel, CopiedLaneSegmentsPointIntoTheCopy) {
  Graph original;
  original.tracks.resize(1);
  AutomatedValue& fader = original.tracks[0].fader;
  AutomationEvent curve;
  curve.kind = 3;
  curve.duration = 1.0;
  curve.values = {0.0f, 0.5f, 1.0f};
  fader.events.push_back(curve);
  LaneSegment segment;
  segment.curve = 3;
  segment.tableEvent = 0;
  // Taken from the event inside the lane, not from the local curve: push_back copied the curve, so
  // its values now live in another buffer.
  segment.table = fader.events[0].values.data();
  fader.segments.push_back(segment);

  Graph copy = original;
  const AutomatedValue& copied = copy.tracks[0].fader;
  // ASSERT stops the test here, since the lines below index the first segment.
  ASSERT_EQ(copied.segments.size(), 1u);
  EXPECT_EQ(copied.segments[0].table, copied.events[0].values.data());
  EXPECT_NE(copied.segments[0].table, fader.segments[0].table);

  // This discards the original's tracks, so the fader reference is dead from here on. Reading 1.0,
  // the last of the three curve values, shows the copy's table does not rely on the original's
  // memory.
  original = Graph();  // the copy survives the original
  EXPECT_EQ(copied.segments[0].table[2], 1.0f);

  Graph moved = std::move(copy);
  // Compares the pointer with the moved graph's own values, so it holds whether the move hands the
  // buffer over or points the segment at a new one.
  EXPECT_EQ(moved.tracks[0].fader.segments[0].table, moved.tracks[0].fader.events[0].values.data());
}

}  // namespace
}  // namespace zent::engine
