// Handing nodes to the device thread and workers: every node runs exactly
// once per block after its predecessors, with one thread or many, with or
// without blocks ahead; sleeping workers wake and leave on stop; an idle
// stopped engine stops waking its workers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine/scheduler.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

constexpr int64_t kBlocks = 200;

// Four tracks into two buses read by two more tracks, all to the master;
// `liveTrack` (or -1) follows the device.
NodeGraph graphOf(int32_t threads, int32_t ahead, int32_t liveTrack) {
  std::vector<NodeTrack> tracks(6);
  for (int32_t t = 0; t < 4; ++t) {
    NodeSend s;
    s.bus = t % 2;
    tracks[static_cast<size_t>(t)].sends.push_back(s);
    tracks[static_cast<size_t>(t)].clips = 1;
  }
  tracks[4].inputs = {0};
  tracks[5].inputs = {1};
  if (liveTrack >= 0) tracks[static_cast<size_t>(liveTrack)].live = true;
  NodeGraphSettings settings;
  settings.threads = threads;
  settings.ahead = ahead;
  NodeGraph g;
  std::string error;
  EXPECT_TRUE(buildNodeGraph(tracks, 2, settings, g, error)) << error;
  return g;
}

// Records every run and checks that the node's predecessors of the same
// block ran before it.
struct Recorder {
  const NodeGraph* graph = nullptr;
  std::unique_ptr<std::atomic<int32_t>[]> runs;  // node x block
  std::atomic<int32_t> outOfOrder{0};
  int64_t nodes = 0;

  explicit Recorder(const NodeGraph& g) : graph(&g), nodes(static_cast<int64_t>(g.nodes.size())) {
    runs = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(nodes * kBlocks));
  }

  std::atomic<int32_t>& at(int32_t node, int64_t b) { return runs[static_cast<size_t>(b * nodes + node)]; }

  static void run(void* self, int32_t node, int64_t b, int32_t, int64_t) {
    auto* r = static_cast<Recorder*>(self);
    if (b < 0 || b >= kBlocks) return;
    for (int32_t p : r->graph->nodes[static_cast<size_t>(node)].predecessors) {
      if (r->at(p, b).load(std::memory_order_acquire) != 1) r->outOfOrder.fetch_add(1);
    }
    r->at(node, b).fetch_add(1, std::memory_order_acq_rel);
  }
};

struct Case {
  int32_t threads;
  int32_t ahead;
  int32_t liveTrack;
};

class Blocks : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Scheduler, Blocks,
                         ::testing::Values(Case{1, 0, -1}, Case{1, 4, 2}, Case{2, 0, -1}, Case{4, 1, -1},
                                           Case{4, 4, 0}, Case{8, 4, -1}, Case{3, 2, 5}));

TEST_P(Blocks, EveryNodeRunsOncePerBlockAfterItsPredecessors) {
  const Case c = GetParam();
  const NodeGraph g = graphOf(c.threads, c.ahead, c.liveTrack);
  Recorder rec(g);
  Scheduler s;
  SchedulerSettings settings;
  settings.threads = c.threads;
  settings.ahead = c.ahead;
  settings.periodNs = 1'333'333;
  settings.spinNs = 20'000;
  s.prepare(g, settings, &Recorder::run, &rec);
  s.setStopped(false);
  std::vector<std::thread> workers;
  for (int32_t w = 1; w < c.threads; ++w) workers.emplace_back([&s, w] { s.workerLoop(w); });
  for (int64_t b = 0; b < kBlocks; ++b) {
    s.runBlock(b, 0, c.threads > 1);
    // Some thread ran the block's last node; alone, the device thread ran
    // every node and never waited.
    const BlockWait& wait = s.lastWait();
    ASSERT_GE(wait.lastThread, 0) << b;
    ASSERT_LT(wait.lastThread, c.threads) << b;
    ASSERT_GE(wait.waitedNs, 0) << b;
    if (c.threads == 1) {
      ASSERT_EQ(wait.lastThread, 0) << b;
      ASSERT_EQ(wait.waitedNs, 0) << b;
    }
    // Everything block b needs is done when the device thread returns.
    for (int32_t id : g.livePlan.order) {
      ASSERT_EQ(rec.at(id, b).load(), 1) << "live node " << id << " block " << b;
    }
    for (int32_t id : g.aheadPlan.order) {
      ASSERT_EQ(rec.at(id, b).load(), 1) << "ahead node " << id << " block " << b;
    }
    s.endBlock(true, c.threads > 1);
  }
  if (c.threads == 1) {
    EXPECT_EQ(s.wakeUps(), 0u);
  }
  s.askStop();
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(rec.outOfOrder.load(), 0);
  for (int32_t id = 0; id < static_cast<int32_t>(g.nodes.size()); ++id) {
    for (int64_t b = 0; b < kBlocks - c.ahead - 2; ++b) {
      ASSERT_EQ(rec.at(id, b).load(), 1) << id << " " << b;
    }
  }
  if (c.ahead == 0) {
    EXPECT_EQ(s.overlappedStarts(), 0u);
  }
  uint64_t run = 0;
  for (int32_t t = 0; t < c.threads; ++t) run += s.stats(t).run.load();
  EXPECT_GE(run, static_cast<uint64_t>(g.nodes.size()) * static_cast<uint64_t>(kBlocks - c.ahead - 2));
}

TEST(Scheduler, EmptyLivePlanStillFinishesTheAheadPart) {
  const NodeGraph g = graphOf(1, 3, -1);
  ASSERT_TRUE(g.livePlan.order.empty());
  Recorder rec(g);
  Scheduler s;
  SchedulerSettings settings;
  settings.ahead = 3;
  s.prepare(g, settings, &Recorder::run, &rec);
  s.runBlock(0, 0, false);
  for (int32_t id : g.aheadPlan.order) EXPECT_EQ(rec.at(id, 0).load(), 1);
}

// Two tracks into the master, every node ahead: the worker holds one track
// of block 0 until the device thread has run the other and had to wait.
struct Held {
  std::atomic<bool> workerHolds{false};
  std::atomic<bool> deviceRan{false};
  std::atomic<bool> gate{false};
  std::atomic<int32_t> lastNode{-1};
  std::atomic<int64_t> lastStart{0};
  const NodeGraph* graph = nullptr;

  static void run(void* self, int32_t node, int64_t b, int32_t thread, int64_t startNs) {
    auto* h = static_cast<Held*>(self);
    if (b == 0 && h->graph->nodes[static_cast<size_t>(node)].kind == NodeKind::track) {
      if (thread == 0) {
        while (!h->workerHolds.load()) std::this_thread::yield();
        h->deviceRan.store(true);
      } else {
        h->workerHolds.store(true);
        while (!h->gate.load()) std::this_thread::yield();
      }
    }
    h->lastNode.store(thread);
    h->lastStart.store(startNs);
  }
};

TEST(Scheduler, TheDeviceThreadCountsItsWaitForAHeldNode) {
  std::vector<NodeTrack> tracks(2);
  for (NodeTrack& t : tracks) t.clips = 1;
  NodeGraphSettings graphSettings;
  graphSettings.threads = 2;
  graphSettings.ahead = 0;
  NodeGraph g;
  std::string error;
  ASSERT_TRUE(buildNodeGraph(tracks, 0, graphSettings, g, error)) << error;
  ASSERT_TRUE(g.livePlan.order.empty());
  Held held;
  held.graph = &g;
  Scheduler s;
  SchedulerSettings settings;
  settings.threads = 2;
  settings.ahead = 0;
  settings.periodNs = 1'333'333;
  settings.spinNs = 20'000;
  s.prepare(g, settings, &Held::run, &held);
  s.setStopped(false);
  std::thread worker([&s] { s.workerLoop(1); });
  std::thread device([&s] { s.runBlock(0, 0, true); });
  while (!held.deviceRan.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  held.gate.store(true);
  device.join();
  // The master ran last, after the held track; its thread and start are
  // the ones the runner saw.
  const BlockWait& wait = s.lastWait();
  EXPECT_GT(wait.waitedNs, 0);
  EXPECT_EQ(wait.lastThread, held.lastNode.load());
  EXPECT_EQ(wait.lastStartNs, held.lastStart.load());
  s.askStop();
  worker.join();
}

// The device thread holds one of two tracks of block 0; the worker runs the
// other and then has nothing to claim until the held one ends. Spinning to
// the block's deadline (a minute away) it stays awake; with no spin time it
// sleeps at once.
struct Gate {
  std::atomic<bool> deviceHolds{false};
  std::atomic<bool> workerRan{false};
  std::atomic<bool> open{false};
  const NodeGraph* graph = nullptr;

  static void run(void* self, int32_t node, int64_t b, int32_t thread, int64_t) {
    auto* g = static_cast<Gate*>(self);
    if (b != 0 || g->graph->nodes[static_cast<size_t>(node)].kind != NodeKind::track) return;
    if (thread == 0) {
      g->deviceHolds.store(true);
      while (!g->open.load()) std::this_thread::yield();
    } else {
      while (!g->deviceHolds.load()) std::this_thread::yield();
      g->workerRan.store(true);
    }
  }
};

TEST(Scheduler, AWorkerSpinsToTheDeadlineOnlyWhenAskedTo) {
  for (const bool toDeadline : {true, false}) {
    SCOPED_TRACE(toDeadline);
    std::vector<NodeTrack> tracks(2);
    for (NodeTrack& t : tracks) t.clips = 1;
    NodeGraphSettings graphSettings;
    graphSettings.threads = 2;
    graphSettings.ahead = 0;
    NodeGraph g;
    std::string error;
    ASSERT_TRUE(buildNodeGraph(tracks, 0, graphSettings, g, error)) << error;
    Gate gate;
    gate.graph = &g;
    Scheduler s;
    SchedulerSettings settings;
    settings.threads = 2;
    settings.ahead = 0;
    settings.periodNs = 120'000'000'000;
    settings.spinNs = 0;
    settings.spinToDeadline = toDeadline;
    s.prepare(g, settings, &Gate::run, &gate);
    s.setStopped(false);
    std::thread worker([&s] { s.workerLoop(1); });
    std::thread device([&s] { s.runBlock(0, steadyNowNs(), true); });
    while (!gate.workerRan.load()) std::this_thread::yield();
    if (toDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(s.sleeping(), 0);
    } else {
      while (s.sleeping() == 0) std::this_thread::yield();
    }
    gate.open.store(true);
    device.join();
    s.askStop();
    worker.join();
  }
}

TEST(Scheduler, StopWakesASleepingWorker) {
  const NodeGraph g = graphOf(2, 0, -1);
  Recorder rec(g);
  Scheduler s;
  SchedulerSettings settings;
  settings.threads = 2;
  settings.ahead = 0;
  s.prepare(g, settings, &Recorder::run, &rec);
  std::atomic<bool> left{false};
  std::thread worker([&] {
    s.workerLoop(1);
    left.store(true);
  });
  while (s.sleeping() == 0) std::this_thread::yield();
  EXPECT_FALSE(left.load());
  s.askStop();
  worker.join();
  EXPECT_TRUE(left.load());
}

TEST(Scheduler, AnIdleStoppedEngineStopsWakingWorkers) {
  const NodeGraph g = graphOf(2, 2, -1);
  Recorder rec(g);
  Scheduler s;
  SchedulerSettings settings;
  settings.threads = 2;
  settings.ahead = 2;
  s.prepare(g, settings, &Recorder::run, &rec);
  s.setStopped(true);
  // No node reports work: after ahead + 1 idle blocks the engine is quiet.
  for (int64_t b = 0; b < 3; ++b) {
    s.runBlock(b, 0, true);
    s.endBlock(false, true);
    EXPECT_FALSE(s.quiet()) << b;
  }
  s.runBlock(3, 0, true);
  s.endBlock(false, true);
  EXPECT_TRUE(s.quiet());
  const uint64_t woken = s.wakeUps();
  for (int64_t b = 4; b < 10; ++b) {
    s.runBlock(b, 0, true);
    s.endBlock(false, true);
  }
  EXPECT_EQ(s.wakeUps(), woken);
  // Work done, or a playing transport, wakes them again.
  s.stats(0).worked.fetch_add(1);
  s.runBlock(10, 0, true);
  s.endBlock(false, true);
  EXPECT_FALSE(s.quiet());
  s.setStopped(false);
  s.runBlock(11, 0, true);
  s.endBlock(true, true);
  EXPECT_FALSE(s.quiet());
  EXPECT_GT(s.wakeUps(), woken);
}

}  // namespace
}  // namespace zent::engine::live
