// Real-time scheduling for the threads that keep pace with the audio device
// (the engine's pool workers, the null device's period thread, the MIDI out
// sender), the process-wide audio workgroup slot, and the default degree of
// parallelism.
//
// On Linux a scope moves the calling thread to SCHED_FIFO at the priority
// realtimePriority(ceiling, 70), the ceiling being
// min(sched_get_priority_max(SCHED_FIFO), 80), lowered to RLIMIT_RTPRIO
// when the process may not go above it. SCHED_FIFO has no budget: a thread
// in a scope must wait for its device or its work, never spin unbounded.
// The scope keeps the period and computation it was asked for, clamped as a
// time-constraint class would take them (period >= 100,000 ns, computation
// within [50,000 ns, period]).
//
// The audio workgroup is a reference-counted token: a device that has one
// publishes it with setAudioWorkgroup; a scope built while one is published
// holds it until it ends. Pool threads compare audioWorkgroupGeneration with
// the value they saw when they built their scope and rebuild it when it
// changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zent::engine::live {

// The token a device publishes for the threads that work for it.
struct AudioWorkgroup {
  std::string name;
};

// Replaces the process-wide workgroup (null withdraws it): first bumps the
// generation, then swaps the slot under its mutex. Any thread; never fails.
void setAudioWorkgroup(std::shared_ptr<const AudioWorkgroup> workgroup);
// The generation counter; changes with every setAudioWorkgroup. Lock-free.
int32_t audioWorkgroupGeneration();

// Names the calling thread as tracers and debuggers show it ("zent-device",
// "zent-worker"); at most 15 characters are kept. Call it once when the
// thread starts, never per block.
void nameThisThread(const char* name);

// Physical performance cores of the CPUs this process may run on (sysfs),
// else the hardware thread count, and at least 1.
int32_t performanceCoreCount();

// The CPUs the calling thread may run on (sched_getaffinity), else the
// hardware thread count, and at least 1. A system call: set-up only.
int32_t usableCpuCount();

// Locks every page the process has mapped now into memory (mlockall with
// MCL_CURRENT alone: what is mapped later stays pageable), so that the
// threads running then never wait for a page; when RLIMIT_MEMLOCK is below
// the process's size and it may not lock beyond it, the kernel refuses and
// nothing is locked. True when locked. It faults every mapped page in: at
// set-up, on a control thread.
bool lockMappedMemory();

// The system calls a scope makes; tests substitute their own.
struct SchedulingCalls {
  int (*priorityMax)();                                // highest SCHED_FIFO priority
  int (*priorityLimit)();                              // RLIMIT_RTPRIO's soft limit
  int (*getPolicy)(int& policy, int& priority);        // of the calling thread; 0 or an errno
  int (*setPolicy)(int policy, int priority);          // of the calling thread; 0 or an errno
};

// A guard built and destroyed on the thread it governs. The constructor
// locks the workgroup mutex once; build it once per thread and job, never
// per block.
class RealtimeScope {
 public:
  RealtimeScope(int64_t periodNs, int64_t computationNs);
  RealtimeScope(int64_t periodNs, int64_t computationNs, const SchedulingCalls& calls);
  // Leaves the workgroup, then gives the thread back its previous policy
  // when this scope changed it.
  ~RealtimeScope();
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;

  // "time-constraint" when the real-time policy was granted, else "normal";
  // a constant text that stays valid after the scope ends.
  const char* threadClass() const;
  bool promoted() const { return promotedFlag; }
  int priority() const { return grantedPriority; }  // 0 when not promoted
  int64_t period() const { return periodNs; }
  int64_t computation() const { return computationNs; }
  const AudioWorkgroup* workgroup() const { return joined.get(); }
  const void* detail() const { return nullptr; }

 private:
  const SchedulingCalls& calls;
  int64_t periodNs = 0;
  int64_t computationNs = 0;
  bool promotedFlag = false;
  int grantedPriority = 0;
  int previousPolicy = 0;
  int previousPriority = 0;
  std::shared_ptr<const AudioWorkgroup> joined;
};

}  // namespace zent::engine::live
