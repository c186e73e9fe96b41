// The live session's options record: its defaults and its copies.

#include <gtest/gtest.h>

#include "engine/live/session/session_options.h"

namespace zent::engine::live {
namespace {

// Pins the values that a default-constructed SessionOptions and TrackLiveSettings carry, then
// checks that assigning one options record to another leaves two usable records. No session is
// started; both tests work on plain records.
TEST(SessionOptions, Defaults) {
  const SessionOptions o;
  EXPECT_EQ(o.backend, "null");
  EXPECT_EQ(o.block, 64);
  EXPECT_EQ(o.threads, 1);
  EXPECT_EQ(o.ahead, 4);
  EXPECT_EQ(o.outputs, 2);
  EXPECT_EQ(o.inputs, 0);
  EXPECT_EQ(o.traceLevel, 3);
  EXPECT_EQ(o.midiOut, "system");
  EXPECT_EQ(o.transport.stopAt, -1);
  EXPECT_EQ(o.sourceMemory, -1);
  EXPECT_EQ(o.hostWaitSeconds, 2.0);
  EXPECT_EQ(o.loaderWaitShort, 0.25);
  EXPECT_EQ(o.loaderWaitLong, 2.0);
  EXPECT_EQ(o.cut, 1);
  EXPECT_TRUE(o.skipLate);
  EXPECT_TRUE(o.fallback);
  EXPECT_TRUE(o.paced);
  EXPECT_FALSE(o.realtime);
  EXPECT_TRUE(o.tracks.empty());
  // For the stall, -1 has to differ from 0: a session started with stallMs at 0 has a device that
  // never runs.
  EXPECT_EQ(o.faults.stallMs, -1);
  EXPECT_EQ(o.faults.loseMs, -1);
  EXPECT_EQ(o.faults.rateChangeMs, -1);
  EXPECT_EQ(o.faults.defaultChangeMs, -1);
  const TrackLiveSettings track;
  EXPECT_FALSE(track.live);
  EXPECT_EQ(track.input, -1);
  EXPECT_TRUE(track.monitor);
}

TEST(SessionOptions, CopiesKeepWorkingCallables) {
  int calls = 0;
  SessionOptions first;
  // The lambda holds calls by reference, so the original and its copy add to one counter: one lane
  // through each gives 1 + 1 = 2.
  first.onLanes = [&calls](const std::vector<std::pair<int64_t, std::string>>& lanes) {
    calls += static_cast<int>(lanes.size());
  };
  first.tracks.resize(3);
  first.tracks[1].input = 5;
  SessionOptions second;
  second = first;
  ASSERT_TRUE(first.onLanes && second.onLanes);
  first.onLanes({{7, "lane"}});
  second.onLanes({{7, "lane"}});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(second.tracks.size(), 3u);
  EXPECT_EQ(second.tracks[1].input, 5);
}

}  // namespace
}  // namespace zent::engine::live
