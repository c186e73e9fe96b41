// The process-wide pool of worker threads that live engines borrow.
//
// Engines come and go with every graph generation; their workers do not.
// leaseWorkers hands `count` pool threads one job each (making threads only
// when the pool has too few idle ones); each thread runs the job once and
// goes back to the pool. Pool threads are detached and live until the
// process exits. A thread keeps its RealtimeScope between jobs and builds it
// again only when the real-time flag, the period or the audio workgroup
// generation changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/realtime/realtime_scope.h"

namespace zent::engine::live {

struct WorkerParams {
  bool realtime = false;  // run the job inside a RealtimeScope
  int64_t periodNs = 0;   // the engine's block period
};

// Called once on each leased thread with its index (1 to count; 0 is the
// caller's own thread) and the thread's scope, null when not real-time. It
// runs until its owner tells it to stop.
using WorkerJob = std::function<void(int32_t index, const RealtimeScope* scope)>;

class WorkerLease {
 public:
  // Releases first when release was not called.
  virtual ~WorkerLease() = default;
  // Returns once every thread of the lease has returned from this lease's
  // job; it does not ask the job to stop. A second call returns at once.
  virtual void release() = 0;
  // Threads the lease holds.
  virtual int32_t size() const = 0;
};

// Lends `count` threads, each already handed the job (a count below 1 gives
// an empty lease and touches no pool). Any thread; blocks only on the pool
// mutex. When a thread cannot be made, returns false with
// "cannot start the engine's worker threads": `out` then holds the threads
// that did get the job (their owner stops the job and releases them as
// usual) and the pool keeps no record of the failed one.
bool leaseWorkers(std::unique_ptr<WorkerLease>& out, int32_t count, const WorkerParams& params,
                  const WorkerJob& job, std::string& error);

// Threads the pool holds, idle or busy.
int32_t workerPoolSize();

// Test seam: the nth thread creation from now fails (1 = the next one);
// 0 switches it off.
void failWorkerThreadCreation(int32_t nth);

}  // namespace zent::engine::live
