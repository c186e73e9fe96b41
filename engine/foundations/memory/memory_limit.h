// How much more memory this process may take now, for the steps that size
// buffers from what they are asked or from a file: the room left is the
// smallest of
//   - the memory the machine has available (MemAvailable of /proc/meminfo);
//   - the address-space limit (RLIMIT_AS) less what the process maps
//     (VmSize of /proc/self/status);
//   - for the process's control group and each group above it, its memory
//     limit less its usage plus its inactive file pages, which the kernel
//     reclaims before it kills (v2: memory.max, memory.current and
//     "inactive_file" of memory.stat; v1: memory.limit_in_bytes,
//     memory.usage_in_bytes and "total_inactive_file"),
// whichever are set and readable.
//
// Linux hands out more memory than it has and kills the process that touches
// too much (in a control group, once the group is full), so a failed
// allocation does not catch a request that cannot fit: a step compares what
// it will newly allocate with fitsInMemory before allocating. The room
// changes as the process and the machine run, so each step asks afresh; the
// files are read on each call. Any thread; not for the audio thread (reads
// files).
//
// A step that holds many files whole (a render's sources, a job's inputs, a
// live graph's sources that must be whole) first sums what they take and
// compares the sum with the machine's room: checking each file on its own
// against what is available passes file after file while the sum outgrows
// the machine and other processes allocate meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine {

// Where the figures are read; tests point them at folders of their own.
struct MemorySources {
  std::string meminfo = "/proc/meminfo";
  std::string status = "/proc/self/status";
  std::string cgroups = "/proc/self/cgroup";
  std::vector<std::string> unifiedRoots = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
  std::string memoryRoot = "/sys/fs/cgroup/memory";
  bool addressSpace = true;  // include RLIMIT_AS less the VmSize of `status`
};

// The room left at the sources, in bytes; UINT64_MAX when nothing bounds it.
uint64_t memoryRoomFrom(const MemorySources& sources);

// memoryRoomFrom the system's own sources less 16 MiB kept for what no step
// counts (code and library pages as they first run, stacks, small buffers),
// or the test override when set.
uint64_t memoryRoom();

// Whether `bytes` (a double, so that products of parameters cannot wrap) fit
// in memoryRoom(). NaN does not. When they do not, the heap first hands the
// pages of freed blocks back to the system (malloc_trim) and the room is read
// again: until then they count as the process's own.
bool fitsInMemory(double bytes);

// Tests only: memoryRoom() returns `bytes`; 0 removes the override.
void setMemoryRoomOverride(uint64_t bytes);

// What the machine itself can give one step at the sources: MemAvailable
// (which already leaves the kernel's own watermarks out) less the larger of
// 256 MiB and 3 % of MemTotal, kept for what other processes allocate
// meanwhile; UINT64_MAX without a MemAvailable line, and 256 MiB kept
// without a MemTotal line.
uint64_t machineRoomFrom(const MemorySources& sources);

// machineRoomFrom the system's own sources, or the test override when set.
uint64_t machineRoom();

// Tests only: machineRoom() returns `bytes`; 0 removes the override.
void setMachineRoomOverride(uint64_t bytes);

// Whether a step's whole need, `bytes` summed before any of it is loaded,
// fits in `room`; when not, `error` is `what` + " need " + the need in MB
// (10^6 bytes, rounded up) + " MB held whole; there are " + the room in MB
// (rounded down) + " MB", such as "the graph's sources need 38400 MB held
// whole; there are 21000 MB".
bool wholeNeedFits(double bytes, uint64_t room, const std::string& what, std::string& error);

// A need and a room as those sentences write them: whole MB of 10^6 bytes,
// the need rounded up and the room down.
std::string neededMegabytes(double bytes);
std::string roomMegabytes(uint64_t bytes);

}  // namespace zent::engine
