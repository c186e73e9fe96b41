// How much memory this process may hold, for commands that size buffers from
// what they are asked: the smallest of the machine's physical memory
// (MemTotal), the address-space limit (RLIMIT_AS) and the memory limit of the
// process's control group (cgroup v2 memory.max, v1 memory.limit_in_bytes;
// the smallest along the group's path up to its root), whichever are set.
//
// Linux hands out more memory than it has and kills the process that touches
// too much, so a failed allocation does not catch a request that cannot fit:
// a caller compares what it will need with memoryLimit() before allocating.
// The files are read afresh on each call. Any thread; not for the audio
// thread (reads files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {

// Where the limits are read; tests point them at folders of their own.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string cgroups = "/proc/self/cgroup";
  std::vector<std::string> unifiedRoots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
  std::string memoryRoot = "/sys/fs/cgroup/memory";
  bool addressSpace = true;  // include RLIMIT_AS
};

// The smallest limit found at the sources, in bytes; UINT64_MAX when none is set.
uint64_t memoryLimitFrom(const MemorySources& sources);

// memoryLimitFrom the system's own sources, or the test override when set.
uint64_t memoryLimit();

// Whether `bytes` (a double, so that products of parameters cannot wrap) fit
// in memoryLimit(). NaN does not.
bool fitsInMemory(double bytes);

// Tests only: memoryLimit() returns `bytes`; 0 removes the override.
void setMemoryLimitOverride(uint64_t bytes);

}  // namespace zent::engine
