/*
 * Lends long-lived threads to engines and takes them back through counters instead of joins.
 * leaseWorkers stores a job in each chosen thread's record under the pool mutex, then moves that
 * record's wake counter. workerMain copies the record, runs the job, marks itself idle and
 * publishes the lease's sequence in done, which is what Lease::release waits for. The record's
 * plain fields are therefore written only while its thread is idle.
 */
#include "engine/live/engine/worker_pool.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace zent::engine::live {

namespace {

struct PoolThread {
  std::atomic<bool> busy{false};
  std::atomic<uint32_t> wake{0};
  std::atomic<uint32_t> done{0};
  // Written under the pool mutex before `wake` moves; read by the thread
  // after it saw `wake` move.
  uint32_t leaseSequence = 0;
  int32_t index = 0;
  WorkerParams params;
  WorkerJob job;
};

struct WorkerPool {
  std::mutex mutex;
  std::vector<PoolThread*> threads;  // creation order; only grows
};

WorkerPool& pool() {
  static WorkerPool* const instance = new WorkerPool;  // lives until the process exits
  return *instance;
}

std::atomic<int32_t> failingCreation{0};

// The scope a pool thread keeps between jobs.
struct KeptScope {
  std::optional<RealtimeScope> scope;
  bool realtime = false;
  int64_t periodNs = 0;
  int32_t generation = 0;

  const RealtimeScope* forJob(const WorkerParams& p) {
    // A non-real-time thread has no scope, so the scope is looked into only after the real-time
    // tests have passed. A scope whose thread class reads "demoted" is built again even with
    // unchanged parameters.
    const bool keep = p.realtime == realtime &&
                      (!realtime || (p.periodNs == periodNs &&
                                     generation == audioWorkgroupGeneration() &&
                                     std::strcmp(scope->threadClass(), "demoted") != 0));
    if (!keep) {
      scope.reset();
      if (p.realtime) {
        // Read before the scope is built: if the generation moves meanwhile, the older number
        // stays here and the next job rebuilds.
        generation = audioWorkgroupGeneration();
        scope.emplace(p.periodNs, p.periodNs / 2);
      }
      realtime = p.realtime;
      periodNs = p.periodNs;
    }
    return scope ? &*scope : nullptr;
  }
};

void workerMain(PoolThread* record) {
  nameThisThread("zent-worker");
  uint32_t seen = 0;
  KeptScope kept;
  for (;;) {
    record->wake.wait(seen);
    seen = record->wake.load();
    WorkerJob job = std::move(record->job);
    record->job = nullptr;
    const WorkerParams params = record->params;
    // Kept as a local because the record can be leased again, with a higher sequence, as soon as
    // busy clears.
    const uint32_t sequence = record->leaseSequence;
    const int32_t index = record->index;
    job(index, kept.forJob(params));
    // Destroys the job's captures before done moves, so none of this copy is left when release
    // returns.
    job = nullptr;
    // Cleared before done, so that an owner who releases and leases again at once finds this
    // thread idle.
    record->busy.store(false);
    record->done.store(sequence);
    record->done.notify_all();
  }
}

class Lease final : public WorkerLease {
 public:
  struct Entry {
    PoolThread* thread;
    uint32_t sequence;
  };
  std::vector<Entry> entries;
  bool released = false;

  ~Lease() override { release(); }

  void release() override {
    if (released) return;
    for (const Entry& e : entries) {
      // The signed difference survives the counter's wrap: done 0xFFFFFFFF against sequence 0
      // gives -1 and still waits. A thread already on a later lease gives a positive number and
      // passes.
      for (uint32_t d = e.thread->done.load(); static_cast<int32_t>(d - e.sequence) < 0;
           d = e.thread->done.load()) {
        e.thread->done.wait(d);
      }
    }
    released = true;
  }

  int32_t size() const override { return static_cast<int32_t>(entries.size()); }

  // Under the pool mutex.
  void assign(PoolThread* t, int32_t index, const WorkerParams& params, const WorkerJob& job) {
    t->busy.store(true);
    t->index = index;
    t->params = params;
    t->job = job;
    entries.push_back({t, ++t->leaseSequence});
  }
};

bool creationFails() {
  int32_t n = failingCreation.load();
  // A failed exchange reloads n. Armed with 3, successive calls take 3, 2 and 1, and only the one
  // that took 1 reports failure.
  while (n > 0 && !failingCreation.compare_exchange_weak(n, n - 1)) {
  }
  return n == 1;
}

}  // namespace

bool leaseWorkers(std::unique_ptr<WorkerLease>& out, int32_t count, const WorkerParams& params,
                  const WorkerJob& job, std::string& error) {
  auto lease = std::make_unique<Lease>();
  // Dropping an earlier lease waits for its threads, so it happens before the mutex is taken.
  out.reset();
  if (count < 1) {
    out = std::move(lease);
    return true;
  }
  // Reserved up front so that assign cannot fail on growing the list after it has marked a thread
  // busy.
  lease->entries.reserve(static_cast<size_t>(count));
  WorkerPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  int32_t index = 1;
  for (PoolThread* t : p.threads) {
    if (index > count) break;
    if (t->busy.load()) continue;
    lease->assign(t, index++, params, job);
  }
  bool started = true;
  std::vector<PoolThread*> woken;
  for (; index <= count; ++index) {
    auto* t = new PoolThread;
    try {
      if (creationFails()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(workerMain, t).detach();
    } catch (const std::system_error&) {
      delete t;  // never seen by any thread
      started = false;
      break;
    }
    p.threads.push_back(t);
    lease->assign(t, index, params, job);
  }
  // Wake every assigned thread once all assignments are stored.
  for (const Lease::Entry& e : lease->entries) {
    // Publishes the plain fields assign wrote. A new thread that has not yet reached its wait
    // finds wake at 1, not the 0 it starts from, and goes straight on.
    e.thread->wake.fetch_add(1);
    e.thread->wake.notify_one();
  }
  out = std::move(lease);
  if (!started) error = "cannot start the engine's worker threads";
  return started;
}

int32_t workerPoolSize() {
  WorkerPool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return static_cast<int32_t>(p.threads.size());
}

void failWorkerThreadCreation(int32_t nth) { failingCreation.store(nth < 0 ? 0 : nth); }

}  // namespace zent::engine::live
