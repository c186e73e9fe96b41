// The worker pool: threads reused across leases and named, indices within a lease,
// release waiting for a running job, the scope each job gets, and a thread
// that cannot be made.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine/worker_pool.h"

namespace zent::engine::live {
namespace {

// What the jobs of one lease saw.
struct Seen {
  // Jobs on several workers fill these containers at once. The tests read them without the lock,
  // which is sound only after release has waited for every job.
  std::mutex mutex;
  std::set<int32_t> indices;
  std::set<std::thread::id> threads;
  std::set<std::string> names;  // as tracers show the threads
  std::vector<const RealtimeScope*> scopes;
  // Copied while the job runs; -1 marks a job that got no scope.
  std::vector<int64_t> computations;
  std::vector<const AudioWorkgroup*> workgroups;
  std::atomic<int32_t> finished{0};

  // The job keeps a pointer to this object, so a Seen has to outlive the lease that runs its job.
  WorkerJob job() {
    return [this](int32_t index, const RealtimeScope* scope) {
      std::lock_guard<std::mutex> lock(mutex);
      indices.insert(index);
      threads.insert(std::this_thread::get_id());
      // Linux thread names take at most 15 characters and a terminator.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      names.insert(name);
      scopes.push_back(scope);
      computations.push_back(scope ? scope->computation() : -1);
      workgroups.push_back(scope ? scope->workgroup() : nullptr);
      finished.fetch_add(1);
    };
  }
};

// A job that runs until the test lets it go.
struct Gate {
  std::atomic<bool> open{false};
  // Lets a test wait until the jobs are really inside the gate before it looks at what a release
  // does.
  std::atomic<int32_t> running{0};
  WorkerJob job() {
    return [this](int32_t, const RealtimeScope*) {
      running.fetch_add(1);
      while (!open.load()) open.wait(false);
    };
  }
  // The flag is set before the wake-up, so a woken worker finds it true. All are notified because
  // several workers can wait on one gate.
  void letGo() {
    open.store(true);
    open.notify_all();
  }
};

// Indices given to the job run from 1 to count. Without realtime the jobs get a null scope.
std::unique_ptr<WorkerLease> lease(int32_t count, const WorkerJob& job, bool realtime = false,
                                   int64_t periodNs = 1'000'000) {
  std::unique_ptr<WorkerLease> out;
  std::string error;
  EXPECT_TRUE(leaseWorkers(out, count, {realtime, periodNs}, job, error)) << error;
  return out;
}

// Each test runs in a process of its own under CTest; run together they share
// the pool, so the counts below are relative where that matters.
TEST(WorkerPool, EmptyLeaseMakesNoThreadThenTheSameThreeThreadsServeTwice) {
  const int32_t before = workerPoolSize();
  // The job fails the test if it runs at all: a lease of no workers must never call it.
  std::unique_ptr<WorkerLease> none = lease(0, [](int32_t, const RealtimeScope*) { FAIL(); });
  none->release();
  none->release();
  EXPECT_EQ(none->size(), 0);
  EXPECT_EQ(workerPoolSize(), before);

  Seen first;
  // The release ends before the next lease is made, so its threads are idle again and can be
  // reused.
  lease(3, first.job())->release();
  Seen second;
  std::unique_ptr<WorkerLease> again = lease(3, second.job());
  again->release();
  EXPECT_EQ(first.indices, (std::set<int32_t>{1, 2, 3}));
  EXPECT_EQ(second.indices, (std::set<int32_t>{1, 2, 3}));
  EXPECT_EQ(first.threads, second.threads);
  EXPECT_EQ(first.threads.size(), 3u);
  EXPECT_EQ(first.names, (std::set<std::string>{"zent-worker"}));
  // The pool grows only by what it lacks: to 3 if it was smaller, otherwise not at all.
  EXPECT_EQ(workerPoolSize(), std::max(before, 3));
  for (const RealtimeScope* s : second.scopes) EXPECT_EQ(s, nullptr);
}

TEST(WorkerPool, LeaseBesideABusyOneGrowsThePool) {
  Gate gate;
  std::unique_ptr<WorkerLease> holding = lease(2, gate.job());
  Seen seen;
  std::unique_ptr<WorkerLease> more = lease(3, seen.job());
  // Released while the gate is still shut, so this would hang if a job had been queued behind one
  // of the two busy threads.
  more->release();
  EXPECT_EQ(seen.indices, (std::set<int32_t>{1, 2, 3}));
  EXPECT_GE(workerPoolSize(), 5);
  // Has to come before the release, which would otherwise wait forever for the gated jobs.
  gate.letGo();
  holding->release();
}

TEST(WorkerPool, ReleaseWaitsForARunningJobAndASecondReleaseReturnsAtOnce) {
  Gate gate;
  std::unique_ptr<WorkerLease> held = lease(2, gate.job());
  while (gate.running.load() < 2) std::this_thread::yield();
  std::atomic<bool> released{false};
  // The release runs on a thread of its own, as it blocks until the gate opens.
  std::thread releaser([&] {
    held->release();
    released.store(true);
  });
  // Gives a release that returns too early time to show itself. A slow machine cannot make the
  // check below fail, since the gate is still shut.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());
  gate.letGo();
  releaser.join();
  EXPECT_TRUE(released.load());
  held->release();
  held.reset();
}

TEST(WorkerPool, DestroyingALeaseWaitsForItsJobs) {
  Gate gate;
  std::atomic<int32_t> after{0};
  // The count goes up only after the gate, so it reaches 3 only if the destructor waited for each
  // job to end.
  std::unique_ptr<WorkerLease> held = lease(3, [&](int32_t i, const RealtimeScope* s) {
    gate.job()(i, s);
    after.fetch_add(1);
  });
  gate.letGo();
  held.reset();
  EXPECT_EQ(after.load(), 3);
}

TEST(WorkerPool, ScopesFollowTheRealtimeFlagPeriodAndWorkgroup) {
  // Leasing every pool thread each time means no thread can sit out a round, so what a thread kept
  // from an earlier lease would show up in a later one.
  const int32_t all = std::max(workerPoolSize(), 2);
  Seen plain;
  lease(all, plain.job())->release();
  for (const RealtimeScope* s : plain.scopes) EXPECT_EQ(s, nullptr);

  setAudioWorkgroup(std::make_shared<AudioWorkgroup>(AudioWorkgroup{"first"}));
  Seen timed;
  lease(all, timed.job(), true, 1'000'000)->release();
  for (size_t i = 0; i < timed.scopes.size(); ++i) {
    ASSERT_NE(timed.scopes[i], nullptr);
    // The computation time is half the period: 500000 of 1000000 ns.
    EXPECT_EQ(timed.computations[i], 500'000);
    ASSERT_NE(timed.workgroups[i], nullptr);
    EXPECT_EQ(timed.workgroups[i]->name, "first");
  }

  // Nothing has changed since the last lease, so the workgroup must still be there.
  Seen kept;
  lease(all, kept.job(), true, 1'000'000)->release();
  for (const AudioWorkgroup* w : kept.workgroups) EXPECT_EQ(w->name, "first");

  setAudioWorkgroup(std::make_shared<AudioWorkgroup>(AudioWorkgroup{"second"}));
  Seen fresh;
  lease(all, fresh.job(), true, 1'000'000)->release();
  for (const AudioWorkgroup* w : fresh.workgroups) {
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->name, "second");
  }

  // Same threads, new period: the scope has to follow it, with 2000000 of 4000000 ns.
  Seen longer;
  lease(all, longer.job(), true, 4'000'000)->release();
  for (int64_t c : longer.computations) EXPECT_EQ(c, 2'000'000);

  setAudioWorkgroup(nullptr);
  Seen back;
  // These threads had scopes a moment ago; a lease without realtime must not hand them on.
  lease(all, back.job())->release();
  for (const RealtimeScope* s : back.scopes) EXPECT_EQ(s, nullptr);
}

TEST(WorkerPool, AFailedThreadLeavesThePoolAndTheLeaseHoldsOnlyStartedThreads) {
  const int32_t before = workerPoolSize();
  Gate gate;
  // With all existing threads held, the next lease can only be served by new ones.
  std::unique_ptr<WorkerLease> busy = lease(before, gate.job());  // every pool thread busy
  // The second thread creation fails, so of the three workers asked for just one starts.
  failWorkerThreadCreation(2);
  std::unique_ptr<WorkerLease> partial;
  std::string error;
  std::atomic<int32_t> ran{0};
  EXPECT_FALSE(leaseWorkers(partial, 3, {}, [&](int32_t, const RealtimeScope*) { ran.fetch_add(1); },
                            error));
  EXPECT_EQ(error, "cannot start the engine's worker threads");
  // A failed call still hands back a lease for what did start, and that has to be released too.
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->size(), 1);
  partial->release();  // returns: only the started thread is waited for
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(workerPoolSize(), before + 1);
  // Zero turns the failure off, so that later tests in the same process can make threads again.
  failWorkerThreadCreation(0);
  // Opened before the reset, whose wait for the gated jobs would otherwise never end.
  gate.letGo();
  busy.reset();
}

}  // namespace
}  // namespace zent::engine::live
