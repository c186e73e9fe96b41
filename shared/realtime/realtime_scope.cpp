/*
 * Moves a thread to SCHED_FIFO for the lifetime of a guard object, and answers related set-up
 * questions about CPUs, thread names and memory locking. A scope saves the thread's policy, asks
 * for the new one, retries lower if permission is refused, and then takes a reference to the
 * published workgroup; its destructor undoes this in reverse. The workgroup slot is shared by the
 * process under a mutex, while its generation counter is read without one.
 */
#include "shared/realtime/realtime_scope.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/realtime/cpu_topology.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kShortestPeriodNs = 100000;
constexpr int64_t kShortestComputationNs = 50000;
constexpr int kPriorityCeiling = 80;
// At this level realtimePriority returns its ceiling unchanged, so the ceiling alone decides the
// priority.
constexpr int kPriorityLevel = 70;
constexpr const char* kRealtimeClass = "time-constraint";
constexpr const char* kNormalClass = "normal";

std::mutex workgroupMutex;
std::shared_ptr<const AudioWorkgroup> currentWorkgroup;  // guarded by workgroupMutex
std::atomic<int32_t> workgroupGeneration{0};

int systemPriorityMax() { return sched_get_priority_max(SCHED_FIFO); }

int systemPriorityLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
  // No limit becomes 1 << 30, above any ceiling the constructor uses, so it never lowers the
  // priority. A failed query gives 0, which rules out the retry.
  return limit.rlim_cur == RLIM_INFINITY ? 1 << 30 : static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

int systemGetPolicy(int& policy, int& priority) {
  sched_param param{};
  const int result = pthread_getschedparam(pthread_self(), &policy, &param);
  priority = param.sched_priority;
  return result;
}

int systemSetPolicy(int policy, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(pthread_self(), policy, &param);
}

// Has static storage because a scope keeps a reference to its table, not a copy; a substituted
// table must outlive the scope as well.
constexpr SchedulingCalls kSystemCalls = {systemPriorityMax, systemPriorityLimit, systemGetPolicy, systemSetPolicy};

std::vector<int> allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failure gives an empty list, which the callers answer with hardwareThreads().
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The hardware thread count, at least 1.
int32_t hardwareThreads() {
  const unsigned threads = std::thread::hardware_concurrency();
  return threads > 0 ? static_cast<int32_t>(threads) : 1;
}

}  // namespace

void nameThisThread(const char* name) {
  // Linux refuses a name longer than 15 characters plus the terminator, so a longer one is cut;
  // the zero fill terminates it.
  char kept[16] = {};
  for (size_t i = 0; i + 1 < sizeof kept && name[i] != '\0'; ++i) kept[i] = name[i];
  pthread_setname_np(pthread_self(), kept);
}

void setAudioWorkgroup(std::shared_ptr<const AudioWorkgroup> workgroup) {
  workgroupGeneration.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<const AudioWorkgroup> previous;
  {
    std::lock_guard<std::mutex> hold(workgroupMutex);
    previous = std::move(currentWorkgroup);
    currentWorkgroup = std::move(workgroup);
  }
  // The previous token is released here, outside the mutex.
}

int32_t audioWorkgroupGeneration() { return workgroupGeneration.load(std::memory_order_acquire); }

int32_t performanceCoreCount() {
  const int cores = linuxPerformanceCoreCount("/sys/devices", allowedCpus());
  return cores > 0 ? cores : hardwareThreads();
}

int32_t usableCpuCount() {
  const size_t cpus = allowedCpus().size();
  return cpus > 0 ? static_cast<int32_t>(cpus) : hardwareThreads();
}

bool lockMappedMemory() { return mlockall(MCL_CURRENT) == 0; }

RealtimeScope::RealtimeScope(int64_t period, int64_t computation)
    : RealtimeScope(period, computation, kSystemCalls) {}

RealtimeScope::RealtimeScope(int64_t period, int64_t computation, const SchedulingCalls& schedulingCalls)
    : calls(schedulingCalls) {
  periodNs = std::max(period, kShortestPeriodNs);
  // The period is already at least 100,000, so the lower bound cannot exceed it. A request of
  // 60,000 and 30,000 ns becomes 100,000 and 50,000.
  computationNs = computation < kShortestComputationNs ? kShortestComputationNs : std::min(computation, periodNs);

  // Without a saved policy there would be nothing to restore, so a failed read leaves the thread
  // as it is.
  if (calls.getPolicy(previousPolicy, previousPriority) == 0) {
    int ceiling = std::min(calls.priorityMax(), kPriorityCeiling);
    int result = calls.setPolicy(SCHED_FIFO, realtimePriority(ceiling, kPriorityLevel));
    if (result == EPERM) {
      const int limit = calls.priorityLimit();
      // A retry helps only if the limit is positive and below the ceiling just refused: ceiling 80
      // and limit 20 lead to a second request at 20.
      if (limit >= 1 && limit < ceiling) {
        ceiling = limit;
        result = calls.setPolicy(SCHED_FIFO, realtimePriority(ceiling, kPriorityLevel));
      }
    }
    if (result == 0) {
      promotedFlag = true;
      grantedPriority = realtimePriority(ceiling, kPriorityLevel);
    }
  }

  // The workgroup is joined whether or not the promotion succeeded.
  std::lock_guard<std::mutex> hold(workgroupMutex);
  joined = currentWorkgroup;
}

RealtimeScope::~RealtimeScope() {
  joined.reset();
  // Acts on the calling thread, so the scope must end on the thread that built it. A nested scope
  // must end first, or the saved policies come back in the wrong order.
  if (promotedFlag) calls.setPolicy(previousPolicy, previousPriority);
}

const char* RealtimeScope::threadClass() const {
  return threadClassText(promotedFlag ? kRealtimeClass : kNormalClass, detail());
}

}  // namespace zent::engine::live
