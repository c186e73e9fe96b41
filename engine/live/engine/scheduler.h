// Hands the nodes of a live engine's graph to the device thread and the
// pool workers, block by block.
//
// Two plans (node_graph.h): the live plan runs inside the device's current
// block; the ahead plan is rendered up to `ahead` blocks early, in two rows
// (even and odd block numbers) so that two consecutive ahead blocks can be
// in flight at once. Ready nodes wait in multi-producer, multi-consumer
// queues of tickets {epoch, index}: a push takes a tail ticket and then
// publishes the slot with release; a claim compares-and-swaps the head and
// reads the slot with acquire, taking it only when its epoch matches. Every
// completion decrements its successors' counters with acq_rel, so what a
// node wrote into its ring slot is visible to whoever runs a successor.
//
// Ahead rows count each node's predecessors per block in one 64-bit word
// {epoch, queued bit, missing}; a node's next block also waits for its own
// previous block and for the tracks it feeds (full in-degree), so a row may
// start while the other one still runs.
//
// Threads: prepare and stop on the control thread; runLive/waitAhead/
// endBlock on the device thread; workerLoop on each leased worker; claims
// from any of them. Nothing but prepare allocates; nothing locks. The
// device thread spins (one pause per attempt, the clock read every 32) and
// yields once a block period has passed; workers spin up to the spin time
// (or the block's deadline, see SchedulerSettings) and then sleep on an
// atomic wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/live/engine/node_graph.h"

namespace zent::engine::live {

// Runs one node for one block on `thread` (0 the device thread); startNs is
// the steady clock as the scheduler handed the node over.
using NodeRunner = void (*)(void* context, int32_t node, int64_t block, int32_t thread, int64_t startNs);

struct alignas(64) ThreadStats {
  std::atomic<uint64_t> busyNs{0};
  std::atomic<uint64_t> run{0};      // nodes run
  std::atomic<uint64_t> skipped{0};  // nodes that skipped an idle block
  std::atomic<uint64_t> worked{0};   // nodes that did work
};

// What the device thread waited for in the block it ran last: the thread
// that ran the block's last node (0 the device thread; -1 when the block
// had no node), when that node started (steady ns), and how long the
// device thread spent with nothing to claim while other threads held the
// block's nodes.
struct BlockWait {
  int32_t lastThread = -1;
  int64_t lastStartNs = 0;
  int64_t waitedNs = 0;
};

struct SchedulerSettings {
  int32_t threads = 1;
  int32_t ahead = 4;
  int64_t firstBlock = 0;
  int64_t periodNs = 0;
  int64_t spinNs = 0;
  // A worker with nothing to claim while the block is unfinished spins up
  // to the block's deadline (its start plus half the period), or spinNs
  // when that is later; otherwise spinNs. Only for threads that have a CPU
  // each: a spinning real-time thread starves whatever shares its CPU.
  bool spinToDeadline = false;
};

// Test seam: called on each worker thread as it enters (true) and leaves
// (false) the worker loop; null for none.
using WorkerHook = void (*)(bool entering);
void setWorkerHook(WorkerHook hook);

class Scheduler {
 public:
  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Arms the queues for the graph's plans (allocates). The runner is called
  // for every node run.
  void prepare(const NodeGraph& graph, const SchedulerSettings& settings, NodeRunner run, void* context);

  // Device thread, one block: seeds the live queue, finishes block b's ahead
  // part while helping, releases the ahead-fed live nodes and runs live
  // nodes until none remain. `workers` tells whether any worker is leased.
  void runBlock(int64_t b, int64_t blockStartNs, bool workers);
  // Device thread, after the block: idle bookkeeping and the wake-up of a
  // worker for the next ahead blocks.
  void endBlock(bool playing, bool workers);
  // Device thread: the transport's stopped flag for the workers' spin.
  void setStopped(bool stopped);

  // The command drain's hold: no new ahead block starts, and the rows in
  // flight are finished on this thread. Returns the highest ahead block
  // completed.
  int64_t holdAhead(int64_t blockStartNs);
  void resumeAhead();
  // Forgets ahead blocks after `keep` (they are rendered again).
  void discardAhead(int64_t keep);
  // No ahead block at or past `limit` starts.
  void setAheadLimit(int64_t limit) { aheadLimit.store(limit, std::memory_order_relaxed); }
  int64_t highestAheadCompleted() const { return highestCompleted.load(std::memory_order_acquire); }

  // Worker side: runs until stop is asked.
  void workerLoop(int32_t index);
  // One claim: a live node, an ahead node of the older row, of the other
  // row, or the start of an ahead block. True when it did any.
  bool claimAndRun(int32_t thread);
  void clearStop() { stopFlag.store(false, std::memory_order_release); }
  // Asks the workers to leave and wakes every sleeper.
  void askStop();

  ThreadStats& stats(int32_t thread) { return perThread[static_cast<size_t>(thread)]; }
  const ThreadStats& stats(int32_t thread) const { return perThread[static_cast<size_t>(thread)]; }
  int32_t threads() const { return threadCount; }
  uint64_t aheadWaits() const { return aheadWaitCount.load(std::memory_order_relaxed); }
  uint64_t overlappedStarts() const { return overlapped.load(std::memory_order_relaxed); }
  uint64_t wakeUps() const { return wakeCounter.load(std::memory_order_relaxed); }
  bool quiet() const { return isQuiet; }
  // The device thread's view of its last runBlock (device thread).
  const BlockWait& lastWait() const { return wait; }
  // How long sleeping workers took to run after a wake-up: the delay below
  // which the fraction q of the wake-ups fell, in ns (1 us steps, at most
  // kWakeBuckets us); 0 when none was measured. Control thread.
  int64_t wakeDelayPercentile(double q) const;
  void clearWakeDelays();
  int32_t sleeping() const { return sleepers.load(std::memory_order_relaxed); }

 private:
  struct Queue {
    std::unique_ptr<std::atomic<uint64_t>[]> slots;
    alignas(64) std::atomic<uint64_t> head{0};
    alignas(64) std::atomic<uint64_t> tail{0};
    alignas(64) std::atomic<int32_t> remaining{0};
    // Nodes of the block not yet run to their end; the thread that takes it
    // to 0 ran the block's last node.
    std::atomic<int32_t> running{0};
    int32_t size = 0;

    void arm(uint32_t epoch, int32_t count);
    void push(int32_t index);
    // The claimed plan index, or -1.
    int32_t claim();
    bool hasWork() const;
  };
  // The last node of a block: who ran it and when it started. Written by
  // the thread whose node ended last, before the completion that publishes
  // the block's part.
  struct Finish {
    std::atomic<int64_t> block{-1};
    std::atomic<int64_t> startNs{0};
    std::atomic<int32_t> thread{-1};
  };
  // Ahead blocks in flight never span more than ahead + 2 blocks.
  static constexpr int32_t kFinishes = 128;
  struct Row {
    Queue queue;
    std::unique_ptr<std::atomic<uint64_t>[]> counters;
    alignas(64) std::atomic<uint32_t> published{0};
    uint32_t epoch = 0;
    std::atomic<int64_t> block{0};
  };

  void runWorker(int32_t index);
  bool runLive(int32_t thread);
  // The block's last node from the record of block b, when it holds b.
  void noteFinish(const Finish& f, int64_t b);
  bool runAhead(int32_t r, int32_t thread, bool wake);
  void completeAhead(int32_t p, int32_t r, uint32_t e);
  static void recordFinish(Finish& f, int64_t b, int32_t thread, int64_t startNs);
  // Decrements node s's counter in row r for epoch e; true when it reached 0.
  bool decrement(Row& row, int32_t s, uint32_t e);
  void queueIfReady(Row& row, int32_t s, uint32_t e);
  bool startAheadBlock();
  bool aheadCouldStart() const;
  bool anyWork() const;
  // The transport plays and the current block's live part or ahead part is
  // unfinished: a worker's spin window.
  bool blockUnfinished() const;
  void wakeOne();
  void wakeAll();
  // The device thread between failed attempts: a pause each time, the
  // clock every 32, sched_yield once the block's period has passed; and the
  // time it spent so, from the first failed attempt of each wait to the
  // next claim.
  struct Backoff {
    int64_t blockStartNs = 0;
    uint32_t attempts = 0;
    bool late = false;
    int64_t since = -1;
    int64_t waited = 0;
  };
  void backOff(Backoff& w) const;
  static void claimed(Backoff& w);
  static void stopWaiting(Backoff& w);

  NodeRunner runner = nullptr;
  void* context = nullptr;
  int32_t threadCount = 1;
  int32_t ahead = 0;
  int64_t period = 0;
  int64_t spin = 0;
  bool spinToDeadline = false;

  NodePlan live, aheadPlan;
  std::vector<int32_t> fullInDegree;
  std::vector<int32_t> waiterOffsets, waiters;
  std::unique_ptr<std::atomic<int32_t>[]> liveCounters;
  Queue liveQueue;
  uint32_t liveEpoch = 0;
  std::atomic<int64_t> liveBlock{0};
  Finish liveFinish;
  std::unique_ptr<Finish[]> aheadFinish;  // kFinishes, by block
  Row rows[2];
  uint32_t epochCounter = 0;

  alignas(64) std::atomic<int64_t> currentBlock{0};
  std::atomic<int64_t> blockDeadline{0};  // steady ns: the current block's start + period / 2
  std::atomic<int64_t> lastStarted{0};
  std::atomic<int64_t> highestCompleted{0};
  std::atomic<int32_t> flags{0};
  std::atomic<int64_t> aheadLimit{0};
  std::atomic<bool> stopped{true};
  alignas(64) std::atomic<uint32_t> wakeCounter{0};
  alignas(64) std::atomic<int32_t> sleepers{0};
  alignas(64) std::atomic<bool> stopFlag{false};
  std::atomic<uint64_t> aheadWaitCount{0};
  std::atomic<uint64_t> overlapped{0};

  static constexpr int32_t kWakeBuckets = 4000;
  std::atomic<int64_t> wokenAt{0};
  std::unique_ptr<std::atomic<uint64_t>[]> wakeDelays;  // per microsecond, the last bucket also longer

  std::unique_ptr<ThreadStats[]> perThread;
  BlockWait wait;
  uint64_t lastWorked = 0;
  int64_t idleBlocks = 0;
  bool isQuiet = false;
};

}  // namespace zent::engine::live
