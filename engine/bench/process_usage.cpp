// Process figures from procfs for bench --hosts.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/bench/hosts_bench.h"

namespace zent::engine::live {
namespace {

// Sums the kB values of the named "Name:   N kB" lines; -1 when none is there.
double kilobytes(const std::string& path, const char* const* names, int count) {
  std::ifstream in(path);
  std::string line;
  double sum = 0.0;
  bool found = false;
  while (std::getline(in, line)) {
    for (int k = 0; k < count; ++k) {
      const size_t n = std::strlen(names[k]);
      if (line.compare(0, n, names[k]) == 0 && line.size() > n && line[n] == ':') {
        sum += std::strtod(line.c_str() + n + 1, nullptr);
        found = true;
      }
    }
  }
  return found ? sum : -1.0;
}

// Context switches of every thread the process has now.
double contextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1.0;
  static const char* const kNames[] = {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"};
  double sum = -1.0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      for (const char* name : kNames) {
        const size_t n = std::strlen(name);
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
          sum = (sum < 0 ? 0.0 : sum) + std::strtod(line.c_str() + n + 1, nullptr);
      }
    }
  }
  closedir(dir);
  return sum;
}

// utime + stime of /proc/<pid>/stat (fields 14 and 15) in seconds: whole
// clock ticks (10 ms), for a process whose CPU clock cannot be read.
double tickSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');  // the command name may hold spaces
  const long ticks = sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticks <= 0) return -1.0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double utime = -1.0, stime = -1.0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) utime = std::strtod(field.c_str(), nullptr);
    if (k == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  if (utime < 0 || stime < 0) return -1.0;
  return (utime + stime) / static_cast<double>(ticks);
}

// The process's CPU time (every thread's, the ended ones too) to the
// nanosecond from its CPU clock; ticks would round a short run's few
// milliseconds down to nothing.
double cpuSeconds(pid_t pid) {
  clockid_t clock;
  timespec t;
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return tickSeconds(pid);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

ProcessUsage sampleProcessUsage(pid_t pid) {
  ProcessUsage u;
  if (pid <= 0) return u;
  const std::string base = "/proc/" + std::to_string(pid);
  static const char* const kRss[] = {"VmRSS"};
  static const char* const kPss[] = {"Pss"};
  static const char* const kPrivate[] = {"Private_Clean", "Private_Dirty"};
  const double rss = kilobytes(base + "/status", kRss, 1);
  const double pss = kilobytes(base + "/smaps_rollup", kPss, 1);
  const double priv = kilobytes(base + "/smaps_rollup", kPrivate, 2);
  if (rss >= 0) u.rssMB = rss / 1024.0;
  if (pss >= 0) u.pssMB = pss / 1024.0;
  if (priv >= 0) u.privateMB = priv / 1024.0;
  u.cpuSeconds = cpuSeconds(pid);
  u.contextSwitches = contextSwitches(pid);
  return u;
}

}  // namespace zent::engine::live
