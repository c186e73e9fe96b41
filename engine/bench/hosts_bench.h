// bench --hosts: what plug-in host processes cost. For each host count it
// starts that many zent-plugin-host processes with a test plug-in, each on
// the lane of one external insert, and prints the start times, the memory
// of the hosts and the engine, and the live engine's block times with every
// track passing through one host against the same graph without hosts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zent::engine::live {

class ExternalInsert;

// One sample of one process; -1 where a value is not available.
struct ProcessUsage {
  double rssMB = -1;            // VmRSS
  double pssMB = -1;            // Pss of smaps_rollup
  double privateMB = -1;        // Private_Clean + Private_Dirty of smaps_rollup
  double cpuSeconds = -1;       // user + system time
  double contextSwitches = -1;  // voluntary + involuntary, over all threads
  double wakeups = -1;          // not counted by this system
};

// Reads /proc/<pid>; -1 in every value it cannot read.
ProcessUsage sampleProcessUsage(pid_t pid);

struct TimedRun {
  std::vector<double> blockTimes;  // microseconds per measured block
  uint64_t late = 0;
  uint64_t dropouts = 0;
  double elapsedSeconds = 0.0;  // wall time of the measured blocks
  std::string workers;          // the worker threads' class
};

// Plays `tracks` tracks of a two-second 220 Hz sine (fader 1/tracks) on the
// live engine at 48 kHz, paced by the null device; track i runs inserts[i]
// when inserts are given. `before` and `after` (either may be empty) run on
// the calling thread around the measured blocks. False with the engine's or
// the device's sentence.
bool runTimedEngine(int32_t tracks, const std::vector<ExternalInsert*>& inserts, int32_t block, int32_t threads,
                    int64_t blocks, int64_t warmup, TimedRun& run, std::string& error,
                    const std::function<void()>& before, const std::function<void()>& after);

// The command; argc/argv as main got them. 0 once every count was
// measured, 1 after the first failure.
int hostBenchCommand(int argc, char** argv);

}  // namespace zent::engine::live
