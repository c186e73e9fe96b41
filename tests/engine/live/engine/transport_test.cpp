// Transport arithmetic against positions worked out by hand: blocks of a
// stopped, looping and stopping transport, commands of one drain, the
// count-in, the declick fade and the tempo map.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/live/engine/tempo_map.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {
namespace {

// Small helpers build transport states, and the tests feed them to pure functions whose results
// can be worked out by hand. A state is an anchor, a block paired with a song frame, from which
// the position of a later block follows; loop and stop-at then bend that line. Commands of one
// drain gather in a TransportEdit, whose next state is checked in turn through the position
// functions. The count-in, fade and tempo map tests stand alone and share no state with the rest.
TransportState playingFrom(int64_t frame) {
  TransportState s;
  s.anchorFrame = frame;
  s.playing = 1;
  return s;
}

// A stopAt of -1 means no stop is set. The anchor block stays at its default, so block n starts n
// * 512 frames after from as long as neither loop nor stop steps in.
TransportState looped(int64_t from, int64_t loopStart, int64_t loopEnd, int64_t stopAt = -1) {
  TransportState s = playingFrom(from);
  s.looping = 1;
  s.loopStart = loopStart;
  s.loopEnd = loopEnd;
  s.stopAt = stopAt;
  return s;
}

// The segments are listed as position, offset in the block, frames and playing; their frames add
// up to the whole block.
struct BlockCase {
  const char* name;
  TransportState state;
  int64_t block;
  int64_t position;                       // transportPositionAt
  std::vector<TransportSegment> segments;  // splitBlockAtTransport
};

// The anchor block is 3 so that a stopped transport can be asked about a later block: the position
// must stay at frame, however many blocks have gone by.
TransportState stoppedAt(int64_t frame) {
  TransportState s;
  s.anchorBlock = 3;
  s.anchorFrame = frame;
  return s;
}

TransportState stopAt(int64_t frame) {
  TransportState s = playingFrom(0);
  s.stopAt = frame;
  return s;
}

// The anchor lies beyond the loop's end, so the loop never catches the playhead: block 12 is two
// blocks on, 3000 + 1024 = 4024.
TransportState anchoredLater() {
  TransportState s = looped(3000, 1000, 2000);
  s.anchorBlock = 10;
  return s;
}

// Loop 1000 to 2000 from frame 0: block 3 starts at 1536, has 464 frames to the loop end and takes
// its last 48 from 1000. Block 4 would start at 2048, 48 past the end, hence 1048. A stop at 700
// cuts block 1 after 188 frames, and the rest holds 700. A stop counts only if the playhead can
// reach it: one beyond the loop's end or behind the anchor is ignored.
TEST(TransportBlocks, PositionsAndSegmentsAt512FrameBlocks) {
  const std::vector<BlockCase> cases = {
      {"stopped", stoppedAt(300), 9, 300, {{300, 0, 512, 0}}},
      {"loop block 1", looped(0, 1000, 2000), 1, 512, {{512, 0, 512, 1}}},
      {"loop block 3 cut", looped(0, 1000, 2000), 3, 1536, {{1536, 0, 464, 1}, {1000, 464, 48, 1}}},
      {"loop block 4 wrapped", looped(0, 1000, 2000), 4, 1048, {{1048, 0, 512, 1}}},
      {"stop-at inside block", stopAt(700), 1, 512, {{512, 0, 188, 1}, {700, 188, 324, 0}}},
      {"stop-at passed", stopAt(700), 2, 700, {{700, 0, 512, 0}}},
      {"stop-at at block start", stopAt(1024), 2, 1024, {{1024, 0, 512, 0}}},
      {"stop-at past loop ignored", looped(0, 1000, 2000, 2500), 6, 1072, {{1072, 0, 512, 1}}},
      {"stop-at inside loop", looped(0, 1000, 2000, 1200), 2, 1024, {{1024, 0, 176, 1}, {1200, 176, 336, 0}}},
      {"anchor past loop plays on", anchoredLater(), 12, 4024, {{4024, 0, 512, 1}}},
      {"stop-at behind anchor", [] { auto s = playingFrom(800); s.stopAt = 700; return s; }(), 1, 1312,
       {{1312, 0, 512, 1}}},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transportPositionAt(c.state, c.block, 512), c.position);
    TransportSegment out[2];
    const int32_t count = splitBlockAtTransport(c.state, c.block, 512, out);
    // Asserted, not just expected, because the loop below indexes both lists by this count.
    ASSERT_EQ(count, static_cast<int32_t>(c.segments.size()));
    for (int32_t i = 0; i < count; ++i) {
      EXPECT_EQ(out[i].position, c.segments[i].position) << i;
      EXPECT_EQ(out[i].offset, c.segments[i].offset) << i;
      EXPECT_EQ(out[i].frames, c.segments[i].frames) << i;
      EXPECT_EQ(out[i].playing, c.segments[i].playing) << i;
    }
  }
}

// With start equal to end the loop length is zero, and wrapping would take a remainder by zero.
// Such a loop counts as no loop: 4 * 512 = 2048, well past 1000.
TEST(TransportBlocks, EmptyLoopDoesNotDivideByZero) {
  const TransportState s = looped(0, 1000, 1000);
  EXPECT_EQ(transportPositionAt(s, 4, 512), 2048);
  TransportSegment out[2];
  EXPECT_GE(splitBlockAtTransport(s, 1, 512, out), 1);
}

TEST(TransportCommands, PlayAndLocateInOneBlockApplyTogetherAtTheBlock) {
  const TransportState working = stoppedAt(300);
  // The edit starts as a copy of the working state; commands change only this copy.
  TransportEdit edit{working};
  applyTransportCommand(edit, working, 20, 512, false, TransportCommand::play, 0, 0, false);
  applyTransportCommand(edit, working, 20, 512, false, TransportCommand::locate, 48000, 0, false);
  EXPECT_EQ(edit.next.anchorBlock, 20);
  EXPECT_EQ(edit.next.anchorFrame, 48000);
  EXPECT_EQ(edit.next.playing, 1);
  EXPECT_TRUE(edit.touched && edit.located && edit.stopOrLocate);
  // Two blocks after the new anchor: 48000 + 2 * 512.
  EXPECT_EQ(transportPositionAt(edit.next, 22, 512), 49024);
}

TEST(TransportCommands, FirstCommandReanchorsAtThePlayingPosition) {
  const TransportState working = playingFrom(0);
  TransportEdit edit{working};
  applyTransportCommand(edit, working, 7, 512, false, TransportCommand::stop, 0, 0, false);
  EXPECT_EQ(edit.next.anchorBlock, 7);
  // The stop takes hold where playback has got to, 7 * 512 = 3584, not at the old anchor.
  EXPECT_EQ(edit.next.anchorFrame, 3584);
  EXPECT_EQ(edit.next.playing, 0);
  EXPECT_FALSE(edit.located);
  applyTransportCommand(edit, working, 7, 512, false, TransportCommand::loop, 100, 900, true);
  // A negative frame clears the stop, so -5 is stored as -1.
  applyTransportCommand(edit, working, 7, 512, false, TransportCommand::stopAt, -5, 0, false);
  // Loop and stop-at leave the position set by the first command of the drain as it was.
  EXPECT_EQ(edit.next.anchorFrame, 3584);
  EXPECT_EQ(edit.next.looping, 1);
  EXPECT_EQ(edit.next.loopStart, 100);
  EXPECT_EQ(edit.next.loopEnd, 900);
  EXPECT_EQ(edit.next.stopAt, -1);
}

// The fifth argument says that the edit holds a plan still waiting for its block. Its anchor at
// block 30 must survive a command that arrives at block 26; only the playing flag changes.
TEST(TransportCommands, WaitingPlanIsEditedWithoutReanchoring) {
  TransportState planned = playingFrom(5000);
  planned.anchorBlock = 30;
  TransportEdit edit{planned};
  applyTransportCommand(edit, playingFrom(0), 26, 512, true, TransportCommand::stop, 0, 0, false);
  EXPECT_EQ(edit.next.anchorBlock, 30);
  EXPECT_EQ(edit.next.anchorFrame, 5000);
  EXPECT_EQ(edit.next.playing, 0);
}

TEST(TransportCommands, FramesPastTheLatestAreHeldThereAndPlayOn) {
  // A locate to the last 64-bit frame and a loop and stop-at beyond 2^62:
  // blocks later the position has moved on from 2^62 without overflowing.
  constexpr int64_t kLatest = int64_t{1} << 62;
  const TransportState working = stoppedAt(0);
  TransportEdit edit{working};
  applyTransportCommand(edit, working, 4, 512, false, TransportCommand::play, 0, 0, false);
  applyTransportCommand(edit, working, 4, 512, false, TransportCommand::locate, INT64_MAX, 0, false);
  EXPECT_EQ(edit.next.anchorFrame, kLatest);
  // A million blocks of 512 frames add 512000000, which still fits in 64 bits above 2^62.
  const int64_t later = 4 + 1000000;
  EXPECT_EQ(transportPositionAt(edit.next, later, 512), kLatest + 512000000);
  TransportSegment out[2];
  ASSERT_EQ(splitBlockAtTransport(edit.next, later, 512, out), 1);
  EXPECT_EQ(out[0].position, kLatest + 512000000);
  // Both ends are held at 2^62, so the loop comes out empty and is ignored as one.
  applyTransportCommand(edit, working, 4, 512, false, TransportCommand::loop, INT64_MAX - 512, INT64_MAX, true);
  applyTransportCommand(edit, working, 4, 512, false, TransportCommand::stopAt, INT64_MAX, 0, false);
  EXPECT_EQ(edit.next.loopStart, kLatest);
  EXPECT_EQ(edit.next.loopEnd, kLatest);
  EXPECT_EQ(edit.next.stopAt, kLatest);
  // The stop now equals the anchor frame, so the transport holds there from the start and no
  // longer moves on.
  EXPECT_EQ(transportPositionAt(edit.next, later, 512), kLatest);
  EXPECT_EQ(splitBlockAtTransport(edit.next, later, 512, out), 1);
  EXPECT_EQ(out[0].position, kLatest);
}

// 4 * 0.5 s * 48000 = 96000 frames, or 187.5 blocks, rounded up to 188. Those blocks hold 96256
// frames, and the spare 256 go before the first click so that the last beat ends exactly on a
// block edge.
TEST(TransportCountIn, FourBeatsOfHalfASecondAt48k) {
  const CountIn atStart = planCountIn(0, 512, 48000, 0.5, 4);
  EXPECT_EQ(atStart.frames, 96000);
  EXPECT_EQ(atStart.blocks, 188);
  EXPECT_EQ(atStart.endBlock, 188);
  EXPECT_EQ(atStart.offset, 256);
  // Asked for at block 10: the first click is 256 frames into block 10.
  const CountIn later = planCountIn(10, 512, 48000, 0.5, 4);
  EXPECT_EQ(later.endBlock, 198);
  // The offset counts from the start of block 0, not from the block of the request.
  EXPECT_EQ(later.offset, 10 * 512 + 256);
}

// 10 ms at 48000 is 480 frames: 7.5 blocks of 64 become 8, while one block of 480 fits exactly. At
// 44100 it is 441 frames, 13.8 blocks of 32, so 14. A longer block still gives one.
TEST(TransportFade, FadeBlocksAreTenMillisecondsRoundedUp) {
  EXPECT_EQ(transportFadeBlocks(48000, 512), 1);
  EXPECT_EQ(transportFadeBlocks(48000, 64), 8);
  EXPECT_EQ(transportFadeBlocks(48000, 480), 1);
  EXPECT_EQ(transportFadeBlocks(44100, 32), 14);
  EXPECT_EQ(transportFadeBlocks(48000, 8192), 1);
}

TEST(TransportFade, OutputFadesOutBeforeThePlanAndBackInAfterTheLatency) {
  // Plan at block 10 of 64 frames (frame 640), 2 fade blocks (128 frames),
  // latency 100: fade out over 512..639, silent 640..739, fade in 740..867.
  const auto gain = [](int64_t t) { return outputFadeGain(10, 100, 2, 64, 0.5, t); };
  EXPECT_DOUBLE_EQ(gain(500), 0.5);
  // The curve is taken at the middle of each frame, so frame 576 is half a frame off the exact
  // midpoint, hence the wide tolerance.
  EXPECT_NEAR(gain(576), 0.5 * 0.5, 0.01);  // half way: sin^2(pi/4) = 0.5
  EXPECT_NEAR(gain(639), 0.5 * 3.7649e-5, 1e-8);  // sin^2(pi / 512)
  EXPECT_EQ(gain(640), 0.0);
  EXPECT_EQ(gain(739), 0.0);
  // Same value as the last frame of the fade-out but without the 0.5, since the fade-in mirrors
  // the curve at full scale.
  EXPECT_NEAR(gain(740), 3.7649e-5, 1e-8);
  EXPECT_NEAR(gain(803), 0.5, 0.01);
  EXPECT_DOUBLE_EQ(gain(900), 1.0);
}

TEST(TempoMapTest, OnePointAndARamp) {
  TempoMap map;
  // Without points, the tempo given last fills the whole map.
  buildTempoMap(map, {}, 90.0);
  ASSERT_EQ(map.segments.size(), 1u);
  EXPECT_EQ(map.segments[0].bpm, 90.0);

  TempoPoint single;
  single.bpm = 0.5;
  // A point's tempo is held to at least 1 bpm, and the 120 is not used once there is a point.
  buildTempoMap(map, {single}, 120.0);
  ASSERT_EQ(map.segments.size(), 1u);
  EXPECT_EQ(map.segments[0].bpm, 1.0);

  TempoPoint ramp;
  ramp.bpm = 120.0;
  ramp.to = 180.0;
  TempoPoint after;
  after.bpm = 180.0;
  after.beat = 8.0;
  TempoPoint steady;
  steady.bpm = 60.0;
  steady.beat = 12.0;
  buildTempoMap(map, {ramp, after, steady}, 120.0);
  ASSERT_EQ(map.segments.size(), 3u);
  // The ramp covers 8 beats at an average of 150 bpm, which takes 3.2 s; rising 60 bpm in that
  // time gives 18.75 bpm per second.
  EXPECT_DOUBLE_EQ(map.segments[0].slope, 18.75);
  EXPECT_DOUBLE_EQ(map.segments[1].seconds, 3.2);
  EXPECT_DOUBLE_EQ(map.segments[1].bpm, 180.0);
  EXPECT_DOUBLE_EQ(map.segments[1].slope, 0.0);
  // Four beats at 180 bpm last 4/3 s, so the third segment starts at about 4.533 s.
  EXPECT_NEAR(map.segments[2].seconds, 3.2 + 4 * 60.0 / 180.0, 1e-12);

  // Beats and seconds across the ramp (120 -> 180 bpm over 3.2 s, so 18.75
  // bpm per second) and the steady parts, worked by hand: at 1 s the tempo
  // is 138.75 and (120 + 138.75) / 2 bpm over a second makes 2.15625 beats.
  const struct {
    double seconds, beats, bpm;
  } points[] = {{-0.5, -1.0, 120.0},           {0.0, 0.0, 120.0}, {1.0, 2.15625, 138.75},
                {3.2, 8.0, 180.0},             {4.0, 10.4, 180.0}, {3.2 + 4.0 / 3.0, 12.0, 60.0},
                {3.2 + 4.0 / 3.0 + 3.0, 15.0, 60.0}};
  // Each point is checked in both directions, so the two conversions must be inverses. Before zero
  // the first tempo holds steady instead of running the ramp backwards: -0.5 s at 120 bpm is -1
  // beat.
  for (const auto& p : points) {
    EXPECT_NEAR(beatsAtSeconds(map, p.seconds), p.beats, 1e-12) << p.seconds;
    EXPECT_NEAR(secondsAtBeats(map, p.beats), p.seconds, 1e-12) << p.beats;
    EXPECT_NEAR(bpmAtSeconds(map, p.seconds), p.bpm, 1e-12) << p.seconds;
  }
}

}  // namespace
}  // namespace zent::engine::live
