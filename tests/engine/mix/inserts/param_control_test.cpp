// Timed rows, queued changes and ramps, and followers.
#include "engine/mix/param_control.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/mix/inserts/probes.h"

namespace zent::engine {
namespace {

using test::Probe;
using test::Rig;

struct Row {
  int64_t frame;
  int32_t param;
  double value;
};

TimedState timedRows(const std::vector<Row>& rows) {
  TimedState t;
  t.touched.assign(4, 0);
  for (const Row& r : rows) {
    t.frames.push_back(r.frame);
    t.rowParam.push_back(r.param);
    t.values.push_back(r.value);
    if (t.touched[r.param] == 0) ++t.touchedCount;
    t.touched[r.param] = 1;
  }
  return t;
}

// Parameter 0 is added to the output, so a silent input shows its value at
// every frame.
TEST(ParamControl, TimedRowsApplyAtTheirFramesWhateverTheSplit) {
  const std::vector<Row> rows = {{0, 0, 1.0}, {37, 0, 2.0}, {127, 0, 3.0}, {128, 0, 4.0},
                                 {128, 0, 5.0}, {300, 0, 6.0}, {511, 0, 7.0}};
  auto expected = [&](int64_t frame) {
    double v = 0.0;
    for (const Row& r : rows) {
      if (r.frame <= frame) v = r.value;
    }
    return v;
  };
  const std::vector<std::vector<int32_t>> splits = {{512}, {128}, {1}, {45}, {200, 312}, {127, 2, 300}};
  for (const auto& split : splits) {
    SCOPED_TRACE(split[0]);
    Rig<double> rig;
    rig.addSlot();
    rig.rt.slots[0].timed = timedRows(rows);
    Rig<float> single;
    single.addSlot();
    single.rt.slots[0].timed = timedRows(rows);
    const auto [l, r] = rig.run(std::vector<double>(600, 0.0), std::vector<double>(600, 0.0), 2, split, 0);
    const auto [fl, fr] = single.run(std::vector<float>(600, 0.0f), std::vector<float>(600, 0.0f), 2, split, 0);
    for (int64_t i = 0; i < 600; ++i) {
      ASSERT_EQ(l[i], expected(i)) << i;
      ASSERT_EQ(fl[i], static_cast<float>(expected(i))) << i;
    }
  }
}

TEST(ParamControl, JumpsChaseTheLatestRowsAndStoppedCallsStayWhole) {
  Probe probe;
  TimedState t = timedRows({{10, 0, 1.0}, {20, 1, 2.0}, {30, 0, 3.0}, {40, 2, 4.0}});
  std::vector<double> in(64, 0.0), out0(64), out1(64);
  const double* ins[2] = {in.data(), in.data()};
  double* outs[2] = {out0.data(), out1.data()};
  const dsp::InputBus bus{ins, 2};
  processTimed(probe, t, &bus, 1, outs, 2, 50, 0, true, 1);
  EXPECT_EQ(probe.calls, (std::vector<int>{10, 10, 10, 10, 10}));
  probe.sets.clear();
  // Back to 25: parameter 0 takes its row at 10 (not 30), 1 its row at 20;
  // parameter 2's first row lies ahead, so it keeps its value.
  processTimed(probe, t, &bus, 1, outs, 2, 2, 25, true, 1);
  EXPECT_EQ(probe.sets, (std::vector<std::pair<int, double>>{{1, 2.0}, {0, 1.0}}));
  EXPECT_EQ(probe.params[2], 4.0);
  // Stopped at 30 (a jump from 27): the chase, then the row there, once;
  // calls are never split.
  probe.sets.clear();
  probe.calls.clear();
  for (int k = 0; k < 3; ++k) processTimed(probe, t, &bus, 1, outs, 2, 50, 30, false, 1);
  EXPECT_EQ(probe.sets, (std::vector<std::pair<int, double>>{{1, 2.0}, {0, 1.0}, {0, 3.0}}));
  EXPECT_EQ(probe.calls, (std::vector<int>{50, 50, 50}));
  // Oversampled by 4, a row 10 frames in cuts the call after 40 samples.
  TimedState four = timedRows({{1010, 0, 9.0}});
  probe.calls.clear();
  std::vector<double> big(512, 0.0), o0(512), o1(512);
  const double* bigIns[2] = {big.data(), big.data()};
  double* bigOuts[2] = {o0.data(), o1.data()};
  const dsp::InputBus bigBus{bigIns, 2};
  processTimed(probe, four, &bigBus, 1, bigOuts, 2, 512, 1000, true, 4);
  EXPECT_EQ(probe.calls, (std::vector<int>{40, 472}));
  EXPECT_EQ(o0[39], 3.0);
  EXPECT_EQ(o0[40], 9.0);
}

PendingParamChange change(int32_t param, double value, double from, int32_t steps, int32_t target = 0) {
  PendingParamChange c;
  c.target = target;
  c.param = param;
  c.value = value;
  c.from = from;
  c.steps = steps;
  return c;
}

void queue(TrackRuntime<double>& rt, const PendingParamChange& c) {
  ParamQueue& q = rt.sides[0].queue;
  q.pending[static_cast<size_t>(q.pendingCount++)] = c;
}

TEST(ParamControl, QueuedChangesAndRamps) {
  Rig<double> rig;
  Probe& probe = rig.addSlot();
  queue(rig.rt, change(0, 1.0, 0.0, 4));
  applyPendingChanges(rig.rt, 0);
  applyPendingChanges(rig.rt, 0);
  EXPECT_EQ(probe.sets, (std::vector<std::pair<int, double>>{{0, 0.25}, {0, 0.5}}));
  // A new ramp for the same parameter restarts from the value last sent.
  queue(rig.rt, change(0, 0.0, 123.0, 2));
  applyPendingChanges(rig.rt, 0);
  applyPendingChanges(rig.rt, 0);
  applyPendingChanges(rig.rt, 0);
  EXPECT_EQ(probe.sets, (std::vector<std::pair<int, double>>{{0, 0.25}, {0, 0.5}, {0, 0.25}, {0, 0.0}}));
  EXPECT_EQ(rig.rt.sides[0].queue.rampCount, 0);
  // An immediate change cancels the running ramp.
  probe.sets.clear();
  queue(rig.rt, change(1, 1.0, 0.0, 8));
  applyPendingChanges(rig.rt, 0);
  queue(rig.rt, change(1, 0.75, 0.0, 0));
  applyPendingChanges(rig.rt, 0);
  applyPendingChanges(rig.rt, 0);
  EXPECT_EQ(probe.sets, (std::vector<std::pair<int, double>>{{1, 0.125}, {1, 0.75}}));
  // The 33rd simultaneous ramp is set at once; targets naming nothing drop.
  probe.sets.clear();
  for (int32_t k = 0; k < 33; ++k) queue(rig.rt, change(10 + k, 1.0, 0.0, 100));
  queue(rig.rt, change(0, 5.0, 0.0, 0, 7));
  queue(rig.rt, change(0, 5.0, 0.0, 0, -1));
  applyPendingChanges(rig.rt, 0);
  EXPECT_EQ(rig.rt.sides[0].queue.rampCount, 32);
  ASSERT_EQ(probe.sets.size(), 33u);
  EXPECT_EQ(probe.sets[0], (std::pair<int, double>{42, 1.0}));
}

FollowState followed(std::vector<double> table, double base, double lo, double hi, bool step) {
  FollowState f;
  f.table = std::move(table);
  f.base = base;
  f.lo = lo;
  f.hi = hi;
  f.step = step;
  return f;
}

TEST(ParamControl, FollowersMapLevelsAndModulateTables) {
  Rig<double> rig;
  Probe& probe = rig.addSlot();
  for (double level : {-60.0, -20.0, 0.0, 6.0}) rig.rt.followers.push_back({0.0, 0.0, 0.0, 40.0, std::pow(10.0, level / 20.0)});
  updateFollowers(rig.rt, 0, true);
  EXPECT_EQ(rig.rt.followerValues[0], 0.0);
  EXPECT_NEAR(rig.rt.followerValues[1], 0.5, 1e-12);
  EXPECT_EQ(rig.rt.followerValues[2], 1.0);
  EXPECT_EQ(rig.rt.followerValues[3], 1.0);

  struct Case {
    FollowState state;
    double want;
  };
  std::vector<Case> cases = {
      {followed({0.0, 10.0}, 0.8, 0.0, 0.5, false), 8.0},         // the range widens to the base
      {followed({0.0, 10.0, 20.0}, 0.74, 0.0, 1.0, true), 10.0},  // stepped: the middle entry
      {followed({0.0, 10.0, 20.0}, 0.74, 0.0, 1.0, false), 14.8},
  };
  FollowState modulated = followed({0.0, 100.0}, 0.2, 0.0, 1.0, false);
  modulated.followerIndices = {1, 2};
  modulated.depths = {0.5, -0.25};  // 0.2 + 0.25 - 0.25
  cases.push_back({modulated, 20.0});
  for (Case& c : cases) {
    std::vector<FollowState> list = {c.state};
    probe.sets.clear();
    applyFollowedParameters(rig.rt, probe, list, 0);
    ASSERT_EQ(probe.sets.size(), 1u);
    EXPECT_NEAR(probe.sets[0].second, c.want, 1e-12);
    applyFollowedParameters(rig.rt, probe, list, 128);  // unchanged: not sent again
    EXPECT_EQ(probe.sets.size(), 1u);
  }
  // A base lane walks with the frame and finds its place after a jump.
  FollowState lane = followed({0.0, 1.0}, 0.0, 0.0, 1.0, false);
  lane.baseFrames = {100, 200, 5000000};
  lane.baseValues = {0.25, 0.5, 0.75};
  std::vector<FollowState> list = {lane};
  std::vector<double> seen;
  for (int64_t frame : {0, 150, 250, 6000000, 120}) {
    applyFollowedParameters(rig.rt, probe, list, frame);
    seen.push_back(probe.params[0]);
  }
  EXPECT_EQ(seen, (std::vector<double>{0.25, 0.25, 0.5, 0.75, 0.25}));
}

}  // namespace
}  // namespace zent::engine
