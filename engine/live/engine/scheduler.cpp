/*
 * Runs the two node plans on the device thread and a set of workers without locks. Live nodes
 * belong to the current block; ahead nodes run in two rows, one for even and one for odd blocks,
 * so two neighbouring blocks can overlap. Finishing a node lowers its dependents' counters, and
 * the thread that brings one to zero queues it. Epochs in the upper half of the 64-bit words tell
 * a block's entries from stale ones. prepare comes first, then runBlock and endBlock per block,
 * with holdAhead and resumeAhead around a discard.
 */
#include "engine/live/engine/scheduler.h"

#include <immintrin.h>
#include <sched.h>

#include <algorithm>
#include <limits>

#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

namespace {

constexpr uint64_t kLow = 0xffffffffull;
// Top bit of a counter's lower half: the node has been queued in this epoch, so no second thread
// may queue it.
constexpr uint32_t kQueued = 0x80000000u;
constexpr int32_t kEvenBusy = 1;
constexpr int32_t kPaused = 2;
constexpr int32_t kOddBusy = 4;
// Acts as a try-lock: one thread at a time may start an ahead block.
constexpr int32_t kStarting = 8;

uint32_t epochOf(uint64_t word) { return static_cast<uint32_t>(word >> 32); }
uint32_t indexOf(uint64_t word) { return static_cast<uint32_t>(word & kLow); }
uint64_t ticket(uint32_t epoch, uint32_t index) { return (static_cast<uint64_t>(epoch) << 32) | index; }
int32_t busyBit(int32_t row) { return row == 0 ? kEvenBusy : kOddBusy; }

void setFlushToZero() {
  // The control register belongs to each thread, so every worker sets it for itself. The bits
  // flush denormal results to zero and treat denormal inputs as zero.
  const unsigned mode = _mm_getcsr();
  if ((mode & 0x8040u) != 0x8040u) _mm_setcsr(mode | 0x8040u);
}

template <typename T>
std::unique_ptr<std::atomic<T>[]> atomics(size_t count) {
  // Allocates at least one element, so an empty plan still gets a valid array.
  auto out = std::make_unique<std::atomic<T>[]>(std::max<size_t>(count, 1));
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) out[i].store(T{}, std::memory_order_relaxed);
  return out;
}

std::atomic<WorkerHook> workerHook{nullptr};

}  // namespace

void setWorkerHook(WorkerHook hook) { workerHook.store(hook); }

void Scheduler::Queue::arm(uint32_t epoch, int32_t count) {
  // The counts are set before the release stores that open the queue. Between the head and tail
  // stores the epochs differ, which claim takes as empty. Slots need no clearing, because their
  // old epochs no longer match.
  remaining.store(count, std::memory_order_relaxed);
  running.store(count, std::memory_order_relaxed);
  head.store(ticket(epoch, 0), std::memory_order_release);
  tail.store(ticket(epoch, 0), std::memory_order_release);
}

void Scheduler::Queue::push(int32_t index) {
  // The tail's increment reserves a slot that the next line fills. In epoch 5 with tail index 2,
  // node 7 puts (5, 8) into slot 2. A node is pushed at most once per epoch, so one slot per node
  // is enough.
  const uint64_t t = tail.fetch_add(1, std::memory_order_acq_rel);
  slots[indexOf(t)].store(ticket(epochOf(t), static_cast<uint32_t>(index) + 1), std::memory_order_release);
}

int32_t Scheduler::Queue::claim() {
  uint64_t h = head.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t t = tail.load(std::memory_order_acquire);
    // A result of -1 means nothing can be claimed now, not that the block is finished; callers try
    // again or look elsewhere.
    if (epochOf(h) != epochOf(t) || indexOf(t) <= indexOf(h)) return -1;
    const uint64_t slot = slots[indexOf(h)].load(std::memory_order_acquire);
    if (epochOf(slot) != epochOf(h)) return -1;  // the push is not visible yet
    // The head carries the epoch, so a claim begun before the queue was armed again fails here and
    // starts over with the reloaded head.
    if (head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return indexOf(slot) == 0 ? -1 : static_cast<int32_t>(indexOf(slot) - 1);
    }
  }
}

// Only a hint: it can be true while a push has reserved its slot but not filled it, and claim
// still returns -1.
bool Scheduler::Queue::hasWork() const {
  const uint64_t h = head.load(std::memory_order_acquire);
  const uint64_t t = tail.load(std::memory_order_acquire);
  return epochOf(h) == epochOf(t) && indexOf(t) > indexOf(h);
}

Scheduler::Scheduler() = default;

Scheduler::~Scheduler() = default;

// Replaces the plans and the arrays that the block and worker loops index without a lock, so no
// thread may be running nodes meanwhile. It also allocates.
void Scheduler::prepare(const NodeGraph& graph, const SchedulerSettings& settings, NodeRunner run, void* ctx) {
  runner = run;
  context = ctx;
  threadCount = settings.threads;
  ahead = settings.ahead;
  period = settings.periodNs;
  spin = settings.spinNs;
  spinToDeadline = settings.spinToDeadline;
  blockDeadline.store(0, std::memory_order_relaxed);
  live = graph.livePlan;
  aheadPlan = graph.aheadPlan;
  const size_t n = aheadPlan.order.size();
  // A node's next block also waits for its own block and for the tracks it
  // feeds, which share state with it.
  fullInDegree.assign(n, 0);
  std::vector<std::vector<int32_t>> waitersOf(n);
  for (size_t p = 0; p < n; ++p) {
    // The extra count stands for the node's own previous block. A node with two predecessors that
    // feeds one track and one bus gets 2 + 1 + 1 = 4, as the bus adds nothing.
    fullInDegree[p] = aheadPlan.inDegree[p] + 1;
    for (int32_t k = aheadPlan.successorOffsets[p]; k < aheadPlan.successorOffsets[p + 1]; ++k) {
      const int32_t s = aheadPlan.successors[static_cast<size_t>(k)];
      const NodeKind kind = graph.nodes[static_cast<size_t>(aheadPlan.order[static_cast<size_t>(s)])].kind;
      if (kind == NodeKind::track || kind == NodeKind::trackInput) {
        ++fullInDegree[p];
        waitersOf[static_cast<size_t>(s)].push_back(static_cast<int32_t>(p));
      }
    }
  }
  // Flattens the lists: the waiters of p lie from waiterOffsets[p] up to waiterOffsets[p + 1].
  // They are the nodes whose next block may proceed once p has finished this one.
  waiterOffsets.assign(n + 1, 0);
  waiters.clear();
  for (size_t p = 0; p < n; ++p) {
    waiters.insert(waiters.end(), waitersOf[p].begin(), waitersOf[p].end());
    waiterOffsets[p + 1] = static_cast<int32_t>(waiters.size());
  }

  liveCounters = atomics<int32_t>(live.order.size());
  liveQueue.slots = atomics<uint64_t>(live.order.size());
  liveQueue.size = static_cast<int32_t>(live.order.size());
  liveQueue.arm(0, 0);
  liveEpoch = 0;
  liveFinish.block.store(-1, std::memory_order_relaxed);
  aheadFinish = std::make_unique<Finish[]>(kFinishes);
  wait = BlockWait{};
  epochCounter = 0;
  for (Row& row : rows) {
    row.queue.slots = atomics<uint64_t>(n);
    row.queue.size = static_cast<int32_t>(n);
    row.queue.arm(0, 0);
    row.counters = atomics<uint64_t>(n);
    row.published.store(0, std::memory_order_relaxed);
    row.epoch = 0;
    row.block.store(settings.firstBlock - 1, std::memory_order_relaxed);
  }
  currentBlock.store(settings.firstBlock, std::memory_order_relaxed);
  lastStarted.store(settings.firstBlock - 1, std::memory_order_relaxed);
  highestCompleted.store(settings.firstBlock - 1, std::memory_order_relaxed);
  flags.store(0, std::memory_order_relaxed);
  aheadLimit.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
  stopped.store(true, std::memory_order_relaxed);
  stopFlag.store(false, std::memory_order_relaxed);
  aheadWaitCount.store(0, std::memory_order_relaxed);
  overlapped.store(0, std::memory_order_relaxed);
  perThread = std::make_unique<ThreadStats[]>(static_cast<size_t>(std::max(threadCount, 1)));
  wakeDelays = atomics<uint64_t>(kWakeBuckets);
  lastWorked = 0;
  idleBlocks = 0;
  isQuiet = false;
}

void Scheduler::wakeOne() {
  // The count rises before the sleepers are checked. A worker that read the old count but is not
  // yet asleep then returns from its wait at once, so skipping the notify loses no wake.
  wakeCounter.fetch_add(1, std::memory_order_acq_rel);
  if (sleepers.load(std::memory_order_acquire) > 0) {
    wokenAt.store(steadyNowNs(), std::memory_order_relaxed);
    wakeCounter.notify_one();
  }
}

void Scheduler::wakeAll() {
  wakeCounter.fetch_add(1, std::memory_order_acq_rel);
  if (sleepers.load(std::memory_order_acquire) > 0) {
    wokenAt.store(steadyNowNs(), std::memory_order_relaxed);
    wakeCounter.notify_all();
  }
}

int64_t Scheduler::wakeDelayPercentile(double q) const {
  if (!wakeDelays) return 0;
  uint64_t total = 0;
  for (int32_t k = 0; k < kWakeBuckets; ++k) total += wakeDelays[static_cast<size_t>(k)].load(std::memory_order_relaxed);
  if (total == 0) return 0;
  // Buckets are 1000 ns wide and the result is the upper edge of the bucket that passes the wanted
  // count. With 100 samples and q = 0.5, a running sum that first exceeds 50 in bucket 7 gives
  // 8000 ns.
  const auto wanted = static_cast<uint64_t>(q * static_cast<double>(total));
  uint64_t seen = 0;
  for (int32_t k = 0; k < kWakeBuckets; ++k) {
    seen += wakeDelays[static_cast<size_t>(k)].load(std::memory_order_relaxed);
    if (seen > wanted) return static_cast<int64_t>(k + 1) * 1000;
  }
  return static_cast<int64_t>(kWakeBuckets) * 1000;
}

void Scheduler::clearWakeDelays() {
  if (!wakeDelays) return;
  for (int32_t k = 0; k < kWakeBuckets; ++k) wakeDelays[static_cast<size_t>(k)].store(0, std::memory_order_relaxed);
}

void Scheduler::askStop() {
  // The flag is set before the count changes, so a worker woken by the change finds it. The notify
  // does not depend on the sleeper count.
  stopFlag.store(true, std::memory_order_release);
  wakeCounter.fetch_add(1, std::memory_order_acq_rel);
  wakeCounter.notify_all();
}

void Scheduler::setStopped(bool value) {
  // An unchanged value is not written, which spares the readers' cache line.
  if (stopped.load(std::memory_order_relaxed) != value) stopped.store(value, std::memory_order_relaxed);
}

void Scheduler::backOff(Backoff& w) const {
  if (w.since < 0) w.since = steadyNowNs();
  // Spins with a pause until one period has passed since the block's start, then yields the
  // processor, as the thread it waits for may need it. The clock is read for this only every 32
  // attempts.
  if (w.late) {
    sched_yield();
  } else {
    _mm_pause();
  }
  if (++w.attempts % 32 == 0 && !w.late && steadyNowNs() - w.blockStartNs >= period) w.late = true;
}

void Scheduler::claimed(Backoff& w) {
  if (w.since >= 0) stopWaiting(w);
}

// Closes one stretch of waiting. Time spent running nodes between stretches is not counted in
// waited.
void Scheduler::stopWaiting(Backoff& w) {
  if (w.since < 0) return;
  w.waited += std::max<int64_t>(0, steadyNowNs() - w.since);
  w.since = -1;
}

void Scheduler::recordFinish(Finish& f, int64_t b, int32_t thread, int64_t startNs) {
  f.block.store(b, std::memory_order_relaxed);
  f.startNs.store(startNs, std::memory_order_relaxed);
  f.thread.store(thread, std::memory_order_relaxed);
}

void Scheduler::noteFinish(const Finish& f, int64_t b) {
  // The slot may hold another block's record, since ahead blocks share slots by remainder; then
  // the wait record stays as it was.
  if (f.block.load(std::memory_order_relaxed) != b) return;
  wait.lastThread = f.thread.load(std::memory_order_relaxed);
  wait.lastStartNs = f.startNs.load(std::memory_order_relaxed);
}

bool Scheduler::runLive(int32_t thread) {
  const int32_t i = liveQueue.claim();
  if (i < 0) return false;
  const int64_t b = liveBlock.load(std::memory_order_relaxed);
  perThread[static_cast<size_t>(thread)].run.fetch_add(1, std::memory_order_relaxed);
  const int64_t began = steadyNowNs();
  runner(context, live.order[static_cast<size_t>(i)], b, thread, began);
  // Recorded before the completion below publishes it.
  if (liveQueue.running.fetch_sub(1, std::memory_order_acq_rel) == 1) recordFinish(liveFinish, b, thread, began);
  for (int32_t k = live.successorOffsets[static_cast<size_t>(i)]; k < live.successorOffsets[static_cast<size_t>(i) + 1];
       ++k) {
    const int32_t s = live.successors[static_cast<size_t>(k)];
    // Exactly one thread sees the counter go from 1 to 0, so each successor is queued once.
    if (liveCounters[static_cast<size_t>(s)].fetch_sub(1, std::memory_order_acq_rel) == 1) liveQueue.push(s);
  }
  // Comes last: runBlock returns once this reaches zero and may arm the queue again, so no push of
  // this block may follow.
  liveQueue.remaining.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

bool Scheduler::decrement(Row& row, int32_t s, uint32_t e) {
  std::atomic<uint64_t>& counter = row.counters[static_cast<size_t>(s)];
  uint64_t word = counter.load(std::memory_order_seq_cst);
  for (;;) {
    // A word from another epoch counts as untouched and starts from the full in-degree. That lets
    // one block lower the next block's counters before that block starts: a stale word of epoch 4
    // with full in-degree 3 becomes (6, 2) for epoch 6.
    const bool current = epochOf(word) == e;
    const uint32_t count = current ? (indexOf(word) & ~kQueued) : static_cast<uint32_t>(fullInDegree[static_cast<size_t>(s)]);
    const uint32_t queued = current ? (indexOf(word) & kQueued) : 0u;
    const uint64_t next = ticket(e, queued | (count - 1));
    if (counter.compare_exchange_weak(word, next, std::memory_order_seq_cst)) return count == 1 && queued == 0;
  }
}

void Scheduler::queueIfReady(Row& row, int32_t s, uint32_t e) {
  // The finishing thread lowers the counter and then reads published; the starting thread
  // publishes and then tries the counter. With sequentially consistent order at least one of them
  // sees the other's step, and the exchange lets only one push.
  if (row.published.load(std::memory_order_seq_cst) != e) return;
  uint64_t expected = ticket(e, 0);
  if (row.counters[static_cast<size_t>(s)].compare_exchange_strong(expected, ticket(e, kQueued),
                                                                   std::memory_order_seq_cst)) {
    row.queue.push(s);
  }
}

void Scheduler::completeAhead(int32_t p, int32_t r, uint32_t e) {
  Row& row = rows[r];
  const auto pi = static_cast<size_t>(p);
  for (int32_t k = aheadPlan.successorOffsets[pi]; k < aheadPlan.successorOffsets[pi + 1]; ++k) {
    const int32_t s = aheadPlan.successors[static_cast<size_t>(k)];
    if (decrement(row, s, e)) queueIfReady(row, s, e);
  }
  Row& next = rows[r ^ 1];
  // Epochs rise by one per started block, so the neighbouring row's next block is e + 1, even if
  // it has not started yet.
  if (decrement(next, p, e + 1)) queueIfReady(next, p, e + 1);
  for (int32_t k = waiterOffsets[pi]; k < waiterOffsets[pi + 1]; ++k) {
    const int32_t i = waiters[static_cast<size_t>(k)];
    if (decrement(next, i, e + 1)) queueIfReady(next, i, e + 1);
  }
  // Lowered only after the counters in both rows are done. The busy bit therefore clears when no
  // thread will touch them for this block, and startAheadBlock relies on that to reset counters
  // with plain stores.
  if (row.queue.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const int64_t d = row.block.load(std::memory_order_relaxed);
    int64_t seen = highestCompleted.load(std::memory_order_relaxed);
    // Raises the mark but never lowers it, and does so before the busy bit clears, so holdAhead
    // reads a settled value.
    while (seen < d && !highestCompleted.compare_exchange_weak(seen, d, std::memory_order_acq_rel)) {
    }
    flags.fetch_and(~busyBit(r), std::memory_order_acq_rel);
  }
}

bool Scheduler::runAhead(int32_t r, int32_t thread, bool wake) {
  Row& row = rows[r];
  const uint64_t h = row.queue.head.load(std::memory_order_acquire);
  const int32_t i = row.queue.claim();
  if (i < 0) return false;
  // The claim took a slot of the head's epoch or later; the row's epoch is
  // fixed while any of its nodes is unfinished.
  (void)h;
  const uint32_t e = row.published.load(std::memory_order_acquire);
  const int64_t d = row.block.load(std::memory_order_relaxed);
  // Passes the wake along: a worker that got a node rouses one more if work is still queued. While
  // stopped, the furthest block is left out: with current block 10 and ahead 4, block 14 wakes no
  // one.
  if (wake && sleepers.load(std::memory_order_acquire) > 0 &&
      (rows[0].queue.hasWork() || rows[1].queue.hasWork()) &&
      (!stopped.load(std::memory_order_relaxed) || d < currentBlock.load(std::memory_order_relaxed) + ahead)) {
    wakeOne();
  }
  perThread[static_cast<size_t>(thread)].run.fetch_add(1, std::memory_order_relaxed);
  const int64_t began = steadyNowNs();
  runner(context, aheadPlan.order[static_cast<size_t>(i)], d, thread, began);
  if (row.queue.running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    recordFinish(aheadFinish[static_cast<size_t>(d % kFinishes)], d, thread, began);
  }
  completeAhead(i, r, e);
  return true;
}

// Makes the same tests as startAheadBlock without taking the starting flag, so a true result is
// only a hint.
bool Scheduler::aheadCouldStart() const {
  if (aheadPlan.order.empty()) return false;
  const int32_t f = flags.load(std::memory_order_acquire);
  if ((f & (kPaused | kStarting)) != 0) return false;
  const int64_t last = lastStarted.load(std::memory_order_acquire);
  const int64_t d = last + 1;
  const int32_t r = static_cast<int32_t>(d & 1);
  if ((f & busyBit(r)) != 0) return false;
  if ((f & busyBit(r ^ 1)) != 0 && ahead == 0) return false;
  // With current block 10 and ahead 4, block 14 may still start after 13, but 15 must wait for the
  // device to move on.
  return last < currentBlock.load(std::memory_order_acquire) + ahead &&
         d < aheadLimit.load(std::memory_order_relaxed);
}

bool Scheduler::startAheadBlock() {
  if (aheadPlan.order.empty()) return false;
  int32_t f = flags.load(std::memory_order_acquire);
  do {
    // Gives up instead of waiting when the rows are paused or another thread is starting a block.
    if ((f & (kPaused | kStarting)) != 0) return false;
  } while (!flags.compare_exchange_weak(f, f | kStarting, std::memory_order_acq_rel, std::memory_order_acquire));
  const int64_t last = lastStarted.load(std::memory_order_acquire);
  const int64_t d = last + 1;
  const int32_t r = static_cast<int32_t>(d & 1);
  f = flags.load(std::memory_order_acquire);
  const bool otherBusy = (f & busyBit(r ^ 1)) != 0;
  // Tested again under the starting flag, because the rows and marks may have changed before it
  // was taken.
  if ((f & busyBit(r)) != 0 || (otherBusy && ahead == 0) ||
      last >= currentBlock.load(std::memory_order_acquire) + ahead ||
      d >= aheadLimit.load(std::memory_order_relaxed)) {
    flags.fetch_and(~kStarting, std::memory_order_release);
    return false;
  }
  Row& row = rows[r];
  row.block.store(d, std::memory_order_relaxed);
  flags.fetch_or(busyBit(r), std::memory_order_acq_rel);
  const uint32_t e = ++epochCounter;
  row.epoch = e;
  const size_t n = aheadPlan.order.size();
  // With the other row idle there is no earlier block to wait for, so the plain in-degrees apply.
  // If it is busy, its threads may already have lowered these counters, and a store would wipe
  // that out.
  if (!otherBusy) {
    for (size_t i = 0; i < n; ++i) {
      row.counters[i].store(ticket(e, static_cast<uint32_t>(aheadPlan.inDegree[i])), std::memory_order_relaxed);
    }
  }
  // The queue is armed before the epoch is published, because a finishing thread that sees the
  // epoch may push at once.
  row.queue.arm(e, static_cast<int32_t>(n));
  row.published.exchange(e, std::memory_order_seq_cst);
  for (int32_t root : aheadPlan.roots) queueIfReady(row, root, e);
  if (otherBusy) {
    overlapped.fetch_add(1, std::memory_order_relaxed);
    // Tries the remaining nodes too; one that is not at zero or is already queued fails the
    // exchange and is left alone.
    for (size_t i = 0; i < n; ++i) {
      if (aheadPlan.inDegree[i] > 0) queueIfReady(row, static_cast<int32_t>(i), e);
    }
  }
  // Updated before the starting flag clears, so the next starter counts on from this block.
  lastStarted.store(d, std::memory_order_release);
  flags.fetch_and(~kStarting, std::memory_order_release);
  return true;
}

bool Scheduler::claimAndRun(int32_t thread) {
  if (runLive(thread)) return true;
  // The row of the oldest unfinished block goes first, since the device needs it soonest: with 11
  // completed, block 12 is in row 0. Live nodes come before both rows.
  const auto older = static_cast<int32_t>((highestCompleted.load(std::memory_order_acquire) + 1) & 1);
  if (runAhead(older, thread, thread != 0)) return true;
  if (runAhead(older ^ 1, thread, thread != 0)) return true;
  return startAheadBlock();
}

// Tells a worker whether the device still waits for something, which makes spinning worthwhile. A
// stopped transport counts as finished.
bool Scheduler::blockUnfinished() const {
  if (stopped.load(std::memory_order_relaxed)) return false;
  return liveQueue.remaining.load(std::memory_order_acquire) != 0 ||
         (!aheadPlan.order.empty() &&
          highestCompleted.load(std::memory_order_acquire) <= currentBlock.load(std::memory_order_acquire));
}

bool Scheduler::anyWork() const {
  return liveQueue.hasWork() || rows[0].queue.hasWork() || rows[1].queue.hasWork() || aheadCouldStart();
}

void Scheduler::runBlock(int64_t b, int64_t blockStartNs, bool workers) {
  // Half a period after the block's start; a period of 1,333,333 ns gives 666,666 ns.
  blockDeadline.store(blockStartNs + period / 2, std::memory_order_relaxed);
  // Moving the current block on is what allows workers to start one further ahead block.
  currentBlock.store(b, std::memory_order_release);
  const bool wake = workers && !(isQuiet && stopped.load(std::memory_order_relaxed));
  const size_t liveCount = live.order.size();
  if (liveCount > 0) {
    liveBlock.store(b, std::memory_order_relaxed);
    ++liveEpoch;
    // Counters and block number are set before the roots are pushed, because a worker can run a
    // root as soon as it is queued.
    for (size_t i = 0; i < liveCount; ++i) liveCounters[i].store(live.inDegree[i], std::memory_order_relaxed);
    liveQueue.arm(liveEpoch, static_cast<int32_t>(liveCount));
    for (int32_t root : live.roots) liveQueue.push(root);
    if (wake) wakeAll();
  }
  Backoff w;
  w.blockStartNs = blockStartNs;
  wait = BlockWait{};
  if (!aheadPlan.order.empty()) {
    if (highestCompleted.load(std::memory_order_acquire) < b) {
      // Counts blocks whose ahead part was late. With ahead at 0 it is never early, so those waits
      // are left out.
      if (ahead > 0 && wake) aheadWaitCount.fetch_add(1, std::memory_order_relaxed);
      // The device thread helps with ahead nodes instead of only waiting, so the block also
      // completes without workers.
      while (highestCompleted.load(std::memory_order_acquire) < b) {
        const auto older = static_cast<int32_t>((highestCompleted.load(std::memory_order_acquire) + 1) & 1);
        if (runAhead(older, 0, false) || runAhead(older ^ 1, 0, false)) {
          claimed(w);
          continue;
        }
        if (startAheadBlock()) {
          claimed(w);
          if (wake) wakeAll();
          continue;
        }
        backOff(w);
      }
      stopWaiting(w);
    }
    noteFinish(aheadFinish[static_cast<size_t>(b % kFinishes)], b);
  }
  if (liveCount > 0) {
    // These nodes were held back until the ahead block completed. Each gets a single decrement,
    // however many ahead nodes feed it, so its in-degree must count them as one.
    for (int32_t i : live.aheadFed) {
      if (liveCounters[static_cast<size_t>(i)].fetch_sub(1, std::memory_order_acq_rel) == 1) liveQueue.push(i);
    }
    if (!live.aheadFed.empty() && wake) wakeAll();
    while (liveQueue.remaining.load(std::memory_order_acquire) > 0) {
      if (runLive(0)) {
        claimed(w);
      } else {
        backOff(w);
      }
    }
    stopWaiting(w);
    noteFinish(liveFinish, b);
  }
  wait.waitedNs = w.waited;
}

void Scheduler::endBlock(bool playing, bool workers) {
  if (!workers) return;
  uint64_t worked = 0;
  for (int32_t t = 0; t < threadCount; ++t) worked += perThread[static_cast<size_t>(t)].worked.load(std::memory_order_relaxed);
  // Counts blocks in a row without playback or new work. With ahead at 4 the sixth such block
  // makes the scheduler quiet, and runBlock stops waking workers while the transport is stopped.
  idleBlocks = !playing && worked == lastWorked ? idleBlocks + 1 : 0;
  lastWorked = worked;
  isQuiet = !playing && idleBlocks > ahead + 1;
  // A worker also goes on when only the next ahead block could start, so
  // the rows keep `ahead` blocks in hand instead of waiting for the device.
  if (!isQuiet && ahead > 0 && !aheadPlan.order.empty() &&
      (rows[0].queue.hasWork() || rows[1].queue.hasWork() || aheadCouldStart())) {
    wakeOne();
  }
}

int64_t Scheduler::holdAhead(int64_t blockStartNs) {
  if (aheadPlan.order.empty()) return highestCompleted.load(std::memory_order_acquire);
  flags.fetch_or(kPaused, std::memory_order_acq_rel);
  Backoff w;
  w.blockStartNs = blockStartNs;
  // Pausing prevents new starts, but a start already under way still adds a block, so its flag is
  // awaited too. Queued nodes keep running here, and the pause lasts until resumeAhead.
  while ((flags.load(std::memory_order_acquire) & (kEvenBusy | kOddBusy | kStarting)) != 0) {
    const auto older = static_cast<int32_t>((highestCompleted.load(std::memory_order_acquire) + 1) & 1);
    if (runAhead(older, 0, false) || runAhead(older ^ 1, 0, false)) continue;
    backOff(w);
  }
  return highestCompleted.load(std::memory_order_acquire);
}

void Scheduler::resumeAhead() {
  if (!aheadPlan.order.empty()) flags.fetch_and(~kPaused, std::memory_order_acq_rel);
}

// Moves both marks back so the blocks after keep are started again: with 14 completed and keep 10,
// block 11 is next. The separate loads and stores need idle rows, so call it between holdAhead and
// resumeAhead.
void Scheduler::discardAhead(int64_t keep) {
  if (highestCompleted.load(std::memory_order_relaxed) > keep) highestCompleted.store(keep, std::memory_order_release);
  if (lastStarted.load(std::memory_order_relaxed) > keep) lastStarted.store(keep, std::memory_order_release);
}

void Scheduler::workerLoop(int32_t index) {
  // Read once, so the same hook gets both the start and the end call even if it is replaced
  // meanwhile.
  const WorkerHook hook = workerHook.load();
  if (hook != nullptr) hook(true);
  runWorker(index);
  if (hook != nullptr) hook(false);
}

void Scheduler::runWorker(int32_t index) {
  setFlushToZero();
  if (stopFlag.load(std::memory_order_acquire)) return;
  ThreadStats& mine = perThread[static_cast<size_t>(index)];
  bool busy = false;
  int64_t busySince = 0;
  for (;;) {
    if (claimAndRun(index)) {
      if (!busy) {
        // Busy time is measured over a whole run of claims, not per node.
        busySince = steadyNowNs();
        busy = true;
      }
      if (stopFlag.load(std::memory_order_acquire)) break;
      continue;
    }
    if (busy) {
      mine.busyNs.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, steadyNowNs() - busySince)),
                            std::memory_order_relaxed);
      busy = false;
    }
    bool found = false;
    if (blockUnfinished()) {
      int64_t until = steadyNowNs() + spin;
      // The spin lasts at least the configured time and is extended to the deadline when that lies
      // later.
      if (spinToDeadline) until = std::max(until, blockDeadline.load(std::memory_order_relaxed));
      while (!found && steadyNowNs() < until) {
        for (int k = 0; k < 32; ++k) _mm_pause();
        if (stopFlag.load(std::memory_order_acquire)) return;
        found = anyWork();
        // Past the block, a deadline's spin has nothing left to wait for.
        if (!found && spinToDeadline && !blockUnfinished()) break;
      }
    }
    if (found) continue;
    // The count is read before the last look for work. Work queued after that look changes the
    // count, so the wait below returns at once instead of sleeping through it.
    const uint32_t seen = wakeCounter.load(std::memory_order_acquire);
    if (anyWork()) continue;
    if (stopFlag.load(std::memory_order_acquire)) break;
    sleepers.fetch_add(1, std::memory_order_acq_rel);
    wakeCounter.wait(seen, std::memory_order_acquire);
    sleepers.fetch_sub(1, std::memory_order_acq_rel);
    // Measured from the latest wake stamp. A delay of 2500 ns goes to bucket 2, and the last
    // bucket takes all longer ones.
    const int64_t delay = steadyNowNs() - wokenAt.load(std::memory_order_relaxed);
    if (delay >= 0) {
      const auto bucket = static_cast<size_t>(std::min<int64_t>(delay / 1000, kWakeBuckets - 1));
      wakeDelays[bucket].fetch_add(1, std::memory_order_relaxed);
    }
    if (stopFlag.load(std::memory_order_acquire)) break;
  }
}

}  // namespace zent::engine::live
