// Automation capture read back from the event ring: touch, latch and write
// modes, a locate while writing, the track mode going to read, the value
// and norm thresholds; and through an engine, the commands and the capture
// of a playing track reaching the ring behind trackState.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "engine/live/engine/automation_capture.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/live_engine.h"

namespace zent::engine::live {
namespace {

constexpr double kNoNorm = std::numeric_limits<double>::quiet_NaN();

using Event = std::tuple<int, int, double, double>;  // kind, lane, time, value

std::vector<Event> drain(AutomationState& s) {
  std::vector<Event> out;
  AutomationPoint e;
  while (s.events.pop(e)) out.emplace_back(e.kind, e.lane, e.time, e.value);
  return out;
}

// A mode, touch or write of one lane of track 0.
LiveCommand laneCommand(CommandType type, int32_t lane, int32_t mode = 0, bool on = false, double value = 0.0,
                        double norm = kNoNorm) {
  if (type == CommandType::mode) return makeMode({0, lane, mode});
  const GestureCommand gesture{0, lane, on, value, norm};
  return type == CommandType::touch ? makeTouch(gesture) : makeWrite(gesture);
}

struct Lanes {
  AutomationState s;
  double time = 0.0;
  explicit Lanes(int mode) { resetAutomation(s, mode); }
  void command(const LiveCommand& c) {
    if (commandType(c) == CommandType::mode) {
      applyAutomationMode(s, readMode(c));
    } else {
      applyAutomationGesture(s, readGesture(c), commandType(c) == CommandType::touch);
    }
  }
  // One block of 0.01 s continuing the last one.
  void play(bool jumped = false) {
    captureAutomation(s, true, jumped, time);
    time += 0.01;
  }
  void stop() { captureAutomation(s, false, true, time); }
};

TEST(AutomationCapture, TouchWritesWhileHeldAndEndsOnRelease) {
  Lanes l(automationTouch);
  l.play();
  l.command(laneCommand(CommandType::touch, 5, 0, true, 0.5));
  l.play();  // 0.01: the first point
  l.play();  // 0.02: no move
  l.command(laneCommand(CommandType::touch, 5, 0, true, 0.56));
  l.play();  // 0.03: moved 0.06
  for (int k = 0; k < 24; ++k) l.play();  // 0.04 ... 0.27: a point at 0.28 is next
  l.play();  // 0.28: 0.25 s after 0.03
  l.command(laneCommand(CommandType::touch, 5, 0, false, 0.56));
  l.play();
  const std::vector<Event> got = drain(l.s);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], Event(0, 5, 0.01, 0.5));
  EXPECT_EQ(got[1], Event(0, 5, 0.03, 0.56));
  EXPECT_EQ(std::get<0>(got[2]), 0);
  EXPECT_NEAR(std::get<2>(got[2]), 0.28, 1e-9);
  EXPECT_EQ(got[3], Event(1, 5, 0.0, 0.0));  // released
}

TEST(AutomationCapture, LatchOnlyWhilePlayingAndUntilTheStop) {
  Lanes l(automationLatch);
  l.stop();
  l.command(laneCommand(CommandType::touch, 2, 0, true, 0.3));
  l.command(laneCommand(CommandType::touch, 2, 0, false, 0.3));
  l.play();  // not latched: a touch while stopped does not latch
  EXPECT_TRUE(drain(l.s).empty());
  l.command(laneCommand(CommandType::touch, 2, 0, true, 0.4));
  l.command(laneCommand(CommandType::touch, 2, 0, false, 0.4));
  for (int k = 0; k < 30; ++k) l.play();  // released, still writing: points at 0.01 and 0.26
  const std::vector<Event> points = drain(l.s);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0], Event(0, 2, 0.01, 0.4));
  l.stop();
  EXPECT_EQ(drain(l.s), (std::vector<Event>{{1, 2, 0.0, 0.0}}));
  l.play();  // the latch went with the stop
  EXPECT_TRUE(drain(l.s).empty());
}

TEST(AutomationCapture, WriteModeWritesEveryQuarterSecondOnceGiven) {
  Lanes l(automationRead);
  l.command(laneCommand(CommandType::mode, 9, automationWrite));
  l.play();
  EXPECT_TRUE(drain(l.s).empty());  // nothing given yet
  l.command(laneCommand(CommandType::write, 9, 0, false, -6.0));
  for (int k = 0; k < 101; ++k) l.play();  // 0.01 ... 1.01
  const std::vector<Event> got = drain(l.s);
  ASSERT_EQ(got.size(), 5u);  // 0.01, 0.26, 0.51, 0.76, 1.01
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(std::get<2>(got[i]), 0.01 + 0.25 * static_cast<double>(i), 1e-9);
}

TEST(AutomationCapture, LocateEndsEveryLaneAndStartsAFreshPoint) {
  Lanes l(automationTouch);
  l.command(laneCommand(CommandType::touch, 0, 0, true, 0.1));
  l.command(laneCommand(CommandType::touch, 1, 0, true, 0.2));
  l.play();
  drain(l.s);
  l.time = 7.5;
  l.play(true);
  EXPECT_EQ(drain(l.s), (std::vector<Event>{{1, 0, 0.0, 0.0}, {1, 1, 0.0, 0.0}, {0, 0, 7.5, 0.1}, {0, 1, 7.5, 0.2}}));
}

TEST(AutomationCapture, TrackModeReadEndsOnlyLanesThatFollowIt) {
  Lanes l(automationTouch);
  l.command(laneCommand(CommandType::mode, 4, automationTouch));  // a mode of its own
  l.command(laneCommand(CommandType::touch, 3, 0, true, 0.1));
  l.command(laneCommand(CommandType::touch, 4, 0, true, 0.2));
  l.play();
  drain(l.s);
  l.command(laneCommand(CommandType::mode, -1, automationRead));
  EXPECT_EQ(drain(l.s), (std::vector<Event>{{1, 3, 0.0, 0.0}}));
  l.command(laneCommand(CommandType::touch, 4, 0, true, 0.5));
  l.play();
  EXPECT_EQ(drain(l.s), (std::vector<Event>{{0, 4, 0.01, 0.5}}));  // lane 4 keeps writing
  l.command(laneCommand(CommandType::mode, 4, 7));  // out of range: follows the track (read)
  EXPECT_EQ(drain(l.s), (std::vector<Event>{{1, 4, 0.0, 0.0}}));
  l.command(laneCommand(CommandType::touch, 64, 0, true, 0.5));  // lanes past 63 are ignored
  l.play();
  EXPECT_TRUE(drain(l.s).empty());
}

TEST(AutomationCapture, ValueAndNormThresholds) {
  const struct {
    double first, second, norm1, norm2;
    bool point;
  } cases[] = {
      {0.0, 0.04, kNoNorm, kNoNorm, false},  // a value move under 0.05
      {0.0, 0.05, kNoNorm, kNoNorm, true},
      {0.0, 0.001, 0.5, 0.502, true},        // a norm move of 0.002
      {0.0, 1.0, 0.5, 0.5015, false},        // the value is not looked at with a norm
  };
  for (const auto& c : cases) {
    Lanes l(automationTouch);
    l.command(laneCommand(CommandType::touch, 0, 0, true, c.first, c.norm1));
    l.play();
    l.command(laneCommand(CommandType::touch, 0, 0, true, c.second, c.norm2));
    l.play();
    EXPECT_EQ(drain(l.s).size(), c.point ? 2u : 1u) << c.second << " " << c.norm2;
  }
}

TEST(AutomationCapture, FullRingCountsDrops) {
  Lanes l(automationWrite);
  for (int lane = 0; lane < 64; ++lane) l.command(laneCommand(CommandType::write, lane, 0, false, 1.0));
  for (int k = 0; k < 70; ++k) {
    l.time += 0.25;
    l.play();
  }
  EXPECT_EQ(l.s.dropped.load(), 70u * 64u - 4096u);
}

// Through the engine: the commands travel to the track's node, its capture
// step writes while the transport plays, and the session reads the ring.
TEST(AutomationCapture, EngineTrackWritesThroughItsNode) {
  for (int precision : {32, 64}) {
    Graph g;
    g.rate = 48000;
    g.tracks.resize(1);
    g.tracks[0].fader = AutomatedValue(1.0);
    g.tracks[0].write.mode = automationTouch;
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, precision);
    LiveEngineOptions o;
    o.block = 480;
    o.threads = 1;
    o.ahead = 0;
    std::string error;
    ASSERT_TRUE(engine->prepare(g, nullptr, {}, o, error)) << error;
    ASSERT_NE(engine->trackState(0), nullptr);
    EXPECT_EQ(engine->trackState(1), nullptr);
    EXPECT_EQ(engine->trackPlanValue(0), 0);
    ASSERT_TRUE(engine->pushCommand(makePlay()));
    ASSERT_TRUE(engine->pushCommand(laneCommand(CommandType::touch, 6, 0, true, 0.7)));
    std::vector<double> left(480), right(480);
    for (int k = 0; k < 3; ++k) engine->process(nullptr, left.data(), right.data());
    EXPECT_EQ(drain(*engine->trackState(0)), (std::vector<Event>{{0, 6, 0.0, 0.7}})) << precision;
    ASSERT_TRUE(engine->pushCommand(makeLocate({96000})));
    engine->process(nullptr, left.data(), right.data());
    EXPECT_EQ(drain(*engine->trackState(0)), (std::vector<Event>{{1, 6, 0.0, 0.0}, {0, 6, 2.0, 0.7}})) << precision;
    engine->heard = false;  // a generation catching up records nothing
    ASSERT_TRUE(engine->pushCommand(laneCommand(CommandType::touch, 6, 0, true, 0.9)));
    for (int k = 0; k < 3; ++k) engine->process(nullptr, left.data(), right.data());
    EXPECT_TRUE(drain(*engine->trackState(0)).empty()) << precision;
  }
}

}  // namespace
}  // namespace zent::engine::live
